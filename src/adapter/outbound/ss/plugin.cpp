/*
 * Turns a plugin name and its option map into a Plugin that carries Shadowsocks connections.
 * NewPlugin picks a builder by name; the builder decodes the options into a record, checks what
 * decoding alone does not, and constructs the plugin with finished settings or fails with a
 * message naming the server. For each connection the base DialContext dials TCP and passes the
 * stream to the virtual StreamConn, which adds the plugin's layer. Kcptun overrides both, since
 * its streams come from a client of its own. Settings stay fixed after construction, so concurrent
 * dials share them.
 */
#include "adapter/outbound/ss/plugin.hpp"

#include <optional>
#include <vector>

#include "adapter/outbound/ss/kcptun.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "log/log.hpp"
#include "transport/muxcool/conn.hpp"
#include "transport/obfs/conn.hpp"
#include "transport/smux/session.hpp"
#include "transport/tls/client.hpp"
#include "transport/websocket/conn.hpp"

namespace korvel::outbound::ss {

namespace {

// ---- option records of "plugin-opts" ----

struct SimpleObfsOption {
  // Stays empty unless the options set it, and newObfs refuses an empty mode, so the user has to
  // choose one.
  std::string Mode;
  // Kept when the key is left out: {mode: http} alone builds a plugin that uses this host.
  std::string Host = "cloudfront.net";
  static const structure::Fields<SimpleObfsOption>& Fields() {
    using T = SimpleObfsOption;
    // A function-local static is initialised once even when several threads arrive together, so
    // the returned reference can be shared freely. The other Fields functions here rely on the
    // same rule.
    static const structure::Fields<T> f{
        structure::Field("Mode", &T::Mode, R"(obfs:"mode,omitempty")"),
        structure::Field("Host", &T::Host, R"(obfs:"host,omitempty")"),
    };
    return f;
  }
};

// Only Enable is acted on: newWebsocket refuses the options when it is true and TLS is on. The
// other two merely pass through the decoder.
struct EchOption {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;
  static const structure::Fields<EchOption>& Fields() {
    using T = EchOption;
    static const structure::Fields<T> f{
        structure::Field("Enable", &T::Enable, R"(obfs:"enable,omitempty")"),
        structure::Field("Config", &T::Config, R"(obfs:"config,omitempty")"),
        structure::Field("QueryServerName", &T::QueryServerName,
                         R"(obfs:"query-server-name,omitempty")"),
    };
    return f;
  }
};

// "v2ray-plugin" and "gost-plugin"; gost has no HTTP upgrade, so it ignores those two keys.
struct WebsocketOption {
  // Required, as its tag has no "omitempty". A missing key therefore fails in decoding, while a
  // wrong value gets the separate "obfs mode error" message.
  std::string Mode;
  // Empty means the adapter's server name; newWebsocket fills it in and uses the result for both
  // the websocket host and the TLS server name.
  std::string Host;
  std::string Path;
  bool TLS = false;
  std::optional<EchOption> ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  structure::OrderedMap<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::Fields<WebsocketOption>& Fields() {
    using T = WebsocketOption;
    static const structure::Fields<T> f{
        structure::Field("Mode", &T::Mode, R"(obfs:"mode")"),
        structure::Field("Host", &T::Host, R"(obfs:"host,omitempty")"),
        structure::Field("Path", &T::Path, R"(obfs:"path,omitempty")"),
        structure::Field("TLS", &T::TLS, R"(obfs:"tls,omitempty")"),
        structure::Field("ECHOpts", &T::ECHOpts, R"(obfs:"ech-opts,omitempty")"),
        structure::Field("Fingerprint", &T::Fingerprint, R"(obfs:"fingerprint,omitempty")"),
        structure::Field("Certificate", &T::Certificate, R"(obfs:"certificate,omitempty")"),
        structure::Field("PrivateKey", &T::PrivateKey, R"(obfs:"private-key,omitempty")"),
        structure::Field("Headers", &T::Headers, R"(obfs:"headers,omitempty")"),
        structure::Field("SkipCertVerify", &T::SkipCertVerify,
                         R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field("Mux", &T::Mux, R"(obfs:"mux,omitempty")"),
        structure::Field("V2rayHttpUpgrade", &T::V2rayHttpUpgrade,
                         R"(obfs:"v2ray-http-upgrade,omitempty")"),
        structure::Field("V2rayHttpUpgradeFastOpen", &T::V2rayHttpUpgradeFastOpen,
                         R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"),
    };
    return f;
  }
};

// Decoded so that their mistakes are reported, then refused: both need TLS client-hello
// imitation, which this build does not have.
struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  static const structure::Fields<ShadowTLSOption>& Fields() {
    using T = ShadowTLSOption;
    static const structure::Fields<T> f{
        structure::Field("Password", &T::Password, R"(obfs:"password")"),
        structure::Field("Host", &T::Host, R"(obfs:"host")"),
        structure::Field("Fingerprint", &T::Fingerprint, R"(obfs:"fingerprint,omitempty")"),
        structure::Field("Certificate", &T::Certificate, R"(obfs:"certificate,omitempty")"),
        structure::Field("PrivateKey", &T::PrivateKey, R"(obfs:"private-key,omitempty")"),
        structure::Field("SkipCertVerify", &T::SkipCertVerify,
                         R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field("Version", &T::Version, R"(obfs:"version,omitempty")"),
        structure::Field("ALPN", &T::ALPN, R"(obfs:"alpn,omitempty")"),
    };
    return f;
  }
};

// Decoded by refuseUnsupported and then dropped. Password, host and version-hint are required, so
// leaving one out is reported before the general refusal.
struct RestlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  bool ForceTLS12 = false;
  static const structure::Fields<RestlsOption>& Fields() {
    using T = RestlsOption;
    static const structure::Fields<T> f{
        structure::Field("Password", &T::Password, R"(obfs:"password")"),
        structure::Field("Host", &T::Host, R"(obfs:"host")"),
        structure::Field("VersionHint", &T::VersionHint, R"(obfs:"version-hint")"),
        structure::Field("RestlsScript", &T::RestlsScript, R"(obfs:"restls-script,omitempty")"),
        structure::Field("Fingerprint", &T::Fingerprint, R"(obfs:"fingerprint,omitempty")"),
        structure::Field("SkipCertVerify", &T::SkipCertVerify,
                         R"(obfs:"skip-cert-verify,omitempty")"),
        structure::Field("ForceTLS12", &T::ForceTLS12, R"(obfs:"force-tls12,omitempty")"),
    };
    return f;
  }
};

// Fills the record out from the option map. A missing or null map succeeds at once and leaves the
// initial values, so required keys are not checked in that case; the builders' own mode checks
// then catch the empty mode.
Status decodeOpts(const value::Value& opts, auto& out) {
  if (!opts || opts->IsNull()) return Ok();
  structure::Options o;
  o.TagName = "obfs";
  // Lets a scalar of another type fill a text field, so an unquoted {host: 12345} becomes the host
  // "12345". A list is still refused, as in {mode: [http]}.
  o.WeaklyTypedInput = true;
  return structure::Decoder(o).Decode(opts, out);
}

// A text that goes into a request head as it is: no line breaks, no NUL.
Status headerSafe(std::string_view what, std::string_view text) {
  // The length 3 is given because a view made from the bare literal would end at the NUL and never
  // search for it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Sprintf("%s %q holds a line break or NUL", what, text));
  }
  return Ok();
}

// ---- plugins ----

class NonePlugin final : public Plugin {
 public:
  explicit NonePlugin(PluginContext ctx) : Plugin(std::move(ctx)) {}
  std::string_view Name() const override { return "none"; }
  net::awaitable<Result<constant::ConnPtr>> StreamConn(const constant::Context&,
                                                       constant::ConnPtr conn) override {
    // The dialled stream goes back as it came, so Shadowsocks talks to the server with nothing in
    // between.
    co_return conn;
  }
};

// Wraps the stream in a TLS or HTTP disguise that presents host_. StreamConn awaits nothing
// itself, and it passes host_ on without moving it, because the same plugin serves later
// connections too.
class ObfsPlugin final : public Plugin {
 public:
  ObfsPlugin(PluginContext ctx, bool tls, std::string host)
      : Plugin(std::move(ctx)), tls_(tls), host_(std::move(host)) {}
  std::string_view Name() const override { return "obfs"; }
  net::awaitable<Result<constant::ConnPtr>> StreamConn(const constant::Context&,
                                                       constant::ConnPtr conn) override {
    if (tls_) co_return transport::obfs::NewTlsConn(std::move(conn), host_);
    co_return transport::obfs::NewHttpConn(std::move(conn), host_, ctx_.Port);
  }

