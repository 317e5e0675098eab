/*
 * Checks that one rule set answers the same whether it is read from text, YAML or qbx, and pins
 * the edge cases of each format. The helpers render a list of entries as text or YAML, and load
 * turns bytes into a filled strategy through ParseRules. The qbx form is made from a strategy
 * already loaded from text, then read back into a new one. Further tests cover what a reader skips
 * with a warning, what it refuses with an exact error, the limit on decompressed size, and the
 * agreement of the two ways to read a YAML item.
 */
#include "rules/provider/format.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "log/capture_testing.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"

namespace korvel::rules::provider {
namespace {

// The context is empty, so a rule line parsed through this has no provider callback to consult;
// sets that name other sets need a ParseFunc with one filled in.
ParseFunc classicalParse() {
  return [](std::string_view type, std::string_view payload, std::string_view target,
            std::span<const std::string> params) {
    return ParseRule(type, payload, target, params, ParseContext{});
  };
}

// Uses EXPECT and not ASSERT because gtest's fatal checks work only in functions returning void. A
// failed parse is therefore recorded and the strategy is still returned, holding whatever was
// inserted before the error.
std::unique_ptr<RuleStrategy> load(std::string_view bytes, RuleBehavior b, RuleFormat f) {
  auto s = NewStrategy(b, classicalParse());
  auto st = ParseRules(bytes, f, *s);
  EXPECT_TRUE(st) << st.error().Text();
  return s;
}

// Surrounds the entries with what a text reader has to strip: both comment styles, a blank line,
// leading spaces and a trailing tab. The counts compared later come out right only if none of this
// reaches the strategy.
std::string asText(const std::vector<std::string>& entries) {
  std::string out = "# a comment\n// another\n\n";
  for (const auto& e : entries) out += "  " + e + "\t\n";
  return out;
}
// The position of an entry decides its quoting, so order matters in the lists given here. In the
// domain case "*.wild.org" has index 2 and is double-quoted; written plain, YAML would take the
// leading asterisk for an alias. Index 2 also ends in CRLF, which must not become part of the
// entry.
std::string asYaml(const std::vector<std::string>& entries) {
  std::string out = "# rule set\npayload:\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // Plain, single- and double-quoted items, and one at column 0.
    switch (i % 4) {
      case 0: out += "  - " + entries[i] + "\n"; break;
      case 1: out += "  - '" + entries[i] + "'\n"; break;
      case 2: out += "    - \"" + entries[i] + "\"\r\n"; break;
      default: out += "- " + entries[i] + "\n"; break;
    }
  }
  return out;
}

// An empty ip leaves DstIP at its default, which stands for a connection known only by host. A
// given ip must be a valid literal, as the parse result is dereferenced at once.
constant::Metadata conn(std::string host, std::string ip = {}, uint16_t port = 443) {
  constant::Metadata m;
  m.Host = std::move(host);
  if (!ip.empty()) m.DstIP = *IpAddr::Parse(ip);
  m.DstPort = port;
  return m;
}

struct Case {
  RuleBehavior behavior;
  std::vector<std::string> entries;
  std::vector<std::pair<constant::Metadata, bool>> probes;
};

// The domain probes separate the three wildcard forms: "+.google.com" takes the name itself and
// any depth below it, "*.wild.org" exactly one more label, ".dot.net" only names below it. The two
// /32 entries end in 1 and 2, which no single prefix covers exactly (the /31 blocks are 0-1 and
// 2-3), so the set keeps four entries.
std::vector<Case> cases() {
  return {
      {RuleBehavior::Domain,
       {"example.com", "+.google.com", "*.wild.org", ".dot.net", "UPPER.Case.IO"},
       {{conn("example.com"), true},
        {conn("www.example.com"), false},
        {conn("google.com"), true},
        {conn("a.b.google.com"), true},
        {conn("a.wild.org"), true},
        {conn("wild.org"), false},
        {conn("a.b.wild.org"), false},
        {conn("x.dot.net"), true},
        {conn("dot.net"), false},
        {conn("upper.case.io"), true},
        {conn("EXAMPLE.COM"), true},
        {conn(""), false}}},
      {RuleBehavior::IPCIDR,
       {"10.0.0.0/8", "2001:db8::/32", "192.168.1.1/32", "192.168.1.2/32"},
       {{conn("", "10.1.2.3"), true},
        {conn("", "11.0.0.1"), false},
        {conn("", "::ffff:10.0.0.1"), true},
        {conn("", "2001:db8::1"), true},
        {conn("", "2001:db9::1"), false},
        {conn("", "192.168.1.2"), true},
        {conn("", "192.168.1.3"), false},
        {conn("nohost.test"), false}}},
      {RuleBehavior::Classical,
       {"DOMAIN-SUFFIX,example.com", "IP-CIDR,10.0.0.0/8,no-resolve", "DST-PORT,8443",
        "AND,((NETWORK,udp),(DOMAIN,dns.test))"},
       {{conn("a.example.com"), true},
        {conn("other.test", "10.9.9.9"), true},
        {conn("other.test", "", 8443), true},
        {conn("other.test"), false}}},
  };
}

TEST(RuleSetFormats, TextYamlAndQbxAnswerAlike) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(constant::RuleBehaviorString(c.behavior)));
    std::vector<std::unique_ptr<RuleStrategy>> loaded;
    loaded.push_back(load(asText(c.entries), c.behavior, RuleFormat::Text));
    loaded.push_back(load(asYaml(c.entries), c.behavior, RuleFormat::Yaml));
    auto qbx = WriteQbxFile(*loaded[0]);
    // Classical sets have no qbx form in either direction. The bytes "whatever" are no zstd frame
    // either, so getting kErrInvalidFormat shows that the behaviour is refused before
    // decompression is tried.
    if (c.behavior == RuleBehavior::Classical) {
      EXPECT_TRUE(Is(qbx.error(), kErrInvalidFormat));
      auto s = NewStrategy(c.behavior, classicalParse());
      EXPECT_TRUE(Is(ParseRules("whatever", RuleFormat::Qbx, *s).error(), kErrInvalidFormat));
    } else {
      ASSERT_TRUE(qbx) << qbx.error().Text();
      loaded.push_back(load(*qbx, c.behavior, RuleFormat::Qbx));
      // Written again from what was read, the file is the same.
      EXPECT_EQ(*WriteQbxFile(*loaded.back()), *qbx);
    }
    for (const auto& s : loaded) {
      EXPECT_EQ(s->Count(), c.entries.size());
      // The probe is copied for each strategy, so anything a match writes into the metadata cannot
      // influence the answer of the next one.
      for (auto [m, want] : c.probes) {
        EXPECT_EQ(s->Match(m, {}), want) << m.Host << " " << m.DstIP.String();
      }
    }
  }
}

