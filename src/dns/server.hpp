#pragma once
// The DNS server: UDP and TCP on the "listen" address of the "dns" section, every query
// answered by the query service (SERVFAIL with the query's id when it fails).
//
// UDP: one socket per I/O thread (SO_REUSEPORT: only sockets of the same user can join the
// port), read and answered in batches (recvmmsg/sendmmsg); cached and fake-IP answers are
// made on the wire bytes in place, other queries run as tasks (at most 1024 per socket,
// more are dropped). Replies sent to the server are dropped, opcodes other than QUERY get
// NOTIMP, answers are truncated to the client's UDP size (512 without EDNS).
// TCP: length-prefixed messages; pipelined queries are answered concurrently and in order;
// a connection idle for 10 s is closed.
//
// Thread-safe: ReCreateServer may be called from any thread that is not an I/O thread of
// the server (it waits for sockets to close).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "dns/relay.hpp"

namespace korvel::dns {

struct ServerEnv {
  // Single-threaded contexts, one per I/O thread (each gets a UDP socket); may be empty.
  std::vector<boost::asio::any_io_executor> Shards;
  // Used when there are no shards, and for TCP.
  boost::asio::any_io_executor Shared;
};

// Brings the server in line with the settings: the same address with a service only swaps
// the service (the sockets stay); otherwise the running server stops and a new one starts
// when the address has a port other than 0 and a service is given.
void ReCreateServer(const std::string& listen, int routingMark,
                    std::shared_ptr<QueryService> service, const ServerEnv& env);

// The addresses the running server is bound to ("" when that half is not running).
struct ServerAddresses {
  std::string UDP;
  std::string TCP;
};
ServerAddresses RunningServer();

}  // namespace korvel::dns