 private:
  bool tls_;
  std::string host_;
};

Result<PluginPtr> newObfs(const value::Value& opts, PluginContext ctx) {
  SimpleObfsOption o;
  if (auto st = decodeOpts(opts, o); !st) {
    return Fail(Errorf("ss %s initialize obfs error: %w", ctx.Addr, st.error()));
  }
  if (o.Mode != "tls" && o.Mode != "http") {
    return Fail(Sprintf("ss %s obfs mode error: %s", ctx.Addr, o.Mode));
  }
  // A line break would end the header line early: the host "a.com\r\nX-Injected: 1" would add a
  // header of its own to the request.
  if (auto st = headerSafe("host", o.Host); !st) {
    return Fail(Errorf("ss %s initialize obfs error: %w", ctx.Addr, st.error()));
  }
  // Only "tls" and "http" get this far, so one bool is enough to tell them apart. ctx is moved
  // only here because the failure messages above read ctx.Addr.
  return std::make_shared<ObfsPlugin>(std::move(ctx), o.Mode == "tls", o.Host);
}

// v2ray-plugin and gost-plugin: a websocket (or, for v2ray, a plain HTTP upgrade), optionally
// inside TLS, optionally multiplexed: v2ray's mux is one Mux.Cool session per websocket,
// gost's one smux stream per websocket.
class WebsocketPlugin final : public Plugin {
 public:
  enum class Mux { kNone, kMuxCool, kSmux };
  WebsocketPlugin(PluginContext ctx, std::string name, transport::websocket::ClientOptions ws,
                  std::shared_ptr<const transport::tls::ClientConfig> tls, Mux mux)
      : Plugin(std::move(ctx)),
        name_(std::move(name)),
        ws_(std::move(ws)),
        tls_(std::move(tls)),
        mux_(mux) {}
  std::string_view Name() const override { return name_; }

