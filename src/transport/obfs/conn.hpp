#pragma once
// The simple-obfs disguises as stream layers (codec.hpp has the bytes). Both send their
// opening message with the first write, so a new connection reports NeedHandshake() until
// then; a zero-length first write sends the opening message alone.

#include <cstdint>
#include <string>

#include "constant/adapter.hpp"

namespace korvel::transport::obfs {

// host (and port, unless 80) is what the request's Host header names.
constant::ConnPtr NewHttpConn(constant::ConnPtr inner, std::string host, uint16_t port);
// host is the ClientHello's server name.
constant::ConnPtr NewTlsConn(constant::ConnPtr inner, std::string host);

}  // namespace korvel::transport::obfs
