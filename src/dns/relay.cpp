#include "dns/relay.hpp"

#include <ldns/ldns.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

namespace net = boost::asio;

void MsgDeleter::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }

namespace {

std::mutex gServiceMu;
std::shared_ptr<QueryService> gService;

constexpr size_t kStreamBuffer = 16 * 1024;
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// An ldns-allocated wire buffer.
struct wire {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~wire() { free(data); }
};

// The answer under the query's reply header: its id, opcode, recursion-desired and
// checking-disabled flags and its first question (the answer's own response code and other
// flags kept).
void takeReplyHeader(ldns_pkt& answer, const ldns_pkt& query) {
  ldns_pkt_set_id(&answer, ldns_pkt_id(&query));
  ldns_pkt_set_qr(&answer, true);
  ldns_pkt_set_opcode(&answer, ldns_pkt_get_opcode(&query));
  ldns_pkt_set_rd(&answer, ldns_pkt_rd(&query));
  ldns_pkt_set_cd(&answer, ldns_pkt_cd(&query));
  const ldns_rr_list* q = ldns_pkt_question(&query);
  if (q && ldns_rr_list_rr_count(q) > 0) {
    ldns_rr_list* one = ldns_rr_list_new();
    ldns_rr_list_push_rr(one, ldns_rr_clone(ldns_rr_list_rr(q, 0)));
    ldns_rr_list_deep_free(ldns_pkt_question(&answer));
    ldns_pkt_set_question(&answer, one);
    ldns_pkt_set_qdcount(&answer, 1);
  }
}

// The UDP payload size this responder announces in its OPT records.
constexpr uint16_t kEDNSPayload = 1232;

// A reply to `query` with the response code given and nothing else, but an OPT record when
// the query has one (a responder that speaks EDNS answers an EDNS query with one, RFC 6891),
// its DNSSEC-OK bit as the query set it.
Msg replyFrom(const ldns_pkt& query, uint8_t rcode) {
  Msg r(ldns_pkt_new());
  ldns_pkt_set_rcode(r.get(), rcode);
  takeReplyHeader(*r, query);
  if (ldns_pkt_edns(&query)) {
    ldns_pkt_set_edns_udp_size(r.get(), kEDNSPayload);
    ldns_pkt_set_edns_version(r.get(), 0);
    ldns_pkt_set_edns_do(r.get(), ldns_pkt_edns_do(&query));
  }
  return r;
}

Result<std::vector<uint8_t>> pack(const ldns_pkt& m) {
  wire w;
  ldns_status st = ldns_pkt2wire(&w.data, &m, &w.size);
  if (st != LDNS_STATUS_OK) {
    return Fail(Errorf("pack dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  return std::vector<uint8_t>(w.data, w.data + w.size);
}

// Drops one record from the end of the last non-empty section among additional, authority
// and answer; false when they are all empty.
bool dropLastRecord(ldns_pkt& m) {
  struct section {
    ldns_rr_list* (*list)(const ldns_pkt*);
    void (*setCount)(ldns_pkt*, uint16_t);
  };
  static constexpr section kOrder[] = {{ldns_pkt_additional, ldns_pkt_set_arcount},
                                       {ldns_pkt_authority, ldns_pkt_set_nscount},
                                       {ldns_pkt_answer, ldns_pkt_set_ancount}};
  for (const section& s : kOrder) {
    ldns_rr_list* l = s.list(&m);
    if (!l || ldns_rr_list_rr_count(l) == 0) continue;
    ldns_rr_free(ldns_rr_list_pop_rr(l));
    s.setCount(&m, static_cast<uint16_t>(ldns_rr_list_rr_count(l)));
    return true;
  }
  return false;
}

// Packs the answer within maxSize (when positive): records are dropped from the end, the
// additional section first, and the message is marked truncated when any was.
Result<std::vector<uint8_t>> packWithin(ldns_pkt& m, size_t maxSize) {
  auto out = pack(m);
  while (out && maxSize > 0 && out->size() > maxSize) {
    if (!dropLastRecord(m)) break;
    ldns_pkt_set_tc(&m, true);
    out = pack(m);
  }
  return out;
}

}  // namespace

void SetQueryService(std::shared_ptr<QueryService> service) {
  std::lock_guard lock(gServiceMu);
  gService = std::move(service);
}

std::shared_ptr<QueryService> CurrentQueryService() {
  std::lock_guard lock(gServiceMu);
  return gService;
}

net::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx, const ldns_pkt& query) {
  auto service = CurrentQueryService();
  if (!service) co_return Fail(Error("couldn't find ip"));
  const ldns_rr_list* q = ldns_pkt_question(&query);
  if (!q || ldns_rr_list_rr_count(q) == 0) {
    co_return Fail(Error("at least one question is required"));
  }
  co_return co_await service->ServeMsg(ctx, query);
}

net::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(const constant::Context& ctx,
                                                            std::span<const uint8_t> query,
                                                            size_t maxSize) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, query.data(), query.size());
  if (st != LDNS_STATUS_OK) {
    co_return Fail(Errorf("unpack dns message: %s", ldns_get_errorstr_by_id(st)));
  }
  Msg q(raw);
  auto answer = co_await ServeMsg(ctx, *q);
  if (!answer) {
    Msg fail = replyFrom(*q, LDNS_RCODE_SERVFAIL);
    co_return packWithin(*fail, maxSize);
  }
  takeReplyHeader(**answer, *q);
  co_return packWithin(**answer, maxSize);
}

net::awaitable<Status> RelayDnsConn(constant::ConnPtr conn,
                                    std::chrono::steady_clock::duration readTimeout) {
  struct closer {
    constant::ConnPtr c;
    ~closer() { c->Close(); }
  } guard{conn};
  std::vector<uint8_t> buf(kStreamBuffer);
  auto ex = co_await net::this_coro::executor;
  platform::Watchdog dog(ex);
  // Fills exactly n bytes; false when the stream ends or fails first.
  auto readFull = [&](uint8_t* p, size_t n) -> net::awaitable<bool> {
    size_t got = 0;
    while (got < n) {
      auto r = co_await conn->ReadSome(net::buffer(p + got, n - got));
      if (r.Ec || r.N == 0) co_return false;
      got += r.N;
    }
    co_return true;
  };
  for (;;) {
    if (readTimeout.count() > 0) {
      dog.Arm(std::chrono::steady_clock::now() + readTimeout, [c = conn] { c->Close(); });
    }
    uint8_t len[2];
    bool ok = co_await readFull(len, 2);
    size_t n = ok ? (size_t(len[0]) << 8 | len[1]) : 0;
    if (ok && n > buf.size()) ok = false;
    if (ok) ok = co_await readFull(buf.data(), n);
    dog.Disarm();
    if (!ok) co_return Ok();
    auto answer = co_await relayDnsPacket(constant::Context::WithTimeout(kAnswerLimit),
                                          std::span<const uint8_t>(buf.data(), n), 0);
    if (!answer) co_return Fail(answer.error());
    if (answer->size() > 0xffff) co_return Fail(Error("dns answer too large for a stream"));
    std::vector<uint8_t> out(2 + answer->size());
    out[0] = static_cast<uint8_t>(answer->size() >> 8);
    out[1] = static_cast<uint8_t>(answer->size());
    std::memcpy(out.data() + 2, answer->data(), answer->size());
    size_t sent = 0;
    while (sent < out.size()) {
      auto w = co_await conn->Write(net::buffer(out.data() + sent, out.size() - sent));
      if (w.Ec) co_return Fail(Errorf("write dns answer: %s", w.Ec.message()));
      sent += w.N;
    }
  }
}

}  // namespace korvel::dns
