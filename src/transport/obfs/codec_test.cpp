/*
 * Checks the disguise bytes without sockets. The builders' output is taken apart by small parsers
 * written here, so a wrong length field shows up as a failed walk. The readers are fed hand-made
 * server bytes cut in two at each possible place, with a new reader per cut, which exercises the
 * state they keep between calls. The remaining tests feed input that the readers have to refuse.
 */
#include "transport/obfs/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::transport::obfs {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// char may be signed, so each byte goes through uint8_t first; otherwise 0x80 and above would be
// sign-extended into the result.
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

TEST(ObfsHttp, RequestHeadNamesHostPortAndBodyLength) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"example.com", 80, "\r\nHost: example.com\r\n"},
      {"example.com", 8388, "\r\nHost: example.com:8388\r\n"},
      {"::1", 443, "\r\nHost: [::1]:443\r\n"},
  };
  for (const auto& c : cases) {
    std::string head = HttpRequestHead(c.host, c.port, 1234);
    EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find(c.want), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: 1234\r\n"), std::string::npos);
    // The first blank line must also be the end: the head carries no body and no early terminator.
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
  }
}

TEST(ObfsHttp, AnswerHeadIsStrippedAtAnySplit) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n\r\n";
  // The payload holds a blank line of its own, to show that the reader stops at the first one and
  // hands on the second untouched.
  const std::string payload = "\x01\x02payload\r\n\r\nmore";
  const std::string all = head + payload;
  // Both ends are included, so one of the two parts is empty in the first and last rounds.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    HttpResponseReader r;
    std::string got;
    for (auto part : {std::string_view(all).substr(0, cut), std::string_view(all).substr(cut)}) {
      auto used = r.Feed(bytes(part));
      ASSERT_TRUE(used) << used.error().Text();
      got.append(part.substr(*used));
    }
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(got, payload) << "cut at " << cut;
  }
}

TEST(ObfsHttp, AnswerOtherThan101OrEndlessHeadFails) {
  HttpResponseReader bad;
  EXPECT_FALSE(bad.Feed(bytes("HTTP/1.1 400 Bad Request\r\n\r\n")));
  HttpResponseReader junk;
  EXPECT_FALSE(junk.Feed(bytes("SSH-2.0-OpenSSH\r\n\r\n")));
  HttpResponseReader endless;
  // A line is 10 + 100 + 2 = 112 bytes, so 100 of them make 11200, more than kMaxHead. The loop
  // stops at the first failure.
  std::string line = "X-Filler: " + std::string(100, 'a') + "\r\n";
  Result<size_t> r = endless.Feed(bytes("HTTP/1.1 101 OK\r\n"));
  for (int i = 0; i < 100 && r; ++i) r = endless.Feed(bytes(line));
  EXPECT_FALSE(r);
}

// Walks the ClientHello as a server does and returns the ticket and the server name.
void parseHello(const std::string& h, std::string& ticket, std::string& sni) {
  // ASSERT macros return from the function they stand in, which must therefore be void; the
  // results come back through the references.
  ASSERT_GE(h.size(), 138u);
  EXPECT_EQ(uint8_t(h[0]), 0x16);
  EXPECT_EQ(get16(h, 3), h.size() - 5);
  EXPECT_EQ(uint8_t(h[5]), 0x01);
  EXPECT_EQ(get16(h, 7), h.size() - 9);
  EXPECT_EQ(uint8_t(h[43]), 32);  // session id
  // The session id's length byte is at 5 + 4 + 2 + 32 = 43, so the id starts at 44 and the cipher
  // list's length is at 76.
  size_t p = 44 + 32;
  size_t ciphers = get16(h, p);
  p += 2 + ciphers;
  EXPECT_EQ(uint8_t(h[p]), 1);  // one compression method
  p += 2;
  size_t extLen = get16(h, p);
  p += 2;
  ASSERT_EQ(p + extLen, h.size());
  bool first = true;
  while (p < h.size()) {
    uint16_t type = get16(h, p), len = get16(h, p + 2);
    ASSERT_LE(p + 4 + len, h.size());
    if (first) {
      EXPECT_EQ(type, 0x0023) << "the ticket comes first";
    }
    first = false;
    if (type == 0x0023) ticket = h.substr(p + 4, len);
    // After type and length (4) come the list length (2) and the name type (1), which puts the
    // name's length at p + 7 and the name at p + 9.
    if (type == 0x0000) sni = h.substr(p + 9, get16(h, p + 7));
    p += 4 + len;
  }
}

TEST(ObfsTls, ClientHelloCarriesPayloadInTicket) {
  // The sizes run from an empty ticket to the largest one allowed.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, kMaxHelloPayload}) {
    std::string payload(n, 'p');
    std::string out;
    AppendClientHello(out, "www.example.com", bytes(payload));
    std::string ticket, sni;
    parseHello(out, ticket, sni);
    EXPECT_EQ(ticket, payload);
    EXPECT_EQ(sni, "www.example.com");
  }
}

TEST(ObfsTls, AppDataSplitsIntoRecords) {
  // Two full records and one of 7 bytes, hence three 5-byte headers.
  std::string payload(kMaxRecordPayload * 2 + 7, 'x');
  std::string out;
  AppendAppData(out, bytes(payload));
  ASSERT_EQ(out.size(), payload.size() + 3 * 5);
  EXPECT_EQ(get16(out, 3), kMaxRecordPayload);
  EXPECT_EQ(get16(out, 5 + kMaxRecordPayload + 3), kMaxRecordPayload);
  EXPECT_EQ(get16(out, 2 * (5 + kMaxRecordPayload) + 3), 7);
}

std::string record(uint8_t type, std::string_view body) {
  std::string r{char(type), 0x03, 0x03, char(body.size() >> 8), char(body.size() & 0xff)};
  return r.append(body);
}

TEST(ObfsTls, ServerRecordsDecodeInPlaceAtAnySplit) {
  // The 0x16 and 0x14 bodies before "first" must vanish, and the empty 0x17 record must not
  // disturb the one after it.
  const std::string server = record(0x16, std::string(91, 's')) + record(0x14, "\x01") +
                             record(0x16, "first") + record(0x17, "") + record(0x17, "second");
  for (size_t cut = 0; cut <= server.size(); ++cut) {
    TlsRecordReader r;
    std::string got;
    for (auto part : {server.substr(0, cut), server.substr(cut)}) {
      std::string buf = part;
      auto n = r.Feed({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      ASSERT_TRUE(n);
      got.append(buf.substr(0, *n));
    }
    EXPECT_EQ(got, "firstsecond") << "cut at " << cut;
    EXPECT_TRUE(r.HandshakeDone());
  }
}

TEST(ObfsTls, UnexpectedRecordFails) {
  // In turn: application data before the handshake, an alert, and a second handshake record where
  // ChangeCipherSpec is due.
  for (const std::string& in :
       {record(0x17, "early"), record(0x15, "\x02\x28"), record(0x16, "h") + record(0x16, "h")}) {
    TlsRecordReader r;
    std::string buf = in;
    EXPECT_FALSE(r.Feed({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}));
  }
}

}  // namespace
}  // namespace korvel::transport::obfs
