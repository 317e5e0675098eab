// SOCKS4, SOCKS4a and SOCKS5 connection handling, and the dispatcher of the SOCKS and mixed
// listeners.

#include <optional>
#include "listener/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapter/inbound/metadata.hpp"
#include "listener/client_stream.hpp"
#include "transport/socks/codec.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Buffered handshake input: bytes received and the offset of the first unparsed one.
struct Input {
  std::string data;
  size_t off = 0;
  inbound::ConnEnds known;  // the ends the accept already reported
  socks::Bytes rest() const {
    return {reinterpret_cast<const uint8_t*>(data.data()) + off, data.size() - off};
  }
  std::string leftover() const { return data.substr(off); }
};

template <typename Stream>
net::awaitable<bool> readMore(Stream& sock, Input& in) {
  // Handshakes are small: never hold more than this while one is incomplete.
  constexpr size_t kMaxHandshake = 4096;
  if (in.data.size() - in.off >= kMaxHandshake) co_return false;
  char buf[1024];
  // The first bytes are there when the connection is accepted (deferred accept): take them at
  // once. Later ones answer our reply, which the client has hardly read yet: the reactor's own
  // attempt is the only one worth making.
  if (in.data.empty()) {
    ssize_t got = TryRecv(sock, buf, sizeof buf);
    if (got > 0) {
      in.data.append(buf, static_cast<size_t>(got));
      co_return true;
    }
    if (got == 0 || !WouldBlock(errno)) co_return false;
  }
  auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), kTuple);
  if (ec || n == 0) co_return false;
  in.data.append(buf, n);
  co_return true;
}

// Runs an incremental parser until it gives a value; nullopt on read error or bad input.
template <typename T, typename Stream, typename F>
net::awaitable<std::optional<T>> parse(Stream& sock, Input& in, F fn,
                                       std::optional<Error>* err = nullptr) {
  while (true) {
    auto r = fn(in.rest());
    if (!r) {
      if (err) *err = r.error();
      co_return std::nullopt;
    }
    if (*r) {
      in.off += (*r)->Consumed;
      co_return std::move((*r)->Value);
    }
    bool more = co_await readMore(sock, in);
    if (!more) co_return std::nullopt;
  }
}

template <typename Stream>
net::awaitable<void> handleSocks4(Stream sock, Input in, constant::Tunnel& tunnel,
                                  AuthStorePtr store, inbound::Additions additions,
                                  HandshakeDeadline& deadline) {
  auto req = co_await parse<socks::Socks4Request>(sock, in, socks::ParseSocks4Request);
  if (!req) co_return;
  auto auth = store->Authenticator();
  bool ok = !auth || auth->Verify(req->UserID, "");
  auto reply = socks::EncodeSocks4Reply(ok ? socks::kSocks4Granted : socks::kSocks4Rejected, *req);
  bool written = co_await WriteAll(sock, reply.data(), reply.size());
  if (!written || !ok) co_return;
  std::optional<socks::Addr> target;
  if (req->Is4a) {
    target = socks::ParseHostPort(req->Host, req->Port);
  } else {
    target = socks::Addr::FromIP(net::ip::address_v4(req->IPv4), req->Port);
  }
  if (!target) co_return;
  additions.push_back(inbound::WithInUser(req->UserID));
  auto md = inbound::NewSocket(*target, EndsOf(sock, in.known), constant::Type::kSOCKS4, additions);
  deadline.Disarm();
  HandOff(tunnel, std::move(sock), std::move(md), in.leftover());
}

// Ends a UDP association with its TCP connection: later datagrams of its clients are dropped
// and their sessions end now, so no answer reaches them afterwards.
void endAssociation(constant::Tunnel& tunnel, UDPAssociations& assoc, uint64_t id) {
  for (const auto& sender : assoc.Remove(id)) tunnel.CloseUDPSession(UDPSessionKey(sender));
}