TEST(RuleSetFormats, DumpGivesTheEntriesBack) {
  auto d = load("b.com\n+.a.com\na.com\n*.c.org\nz.io\n", RuleBehavior::Domain, RuleFormat::Text);
  EXPECT_EQ(d->DumpQbx(), (std::vector<std::string>{"*.c.org", "+.a.com", "b.com", "z.io"}));
  auto ip = load("10.0.0.0/9\n10.128.0.0/9\n192.0.2.7/32\n", RuleBehavior::IPCIDR, RuleFormat::Text);
  EXPECT_EQ(ip->DumpQbx(), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7/32"}));
}

TEST(RuleSetFormats, YamlHeaderCases) {
  struct Y {
    const char* text;
    bool ok;
    std::vector<std::string> domainsIn;
  };
  // When ok is true, an empty domainsIn means that the load succeeds and leaves a set with count
  // zero; when ok is false, the list is not looked at.
  std::vector<Y> table = {
      {"payload:\n  - '+.example.com'\n  - \"b.test\"\n  - c.test # note\n", true,
       {"example.com", "x.example.com", "b.test", "c.test"}},
      {"rules:\n  - a.test\n", true, {"a.test"}},
      // A header with a comment, and items that need the full decoder.
      {"payload: # the list\n  - 'q.test'\n  -   r.test\n", true, {"q.test", "r.test"}},
      // No header: a final line feed means an empty set, none means no header at all.
      {"  - a.test\n", true, {}},
      {"  - a.test", false, {}},
      {"", true, {}},
      {"payload:", false, {}},
      {"payload:\n  - last.test", true, {"last.test"}},
      // Lines that are not list items of the header are skipped.
      {"payload:\n  - [x, y]\n  - {a: b}\n  - ok.test\nother: 1\n  - *alias\n", true, {"ok.test"}},
  };
  for (const auto& y : table) {
    SCOPED_TRACE(y.text);
    auto s = NewStrategy(RuleBehavior::Domain, nullptr);
    auto st = ParseRules(y.text, RuleFormat::Yaml, *s);
    if (!y.ok) {
      EXPECT_EQ(st.error().Text(), "file must have a `payload` field");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    for (const auto& h : y.domainsIn) EXPECT_TRUE(s->MatchDomain(h)) << h;
    if (y.domainsIn.empty()) {
      EXPECT_EQ(s->Count(), 0u);
    }
  }
}

TEST(RuleSetFormats, BadLinesAreSkippedWithTheirWarnings) {
  // Must exist before the first load, since it can hold only the messages logged while it is
  // there.
  log::testing::Capture cap;
  auto d = load("ok.test\n1.2.3.0/24\nbad..name\n", RuleBehavior::Domain, RuleFormat::Text);
  EXPECT_EQ(d->Count(), 1u);
  EXPECT_TRUE(cap.Has("invalid domain:[1.2.3.0/24]"));
  EXPECT_TRUE(cap.Has("invalid domain:[bad..name]"));
  auto ip = load("10.0.0.0/8\nnot-an-ip\n", RuleBehavior::IPCIDR, RuleFormat::Text);
  EXPECT_EQ(ip->Count(), 1u);
  EXPECT_TRUE(cap.Has("invalid Ipcidr:[not-an-ip]"));
  // Two different refusals: the first three types are known but not allowed inside a classical
  // set, while NOPE is unknown to the rule parser itself. Neither stops the load, so the last line
  // still gives the one rule counted below.
  auto cl = load("MATCH,DIRECT\nRULE-SET,other\nSUB-RULE,(NETWORK,tcp)\nNOPE,x\nDOMAIN,a.test\n",
                 RuleBehavior::Classical, RuleFormat::Text);
  EXPECT_EQ(cl->Count(), 1u);
  EXPECT_TRUE(cap.Has("parse classical rule [MATCH,DIRECT] error: unsupported rule type on "
                      "classical rule-set: MATCH"));
  EXPECT_TRUE(cap.Has("unsupported rule type on classical rule-set: RULE-SET"));
  EXPECT_TRUE(cap.Has("unsupported rule type on classical rule-set: SUB-RULE"));
  EXPECT_TRUE(cap.Has("parse classical rule [NOPE,x] error: unsupported rule type: NOPE"));
}

// A qbx file by hand: header fields, then a body, compressed.
std::string qbxOf(std::string magic, uint8_t behavior, int64_t count, int64_t extraLen,
                  std::string body) {
  std::string raw = magic;
  raw.push_back(static_cast<char>(behavior));
  // Writes both numbers as eight bytes, highest first: 7 becomes seven zero bytes and 07, and -1
  // becomes eight FF bytes, which is how the negative lengths below get into the header.
  for (int64_t v : {count, extraLen}) {
    for (int s = 56; s >= 0; s -= 8) raw.push_back(static_cast<char>(static_cast<uint64_t>(v) >> s));
  }
  raw += body;
  // ZSTD_compressBound gives the largest size the output can need, so compression cannot run out
  // of room; the string is then cut to the size really written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

TEST(RuleSetFormats, QbxRefusals) {
  auto good = load("a.test\n", RuleBehavior::Domain, RuleFormat::Text);
  std::string body = *good->WriteQbx();
  std::string magic("QBX\x01", 4);
  struct Q {
    std::string file;
    std::string error;
  };
  // A set body claiming 2^40 words: refused from the bytes present, nothing reserved for it.
  std::string huge = body;
  // Bytes 1 to 8 are a big-endian word count and byte 0 is left as it was. Byte 3 carries bits 40
  // to 47, so a 1 there and zeros elsewhere make 2^40.
  for (int i = 1; i <= 8; ++i) huge[i] = i == 3 ? '\x01' : '\0';
  std::string valid = qbxOf(magic, 0, 1, 0, body);
  // Each hand-built entry differs from the valid file in one respect, so the error can be put down
  // to that field alone. Cut-off input reads as "unexpected EOF" whether the cut is in the body,
  // in the compressed frame or leaves nothing at all; bytes that do not start a frame get the
  // decompressor's own message.
  std::vector<Q> table = {
      {qbxOf("QBX\x02", 0, 1, 0, body), "invalid QbxMagic bytes"},
      {qbxOf("RBX\x01", 0, 1, 0, body), "invalid QbxMagic bytes"},
      {qbxOf(magic, 1, 1, 0, body), "invalid behavior"},
      {qbxOf(magic, 0, -1, 0, body), "length is invalid"},
      {qbxOf(magic, 0, 1, -5, body), "length is invalid"},
      {qbxOf(magic, 0, 1, 1 << 20, body), "unexpected EOF"},
      {qbxOf(magic, 0, 1, 0, huge), "unexpected EOF"},
      {qbxOf(magic, 0, 1, 0, body.substr(0, body.size() / 2)), "unexpected EOF"},
      {valid.substr(0, valid.size() - 3), "unexpected EOF"},
      {"", "unexpected EOF"},
      {"not zstd at all", "Unknown frame descriptor"},
  };
  for (const auto& q : table) {
    auto s = NewStrategy(RuleBehavior::Domain, nullptr);
    auto st = ParseRules(q.file, RuleFormat::Qbx, *s);
    ASSERT_FALSE(st) << q.error;
    EXPECT_EQ(st.error().Text(), q.error);
  }
  // An extra block is skipped.
  auto s = NewStrategy(RuleBehavior::Domain, nullptr);
  // The extra length 3 covers "xyz", so the body is found only if exactly those bytes are passed
  // over. The body holds one domain but the header says 7, and Count reports the header's number
  // without recounting.
  ASSERT_TRUE(ParseRules(qbxOf(magic, 0, 7, 3, "xyz" + body), RuleFormat::Qbx, *s));
  EXPECT_EQ(s->Count(), 7u);
  EXPECT_TRUE(s->MatchDomain("a.test"));
}

TEST(RuleSetFormats, DecompressionIsCapped) {
  EXPECT_EQ(kMaxQbxDecompressed, uint64_t{1} << 30);
  // Four MiB of zeros compress to a few hundred bytes; with a one MiB cap they are refused
  // as they come out, however small the input.
  std::string zeros(4 << 20, '\0');
  std::string z(ZSTD_compressBound(zeros.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), zeros.data(), zeros.size(), 1));
  ASSERT_LT(z.size(), 1024u);
  // The same input is refused at 1 MiB and accepted at exactly 4 MiB, so the cap is inclusive:
  // output equal to it still passes.
  EXPECT_EQ(ZstdDecompress(z, 1 << 20).error().Text(), kErrQbxTooLarge.Text());
  EXPECT_EQ(ZstdDecompress(z, 4 << 20)->size(), zeros.size());
  // Two frames back to back are one stream.
  EXPECT_EQ(ZstdDecompress(z + z, 8 << 20)->size(), 2 * zeros.size());
}

// Needs the zstd command on the PATH of the machine that runs the tests.
TEST(RuleSetFormats, ZstdToolAcceptsWhatWeWrite) {
  auto d = load("a.test\n+.b.test\n", RuleBehavior::Domain, RuleFormat::Text);
  std::string path = ::testing::TempDir() + "/korvel-qbx-" + std::to_string(::getpid()) + ".qbx";
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command below opens the file.
    std::ofstream(path, std::ios::binary) << *WriteQbxFile(*d);
  }
  EXPECT_EQ(std::system(("zstd -q -t " + path).c_str()), 0);
  std::remove(path.c_str());
}

// Lines drawn from the characters that matter to YAML: wherever the fast path answers, the
// full decoder must give the same item.
TEST(RuleSetFormats, FastYamlPathAgreesWithTheDecoder) {
  // A fixed seed draws the same lines on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "ab.-+*_/:,()@%~ '\"#[]{}&!|>?=\\09\t";
  size_t decided = 0;
  for (const char* header : {"payload:", "rules:"}) {
    YamlLineReader r;
    ASSERT_TRUE(r.TryHeader(header));
    for (int i = 0; i < 20000; ++i) {
      std::string line(rng() % 4, ' ');
      line += "- ";
      size_t n = 1 + rng() % 12;
      for (size_t k = 0; k < n; ++k) line += alphabet[rng() % alphabet.size()];
      // The alphabet has no n, u or l, so random drawing can never spell null; about one line in
      // eight is replaced to bring that word in.
      if (rng() % 8 == 0) line = "  - null";
      auto fast = r.FastItem(line);
      // No answer from the fast path means it leaves the line to the decoder, which is allowed for
      // any line; only an answer that differs is an error.
      if (!fast) continue;
      ++decided;
      ASSERT_EQ(std::string(*fast), r.DecodedItem(line)) << "[" << line << "]";
    }
  }
  // Keeps the test from passing emptily: a fast path that declined nearly all of the 40000 lines
  // would never be compared with anything.
  EXPECT_GT(decided, 5000u);
}

}  // namespace
}  // namespace korvel::rules::provider
