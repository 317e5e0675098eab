#pragma once
// The query service of a DNS configuration: the handler chain every query that reaches the
// engine goes through (the DNS server, the "dns" outbound, intercepted DNS):
//   hosts      names in the hosts table are answered from it (TTL 10);
//   fake IP    in fake-ip mode, A/AAAA get an address of the pools unless filtered;
//   mapping    in fake-ip and redir-host modes, the addresses of answers are remembered;
//   resolver   everything else is asked of the resolver (with its cache).
// Cached answers and fake-IP answers are also made straight on wire bytes (ServeWire) with
// the same result as the chain.
//
// Thread-safe; immutable once built (the resolver and mapper are internally locked).

#include <memory>
#include <string>

#include "dns/enhancer.hpp"
#include "dns/relay.hpp"
#include "dns/resolver.hpp"

namespace korvel::dns {

// What the handlers know of one query: its deadline, a random id and the kind of answer
// it got ("host", "fakeip" or "raw"), for logs and statistics.
struct DNSContext {
  constant::Context Ctx;
  std::string ID;
  std::string Type;
};

class Service final : public QueryService {
 public:
  Service(DNSResolverPtr resolver, EnhancerPtr enhancer);

  boost::asio::awaitable<Result<Msg>> ServeMsg(const constant::Context& ctx,
                                               const ldns_struct_pkt& query) override;
  size_t ServeWire(std::span<const uint8_t> query, const WireQuery& q, size_t maxSize,
                   const boost::asio::any_io_executor& ex, uint8_t* out) override;

  // The chain without the wire path (tests compare the two).
  boost::asio::awaitable<Result<Msg>> ServeChain(DNSContext& dctx, const ldns_struct_pkt& query);

 private:
  boost::asio::awaitable<Result<Msg>> hosts(DNSContext& dctx, const ldns_struct_pkt& q);
  boost::asio::awaitable<Result<Msg>> fakeIP(DNSContext& dctx, const ldns_struct_pkt& q);
  boost::asio::awaitable<Result<Msg>> mapping(DNSContext& dctx, const ldns_struct_pkt& q);
  boost::asio::awaitable<Result<Msg>> resolve(DNSContext& dctx, const ldns_struct_pkt& q);

  DNSResolverPtr resolver_;
  EnhancerPtr e_;
};

}  // namespace korvel::dns
