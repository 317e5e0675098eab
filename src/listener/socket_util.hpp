#pragma once
// Small socket helpers shared by the listener sources (not a public interface).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "constant/metadata.hpp"
#include "listener/inbound/settings.hpp"
#include "log/backstop.hpp"

namespace korvel::listener {

// A TCP listening socket of the family: multipath TCP when inbound-mptcp is on and the
// kernel has it (plain TCP otherwise), plain TCP when it is off. -1 with errno on failure.
int OpenListenSocket(int family);
// The same, opened into `acc` (left closed on failure).
boost::system::error_code OpenListenAcceptor(boost::asio::ip::tcp::acceptor& acc,
                                             const boost::asio::ip::tcp& protocol);
// Fast open (TCP only, when inbound-tfo is on), keep-alive as the dialer's settings say (TCP,
// inherited by accepted connections) and the routing mark.
Status ApplyListenOptions(int fd, const ListenConfig& lc, bool tcp);
// IP_TRANSPARENT (IPV6_TRANSPARENT on an IPv6 socket): binding and answering for addresses
// that are not this host's. Needs CAP_NET_ADMIN.
Status SetTransparent(int fd);
// Opens, binds and listens every acceptor on the endpoint, as one group: the first may have
// the port chosen by the system, the others join it (SO_REUSEPORT when there are several),
// and with `steer` the kernel hands each connection to the acceptor of the processor it
// arrives on (best effort: without it the kernel picks by hash). `clientFirst`: the protocol
// has the client speak first, so a connection is handed over once its first bytes are there.
// Returns the bound endpoint; errors name `listenText`.
Result<boost::asio::ip::tcp::endpoint> ListenGroup(
    const std::vector<boost::asio::ip::tcp::acceptor*>& group,
    boost::asio::ip::tcp::endpoint ep, const ListenConfig& lc, bool clientFirst, bool steer,
    const std::string& listenText);
// The listening sockets of one TCP port: one acceptor per shard (each accepting on its own
// thread, its connections staying there), or a single one on `single` when the engine has no
// shards (its connections then get strands of the shared executor given to Start).
class AcceptorGroup {
 public:
  // A connection as accepted: the client's end, and the local end when the group is bound to
  // one address (not to all of them).
  using Handler = std::function<void(boost::asio::ip::tcp::socket sock,
                                     const boost::asio::ip::tcp::endpoint& peer,
                                     const std::optional<boost::asio::ip::tcp::endpoint>& local)>;

  AcceptorGroup(const std::vector<boost::asio::any_io_executor>& shards,
                const boost::asio::any_io_executor& single);
  ~AcceptorGroup();
  AcceptorGroup(const AcceptorGroup&) = delete;
  AcceptorGroup& operator=(const AcceptorGroup&) = delete;

  // ListenGroup over the acceptors; the text of the bound address.
  Result<std::string> Listen(const boost::asio::ip::tcp::endpoint& ep, const ListenConfig& lc,
                             bool clientFirst, bool steer, const std::string& listenText);
  // Accepts on every acceptor until Close, calling `on` on the acceptor's executor. `owner`
  // (what holds this group) is kept alive while the loops run.
  void Start(std::shared_ptr<const void> owner, const boost::asio::any_io_executor& shared,
             Handler on);
  // Closes every acceptor on its own executor (waiting a bounded time for each).
  void Close(const std::shared_ptr<const void>& owner);

 private:
  struct slot;
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<const void> owner,
                                                 AcceptorGroup* self, slot* sl,
                                                 boost::asio::any_io_executor shared, Handler on);
  std::vector<std::unique_ptr<slot>> slots_;
  const bool sharded_;
  std::atomic<bool> closed_{false};
};
// "127.0.0.1:80" / "[::1]:80", IPv4-mapped addresses unmapped.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Names for the backstop of a detached connection task (log/backstop.hpp), made only when an
// exception ended the task: the connection as its metadata or its accepted peer says.
struct ConnectionName {
  constant::MetadataPtr md;
  std::string operator()() const;
};
struct PeerName {
  boost::asio::ip::tcp::endpoint peer;
  std::string operator()() const;
};
inline log::DetachedTask<ConnectionName> ConnectionTask(constant::MetadataPtr md) {
  return {ConnectionName{std::move(md)}};
}
inline log::DetachedTask<PeerName> PeerTask(const boost::asio::ip::tcp::endpoint& peer) {
  return {PeerName{peer}};
}

// Runs fn on the strand and waits for it (bounded, so a stopped io_context cannot hang us).
void CloseOnStrand(const boost::asio::any_io_executor& strand, std::function<void()> fn);

}  // namespace korvel::listener
