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

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"

struct ldns_struct_pkt;

namespace korvel::dns {

struct MsgDeleter {
  void operator()(ldns_struct_pkt* p) const;
};
using Msg = std::unique_ptr<ldns_struct_pkt, MsgDeleter>;

// Answers queries (the handler chain of the resolver, once DNS is configured).
class QueryService {
 public:
  virtual ~QueryService() = default;
  virtual boost::asio::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx,
                                                       const ldns_struct_pkt& query) = 0;
};

// The process-wide query service; none (DNS off) until a configuration sets one.
void SetQueryService(std::shared_ptr<QueryService> service);
std::shared_ptr<QueryService> CurrentQueryService();

// Asks the current query service: "couldn't find ip" when there is none, "at least one
// question is required" for a query without one.
boost::asio::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx,
                                             const ldns_struct_pkt& query);

// Answers one packed query: the packed answer (the query's id and reply header, names
// compressed, truncated to maxSize when that is positive), or SERVFAIL built from the query
// when the service fails. A query that does not unpack is an error and gets no answer.
boost::asio::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(
    const constant::Context& ctx, std::span<const uint8_t> query, size_t maxSize);

// Serves length-prefixed DNS messages on a stream until it ends (or a read waits longer than
// readTimeout, when that is positive); closes the stream on every exit. A read that ends the
// stream is a normal end; a failed answer or write is returned.
boost::asio::awaitable<Status> RelayDnsConn(constant::ConnPtr conn,
                                            std::chrono::steady_clock::duration readTimeout);

}  // namespace korvel::dns
