#include "adapter/outbound/ss/plugin.hpp"

#include <optional>
#include <vector>

#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "transport/obfs/conn.hpp"

namespace korvel::outbound::ss {

namespace {

// ---- option records of "plugin-opts" ----

struct SimpleObfsOption {
  std::string Mode;
  std::string Host = "cloudfront.net";
  static const structure::Fields<SimpleObfsOption>& Fields() {
    using T = SimpleObfsOption;
    static const structure::Fields<T> f{
        structure::Field("Mode", &T::Mode, R"(obfs:"mode,omitempty")"),
        structure::Field("Host", &T::Host, R"(obfs:"host,omitempty")"),
    };
    return f;
  }
};

Status decodeOpts(const value::Value& opts, auto& out) {
  if (!opts || opts->IsNull()) return Ok();
  structure::Options o;
  o.TagName = "obfs";
  o.WeaklyTypedInput = true;
  return structure::Decoder(o).Decode(opts, out);
}

// A text that goes into a request head as it is: no line breaks, no NUL.
Status headerSafe(std::string_view what, std::string_view text) {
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
    co_return conn;
  }
};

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
  if (auto st = headerSafe("host", o.Host); !st) {
    return Fail(Errorf("ss %s initialize obfs error: %w", ctx.Addr, st.error()));
  }
  return std::make_shared<ObfsPlugin>(std::move(ctx), o.Mode == "tls", o.Host);
}

}  // namespace

Error Plugin::connectError(const Error& cause) const {
  return Errorf("%s connect error: %w", ctx_.Addr, cause);
}

net::awaitable<Result<constant::ConnPtr>> Plugin::DialContext(const constant::Context& ctx) {
  auto conn = co_await ctx_.Dialer->DialContext(ctx, "tcp", ctx_.Addr);
  if (!conn) co_return Fail(connectError(conn.error()));
  co_return co_await StreamConn(ctx, std::move(*conn));
}

Result<PluginPtr> NewPlugin(std::string_view name, const value::Value& opts, PluginContext ctx) {
  if (name.empty()) return std::make_shared<NonePlugin>(std::move(ctx));
  if (name == "obfs") return newObfs(opts, std::move(ctx));
  return Fail(Errorf("%w: %s", kErrUnknownPlugin, name));
}

}  // namespace korvel::outbound::ss
