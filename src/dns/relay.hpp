#pragma once
// Answering DNS messages that reach the engine other than through its DNS server sockets:
// the "dns" outbound's streams and datagrams (and, later, intercepted DNS traffic). Every
// query goes to the process-wide query service; a query it cannot answer gets a SERVFAIL
// reply built from the query.
//
// Messages are ldns packets; this header keeps ldns itself out of its includers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"

#include "dns/msg.hpp"
#include "dns/wire.hpp"

namespace korvel::dns {

// Answers queries (the handler chain of the resolver, once DNS is configured).
class QueryService {
 public:
  virtual ~QueryService() = default;
  virtual boost::asio::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx,
                                                       const ldns_struct_pkt& query) = 0;
  // The packed reply to a plain query (as ReadQuery took it) when it can be made from wire
  // bytes alone (a cached answer, a fake-IP answer): written to out (maxSize bytes), the
  // size returned; 0 leaves the query to ServeMsg. A reply larger than maxSize is left to
  // ServeMsg too (its caller truncates). Background work (refreshing a stale answer) may be
  // started on ex. Never suspends.
  virtual size_t ServeWire(std::span<const uint8_t> query, const WireQuery& q, size_t maxSize,
                           const boost::asio::any_io_executor& ex, uint8_t* out) {
    return 0;
  }
};

// The process-wide query service; none (DNS off) until a configuration sets one.
void SetQueryService(std::shared_ptr<QueryService> service);
std::shared_ptr<QueryService> CurrentQueryService();

// Asks the current query service: "couldn't find ip" when there is none, "at least one
// question is required" for a query without one.
boost::asio::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx,
                                             const ldns_struct_pkt& query);

// Answers one packed query with the given service (none: SERVFAIL), as relayDnsPacket does
// with the current one.
boost::asio::awaitable<Result<std::vector<uint8_t>>> ServePacket(
    std::shared_ptr<QueryService> service, const constant::Context& ctx,
    std::span<const uint8_t> query, size_t maxSize);

// Answers one packed query: the packed answer (the query's id and reply header, names
// compressed, truncated to maxSize when that is positive), or SERVFAIL built from the query
// when the service fails. A query that does not unpack is an error and gets no answer.
boost::asio::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(
    const constant::Context& ctx, std::span<const uint8_t> query, size_t maxSize);

// Reads exactly n bytes (eof when the stream ends first).
boost::asio::awaitable<constant::ErrorCode> ReadFull(constant::Conn& c, uint8_t* p, size_t n);

// Serves length-prefixed DNS messages on a stream until it ends (or a read waits longer than
// readTimeout, when that is positive); closes the stream on every exit. A read that ends the
// stream is a normal end; a failed answer or write is returned.
boost::asio::awaitable<Status> RelayDnsConn(constant::ConnPtr conn,
                                            std::chrono::steady_clock::duration readTimeout);

}  // namespace korvel::dns
