/*
 * Checks the three ways of turning a Metadata into JSON against each other and against literal
 * expectations. fullRecord supplies a populated record and Metadata{} the empty one. The tree
 * built by MetadataToJson is first compared with literal keys and values. Its serialised text then
 * serves as the reference for WriteMetadataJson, so a field added to one path but not the other
 * makes the comparison fail. AppendMetadataJson is tested on objects that already have content or
 * their own memory resource.
 */
#include "constant/metadata_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace korvel::constant {
namespace {

namespace json = boost::json;

Metadata fullRecord() {
  Metadata m;
  m.NetWork = NetWork::kUDP;
  m.Type = Type::kSOCKS5;
  m.SrcIP = *IpAddr::Parse("192.168.1.10");
  m.DstIP = *IpAddr::Parse("2001:db8::1");
  // An engaged but empty list must come out as [], whereas the disengaged optional of a default
  // record comes out as null.
  m.SrcGeoIP = std::vector<std::string>{};
  m.DstGeoIP = std::vector<std::string>{"US", "CA"};
  m.SrcIPASN = "";
  m.DstIPASN = "15169 Google LLC";
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InIP = *IpAddr::Parse("127.0.0.1");
  m.InPort = 7890;
  m.InName = "DEFAULT-MIXED";
  m.InUser = "alice";
  m.RematchName = "again";
  m.Host = "example.com";
  m.DNSMode = DNSMode::kFakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.SpecialProxy = "DIRECT";
  m.SpecialRules = "sub";
  m.RemoteDst = "93.184.216.34";
  m.DSCP = 46;
  // The raw addresses are set on purpose, so that the key count in the first test shows they are
  // dropped even when present.
  m.RawSrcAddr = AddrPort{m.SrcIP, m.SrcPort};
  m.RawDstAddr = AddrPort{m.DstIP, m.DstPort};
  m.SniffHost = "sni.example.com";
  return m;
}

TEST(MetadataJson, FieldOrderKeysAndValueKinds) {
  json::object o = MetadataToJson(fullRecord());
  const char* keys[] = {"network",           "type",
                        "sourceIP",          "destinationIP",
                        "sourceGeoIP",       "destinationGeoIP",
                        "sourceIPASN",       "destinationIPASN",
                        "sourcePort",        "destinationPort",
                        "inboundIP",         "inboundPort",
                        "inboundName",       "inboundUser",
                        "rematchName",       "host",
                        "dnsMode",           "uid",
                        "process",           "processPath",
                        "specialProxy",      "specialRules",
                        "remoteDestination", "dscp",
                        "sniffHost"};
  // This must be an ASSERT, because the loop below indexes keys by position and a larger object
  // would read past the array.
  ASSERT_EQ(o.size(), std::size(keys));  // the raw address objects are left out
  size_t i = 0;
  for (const auto& kv : o) EXPECT_EQ(kv.key(), keys[i++]);

  EXPECT_EQ(o["network"], "udp");
  EXPECT_EQ(o["type"], "Socks5");
  EXPECT_EQ(o["sourceIP"], "192.168.1.10");
  EXPECT_EQ(o["destinationIP"], "2001:db8::1");
  EXPECT_TRUE(o["sourceGeoIP"].is_array());
  EXPECT_TRUE(o["sourceGeoIP"].as_array().empty());
  EXPECT_EQ(o["destinationGeoIP"], (json::array{"US", "CA"}));
  EXPECT_EQ(o["sourcePort"], "50000");  // ports are strings
  EXPECT_EQ(o["destinationPort"], "443");
  EXPECT_EQ(o["inboundPort"], "7890");
  EXPECT_EQ(o["dnsMode"], "fake-ip");
  // to_number converts from whichever integer kind the value holds, so the check does not depend
  // on signed or unsigned storage.
  EXPECT_EQ(o["uid"].to_number<int64_t>(), 1000);  // uid and dscp are numbers
  EXPECT_EQ(o["dscp"].to_number<int64_t>(), 46);
  EXPECT_EQ(o["sniffHost"], "sni.example.com");
}

TEST(MetadataJson, AbsentValues) {
  json::object o = MetadataToJson(Metadata{});
  EXPECT_EQ(o["sourceIP"], "");
  EXPECT_EQ(o["destinationIP"], "");
  EXPECT_EQ(o["inboundIP"], "");
  EXPECT_TRUE(o["sourceGeoIP"].is_null());
  EXPECT_TRUE(o["destinationGeoIP"].is_null());
  EXPECT_EQ(o["sourcePort"], "0");
  EXPECT_EQ(o["network"], "tcp");
  EXPECT_EQ(o["type"], "HTTP");
  EXPECT_EQ(o["dnsMode"], "normal");

  // Appending keeps what the caller already put in the object.
  json::object conn{{"id", "abc"}};
  AppendMetadataJson(conn, Metadata{});
  EXPECT_EQ(conn.begin()->key(), "id");
  // The caller's "id" plus the 25 metadata fields make 26.
  EXPECT_EQ(conn.size(), 26u);
  // Appending again overwrites in place, keeping the order.
  Metadata m;
  m.Host = "again.example";
  AppendMetadataJson(conn, m);
  EXPECT_EQ(conn.size(), 26u);
  EXPECT_EQ(conn["host"], "again.example");
  EXPECT_EQ(json::serialize(conn).substr(0, 24), R"({"id":"abc","network":"t)");
}

TEST(MetadataJson, UsesTheObjectsMemoryResource) {
  // Declared before the object, so it is destroyed after it; the object's memory comes from this
  // arena.
  json::monotonic_resource arena;
  json::object o(&arena);
  AppendMetadataJson(o, fullRecord());
  // Nested values must share the object's resource, the list as well as the plain string. A value
  // left on the default resource would show a different pointer here.
  EXPECT_EQ(o["destinationGeoIP"].storage().get(), o.storage().get());
  EXPECT_EQ(o["host"].storage().get(), o.storage().get());
  EXPECT_EQ(json::serialize(o), json::serialize(MetadataToJson(fullRecord())));
}

TEST(MetadataJson, DirectWriterMatchesTheSerializer) {
  std::vector<Metadata> records = {Metadata{}, fullRecord()};
  Metadata odd = fullRecord();
  // The explicit length 16 covers quote, backslash, the short escapes, two control bytes, 0x7f and
  // a slash. Two- and three-byte UTF-8 characters follow, which must pass through unharmed.
  odd.Host = std::string("q\"uo\\te\n\t\r\b\f\x01\x1f\x7f/", 16) + "\xc3\xa9\xe2\x82\xac";
  // The length 8 keeps the embedded zero byte; without it the string would end at "nul".
  odd.Process = std::string("nul\0byte", 8);
  odd.SrcGeoIP = std::vector<std::string>{"\"", ""};
  odd.DstIP = *IpAddr::Parse("fe80::1%eth0");
  // Values outside the enumerations must still give the same fallback text in both writers.
  odd.NetWork = static_cast<NetWork>(9);
  odd.Type = static_cast<Type>(-3);
  odd.Uid = 4294967295u;
  odd.DSCP = 255;
  records.push_back(odd);
  for (const auto& m : records) {
    // The existing text shows that the writer appends; its six characters are cut off again before
    // parsing.
    std::string direct = "prefix";
    WriteMetadataJson(direct, m);
    EXPECT_EQ(direct, "prefix" + json::serialize(MetadataToJson(m)));
    // And it parses back to the same tree.
    EXPECT_EQ(json::parse(direct.substr(6)), json::value(MetadataToJson(m)));
  }
}

// Client bytes that are not UTF-8 (a SOCKS5 domain of 0xFF 0xFE ...) are written as U+FFFD,
// so the connection list stays readable JSON.
TEST(MetadataJson, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  Metadata m;
  // Replacement goes byte by byte, not by sequence: ff fe gives two marks, c0 af two, the
  // surrogate ed a0 80 three and the truncated e2 82 two. The valid c3 a9 in between stays as it
  // is.
  m.Host = std::string("\xff\xfe") + "ok\xc3\xa9" + "\xc0\xaf" + "\xed\xa0\x80" + "\xe2\x82";
  std::string out;
  WriteMetadataJson(out, m);
  json::error_code ec;
  auto v = json::parse(out, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(v.at("host").as_string(), r + r + "ok\xc3\xa9" + r + r + r + r + r + r + r);
}

}  // namespace
}  // namespace korvel::constant
