#pragma once
// The control connection: the core dials the application's endpoint once and lives as long
// as that connection. One reader (the start-up thread) splits the stream into lines; every
// outgoing line goes through Send, which writes it whole under the write lock. A line sent
// after the connection ended is dropped.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::core {

class ControlChannel {
 public:
  // Dials the endpoint: a decimal integer means TCP 127.0.0.1:<text>, anything else is the
  // path of a local-domain stream socket.
  Status Dial(std::string_view endpoint);

  // Reads lines until the stream ends or fails, calling onLine for each complete line (without
  // its line feed). A final partial line is discarded. Closes the connection before returning.
  void ReadLoop(const std::function<void(std::string_view line)>& onLine);

  // Writes bytes plus one line feed in one write, under the write lock; dropped when closed.
  void Send(std::string_view line);
  // Writes several complete lines (each already ending in a line feed) in one write. Bytes
  // that are not well-formed UTF-8 go out as U+FFFD.
  void SendLines(std::string_view lines);

  bool Connected() const;

 private:
  void closeLocked();

  mutable std::mutex writeMu_;
  int fd_ = -1;
};

// The process-wide control channel.
ControlChannel& Channel();

}  // namespace korvel::core
