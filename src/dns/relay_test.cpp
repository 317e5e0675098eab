#include "dns/relay.hpp"

#include "dns/ldns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>


#include <cstring>

#include "adapter/outbound/outbound.hpp"

namespace korvel::dns {
namespace {
namespace net = boost::asio;

template <typename T>
T run(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(aw)); },
      net::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// Packs and frees the message.
std::vector<uint8_t> packed(ldns_pkt* m) {
  uint8_t* w = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&w, m, &n), LDNS_STATUS_OK);
  std::vector<uint8_t> out(w, w + n);
  free(w);
  ldns_pkt_free(m);
  return out;
}

std::vector<uint8_t> query(const char* name, uint16_t id, ldns_rr_type type = LDNS_RR_TYPE_A) {
  ldns_pkt* q = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&q, name, type, LDNS_RR_CLASS_IN, LDNS_RD),
            LDNS_STATUS_OK);
  ldns_pkt_set_id(q, id);
  return packed(q);
}

Msg unpack(const std::vector<uint8_t>& b) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, b.data(), b.size()), LDNS_STATUS_OK);
  return Msg(p);
}

std::string questionName(const ldns_pkt& m) {
  char* t = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(&m), 0)));
  std::string s(t);
  free(t);
  return s;
}

// Answers every query with `count` A records of its name (and an unrelated id and flags).
class manyAnswers final : public QueryService {
 public:
  explicit manyAnswers(int count) : count_(count) {}
  net::awaitable<Result<Msg>> ServeMsg(const constant::Context&, const ldns_pkt& q) override {
    Msg a(ldns_pkt_new());
    ldns_pkt_set_id(a.get(), 7);
    ldns_pkt_set_aa(a.get(), true);
    ldns_pkt_set_rcode(a.get(), LDNS_RCODE_NXDOMAIN);  // kept as the service said
    ldns_pkt_push_rr(a.get(), LDNS_SECTION_QUESTION,
                     ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(&q), 0)));
    std::string owner = questionName(q);
    for (int i = 0; i < count_; ++i) {
      ldns_rr* rr = nullptr;
      std::string text = owner + " 60 IN A 10.0." + std::to_string(i / 250) + "." +
                         std::to_string(i % 250 + 1);
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK);
      ldns_pkt_push_rr(a.get(), LDNS_SECTION_ANSWER, rr);
    }
    co_return a;
  }

 private:
  int count_;
};

struct serviceScope {
  explicit serviceScope(std::shared_ptr<QueryService> s) { SetQueryService(std::move(s)); }
  ~serviceScope() { SetQueryService(nullptr); }
};

const constant::Context kCtx = constant::Context::WithTimeout(std::chrono::seconds(5));

TEST(RelayDnsPacket, WithoutAServiceEveryQueryGetsServfailBuiltFromIt) {
  net::io_context io;
  auto q = query("host.example.test.", 0x1234);
  auto r = run(io, relayDnsPacket(kCtx, q, 2048));
  ASSERT_TRUE(r) << r.error().Text();
  auto m = unpack(*r);
  EXPECT_EQ(ldns_pkt_id(m.get()), 0x1234);
  EXPECT_TRUE(ldns_pkt_qr(m.get()));
  EXPECT_TRUE(ldns_pkt_rd(m.get()));
  EXPECT_EQ(ldns_pkt_get_rcode(m.get()), LDNS_RCODE_SERVFAIL);
  EXPECT_EQ(questionName(*m), "host.example.test.");
  EXPECT_EQ(ldns_pkt_ancount(m.get()), 0);

  // Bytes that are no DNS message: an error, nothing to answer.
  std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(run(io, relayDnsPacket(kCtx, junk, 2048)));
}