  // Builds the layers from the bottom up: TLS when tls_ is set, then the websocket, then the mux.
  // conn is moved into each step, so this coroutine keeps no handle of it to close when a step
  // fails. ws_ and tls_ are passed without a move, as other dials use them too.
  net::awaitable<Result<constant::ConnPtr>> StreamConn(const constant::Context& ctx,
                                                       constant::ConnPtr conn) override {
    if (tls_) {
      auto t = co_await transport::tls::Handshake(ctx, std::move(conn), tls_);
      if (!t) co_return Fail(connectError(t.error()));
      conn = std::move(*t);
    }
    auto ws = co_await transport::websocket::Dial(ctx, std::move(conn), ws_);
    if (!ws) co_return Fail(connectError(ws.error()));
    switch (mux_) {
      case Mux::kNone:
        co_return std::move(*ws);
      case Mux::kMuxCool:
        // The mux target is the configured server and port, not the websocket host, which may be a
        // different name.
        co_return transport::muxcool::NewClientConn(
            std::move(*ws), transport::muxcool::Target{false, ctx_.Server, ctx_.Port});
      case Mux::kSmux: {
        transport::smux::Config cfg;
        // The caller receives the stream but never the session, so the session has to end together
        // with its one stream.
        cfg.CloseWithLastStream = true;
        auto session = transport::smux::Session::Client(*ws, cfg);
        auto stream = co_await session->OpenStream();
        if (!stream) {
          // Without a stream, no one outside this function could end the session, so it is closed
          // before the error is returned.
          session->Close();
          co_return Fail(connectError(stream.error()));
        }
        co_return std::move(*stream);
      }
    }
    // The three enumerators all return above. This line gives any other value a result, since
    // running off the end of this coroutine would be undefined behaviour.
    co_return Fail(connectError(Error("unknown mux")));
  }

