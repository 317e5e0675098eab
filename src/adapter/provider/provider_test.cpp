/*
 * Checks content parsing, the subscription header, health-check scheduling and the inline and file
 * providers. The content tests feed text to a ContentParser and compare names, options and error
 * texts; the age cases run the external age tools in a scratch directory. The health-check tests
 * dial through an adapter that always fails and counts its calls in static counters, which a test
 * resets before it reads them. Coroutines run on a Loop, an io_context with its own thread, while
 * the test thread blocks on a future or polls up to a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "adapter/convert/base64.hpp"
#include "adapter/outbound/outbound.hpp"
#include "adapter/provider/content.hpp"
#include "adapter/provider/parse.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/value/value.hpp"
#include "constant/path.hpp"

namespace korvel::provider {
namespace {

namespace json = boost::json;
namespace net = boost::asio;
using constant::ProxyList;

// Keeps the list's order, so the comparisons below check the sequence as well as the contents.
std::vector<std::string> names(const ProxyList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Name());
  return out;
}

// A failure to build the parser and a failure to parse come back through the same Result; only the
// error text tells them apart.
Result<ProxyList> parseWith(ContentOptions o, std::string_view content) {
  auto p = ContentParser::New(std::move(o));
  if (!p) return Fail(p.error());
  return p->Parse(content);
}

// The entries are picked to overlap: HK-JP matches both HK and JP, HK-1 comes twice (ports 1081
// and 9999), and the last map has no name.
constexpr std::string_view kYAML = R"(
proxies:
  - {name: JP-1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: HK-JP, type: http, server: 127.0.0.1, port: 3128}
  - {name: US-1, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}
  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 9999}
  - {type: socks5, server: 127.0.0.1, port: 1}
)";

TEST(Content, FiltersTakeEachNameOnceInExpressionOrder) {
  auto all = parseWith({.ProviderName = "sub"}, kYAML);
  ASSERT_TRUE(all) << all.error().Text();
  // The map without a name is passed over; the second HK-1 is a repeat.
  EXPECT_EQ(names(*all), (std::vector<std::string>{"JP-1", "HK-1", "HK-JP", "US-1"}));
  EXPECT_EQ((*all)[0]->ProxyInfo().ProviderName, "sub");

  // A backquote separates expressions, and each one walks the whole list. HK takes HK-1 and HK-JP;
  // JP then adds only JP-1, because HK-JP is already taken. The result therefore does not follow
  // the document's order.
  auto f = parseWith({.Filter = "HK`JP"}, kYAML);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(names(*f), (std::vector<std::string>{"HK-1", "HK-JP", "JP-1"}));

  // The name rule drops JP-1 and HK-JP, the type rule drops US-1 (type ss), and HK-1 is what
  // remains.
  auto x = parseWith({.ExcludeFilter = "JP", .ExcludeType = "SHADOWSOCKS|ss"}, kYAML);
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(names(*x), (std::vector<std::string>{"HK-1"}));
}

TEST(Content, OverridesRenameInOrderAndSetKeys) {
  ContentOptions o;
  o.DialerProxy = "via";
  o.Override.UDP = true;
  o.Override.Interface = "eth7";
  o.Override.AdditionalPrefix = "[sub] ";
  o.Override.AdditionalSuffix = " *";
  // Each rule works on the result of the one before: HK-1 becomes "Hong Kong 1", then "Hong K 1".
  // HK-JP stays as it is, since no digit follows its "HK-".
  o.Override.ProxyName = {{"HK-(\\d+)", "Hong Kong $1"}, {"Kong", "K"}};
  auto r = parseWith(std::move(o), kYAML);
  ASSERT_TRUE(r) << r.error().Text();
  // The rules see the name as the subscription gives it; the prefix and suffix come last.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"[sub] JP-1 *", "[sub] Hong K 1 *",
                                                  "[sub] HK-JP *", "[sub] US-1 *"}));
  for (const auto& p : *r) {
    EXPECT_EQ(p->ProxyInfo().DialerProxy, "via") << p->Name();
    EXPECT_EQ(p->ProxyInfo().Interface, "eth7") << p->Name();
    // Only the socks5 entries are held to the UDP override; the list also has http and ss entries,
    // for which nothing is claimed here.
    if (p->Type() == constant::AdapterType::Socks5) {
      EXPECT_TRUE(p->SupportUDP()) << p->Name();
    }
  }
  // An override of the provider's dialer-proxy wins.
  ContentOptions o2;
  o2.DialerProxy = "via";
  o2.Override.DialerProxy = "other";
  auto r2 = parseWith(std::move(o2), kYAML);
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)[0]->ProxyInfo().DialerProxy, "other");
}

TEST(Content, ShareLinksAndTheirBase64) {
  std::string links =
      "ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#HK-1\n"
      "socks5://127.0.0.1:1080#JP-1\n";
  std::string b64;
  {
    // Standard base64 of the whole list, as subscriptions send it.
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Three bytes form a 24-bit value that is written as four 6-bit characters. Shifts bind
    // tighter than &, so v >> 18 & 63 is the top six bits. Bytes past the end count as zero bits.
    for (size_t i = 0; i < links.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(links[i]) << 16;
      if (i + 1 < links.size()) v |= static_cast<uint8_t>(links[i + 1]) << 8;
      if (i + 2 < links.size()) v |= static_cast<uint8_t>(links[i + 2]);
      b64 += kAlphabet[v >> 18 & 63];
      b64 += kAlphabet[v >> 12 & 63];
      // One leftover byte gives two characters and "==", two leftover bytes give three characters
      // and a single '='.
      b64 += i + 1 < links.size() ? kAlphabet[v >> 6 & 63] : '=';
      b64 += i + 2 < links.size() ? kAlphabet[v & 63] : '=';
    }
  }
  // The plain and the encoded list must give the same proxies, with no option telling the parser
  // which form it gets.
  for (const std::string& content : {links, b64}) {
    auto r = parseWith({}, content);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"HK-1", "JP-1"}));
    EXPECT_EQ((*r)[0]->Type(), constant::AdapterType::Shadowsocks);
  }
}

TEST(Content, Messages) {
  struct Case {
    ContentOptions opts;
    std::string content;
    // The beginning of the expected message, not all of it, so a case can leave out text that
    // comes from the YAML reader.
    std::string want;
  } cases[] = {
      {{}, "other: 1\n", "file must have a `proxies` field"},
      {{.Filter = "nothing"}, std::string(kYAML), "doesn't match any proxy, please check your filter"},
      {{}, "proxies: []\n", "file doesn't have any proxy"},
      {{}, "proxies:\n", "file doesn't have any proxy"},
      {{}, "proxies: [{name: a, type: socks5}]\n",
       "proxy 0 error: '' has unset fields: server, port (line 1, column 11)"},
      {{.Override = {.ProxyName = {{"a", "${nope}"}}}}, "proxies: [{name: a, type: direct}]",
       "proxy 0 override error: proxy name replace error: unknown substring"},
      {{}, "not yaml: [\n",
       "yaml: "},  // then the YAML reader's text, ", ", the converter's
  };
  // The error is cut to the length of want before the comparison. An error shorter than want still
  // fails, as substr then returns all of it.
  for (auto& c : cases) {
    auto r = parseWith(c.opts, c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.content;
  }
  // Neither YAML nor links: both reasons.
  auto both = parseWith({}, "just words\n");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(),
            "yaml: cannot read a string as a proxies document, convert v2ray subscribe error: "
            "format invalid");
  // Returns the message up to its first colon, which leaves out the detail behind it. The options
  // are refused by New itself, before there is any content; an accepted option gives an empty
  // string and so fails the comparison.
  auto prefix = [](ContentOptions o) {
    auto r = ContentParser::New(std::move(o));
    return r ? std::string() : r.error().Text().substr(0, r.error().Text().find(':'));
  };
  EXPECT_EQ(prefix({.Filter = "("}), "invalid filter regex");
  EXPECT_EQ(prefix({.ExcludeFilter = "["}), "invalid excludeFilter regex");
  EXPECT_EQ(prefix({.AgeSecretKey = "AGE-SECRET-KEY-1XYZ"}), "invalid age-secret-key");
}

// Encrypted subscriptions are made here with the age tools themselves.
struct AgeFiles {
  // Holds the key files and the plain and sealed texts; it is removed with the object.
  std::filesystem::path dir;
  AgeFiles() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer that ends in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-age-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~AgeFiles() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A new identity; its secret key text.
  std::string keygen(const char* name) {
    // Each identity needs its own name within one AgeFiles, because age-keygen does not overwrite
    // an existing file.
    auto path = dir / name;
    std::string cmd = "age-keygen -o " + path.string() + " 2>/dev/null";
    // EXPECT rather than ASSERT: the fatal form returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "age-keygen (package age) is needed";
    return slurp(path);
  }
  // Encrypts to the identity's recipient (the "# public key:" line age-keygen writes).
  std::string encrypt(const char* identity, std::string_view plain) {
    // Both names are reused by each call, so the returned string is what a caller keeps, not the
    // file.
    auto in = dir / "plain", out = dir / "sealed";
    // The stream is a temporary that closes at the end of the statement; the whole text is on disk
    // before age reads it.
    std::ofstream(in, std::ios::binary) << plain;
    std::string id = slurp(dir / identity);
    auto at = id.find("# public key: ");
    EXPECT_NE(at, std::string::npos);
    // 14 is the length of "# public key: ". The recipient runs from there to the end of the line,
    // hence the second subtraction of 14 in the length.
    std::string recipient = id.substr(at + 14, id.find('\n', at) - at - 14);
    // -a asks for the armored text form, which the test expects to begin with the BEGIN line.
    std::string cmd = "age -a -r " + recipient + " -o " + out.string() + " " + in.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
  }
};

TEST(Content, AgeArmoredSubscriptions) {
  AgeFiles files;
  std::string key = files.keygen("id1");
  std::string other = files.keygen("id2");
  // age seals a payload in chunks of 64 KiB. The 204800 filler bytes alone pass three chunks
  // (196608), so a fourth, shorter one follows. The filler is a YAML comment and leaves the four
  // proxies as they are.
  std::string big(std::string(kYAML) + "# " + std::string(200 * 1024, 'x') + "\n");  // 4 chunks
  std::string sealed = files.encrypt("id1", big);
  ASSERT_EQ(sealed.rfind("-----BEGIN AGE ENCRYPTED FILE-----", 0), 0u);

  auto r = parseWith({.AgeSecretKey = key}, sealed);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(names(*r).size(), 4u);
  // Both keys given (as an identity file has them): the one that fits opens it.
  auto both = parseWith({.AgeSecretKey = other + key}, sealed);
  ASSERT_TRUE(both) << both.error().Text();

  auto wrong = parseWith({.AgeSecretKey = other}, sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "decrypt config error: no identity matched any of the recipients");
  // Without a key only the failure is checked, not its text.
  auto none = parseWith({}, sealed);
  EXPECT_FALSE(none);

  // One flipped byte of the payload is refused, never returned in part.
  std::string body = sealed.substr(sealed.find('\n') + 1);
  // Cuts away the END line; the BEGIN line went just above. What is left is the base64 body with
  // its line breaks.
  body = body.substr(0, body.find("-----END"));
  auto bin = *convert::DecodeBase64(body, convert::Alphabet::kStd, true);
  // The last 16 bytes are the final chunk's authentication tag, so 40 from the end is ciphertext
  // of that chunk. The chunks before it stay intact, which makes this a test that their plaintext
  // is not handed out when a later chunk fails.
  bin[bin.size() - 40] ^= 1;
  // The matching key is used, so the header opens and the failure can only come from the payload.
  std::vector<AgeIdentity> ids = *ParseAgeIdentities(key);
  std::string rearmored = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // The changed bytes are encoded again as in the share-link test, three bytes to four
    // characters with '=' as padding.
    for (size_t i = 0; i < bin.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(bin[i]) << 16;
      if (i + 1 < bin.size()) v |= static_cast<uint8_t>(bin[i + 1]) << 8;
      if (i + 2 < bin.size()) v |= static_cast<uint8_t>(bin[i + 2]);
      b64 += kAlphabet[v >> 18 & 63];
      b64 += kAlphabet[v >> 12 & 63];
      b64 += i + 1 < bin.size() ? kAlphabet[v >> 6 & 63] : '=';
      b64 += i + 2 < bin.size() ? kAlphabet[v & 63] : '=';
    }
    // The armor format has lines of 64 characters, of which only the last may be shorter.
    for (size_t i = 0; i < b64.size(); i += 64) rearmored += b64.substr(i, 64) + "\n";
  }
  rearmored += "-----END AGE ENCRYPTED FILE-----\n";
  // Called directly rather than through the parser, so the text lacks the "decrypt config error: "
  // that the wrong-key case above carries.
  auto tampered = DecryptAgeArmored(rearmored, ids);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().Text(), "failed to decrypt and authenticate payload chunk");
}

TEST(SubscriptionInfo, ParsesTheHeader) {
  using constant::SubscriptionInfo;
  struct Case {
    std::string header;
    // The values stand in the order upload, download, total, expire, whatever the header's order.
    // Key case and spaces around keys and values do not matter. Fractions are cut toward zero
    // (-7.9 gives -7), and 1.5e9 is read as 1500000000. 9223372036854775807 is the largest 64-bit
    // signed value; one more leaves the field 0.
    SubscriptionInfo want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"Upload=1;DOWNLOAD = 2 ; total=1.5e9", {1, 2, 1500000000, 0}},
      {"total=1073741824; other=9; expire=", {0, 0, 1073741824, 0}},
      {"upload=-7.9; download=abc", {-7, 0, 0, 0}},
      // Beyond 64 bits: a warning, the field stays 0.
      {"total=9223372036854775808; download=1e30; upload=9223372036854775807",
       {9223372036854775807, 0, 0, 0}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSubscriptionInfo(c.header), c.want) << c.header;
}

// Health checks over proxies whose dials the test counts.
class countingAdapter final : public outbound::Base {
 public:
  explicit countingAdapter(std::string name)
      : outbound::Base({.Name = std::move(name), .Type = constant::AdapterType::Socks5}) {}
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context&,
                                                        constant::Metadata&) override {
    int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop ends when this
    // dial has stored its number or another has stored one at least as high. With most at 5 and
    // now at 7, it stores 7.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    ++dials;
    // The pause keeps a dial open while others start. Without a suspension here each dial would
    // finish before the next began on the single I/O thread, and most would stay at 1.
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(3));
    co_await t.async_wait(net::use_awaitable);
    --running;
    // Every dial fails, so a tested proxy ends up not alive for the URL; the tests rely on that.
    co_return Fail("refused");
  }
  // Shared by all instances, and so by all tests in the process. running returns to 0 by itself as
  // dials end; most and dials keep their values until a test resets them.
  static inline std::atomic<int> running{0}, most{0}, dials{0};
};

struct Loop {
  // The declaration order matters: members are built from top to bottom, and the thread must find
  // io and the guard ready. Without the guard, run() would return at once for lack of work.
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  // stop() makes run() return even when timers are still pending, such as a health check's loop.
  // The join must come before io is destroyed, since the thread is still using it.
  ~Loop() {
    guard.reset();
    io.stop();
    th.join();
  }
  // Blocks the calling thread until the coroutine ends and rethrows what it threw. A call from the
  // loop's own thread would deadlock, as that thread has to run the coroutine.
  void run(net::awaitable<void> a) { net::co_spawn(io, std::move(a), net::use_future).get(); }
};

// Names are the prefix and an index from 0: proxies(25, "HK-") gives HK-0 to HK-24.
constant::ProxyListPtr proxies(int n, const char* prefix = "p") {
  auto l = std::make_shared<ProxyList>();
  for (int i = 0; i < n; ++i) {
    l->push_back(adapter::NewProxy(std::make_shared<countingAdapter>(prefix + std::to_string(i))));
  }
  return l;
}

TEST(HealthCheck, AURLRegisteredWithoutFilterTestsEveryProxyInEitherOrder) {
  Loop loop;
  // The unfiltered registration comes first in one round and second in the other; both must end
  // with every proxy tested.
  for (bool unfilteredFirst : {true, false}) {
    auto hc = HealthCheck::New(nullptr, {.Url = "http://main.test/", .Executor = loop.io.get_executor()});
    if (unfilteredFirst) hc->RegisterTask("http://g.test/", {}, "", 60);
    // Spaces around the URL and around each expression are trimmed, so this meets the other
    // registration under one key, and " JP " is stored as JP.
    hc->RegisterTask(" http://g.test/ ", {{200, 200}}, "HK` JP ", 30);
    if (!unfilteredFirst) hc->RegisterTask("http://g.test/", {}, "", 60);
    hc->RegisterTask("http://main.test/", {}, "X", 10);  // the main URL: ignored
    hc->RegisterTask("  ", {}, "X", 10);                 // empty: ignored
    auto e = hc->Extra("http://g.test/");
    ASSERT_TRUE(e);
    // The filters are still recorded although All is set, so All has to be consulted before them.
    EXPECT_TRUE(e->All) << unfilteredFirst;
    EXPECT_EQ(e->Filters, (std::set<std::string>{"HK", "JP"}));
    // The first registration's expected status stays; the first interval is taken.
    EXPECT_EQ(e->Expected, (unfilteredFirst ? constant::StatusRanges{} : constant::StatusRanges{{200, 200}}));
    EXPECT_EQ(hc->Interval(), std::chrono::seconds(unfilteredFirst ? 60 : 30));
    // The main URL never becomes an extra one, even after a registration that names it.
    EXPECT_FALSE(hc->Extra("http://main.test/"));
  }
}

TEST(HealthCheck, ChecksCoalesceAndTestAtMostTenAtOnce) {
  Loop loop;
  auto list = proxies(25, "HK-");
  auto more = proxies(5, "US-");
  // A copy, so that list still holds just the HK proxies for the checks further down.
  auto all = std::make_shared<ProxyList>(*list);
  all->insert(all->end(), more->begin(), more->end());
  // A window of one minute is far longer than the run, so the second check below surely falls
  // within it.
  auto hc = HealthCheck::New(all, {.Url = "http://main.test/", .Executor = loop.io.get_executor(),
                                   .Coalesce = std::chrono::milliseconds(60000)});
  hc->RegisterTask("http://hk.test/", {}, "HK", 0);
  countingAdapter::dials = 0;
  countingAdapter::most = 0;
  // Three checks asked for at once: one run (30 proxies for the main URL, the 25 HK ones for
  // the group's URL).
  loop.run([hc]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // Both checks are started on the same executor and their futures dropped without waiting.
    // Waiting on one here would block the only I/O thread, which has to run them.
    auto a = net::co_spawn(ex, hc->Check(), net::use_future);
    auto b = net::co_spawn(ex, hc->Check(), net::use_future);
    co_await hc->Check();
    (void)a;
    (void)b;
  }());
  // The joined checks end with the run itself.
  EXPECT_EQ(countingAdapter::dials.load(), 55);
  EXPECT_LE(countingAdapter::most.load(), 10);
  // A loose lower bound: it shows that dials overlap without depending on the limit of 10 being
  // reached.
  EXPECT_GE(countingAdapter::most.load(), 5);
  // Each HK proxy was dialed for this URL and refused, so none may count as alive for it.
  for (const auto& p : *list) EXPECT_FALSE(p->AliveForTestUrl("http://hk.test/"));
  EXPECT_EQ((*more)[0]->ExtraDelayHistories().count("http://hk.test/"), 0u)
      << "US members are not tested for it";
  // Within the coalescing window a new check returns at once.
  loop.run(hc->Check());
  EXPECT_EQ(countingAdapter::dials.load(), 55);
}

TEST(HealthCheck, ALazyCheckStopsWhileUntouched) {
  Loop loop;
  // Coalescing is set to 0 so that it cannot hide a check: when the count stays at 1 below,
  // laziness is the reason.
  auto hc = HealthCheck::New(proxies(1), {.Url = "http://main.test/",
                                          .Interval = std::chrono::milliseconds(40),
                                          .Lazy = true,
                                          .Executor = loop.io.get_executor(),
                                          .Coalesce = std::chrono::milliseconds(0)});
  countingAdapter::dials = 0;
  hc->Start();
  // Returns the count reached, or the lower one after five seconds, so a timeout shows as a wrong
  // number instead of a hang.
  auto waitFor = [](int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countingAdapter::dials.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return countingAdapter::dials.load();
  };
  EXPECT_EQ(waitFor(1), 1) << "one check at once";
  // Untouched: the ticks pass without checks (five intervals here).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countingAdapter::dials.load(), 1);
  // In use again (a group dials through it): a tick checks.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (countingAdapter::dials.load() < 2 && std::chrono::steady_clock::now() < until) {
    // Touched again every 2 ms, so whichever 40 ms tick comes next finds recent use.
    hc->Touch();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Not an exact 2, because another tick may check between the end of the loop and this read.
  EXPECT_GE(countingAdapter::dials.load(), 2);
  // Stopped, the loop ends at its cancelled wait and lets go of the check.
  hc->Stop();
  // The periodic loop holds its own reference while it runs. Once hc is reset, the weak pointer
  // can expire only after the loop has let go of it.
  std::weak_ptr<HealthCheck> gone = hc;
  hc.reset();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gone.expired() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(gone.expired()) << "the periodic loop still runs";
}

TEST(Providers, InlineProviderAndItsJSON) {
  Loop loop;
  auto doc = value::Document::ParseYAML(R"(
type: inline
payload:
  - {name: a, type: direct}
  - {name: b, type: direct}
health-check: {enable: true, url: "http://hc.test/", expected-status: "200/204", interval: 0}
)");
  ASSERT_TRUE(doc);
  value::Value v(*doc, &(*doc)->Root());
  auto p = ParseProxyProvider("inl", v, {.Executor = loop.io.get_executor()});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->VehicleType(), constant::VehicleType::Inline);
  EXPECT_EQ((*p)->Count(), 2u);
  EXPECT_EQ((*p)->HealthCheckURL(), "http://hc.test/");
  auto j = json::parse(*(*p)->MarshalJSON()).as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep their insertion order, so this compares the order of the members as
  // well as their presence. subscriptionInfo is absent, as an inline provider has no figures.
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt"}));
  EXPECT_EQ(j.at("type"), "Proxy");
  EXPECT_EQ(j.at("vehicleType"), "Inline");
  EXPECT_EQ(j.at("expectedStatus"), "200/204");
  EXPECT_EQ(j.at("proxies").as_array().size(), 2u);
  // Each proxy in the list carries the name of its provider.
  EXPECT_EQ(j.at("proxies").as_array()[0].at("provider-name"), "inl");

  // As in the message test, want is only the beginning of the text. An inline provider without a
  // payload gets the same error as content with no proxies.
  struct Case {
    std::string yaml, want;
  } bad[] = {
      {"{type: inline}", "file doesn't have any proxy"},
      {"{type: ftp}", "unsupport vehicle type: ftp"},
      {"{type: inline, payload: [{name: a, type: direct}], health-check: {url: x}}",
       "'health-check' has unset fields: enable"},
      {"{type: inline, payload: [{name: a, type: direct}], health-check: {enable: true, "
       "expected-status: abc}}",
       "invalid range: abc"},
  };
  for (const auto& c : bad) {
    auto d = value::Document::ParseYAML(c.yaml);
    auto r = ParseProxyProvider("x", value::Value(*d, &(*d)->Root()), {.Executor = loop.io.get_executor()});
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << c.yaml;
  }
}

TEST(Providers, AFileProviderFollowsItsFile) {
  Loop loop;
  AgeFiles home;  // a scratch directory, used as the home directory
  // Comes before the parse: the relative path "sub.yaml" is resolved against the home directory,
  // as the VehiclePath check below confirms.
  constant::SetHomeDir(home.dir.string());
  auto file = home.dir / "sub.yaml";
  std::ofstream(file) << "proxies: [{name: a, type: direct}, {name: b, type: direct}]\n";
  // The bars make this one expression with three alternatives, so the file's order is kept. It
  // already admits c, which the file gains later.
  auto doc = value::Document::ParseYAML("{type: file, path: sub.yaml, filter: 'a|b|c'}");
  auto p = ParseProxyProvider("f", value::Value(*doc, &(*doc)->Root()),
                              {.Executor = loop.io.get_executor()});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->Count(), 0u) << "nothing is read before Initial";
  auto v0 = (*p)->Version();
  // Loop::run takes a coroutine without a result, so the status leaves through this variable.
  // Capturing by reference holds because run returns only after the coroutine has ended.
  Status st = Ok();
  loop.run([&]() -> net::awaitable<void> { st = co_await (*p)->Initial(); }());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*p)->Count(), 2u);
  EXPECT_GT((*p)->Version(), v0);
  EXPECT_EQ((*p)->VehiclePath(), file.string());
  auto j = json::parse(*(*p)->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("vehicleType"), "File");
  EXPECT_NE(j.at("updatedAt"), json::string(kZeroTime));
  EXPECT_FALSE(j.contains("subscriptionInfo"));

  // An edit on disk is read again.
  auto v1 = (*p)->Version();
  std::ofstream(file) << "proxies: [{name: a, type: direct}, {name: b, type: direct}, "
                         "{name: c, type: direct}]\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The change is noticed in the background, so the version is polled for up to ten seconds before
  // the count is compared.
  while ((*p)->Version() == v1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ((*p)->Count(), 3u);
  (*p)->Close();

  auto outside = value::Document::ParseYAML("{type: file, path: /etc/passwd}");
  auto r = ParseProxyProvider("x", value::Value(*outside, &(*outside)->Root()),
                              {.Executor = loop.io.get_executor()});
  // The path is refused when the provider is built, before Initial could read anything. rfind with
  // position 0 tests for a prefix only.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("path is not subpath of home directory or SAFE_PATHS: ", 0), 0u);
}

}  // namespace
}  // namespace korvel::provider
