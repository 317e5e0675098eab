#pragma once
// Streams the upstream clients speak over: DNS messages with their 2-byte length prefix on a
// stream, and a small TLS client over any tunnel stream (a direct socket or a connection
// through an outbound), as DNS over TLS and DNS over HTTPS need.
//
// Thread affinity as for every Conn: operations on the stream's executor, at most one read
// and one write at a time (TlsStream serialises its own record writes, so a reader and a
// writer may run side by side on that executor); Close() from anywhere.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "dns/client.hpp"
#include "dns/msg.hpp"

struct ssl_st;
struct bio_st;

namespace korvel::dns {

// Writes the query with its length prefix in one write and reads one length-prefixed
// answer, which must carry the query's id.
net::awaitable<Result<Msg>> ExchangeOnStream(constant::Conn& c, const ldns_struct_pkt& m);

struct TLSOptions {
  // The name the certificate must be valid for (an IP literal is checked against the
  // certificate's IP addresses and not sent as server name).
  std::string ServerName;
  bool SkipVerify = false;
  std::vector<std::string> ALPN;
};

class TLSStream final : public constant::Conn, public std::enable_shared_from_this<TLSStream> {
 public:
  ~TLSStream() override;
  // The client handshake over raw, which the stream then owns (closing it closes raw).
  static net::awaitable<Result<std::shared_ptr<TLSStream>>> Connect(constant::ConnPtr raw,
                                                                    TLSOptions opts,
                                                                    const Ctx& ctx);
  // The protocol the server chose by ALPN ("" when none).
  std::string NegotiatedProtocol() const;

  net::any_io_executor GetExecutor() override { return raw_->GetExecutor(); }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override;
  constant::ErrorCode CloseWrite() override { return raw_->CloseWrite(); }
  void Close() override { raw_->Close(); }

 private:
  explicit TLSStream(constant::ConnPtr raw);
  // Sends every record OpenSSL has ready.
  net::awaitable<constant::ErrorCode> flush();
  // Reads what the connection has into OpenSSL.
  net::awaitable<constant::ErrorCode> fill();

  constant::ConnPtr raw_;
  ssl_st* ssl_ = nullptr;
  bio_st* net_ = nullptr;  // our end of the BIO pair
  bool writing_ = false;
  std::unique_ptr<net::steady_timer> writeWake_;
};

}  // namespace korvel::dns