 private:
  std::string name_;
  transport::websocket::ClientOptions ws_;
  std::shared_ptr<const transport::tls::ClientConfig> tls_;
  Mux mux_;
};

// Builds both websocket plugins; the name decides the upgrade keys, the kind of mux and the
// wording of errors. Options are checked and the TLS config is built here, so that mistakes show
// up at setup and not at the first dial.
Result<PluginPtr> newWebsocket(std::string_view name, const value::Value& opts, PluginContext ctx) {
  const bool v2ray = name == "v2ray-plugin";
  // Holds ctx and name by reference, so it may be called only until ctx is moved into the plugin
  // at the end.
  auto fail = [&](const Error& cause) {
    return Fail(Errorf("ss %s initialize %s error: %w", ctx.Addr, name, cause));
  };
  WebsocketOption o;
  if (auto st = decodeOpts(opts, o); !st) return fail(st.error());
  // Bypasses fail because a wrong mode has a wording shared with obfs: "grpc" gives "obfs mode
  // error: grpc", without the plugin's name.
  if (o.Mode != "websocket") return Fail(Sprintf("ss %s obfs mode error: %s", ctx.Addr, o.Mode));
  transport::websocket::ClientOptions ws;
  ws.Host = o.Host.empty() ? ctx.Server : o.Host;
  ws.Path = o.Path;
  if (v2ray) {
    ws.RawUpgrade = o.V2rayHttpUpgrade;
    // Fast open counts only together with the upgrade: with v2ray-http-upgrade false and the
    // fast-open key true, this stays false.
    ws.FastOpen = o.V2rayHttpUpgrade && o.V2rayHttpUpgradeFastOpen;
  }
  Status ok = headerSafe("host", ws.Host);
  if (ok) ok = headerSafe("path", ws.Path);
  // Spaces separate the parts of an HTTP request line, so with "/a b" the path would end at "/a".
  if (ok && !ws.Path.empty() && ws.Path.find_first_of(" \t") != std::string::npos) {
    ok = Fail(Sprintf("path %q holds a space", ws.Path));
  }
  for (const auto& [k, v] : o.Headers) {
    // Stops at the first problem, whether from the host, the path or an earlier header, so that
    // the later checks cannot replace its message.
    if (!ok) break;
    // A colon ends a header name and blanks are not allowed in one, so "X A" is refused. The
    // length 6 covers the NUL and the two characters after it.
    if (k.empty() || k.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
      ok = Fail(Sprintf("header name %q is invalid", k));
    } else if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // A header value may be a credential: only its name is shown.
      ok = Fail(Sprintf("header %s holds a line break or NUL", k));
    }
    ws.Headers.emplace_back(k, v);
  }
  if (!ok) return fail(ok.error());
  std::shared_ptr<const transport::tls::ClientConfig> tls;
  if (o.TLS) {
    // Tested inside the TLS branch on purpose: without TLS the setting has nothing to act on, and
    // the options are accepted.
    if (o.ECHOpts && o.ECHOpts->Enable) return fail(Error("ech-opts: no support in this build"));
    transport::tls::ClientOptions t;
    t.ServerName = ws.Host;
    // The websocket opening is an HTTP/1.1 upgrade request, so offering "h2" could let the server
    // choose a protocol in which that request does not work.
    t.ALPN = {"http/1.1"};
    t.SkipCertVerify = o.SkipCertVerify;
    t.Fingerprint = o.Fingerprint;
    t.Certificate = o.Certificate;
    t.PrivateKey = o.PrivateKey;
    auto cfg = transport::tls::ClientConfig::New(t);
    if (!cfg) return fail(cfg.error());
    // Stays null when TLS is off, which is how StreamConn knows to skip the handshake. Otherwise
    // all connections share this one immutable config.
    tls = std::move(*cfg);
  }
  auto mux = WebsocketPlugin::Mux::kNone;
  if (o.Mux) mux = v2ray ? WebsocketPlugin::Mux::kMuxCool : WebsocketPlugin::Mux::kSmux;
  return std::make_shared<WebsocketPlugin>(std::move(ctx), std::string(name), std::move(ws),
                                           std::move(tls), mux);
}

// kcptun: streams of the adapter's own KCP client; no TCP connection of its own.
class KcptunPlugin final : public Plugin {
 public:
  KcptunPlugin(PluginContext ctx, std::shared_ptr<KcptunClient> client)
      : Plugin(std::move(ctx)), client_(std::move(client)) {}
  // Close and the destructor both close the client, so a plugin that is closed and then destroyed
  // calls client_->Close() twice. client_ must not be null here; newKcptun constructs the plugin
  // only after the client was built.
  ~KcptunPlugin() override { client_->Close(); }
  std::string_view Name() const override { return "kcptun"; }
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx) override {
    co_return co_await client_->OpenStream(ctx);
  }
  // KCP runs over datagrams of its own: an open stream to the server cannot carry it.
  net::awaitable<Result<constant::ConnPtr>> StreamConn(const constant::Context&,
                                                       constant::ConnPtr conn) override {
    // StreamConn owns conn and must close it on failure, as its contract says, and here it fails
    // every time.
    conn->Close();
    co_return Fail(
        connectError(Error("kcptun: runs over its own UDP sessions, not over a given stream")));
  }
  bool StreamsOnly() const override { return true; }
  Status Close() override {
    client_->Close();
    return Ok();
  }