template <typename Stream>
net::awaitable<void> handleSocks5(Stream sock, Input in, constant::Tunnel& tunnel,
                                  AuthStorePtr store, inbound::Additions additions,
                                  UDPAssociationsPtr assoc, HandshakeDeadline& deadline) {
  auto greet = co_await parse<socks::Greeting>(sock, in, socks::ParseGreeting);
  if (!greet) co_return;
  auto auth = store->Authenticator();
  // A client that only offers user/password still gets to say who it is.
  if (!auth && greet->Methods.size() == 1 && greet->Methods[0] == socks::kMethodUserPass) {
    auth = AlwaysValid();
  }
  std::string user;
  if (auth) {
    const uint8_t choose[] = {0x05, socks::kMethodUserPass};
    bool written = co_await WriteAll(sock, choose, sizeof choose);
    if (!written) co_return;
    auto up = co_await parse<socks::UserPass>(sock, in, socks::ParseUserPass);
    if (!up) co_return;
    bool ok = up->Valid && auth->Verify(up->User, up->Pass);
    const uint8_t status[] = {0x01, static_cast<uint8_t>(ok ? 0x00 : 0x01)};
    bool answered = co_await WriteAll(sock, status, sizeof status);
    if (!answered || !ok) co_return;
    user = std::move(up->User);
  } else {
    const uint8_t choose[] = {0x05, socks::kMethodNoAuth};
    bool written = co_await WriteAll(sock, choose, sizeof choose);
    if (!written) co_return;
  }
  auto req = co_await parse<socks::Request>(sock, in, socks::ParseRequest);
  if (!req) co_return;
  if (req->Cmd != socks::kCmdConnect && req->Cmd != socks::kCmdUDPAssociate) co_return;
  if (req->Cmd == socks::kCmdUDPAssociate && !assoc) co_return;  // no relay on this address
  auto ends = EndsOf(sock, in.known);
  if (!ends.Local || !ends.Remote) co_return;
  auto bound = socks::Addr::FromIP(Unmapped(ends.Local->address()), ends.Local->port());
  auto reply = socks::EncodeReply(0x00, bound);
  if (req->Cmd == socks::kCmdUDPAssociate) {
    // The association lives as long as this connection: datagrams are accepted only from
    // the client's address (and the port it announced, when it announced one). It exists
    // before the reply goes out: a client may send its first datagram the moment it reads
    // the reply, and that datagram must not be taken for a stranger's.
    deadline.Disarm();  // the association lasts as long as the connection
    uint64_t id = assoc->Add(ends.Remote->address(), req->Dst.Port(), user);
    bool replied = co_await WriteAll(sock, reply.data(), reply.size());
    if (!replied) {
      endAssociation(tunnel, *assoc, id);
      co_return;
    }
    char sink[256];
    while (true) {
      auto [ec, n] = co_await sock.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
    }
    endAssociation(tunnel, *assoc, id);
    co_return;
  }
  bool replied = co_await WriteAll(sock, reply.data(), reply.size());
  if (!replied) co_return;
  additions.push_back(inbound::WithInUser(user));
  auto md = inbound::NewSocket(req->Dst, ends, constant::Type::kSOCKS5, additions);
  deadline.Disarm();
  HandOff(tunnel, std::move(sock), std::move(md), in.leftover());
}

template <typename Stream>
net::awaitable<void> handleSocks(Stream sock, std::string prefetched, constant::Tunnel& tunnel,
                                 AuthStorePtr store, inbound::Additions additions,
                                 UDPAssociationsPtr assoc, bool allowHTTP,
                                 inbound::ConnEnds known) {
  Input in{std::move(prefetched), 0, std::move(known)};
  HandshakeDeadline deadline(sock.get_executor(), LowestFd(sock));
  deadline.Arm();
  if (in.data.empty()) {
    bool got = co_await readMore(sock, in);
    if (!got) co_return;
  }
  switch (static_cast<uint8_t>(in.data[0])) {
    case 0x04:
      co_await handleSocks4(std::move(sock), std::move(in), tunnel, std::move(store),
                            std::move(additions), deadline);
      break;
    case 0x05:
      co_await handleSocks5(std::move(sock), std::move(in), tunnel, std::move(store),
                            std::move(additions), std::move(assoc), deadline);
      break;
    default:
      if (allowHTTP) {
        deadline.Disarm();  // the HTTP handler keeps its own
        co_await HandleHTTP(std::move(sock), std::move(in.data), tunnel, std::move(store),
                            std::move(additions), std::move(in.known));
      }
      break;
  }
}

}  // namespace

net::awaitable<void> HandleSocks(tcp::socket sock, std::string prefetched, constant::Tunnel& tunnel,
                                 AuthStorePtr store, inbound::Additions additions,
                                 UDPAssociationsPtr assoc, bool allowHTTP,
                                 inbound::ConnEnds known) {
  return handleSocks(std::move(sock), std::move(prefetched), tunnel, std::move(store),
                     std::move(additions), std::move(assoc), allowHTTP, std::move(known));
}

net::awaitable<void> HandleSocks(tls::Stream sock, std::string prefetched,
                                 constant::Tunnel& tunnel, AuthStorePtr store,
                                 inbound::Additions additions, UDPAssociationsPtr assoc,
                                 bool allowHTTP, inbound::ConnEnds known) {
  return handleSocks(std::move(sock), std::move(prefetched), tunnel, std::move(store),
                     std::move(additions), std::move(assoc), allowHTTP, std::move(known));
}

}  // namespace korvel::listener
