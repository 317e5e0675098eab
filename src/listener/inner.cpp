/*
 * Opens an in-process TCP stream into the tunnel: it fills in the connection metadata, creates a
 * connected socket pair, starts the tunnel on one end and returns the other to the caller.
 */
#include "listener/inner.hpp"

#include <boost/asio/co_spawn.hpp>

#include "listener/pipe.hpp"
#include "listener/socket_util.hpp"

namespace korvel::listener {

namespace net = boost::asio;

Result<constant::ConnPtr> HandleTcp(constant::Tunnel* tunnel, net::any_io_executor ex,
                                    std::string_view hostport, std::string_view proxy) {
  if (!tunnel) return Fail(kErrTunnelUninitialized);
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kTCP;
  md->Type = constant::Type::kINNER;
  md->DNSMode = constant::DNSMode::kNormal;
  md->Process = "korvel";
  if (!proxy.empty()) md->SpecialProxy = std::string(proxy);
  // The destination is parsed before the pair exists, so a bad one fails without opening sockets.
  if (auto st = md->SetRemoteAddress(hostport); !st) return Fail(st.error());
  auto pair = NewSocketPair(ex);
  if (!pair) return Fail(pair.error());
  auto far = std::make_shared<PairConn>(std::move(pair->second));
  auto near = std::make_shared<PairConn>(std::move(pair->first));
  // The relay runs as its own coroutine, so the caller gets its end without waiting for the relay
  // to finish.
  net::co_spawn(far->GetExecutor(), tunnel->HandleTCPConn(far, md), ConnectionTask(md));
  return constant::ConnPtr(near);
}

}  // namespace korvel::listener