 private:
  std::shared_ptr<KcptunClient> client_;
};

Result<PluginPtr> newKcptun(const value::Value& opts, PluginContext ctx) {
  KcpTunOption o;
  auto fail = [&](const Error& cause) {
    return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", ctx.Addr, cause));
  };
  if (auto st = decodeOpts(opts, o); !st) return fail(st.error());
  // Compares values, not presence: writing the default key out in the options brings the same
  // warning as leaving it out.
  if (o.Key == KcpTunOption().Key) {
    log::Warnln("[ss] %s: kcptun has no key set; kcptun's well-known default key is in use",
                ctx.ProxyName);
  }
  // ctx is copied here, not moved, because fail and the plugin constructor still need it.
  auto client = NewKcptunClient(o, ctx);
  if (!client) return fail(client.error());
  return std::make_shared<KcptunPlugin>(std::move(ctx), std::move(*client));
}

// Decodes the options into Record first, so a mistake in them is reported as such; correct options
// then fail with "not supported yet". No plugin is built either way.
template <typename Record>
Result<PluginPtr> refuseUnsupported(const value::Value& opts, const PluginContext& ctx,
                                    std::string_view what) {
  Record o;
  if (auto st = decodeOpts(opts, o); !st) {
    return Fail(Errorf("ss %s initialize %s error: %w", ctx.Addr, what, st.error()));
  }
  return Fail(Sprintf("ss %s initialize %s error: not supported yet", ctx.Addr, what));
}

}  // namespace

Error Plugin::connectError(const Error& cause) const {
  return Errorf("%s connect error: %w", ctx_.Addr, cause);
}

// Dials the server and lets the subclass's StreamConn add its layer. ctx is a reference that the
// coroutine does not copy, so the caller has to keep it, and the plugin, alive until the result
// arrives.
net::awaitable<Result<constant::ConnPtr>> Plugin::DialContext(const constant::Context& ctx) {
  auto conn = co_await ctx_.Dialer->DialContext(ctx, "tcp", ctx_.Addr);
  if (!conn) co_return Fail(connectError(conn.error()));
  co_return co_await StreamConn(ctx, std::move(*conn));
}

// Names match exactly, including case. The empty name is tested first and ignores opts altogether.
Result<PluginPtr> NewPlugin(std::string_view name, const value::Value& opts, PluginContext ctx) {
  if (name.empty()) return std::make_shared<NonePlugin>(std::move(ctx));
  if (name == "obfs") return newObfs(opts, std::move(ctx));
  if (name == "v2ray-plugin" || name == "gost-plugin")
    return newWebsocket(name, opts, std::move(ctx));
  if (name == "kcptun") return newKcptun(opts, std::move(ctx));
  if (name == "shadow-tls")
    return refuseUnsupported<ShadowTLSOption>(opts, ctx, "shadow-tls-plugin");
  if (name == "restls") return refuseUnsupported<RestlsOption>(opts, ctx, "restls-plugin");
  // Wrapped with %w so that Is(kErrUnknownPlugin) finds the cause while the text still shows the
  // name.
  return Fail(Errorf("%w: %s", kErrUnknownPlugin, name));
}

}  // namespace korvel::outbound::ss
