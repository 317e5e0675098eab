#pragma once
// Binds a protocol handshake over a connection to the dial context: when the context's
// deadline passes before Disarm (or the guard's end), the connection is closed, which ends
// its pending read or write with operation_aborted. Create it on the connection's executor.

#include <boost/asio/error.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::transport {

class HandshakeDeadline {
 public:
  HandshakeDeadline(const constant::Context& ctx, const constant::ConnPtr& conn)
      : dog_(conn->GetExecutor()) {
    dog_.Arm(ctx.Deadline, [c = conn] { c->Close(); });
  }
  void Disarm() { dog_.Disarm(); }
  bool Fired() const { return dog_.Fired(); }
  // err, or "i/o timeout" when the deadline is what ended the handshake.
  Error Explain(Error err) const {
    if (!Fired()) return err;
    return Error("i/o timeout", boost::system::error_code(boost::asio::error::timed_out));
  }

 private:
  platform::Watchdog dog_;
};

}  // namespace korvel::transport
