/*
 * Drives Api in memory, without sockets, and compares status codes and exact reply texts. Each Api
 * test builds its own Fixture with a real launcher and runner, and post() supplies a request that
 * passes the checks, which the test then spoils in one respect. The start requests end in a
 * refusal, so no core is launched. The last test calls the parameter decoders directly, without
 * the request checks in front of them.
 */
#include "api.hpp"

#include <gtest/gtest.h>

#include "params.hpp"

namespace korvel::helper {
namespace {

// Has the shape of a lower-case SHA-256 digest, but no file used here hashes to it, so Start stops
// at the digest comparison.
const std::string kBuiltin(64, 'a');

struct Fixture {
  // Must stay declared before api, whose initialiser copies this pointer; members are initialised
  // in declaration order.
  std::shared_ptr<LogBuffer> log = std::make_shared<LogBuffer>();
  Api api{std::make_shared<CoreLauncher>(LauncherSettings{"", kBuiltin, "", "core", nullptr}, log),
          std::make_shared<OpenVpnRunner>(OpenVpnSettings{}, log), log};
};

ApiRequest post(std::string target, std::string body = "",
                std::optional<std::string> type = "application/json") {
  ApiRequest r;
  r.Method = "POST";
  r.Target = std::move(target);
  r.Host = "127.0.0.1:47890";
  r.Body = std::move(body);
  // A body-less request gets no type at all; tests that need one set it afterwards.
  if (!r.Body.empty()) r.ContentType = std::move(type);
  return r;
}

TEST(Api, RequestsAWebPageCouldSendAreRefused) {
  Fixture f;
  // Valid JSON with all required members, so in the form case only the Content-Type can cause the
  // refusal.
  const std::string start = R"({"path":"/x","arg":"1","home_dir":"/"})";
  auto withOrigin = post("/stop");
  withOrigin.Origin = "null";
  auto rebound = post("/ping");
  rebound.Host = "attacker.example:47890";
  auto pingWithOrigin = post("/ping");
  pingWithOrigin.Method = "GET";
  pingWithOrigin.Origin = "http://attacker.example";
  // Passes the request checks, since it has a loopback Host, no Origin and no body; the 405 comes
  // from the route's changes flag.
  auto getStop = post("/stop");
  getStop.Method = "GET";

  struct Case {
    const char* name;
    ApiRequest req;
    int status;
  } cases[] = {
      {"Origin header", withOrigin, 403},
      {"Origin header on a read", pingWithOrigin, 403},
      {"form body", post("/start", start, "application/x-www-form-urlencoded"), 415},
      {"text body", post("/replace_core", R"({"pending":"/x","target":"/y"})", "text/plain"), 415},
      {"body that is not JSON, without a type", post("/start", "path=/x", std::nullopt), 400},
      {"body that is not JSON on a route without one", post("/stop", "x=1"), 400},
      {"foreign Host", rebound, 403},
      {"GET on a route that changes state", getStop, 405},
  };
  for (const auto& c : cases) EXPECT_EQ(f.api.Handle(c.req).Status, c.status) << c.name;
  // The launcher appends spawn errors and the core's error lines to this same buffer.
  EXPECT_EQ(f.log->Text(), "") << "no route ran";
}

// What common HTTP clients send by default: a body-less POST with a form or text type, a JSON
// body without a type.
TEST(Api, BodylessRequestsAreServedWhateverTheirTypeAndJsonBodiesWithoutOne) {
  Fixture f;
  auto stopAs = [&](const char* type) {
    auto r = post("/stop");
    r.ContentType = type;
    return f.api.Handle(r);
  };
  // The empty type would give 415 with a body; without one the type is not looked at.
  for (const char* type :
       {"application/x-www-form-urlencoded", "text/plain; charset=utf-8", "", "application/json"}) {
    auto r = stopAs(type);
    EXPECT_EQ(r.Status, 200) << type;
    EXPECT_EQ(r.Body, "") << type;
  }
  const std::string start = R"({"path":"/nonexistent","arg":"1","home_dir":"/"})";
  for (const auto& type : {std::optional<std::string>(), std::optional<std::string>(
                                                             "application/json; charset=utf-8")}) {
    auto r = f.api.Handle(post("/start", start, type));
    // The request got through to Start, whose refusal travels in the body of a 200.
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Body.starts_with("The SHA256 hash of the program")) << r.Body;
  }
}

TEST(Api, RoutesAnswerWithTheirTexts) {
  Fixture f;
  auto ping = post("/ping");
  ping.Method = "GET";
  ping.Host = "localhost:47890";
  EXPECT_EQ(f.api.Handle(ping).Body, kBuiltin);
  // Stays a POST, unlike the request above, because read routes take both methods. It also covers
  // the query cut and the bracketed host.
  auto pingV6 = post("/ping?x=1");
  pingV6.Host = "[::1]:47890";
  EXPECT_EQ(f.api.Handle(pingV6).Body, kBuiltin);

  // Truncated JSON is refused, whereas the next body is well formed and fails only for its absent
  // member.
  auto badJson = f.api.Handle(post("/start", "{\"path\":"));
  EXPECT_EQ(badJson.Status, 400);
  auto missing = f.api.Handle(post("/start", R"({"path":"/x","arg":"1"})"));
  EXPECT_EQ(missing.Status, 400);
  EXPECT_EQ(missing.Body, "missing member \"home_dir\"");
  EXPECT_EQ(f.api.Handle(post("/start", R"({"path":1,"arg":"1","home_dir":"/"})")).Status, 400);
  EXPECT_EQ(f.api.Handle(post("/start", "[]")).Status, 400);

  // An unreadable path is refused like a wrong digest, naming both digests.
  auto start = f.api.Handle(
      post("/start", R"({"path":"/nonexistent/core","arg":"1","home_dir":"/","extra":2})"));
  EXPECT_EQ(start.Status, 200);
  // The file cannot be opened, so the digest stays empty and nothing stands between "is: " and the
  // full stop.
  EXPECT_EQ(start.Body,
            "The SHA256 hash of the program requesting execution is: . The helper program only "
            "allows execution of applications with the SHA256 hash: " +
                kBuiltin + ".");
  // A directory or device is not read (no hang on a FIFO or an endless device either).
  EXPECT_NE(f.api.Handle(post("/start", R"({"path":"/dev/zero","arg":"1","home_dir":"/"})"))
                .Body.find("is: . The helper"),
            std::string::npos);

  // No child was started, so stopLocked returns at once and the reply is still the empty success
  // text.
  EXPECT_EQ(f.api.Handle(post("/stop")).Body, "");
  auto replace = f.api.Handle(post("/replace_core", R"({"pending":"/a","target":"/b"})"));
  // This check comes first in replaceLocked, so neither the target nor the pending file is
  // examined.
  EXPECT_EQ(replace.Body, "replace_core failed: no helper dir");

  auto logs = f.api.Handle(post("/logs"));
  // Handle overrides the default type here, so there is no charset suffix.
  EXPECT_EQ(logs.ContentType, "text/plain");

  auto status = f.api.Handle(post("/openvpn/status"));
  EXPECT_EQ(status.ContentType, "application/json");
  EXPECT_EQ(status.Body, R"({"state":"idle","since":null,"message":null})");
  EXPECT_EQ(f.api.Handle(post("/openvpn/available")).Body, "0");
  // Both configs go to the same runner: this one is refused for its option, the next gets as far
  // as the directory, which shows that options are checked first. The \n in the raw string is a
  // JSON escape that decoding turns into a line end.
  EXPECT_EQ(f.api.Handle(post("/openvpn/start", R"({"config":"plugin x.so\n"})")).Body,
            "option not allowed: plugin");
  EXPECT_EQ(f.api.Handle(post("/openvpn/start", R"({"config":"client\n"})")).Body,
            "no helper dir");
  EXPECT_EQ(f.api.Handle(post("/openvpn/nothing")).Status, 404);
  EXPECT_EQ(f.api.Handle(post("/pingx")).Status, 404);
}

TEST(Params, DecodersIgnoreUnknownMembersAndRequireStrings) {
  auto s = DecodeStartParams(R"({"path":"p","arg":"a","home_dir":"h","x":[1]})").value();
  EXPECT_EQ(s.Path, "p");
  EXPECT_EQ(s.Arg, "a");
  EXPECT_EQ(s.HomeDir, "h");
  auto r = DecodeReplaceParams(R"({"pending":"p","target":"t"})").value();
  EXPECT_EQ(r.Pending, "p");
  EXPECT_EQ(r.Target, "t");
  EXPECT_EQ(DecodeOpenVpnParams(R"({"config":"c"})").value().Config, "c");
  // A null member counts as present with the wrong type, a different error from a missing one.
  EXPECT_EQ(DecodeOpenVpnParams(R"({"config":null})").error().Text(),
            "member \"config\" is not a string");
  EXPECT_FALSE(DecodeReplaceParams(R"({"pending":"p"})").has_value());
  // GuardRequest skips its JSON check for an empty body, so the decoder itself has to refuse one;
  // that is what makes a body-less start a 400.
  EXPECT_FALSE(DecodeOpenVpnParams("").has_value());
}

}  // namespace
}  // namespace korvel::helper
