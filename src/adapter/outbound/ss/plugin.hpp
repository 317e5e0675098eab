#pragma once
// The layer between a Shadowsocks adapter and its server: the "plugin" named in the proxy's
// options, built once per adapter from its "plugin-opts" and used for every connection.
//
//   Plugin::DialContext  opens the stream that carries one Shadowsocks connection: the plain
//                        plugin and the disguises dial TCP to the server through the
//                        adapter's dialer and wrap the stream; kcptun ignores TCP and opens
//                        a stream of its own KCP client (one per adapter).
//   Plugin::StreamConn   the plugin layer over a connection to the server that is already
//                        open (a relay chain hands one over).
//   Plugin::Close        ends what the plugin keeps between connections (kcptun's sessions).
//
// A carrier that sends its opening bytes with the first write reports NeedHandshake(): the
// Shadowsocks request header should then go with the first client data (a zero-length first
// write sends the opening alone). Errors come phrased as the adapter reports them:
// "<server> connect error: <cause>".
//
// Thread affinity: a plugin is immutable after NewPlugin (kcptun's client synchronises its own
// state) and shared by all dials of its adapter, on any thread. A returned connection belongs
// to the executor of the coroutine that dialled it, as constant/adapter.hpp says.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/outbound/proxy_dialer.hpp"
#include "common/error.hpp"
#include "common/value/value.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound::ss {

namespace net = boost::asio;

// What a plugin needs to know of its adapter.
struct PluginContext {
  std::string Server;  // host name or IP literal, as configured
  uint16_t Port = 0;
  std::string Addr;  // "server:port" (an IPv6 literal in brackets): dialled, and named in messages
  DialerPtr Dialer;  // the adapter's dialer (TCP dials, and kcptun's UDP)
  int Prefer = 0;    // "ip-version" as DNSPrefer says, for names kcptun resolves itself
  std::string ProxyName;
  // Where work the plugin keeps running between connections goes (kcptun's sessions). Empty:
  // a strand over the executor of the first dial.
  net::any_io_executor Executor;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // "none", "obfs", "v2ray-plugin", "gost-plugin", "kcptun".
  virtual std::string_view Name() const = 0;

  // The carrier of one Shadowsocks connection, ready for the request header.
  virtual net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx);
  // The plugin layer over conn, an open stream to the server (closed when this fails).
  virtual net::awaitable<Result<constant::ConnPtr>> StreamConn(const constant::Context& ctx,
                                                               constant::ConnPtr conn) = 0;
  // True when the plugin carries streams only, so the adapter sends UDP over TCP (kcptun).
  virtual bool StreamsOnly() const { return false; }
  virtual Status Close() { return Ok(); }

 protected:
  explicit Plugin(PluginContext ctx) : ctx_(std::move(ctx)) {}
  // "<server> connect error: <cause>".
  Error connectError(const Error& cause) const;

  PluginContext ctx_;
};
using PluginPtr = std::shared_ptr<Plugin>;

// Cause of NewPlugin's failure for a name it does not know. The adapter then connects
// without a plugin and warns, naming it.
inline const Error kErrUnknownPlugin{"unknown plugin"};

// Builds the plugin "name" from its options ("plugin-opts", a map or an empty Value). An
// empty name builds the plain one ("none"). Failures are phrased as the adapter reports
// them, e.g. "ss 1.2.3.4:443 initialize obfs error: ..."; an unknown name fails with an
// error that Is(kErrUnknownPlugin).
Result<PluginPtr> NewPlugin(std::string_view name, const value::Value& opts, PluginContext ctx);

}  // namespace korvel::outbound::ss
