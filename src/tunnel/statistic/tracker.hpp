/*
 * Two wrappers that stand in for an outbound connection towards the relay and for a statistics
 * entry towards the manager. Calls such as endpoint queries go straight to conn_; calls that carry
 * payload are counted on the way back. Each tracker owns its record in info_, which is filled
 * through MutableInfo before the tracker joins the manager. The factories keep that order, so
 * trackers should be made through them.
 */
#pragma once
// The trackers that wrap outbound connections: every byte read from the wrapped connection
// counts as download, every byte written as upload, both into the tracker and (with
// pushToManager) into the manager's totals. A TCP tracker stays zero-copy capable: it hands
// out the wrapped kernel socket and counts what a splice relay reports through
// CountRead/CountWrite.

#include <memory>

#include "constant/adapter.hpp"
#include "constant/rule.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::statistic {

namespace net = boost::asio;

class TCPTracker final : public constant::Conn,
                         public Tracker,
                         public std::enable_shared_from_this<TCPTracker> {
 public:
  TCPTracker(constant::ConnPtr conn, Manager& manager, bool pushToManager);

  // Tracker
  const std::string& ID() const override { return info_.UUID; }
  // A reference to the live record: its counters may move while the caller reads them.
  const TrackerInfo& Info() const override { return info_; }
  // Overrides the Close of both bases, so closing from the relay and closing from the manager's
  // side run the same code.
  void Close() override;

  // Conn
  void Abort() override;
  net::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override;
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override;
  // Closes the sending side alone: the tracker stays joined until Close or Abort.
  constant::ErrorCode CloseWrite() override { return conn_->CloseWrite(); }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return conn_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return conn_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  net::ip::tcp::socket* NativeSocket() override { return conn_->NativeSocket(); }
  // For bytes moved on NativeSocket directly. ReadSome already calls this, so reporting its bytes
  // again would count them twice.
  void CountRead(size_t n) override;
  void CountWrite(size_t n) override;
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }
  net::awaitable<constant::ErrorCode> WaitReadable() override { return conn_->WaitReadable(); }

  const constant::ConnPtr& Inner() const { return conn_; }
  // Nothing here locks the plain fields, so they are to be set before Join makes the tracker
  // visible to others.
  TrackerInfo& MutableInfo() { return info_; }

 private:
  void closeInner();
  constant::ConnPtr conn_;
  // Not owned: the manager has to outlive the tracker, whose Close and Abort call into it.
  Manager& manager_;
  // False keeps the bytes out of the manager's totals; Join and Leave happen either way.
  bool push_;
  TrackerInfo info_;
  // Atomic, so that of two threads closing at once exactly one calls Leave.
  std::atomic<bool> closed_{false};
};

class UDPTracker final : public constant::PacketConn,
                         public Tracker,
                         public std::enable_shared_from_this<UDPTracker> {
 public:
  UDPTracker(constant::PacketConnPtr conn, Manager& manager, bool pushToManager);

  const std::string& ID() const override { return info_.UUID; }
  const TrackerInfo& Info() const override { return info_; }
  void Close() override;

  net::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override;
  // Counts nothing; the datagram is counted when ReadFrom or TryReadFrom takes it.
  net::awaitable<constant::ErrorCode> WaitReadable() override { return conn_->WaitReadable(); }
  constant::Datagram TryReadFrom(net::mutable_buffer buf) override;
  net::awaitable<constant::IoResult> WriteTo(net::const_buffer buf,
                                             const net::ip::udp::endpoint& to) override;
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override {
    return conn_->ResolveUDP(ctx, md);
  }

  TrackerInfo& MutableInfo() { return info_; }

 private:
  constant::PacketConnPtr conn_;
  Manager& manager_;
  bool push_;
  TrackerInfo info_;
  std::atomic<bool> closed_{false};
};

// Creates, fills and registers a tracker (RemoteDst of the record is set from the
// connection). rule may be null.
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal,
                                          int64_t downloadTotal, bool pushToManager);
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t uploadTotal,
                                          int64_t downloadTotal, bool pushToManager);

}  // namespace korvel::statistic
