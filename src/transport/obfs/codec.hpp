#pragma once
// The two disguises a simple-obfs server takes off a Shadowsocks stream, as pure functions
// and decoders over bytes (no sockets):
//
//   HTTP  the client's first bytes go as the body of a websocket-looking GET request; the
//         server's first bytes follow a "101 Switching Protocols" answer head. After that
//         both directions are the bytes as they are.
//   TLS   the client's first bytes ride in the session-ticket extension of a TLS 1.2
//         ClientHello; the server answers ServerHello and ChangeCipherSpec, and its first
//         bytes come as the body of what looks like the encrypted Finished handshake record.
//         After that both directions are application-data records.
//
// The decoders keep a few bytes of state between calls and never buffer payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "transport/http_head.hpp"

namespace korvel::transport::obfs {

// ---- HTTP ----

// The request head announcing a body of bodyLen bytes. The Host header carries ":port"
// unless port is 80. The agent and the websocket key are random.
std::string HttpRequestHead(std::string_view host, uint16_t port, size_t bodyLen);

// Reads the server's answer head off the first bytes it sends.
class HttpResponseReader {
 public:
  static constexpr size_t kMaxHead = 8192;
  // How many leading bytes of data belong to the head; the rest is payload. Fails when the
  // head is not a 101 answer or grows beyond kMaxHead.
  Result<size_t> Feed(std::span<const uint8_t> data);
  bool Done() const { return done_; }

 private:
  HeadCollector head_{kMaxHead};
  bool done_ = false;
};

// ---- TLS ----

// Largest payload of one record, and of the ClientHello's ticket.
inline constexpr size_t kMaxRecordPayload = 16384;
inline constexpr size_t kMaxHelloPayload = 16384 - 512;

// Appends a ClientHello for host (its SNI) carrying payload (at most kMaxHelloPayload).
void AppendClientHello(std::string& out, std::string_view host, std::span<const uint8_t> payload);
// Appends payload as application-data records of at most kMaxRecordPayload bytes each.
void AppendAppData(std::string& out, std::span<const uint8_t> payload);

// Takes the records off what the server sends.
class TlsRecordReader {
 public:
  // Decodes in place: the payload bytes found in data are moved to its front, and their
  // count is returned. Fails on a record the disguise does not send.
  Result<size_t> Feed(std::span<uint8_t> data);
  // True once the server's handshake records have been passed.
  bool HandshakeDone() const { return stage_ >= 3; }

 private:
  int stage_ = 0;  // 0 ServerHello, 1 ChangeCipherSpec, 2 "Finished" (payload), 3 app data
  uint8_t hdr_[5] = {};
  size_t hdrLen_ = 0;
  size_t left_ = 0;  // bytes of the current record still to come
};

}  // namespace korvel::transport::obfs
