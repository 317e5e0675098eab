/*
 * Answers packed DNS queries, singly or from a length-prefixed stream, through one process-wide
 * service kept behind a mutex. A packed query first tries the service's wire-only reply; when that
 * yields nothing it is unpacked, handed to the service's coroutine, given the query's header and
 * packed again within the size limit. A missing service or a failed answer becomes a SERVFAIL
 * reply, while bytes that do not unpack are an error. The stream loop finishes one answer before
 * it reads the next query, so replies keep the order of the queries.
 */
#include "dns/relay.hpp"

#include "dns/ldns.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "platform/net/deadline.hpp"

namespace korvel::dns {

namespace net = boost::asio;

namespace {

std::mutex gServiceMu;
std::shared_ptr<QueryService> gService;

constexpr size_t kStreamBuffer = 16 * 1024;
constexpr auto kAnswerLimit = std::chrono::seconds(5);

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
    // ldns keeps the header count apart from the list, so a pop must be followed by setting the
    // count, or the packed header would promise records that are not there.
    s.setCount(&m, static_cast<uint16_t>(ldns_rr_list_rr_count(l)));
    return true;
  }
  return false;
}

// Packs the answer within maxSize (when positive): records are dropped from the end, the
// additional section first, and the message is marked truncated when any was.
Result<std::vector<uint8_t>> packWithin(ldns_pkt& m, size_t maxSize) {
  auto out = Pack(m);
  // The whole message is packed again after each drop, because name compression makes the bytes
  // saved by one record hard to predict. With no record left the loop must break, or it would
  // never end.
  while (out && maxSize > 0 && out->size() > maxSize) {
    if (!dropLastRecord(m)) break;
    ldns_pkt_set_tc(&m, true);
    out = Pack(m);
  }
  return out;
}

}  // namespace

void SetQueryService(std::shared_ptr<QueryService> service) {
  std::lock_guard lock(gServiceMu);
  gService = std::move(service);
}

// Hands out a shared reference, so a service in use lives on while SetQueryService replaces it.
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

net::awaitable<Result<std::vector<uint8_t>>> ServePacket(std::shared_ptr<QueryService> service,
                                                         const constant::Context& ctx,
                                                         std::span<const uint8_t> query,
                                                         size_t maxSize) {
  WireQuery wq;
  if (service && ReadQuery(query, wq) && wq.Opcode() == 0) {
    // Large answers are rare: they take the codec's path.
    size_t limit = std::min<size_t>(maxSize > 0 ? maxSize : 65535, 8192);
    // A maxSize of 512 gives a 512-byte buffer, while 0 (no limit) or 65535 gives 8192. A reply
    // that does not fit makes ServeWire return 0, and the same query goes on to the codec below.
    std::vector<uint8_t> out(limit);
    auto ex = co_await net::this_coro::executor;
    size_t n = service->ServeWire(query, wq, limit, ex, out.data());
    if (n > 0) {
      out.resize(n);
      co_return out;
    }
  }
  if (!QueryShape(query)) co_return Fail(Error("unpack dns message: not a query"));
  auto unpacked = Unpack(query);
  if (!unpacked) co_return Fail(Errorf("unpack dns message: %s", unpacked.error()));
  Msg q = std::move(*unpacked);
  Result<Msg> answer = Fail(Error("couldn't find ip"));
  if (service) {
    if (QuestionCount(*q) == 0) {
      answer = Fail(Error("at least one question is required"));
    } else {
      answer = co_await service->ServeMsg(ctx, *q);
    }
  }
  if (!answer) {
    Msg fail = ErrorReply(*q, LDNS_RCODE_SERVFAIL);
    co_return packWithin(*fail, maxSize);
  }
  // The service's answer may carry an id and flags of its own, but a client matches replies by the
  // id it sent.
  TakeReplyHeader(**answer, *q);
  co_return packWithin(**answer, maxSize);
}

net::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(const constant::Context& ctx,
                                                            std::span<const uint8_t> query,
                                                            size_t maxSize) {
  co_return co_await ServePacket(CurrentQueryService(), ctx, query, maxSize);
}

net::awaitable<constant::ErrorCode> ReadFull(constant::Conn& c, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.ReadSome(net::buffer(p + got, n - got));
    if (r.Ec) co_return r.Ec;
    if (r.N == 0) co_return constant::ErrorCode(net::error::eof);
    got += r.N;
  }
  co_return constant::ErrorCode{};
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
  for (;;) {
    if (readTimeout.count() > 0) {
      // One deadline covers the length prefix and the body together. When it passes, closing the
      // connection makes the pending read fail, which ends the loop as a normal end.
      dog.Arm(std::chrono::steady_clock::now() + readTimeout, [c = conn] { c->Close(); });
    }
    uint8_t len[2];
    auto ec = co_await ReadFull(*conn, len, 2);
    bool ok = !ec;
    // The prefix is big-endian: bytes 0x01 0x2c mean 300 bytes. A length above the 16384-byte
    // buffer ends the stream, since the body has no room and the next message starts only behind
    // it.
    size_t n = ok ? (size_t(len[0]) << 8 | len[1]) : 0;
    if (ok && n > buf.size()) ok = false;
    if (ok) {
      ec = co_await ReadFull(*conn, buf.data(), n);
      ok = !ec;
    }
    // Disarmed before the answer is made, so the read timeout does not run while the service
    // works; that step has its own 5 s limit.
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