TEST(RelayDnsPacket, AnswersTakeTheQueryHeaderAndAreTruncatedToTheLimit) {
  net::io_context io;
  serviceScope scope(std::make_shared<manyAnswers>(300));
  auto q = query("big.example.test.", 0x4242);
  struct Case {
    size_t max;
    bool truncated;
  } cases[] = {{0, false}, {2048, true}, {512, true}};
  for (const auto& c : cases) {
    auto r = run(io, relayDnsPacket(kCtx, q, c.max));
    ASSERT_TRUE(r) << r.error().Text();
    if (c.max > 0) {
      EXPECT_LE(r->size(), c.max);
    }
    auto m = unpack(*r);
    EXPECT_EQ(ldns_pkt_id(m.get()), 0x4242) << c.max;
    EXPECT_TRUE(ldns_pkt_qr(m.get()));
    EXPECT_TRUE(ldns_pkt_aa(m.get()));
    EXPECT_EQ(ldns_pkt_get_rcode(m.get()), LDNS_RCODE_NXDOMAIN);
    EXPECT_EQ(ldns_pkt_tc(m.get()), c.truncated) << c.max;
    if (c.truncated) {
      EXPECT_GT(ldns_pkt_ancount(m.get()), 0);
    } else {
      EXPECT_EQ(ldns_pkt_ancount(m.get()), 300);
    }
  }
  // Names are compressed: 300 answers for one name fit in far less than 300 full names.
  auto whole = run(io, relayDnsPacket(kCtx, q, 0));
  EXPECT_LT(whole->size(), 300u * (std::strlen("big.example.test.") + 14));

  // A query without a question is refused by the service step: SERVFAIL.
  ldns_pkt* empty = ldns_pkt_new();
  ldns_pkt_set_id(empty, 9);
  auto r = run(io, relayDnsPacket(kCtx, packed(empty), 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(ldns_pkt_get_rcode(unpack(*r).get()), LDNS_RCODE_SERVFAIL);
}

std::shared_ptr<outbound::Dns> dnsOutbound() {
  outbound::DirectOption o;
  o.Name = "dns-out";
  return outbound::NewDnsWithOption(o);
}

TEST(DnsOutbound, StreamsCarryLengthPrefixedQueriesUntilTheyEnd) {
  net::io_context io;
  auto out = dnsOutbound();
  EXPECT_EQ(out->Type(), constant::AdapterType::Dns);
  // Two queries in one write, then the end of our side.
  std::vector<uint8_t> wire;
  for (uint16_t id : {uint16_t(1), uint16_t(2)}) {
    auto q = query("s.example.test.", id);
    wire.push_back(static_cast<uint8_t>(q.size() >> 8));
    wire.push_back(static_cast<uint8_t>(q.size()));
    wire.insert(wire.end(), q.begin(), q.end());
  }
  // One coroutine from the dial on: the serving side keeps the context busy until the
  // stream ends.
  auto got = run(io, [](std::shared_ptr<outbound::Dns> out, std::vector<uint8_t> wire)
                         -> net::awaitable<std::vector<uint8_t>> {
    constant::Metadata md;
    auto conn = co_await out->DialContext(kCtx, md);
    EXPECT_TRUE(conn);
    if (!conn) co_return std::vector<uint8_t>{};
    auto c = *conn;
    co_await c->Write(net::buffer(wire));
    c->CloseWrite();
    std::vector<uint8_t> all;
    uint8_t b[4096];
    for (;;) {
      auto r = co_await c->ReadSome(net::buffer(b));
      if (r.Ec || r.N == 0) break;
      all.insert(all.end(), b, b + r.N);
    }
    c->Close();
    co_return all;
  }(out, wire));
  // Both answered in order, then the stream ended.
  std::vector<uint16_t> ids;
  size_t pos = 0;
  while (pos + 2 <= got.size()) {
    size_t n = size_t(got[pos]) << 8 | got[pos + 1];
    ASSERT_LE(pos + 2 + n, got.size());
    auto m = unpack(std::vector<uint8_t>(got.begin() + pos + 2, got.begin() + pos + 2 + n));
    EXPECT_EQ(ldns_pkt_get_rcode(m.get()), LDNS_RCODE_SERVFAIL);
    ids.push_back(ldns_pkt_id(m.get()));
    pos += 2 + n;
  }
  EXPECT_EQ(pos, got.size());
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
}

TEST(DnsOutbound, DatagramsAreAnsweredFromWhereTheyWereSentAndOversizedOnesDropped) {
  net::io_context io;
  auto out = dnsOutbound();
  constant::Metadata md;
  md.DstPort = 53;
  auto pc = run(io, out->ListenPacketContext(kCtx, md));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ(md.DstIP, IpAddr::V4(127, 0, 0, 2));
  auto p = *pc;
  net::ip::udp::endpoint to(net::ip::make_address("10.9.8.7"), 53);
  auto res = run(io, [](constant::PacketConnPtr p, net::ip::udp::endpoint to)
                         -> net::awaitable<std::pair<std::vector<uint8_t>, constant::Datagram>> {
    std::vector<uint8_t> big(3000, 0);
    auto w1 = co_await p->WriteTo(net::buffer(big), to);
    EXPECT_FALSE(w1.Ec);
    EXPECT_EQ(w1.N, 3000u);  // reported written, never answered
    auto q = query("u.example.test.", 77);
    auto w2 = co_await p->WriteTo(net::buffer(q), to);
    EXPECT_EQ(w2.N, q.size());
    std::vector<uint8_t> buf(4096);
    auto d = co_await p->ReadFrom(net::buffer(buf));
    buf.resize(d.N);
    co_return std::make_pair(buf, d);
  }(p, to));
  ASSERT_FALSE(res.second.Ec);
  EXPECT_EQ(res.second.From, to);
  auto m = unpack(res.first);
  EXPECT_EQ(ldns_pkt_id(m.get()), 77);
  EXPECT_EQ(ldns_pkt_get_rcode(m.get()), LDNS_RCODE_SERVFAIL);

  // Close ends a waiting read; later writes fail.
  auto after = run(io, [](constant::PacketConnPtr p) -> net::awaitable<bool> {
    auto ex = co_await net::this_coro::executor;
    net::post(ex, [p] { p->Close(); });  // runs once the read below waits
    std::vector<uint8_t> buf(512);
    auto d = co_await p->ReadFrom(net::buffer(buf));
    const net::ip::udp::endpoint nowhere;
    auto w = co_await p->WriteTo(net::buffer(buf), nowhere);
    co_return d.Ec && w.Ec;
  }(p));
  EXPECT_TRUE(after);
}

// A sender that writes far more queries than it reads: the queries beyond the per-connection
// bound (256 being answered or waiting) are dropped. After the 256 answers have been read and
// every answering task has had its turn, nothing more is waiting: a read ends with the close.
TEST(DnsOutbound, QueriesBeyondThePendingBoundAreDropped) {
  net::io_context io;
  auto out = dnsOutbound();
  constant::Metadata md;
  auto pc = run(io, out->ListenPacketContext(kCtx, md));
  ASSERT_TRUE(pc);
  auto res = run(io, [](constant::PacketConnPtr p) -> net::awaitable<std::pair<int, bool>> {
    net::ip::udp::endpoint to(net::ip::make_address("127.0.0.2"), 53);
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 2000; ++i) {
      auto q = query("flood.example.test.", static_cast<uint16_t>(i));
      auto w = co_await p->WriteTo(net::buffer(q), to);
      EXPECT_EQ(w.N, q.size());  // dropped or not, reported written
    }
    int read = 0;
    for (; read < 256; ++read) {
      auto d = co_await p->ReadFrom(net::buffer(buf));
      if (d.Ec) break;
    }
    // One thread runs the context: after these turns every answering task has run.
    auto ex = co_await net::this_coro::executor;
    for (int i = 0; i < 8; ++i) co_await net::post(ex, net::use_awaitable);
    net::post(ex, [p] { p->Close(); });
    auto d = co_await p->ReadFrom(net::buffer(buf));
    co_return std::make_pair(read, static_cast<bool>(d.Ec));
  }(*pc));
  EXPECT_EQ(res.first, 256);
  EXPECT_TRUE(res.second) << "an answer beyond the bound was waiting";
}

}  // namespace
}  // namespace korvel::dns
