#pragma once
// A stream layer that compresses with the snappy framing format: each write goes out as its
// own chunks (nothing is held back), reads return the data of the chunks received.

#include "constant/adapter.hpp"

namespace korvel::transport::snappy {

constant::ConnPtr NewConn(constant::ConnPtr inner);

}  // namespace korvel::transport::snappy
