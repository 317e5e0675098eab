#pragma once
// Reads HTTP/1.1 requests from the bytes of one connection as they arrive, within fixed bounds:
// the head, and the body counting every byte after the head (for a chunked body the chunk-size
// lines, their extensions and the trailers as well as the data), with tighter bounds on one
// chunk-size line and on the trailers. What is held unparsed never exceeds the largest of those
// bounds plus one read, whatever the peer sends. Socket-free (the server feeds it); Beast stays
// inside http_reader.cpp. Not thread-safe: one per connection.

#include <cstddef>
#include <memory>
#include <string>

#include "api.hpp"

namespace korvel::helper {

struct ReadLimits {
  size_t Head = 16 * 1024;
  size_t Body = 1 << 20;
  size_t ChunkLine = 4 * 1024;
  size_t Trailers = 16 * 1024;
};

class RequestReader {
 public:
  // How many bytes Prepare offers at most.
  static constexpr size_t kReadSize = 16 * 1024;

  enum class Step {
    kNeedMore,  // Prepare, read into it, Commit (or End), Parse again
    kRequest,   // TakeRequest holds a complete request
    kClosed,    // the peer ended the connection, between requests or inside one: no answer
    kTooLarge,  // answer 413 with Reason() and close
    kBad,       // answer 400 with Reason() and close
  };

  explicit RequestReader(ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next read: *size (at most kReadSize) bytes at the returned address.
  char* Prepare(size_t* size);
  void Commit(size_t n);
  // The peer has ended its side of the connection.
  void End();

  Step Parse();
  // After kRequest: the request. The next Parse starts the request that follows (bytes of it
  // that came with this one are kept).
  ApiRequest TakeRequest();
  // Of the request last taken.
  bool KeepAlive() const;
  unsigned Version() const;
  // After kTooLarge or kBad: the reply text.
  const std::string& Reason() const;
  // Bytes received and not parsed yet.
  size_t Buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::helper
