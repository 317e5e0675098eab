/*
 * Passes reads and writes on to a wrapped outbound connection and adds the bytes each call reports
 * to the tracker's own record and, when push_ is set, to the manager's totals. The factories at
 * the end construct a tracker around the connection, fill its record, then join it to the manager.
 * Close and Abort share the closed_ flag, so the manager drops a tracker once, while the wrapped
 * connection gets every close call.
 */
#include "tunnel/statistic/tracker.hpp"

#include "adapter/outbound/conn.hpp"

namespace korvel::statistic {

// conn must not be null. The body reads through conn_, since the parameter has already been moved
// from.
TCPTracker::TCPTracker(constant::ConnPtr conn, Manager& manager, bool pushToManager)
    : conn_(std::move(conn)), manager_(manager), push_(pushToManager) {
  SetChains(conn_->Chains(), conn_->ProviderChains());
}

net::awaitable<constant::IoResult> TCPTracker::ReadSome(net::mutable_buffer buf) {
  auto r = co_await conn_->ReadSome(buf);
  // The error plays no part here, so bytes that arrive together with one still count.
  if (r.N > 0) CountRead(r.N);
  co_return r;
}

net::awaitable<constant::IoResult> TCPTracker::Write(net::const_buffer buf) {
  auto r = co_await conn_->Write(buf);
  if (r.N > 0) CountWrite(r.N);
  co_return r;
}

void TCPTracker::CountRead(size_t n) {
  info_.DownloadTotal.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (push_) manager_.PushDownloaded(static_cast<int64_t>(n));
}

void TCPTracker::CountWrite(size_t n) {
  info_.UploadTotal.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (push_) manager_.PushUploaded(static_cast<int64_t>(n));
}

void TCPTracker::Close() {
  // exchange returns the old value: the first closer sees false and leaves, a later Close or Abort
  // sees true and skips it.
  if (!closed_.exchange(true)) manager_.Leave(info_.UUID);
  conn_->Close();
}

void TCPTracker::Abort() {
  if (!closed_.exchange(true)) manager_.Leave(info_.UUID);
  conn_->Abort();
}

UDPTracker::UDPTracker(constant::PacketConnPtr conn, Manager& manager, bool pushToManager)
    : conn_(std::move(conn)), manager_(manager), push_(pushToManager) {
  SetChains(conn_->Chains(), conn_->ProviderChains());
}

net::awaitable<constant::Datagram> UDPTracker::ReadFrom(net::mutable_buffer buf) {
  auto d = co_await conn_->ReadFrom(buf);
  if (d.N > 0) {
    info_.DownloadTotal.fetch_add(static_cast<int64_t>(d.N), std::memory_order_relaxed);
    if (push_) manager_.PushDownloaded(static_cast<int64_t>(d.N));
  }
  co_return d;
}

constant::Datagram UDPTracker::TryReadFrom(net::mutable_buffer buf) {
  auto d = conn_->TryReadFrom(buf);
  if (d.N > 0) {
    info_.DownloadTotal.fetch_add(static_cast<int64_t>(d.N), std::memory_order_relaxed);
    if (push_) manager_.PushDownloaded(static_cast<int64_t>(d.N));
  }
  return d;
}

net::awaitable<constant::IoResult> UDPTracker::WriteTo(net::const_buffer buf,
                                                       const net::ip::udp::endpoint& to) {
  auto r = co_await conn_->WriteTo(buf, to);
  if (r.N > 0) {
    info_.UploadTotal.fetch_add(static_cast<int64_t>(r.N), std::memory_order_relaxed);
    if (push_) manager_.PushUploaded(static_cast<int64_t>(r.N));
  }
  co_return r;
}

void UDPTracker::Close() {
  if (!closed_.exchange(true)) manager_.Leave(info_.UUID);
  conn_->Close();
}

namespace {
// Works for both tracker types through MutableInfo. up and down are bytes moved before the tracker
// existed, such as early data sent with a TCP handshake: with up = 517 and push set, the record
// starts at 517 and the manager's upload total gets the same 517, so the two agree.
template <typename T, typename C>
void fill(T& t, const C& conn, Manager& manager, constant::MetadataPtr md,
          const constant::Rule* rule, int64_t up, int64_t down, bool push) {
  auto& info = t.MutableInfo();
  // Has to come before md is moved into the record below. A null md is accepted.
  if (md) md->RemoteDst = conn->RemoteDestination();
  info.UUID = outbound::NewUUID();
  info.Start = std::chrono::system_clock::now();
  info.Chain = conn->Chains();
  info.ProviderChain = conn->ProviderChains();
  info.Metadata = std::move(md);
  info.UploadTotal.store(up);
  info.DownloadTotal.store(down);
  if (push) {
    if (up > 0) manager.PushUploaded(up);
    if (down > 0) manager.PushDownloaded(down);
  }
  if (rule != nullptr) {
    info.Rule = std::string(constant::RuleTypeString(rule->Type()));
    info.RulePayload = rule->Payload();
  }
}
}  // namespace

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t up, int64_t down,
                                          bool push) {
  // conn is copied here rather than moved, because fill still reads it.
  auto t = std::make_shared<TCPTracker>(conn, manager, push);
  fill(*t, conn, manager, std::move(metadata), rule, up, down, push);
  // Joined last, so the manager gets a record that already has the UUID Leave will ask for.
  manager.Join(t);
  return t;
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t up, int64_t down,
                                          bool push) {
  auto t = std::make_shared<UDPTracker>(conn, manager, push);
  fill(*t, conn, manager, std::move(metadata), rule, up, down, push);
  manager.Join(t);
  return t;
}

}  // namespace korvel::statistic
