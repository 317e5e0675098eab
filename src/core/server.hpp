#pragma once
// The control connection: the core dials the application's endpoint once and lives as long
// as that connection. One reader (the start-up thread) splits the stream into lines; every
// outgoing line goes through Send or SendLines and reaches the socket whole.
//
// Writing: one thread at a time owns the socket for writing. A sender that finds it free
// writes its lines itself; one that finds it taken appends them to the queue, which the owner
// writes next, all queued lines in one write, before it lets go. So lines are never mixed,
// one thread's lines keep their order, and replies that finish together leave in one system
// call. The reader writes without waiting: what the socket does not take at once is left to
// the channel's writer thread (started the first time that happens), so a slow application
// never stops the reader. The queue is bounded; beyond the bound senders wait for room.
// A line sent after the connection ended is dropped.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::core {

class ControlChannel {
 public:
  // Lines queued beyond this wait for the writer to take them.
  static constexpr size_t kQueueBound = 32u << 20;

  // Dials the endpoint: a decimal integer means TCP 127.0.0.1:<text>, anything else is the
  // path of a local-domain stream socket.
  Status Dial(std::string_view endpoint);

  // Reads lines until the stream ends or fails, calling onLine for each complete line (without
  // its line feed) and then onReadDone once the complete lines of one read were all handed
  // over. A final partial line is discarded. Closes the connection before returning.
  void ReadLoop(const std::function<void(std::string_view line)>& onLine,
                const std::function<void()>& onReadDone = {});

  // Writes bytes plus one line feed; dropped when closed.
  void Send(std::string_view line);
  // Writes several complete lines (each already ending in a line feed), together. Bytes that
  // are not well-formed UTF-8 go out as U+FFFD. May wait while the application does not read.
  void SendLines(std::string_view lines);
  // The same for the reader: never waits on the socket (only for room in a full queue).
  void SendLinesFromReader(std::string_view lines);

  bool Connected() const;

 private:
  enum class Wrote { kAll, kWouldBlock, kFailed };
  void submit(std::string_view lines, bool mayBlock);
  void drainLocked(std::unique_lock<std::mutex>& lock, bool mayBlock);
  Wrote writeOut(int fd, std::string_view bytes, bool mayBlock, size_t& sent);
  void handOffLocked();
  void writerLoop();
  void close();

  mutable std::mutex mu_;
  std::condition_variable changed_;  // writing_, handedOff_, the queue's size or fd_ changed
  int fd_ = -1;
  bool closing_ = false;
  bool failed_ = false;    // a write failed: the stream is broken, later lines are dropped
  bool writing_ = false;   // some thread owns the socket for writing
  bool handedOff_ = false; // the writer thread is to take over the ownership
  bool writerStarted_ = false;
  std::string queued_;     // lines for the owner to write next, in the order they came
  std::string inFlight_;   // the lines the owner is writing (touched only by the owner)
};

// The process-wide control channel.
ControlChannel& Channel();

}  // namespace korvel::core
