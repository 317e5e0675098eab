#pragma once
// One Mux.Cool session over a connection (a websocket to a server that reads Mux.Cool on
// every stream): the session opens with the first write (its New frame carries the bytes),
// so the connection reports NeedHandshake() until then; CloseWrite and Close end it.

#include "constant/adapter.hpp"
#include "transport/muxcool/codec.hpp"

namespace korvel::transport::muxcool {

constant::ConnPtr NewClientConn(constant::ConnPtr inner, Target target);

}  // namespace korvel::transport::muxcool
