#pragma once
// The client stream the HTTP and SOCKS handlers serve a TLS client on: an Asio stream over
// the TLS connection, which the handlers hand to the tunnel once their protocol is done.

#include <memory>
#include <utility>

#include "listener/http/conn_stream.hpp"
#include "listener/tls/conn.hpp"

namespace korvel::listener::tls {

class Stream : public http::ConnStream {
 public:
  explicit Stream(std::shared_ptr<tls::Conn> conn) : http::ConnStream(conn), tls_(std::move(conn)) {}
  const std::shared_ptr<tls::Conn>& TLS() const { return tls_; }

 private:
  std::shared_ptr<tls::Conn> tls_;
};

}  // namespace korvel::listener::tls
