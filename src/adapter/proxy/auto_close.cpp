/*
 * Wraps a proxy adapter so that the inner adapter is closed once, and ties the wrapper's life to
 * the connections it produces. Dialling and packet listening run as coroutines that hold the
 * wrapper, and a successful result is put in a retaining connection that shares ownership of it.
 * When the last of these references goes, the destructor closes the inner adapter unless an
 * explicit Close already did. Other calls pass straight to the inner object.
 */
#include "adapter/proxy/auto_close.hpp"

#include <mutex>

#include "log/log.hpp"

namespace korvel::adapter {

namespace net = boost::asio;
using constant::Context;
using constant::Metadata;

namespace {

// The connections keep the adapter that made them. Every operation goes straight to the
// inner connection (no extra coroutine frame), including the zero-copy socket, so relaying
// through it costs nothing more.
class retainingConn final : public constant::Conn {
 public:
  // The chains are read from inner_ because the parameter has been moved from, and is null, by the
  // time the body runs.
  retainingConn(constant::ConnPtr inner, std::shared_ptr<const void> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {
    SetChains(inner_->Chains(), inner_->ProviderChains());
  }
  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  // Not a coroutine: the inner awaitable is returned as it is and takes no reference to this
  // wrapper, so the caller keeps the connection alive until the read completes.
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer buf) override {
    return inner_->ReadSome(buf);
  }
  net::awaitable<constant::IoResult> Write(net::const_buffer buf) override {
    return inner_->Write(buf);
  }
  constant::ErrorCode CloseWrite() override { return inner_->CloseWrite(); }
  // Ends the inner connection only; owner_ is let go when the wrapper itself is destroyed.
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  net::ip::tcp::socket* NativeSocket() override { return inner_->NativeSocket(); }
  void CountRead(size_t n) override { inner_->CountRead(n); }
  void CountWrite(size_t n) override { inner_->CountWrite(n); }
  bool NeedHandshake() const override { return inner_->NeedHandshake(); }
  net::awaitable<constant::ErrorCode> WaitReadable() override { return inner_->WaitReadable(); }

 private:
  constant::ConnPtr inner_;
  // Held for its lifetime alone and never dereferenced. A shared_ptr to const void still destroys
  // the object through its original type.
  std::shared_ptr<const void> owner_;
};

// The datagram counterpart of retainingConn, with the same shared ownership of the adapter.
class retainingPacketConn final : public constant::PacketConn {
 public:
  retainingPacketConn(constant::PacketConnPtr inner, std::shared_ptr<const void> owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {
    SetChains(inner_->Chains(), inner_->ProviderChains());
  }
  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  net::awaitable<constant::Datagram> ReadFrom(net::mutable_buffer buf) override {
    return inner_->ReadFrom(buf);
  }
  // The buffer-free wait of a kernel socket stays available through the wrapper.
  net::awaitable<constant::ErrorCode> WaitReadable() override { return inner_->WaitReadable(); }
  constant::Datagram TryReadFrom(net::mutable_buffer buf) override {
    return inner_->TryReadFrom(buf);
  }
  net::awaitable<constant::IoResult> WriteTo(net::const_buffer buf,
                                             const net::ip::udp::endpoint& to) override {
    return inner_->WriteTo(buf, to);
  }
  void Close() override { inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    return inner_->ResolveUDP(ctx, md);
  }

 private:
  constant::PacketConnPtr inner_;
  std::shared_ptr<const void> owner_;
};

class autoCloseProxyAdapter final : public constant::ProxyAdapter,
                                    public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(constant::ProxyAdapterPtr inner) : inner_(std::move(inner)) {}
  // Cannot run while a wrapped connection or a running dial still holds a reference.
  ~autoCloseProxyAdapter() override { closeOnce(); }

  const std::string& Name() const override { return inner_->Name(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  std::string Addr() const override { return inner_->Addr(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool IsL3Protocol(const Metadata& md) const override { return inner_->IsL3Protocol(md); }
  net::awaitable<Result<constant::ConnPtr>> DialContext(const Context& ctx, Metadata& md) override {
    // The reference is taken at the call, before the coroutine first runs, so the awaitable
    // already owns the adapter. This needs the object to be owned by a shared_ptr. ctx and md are
    // passed as references and must outlive the await.
    return dial(shared_from_this(), ctx, md);
  }
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                                      Metadata& md) override {
    return listen(shared_from_this(), ctx, md);
  }
  net::awaitable<Status> ResolveUDP(const Context& ctx, Metadata& md) override {
    return inner_->ResolveUDP(ctx, md);
  }
  constant::ProxyPtr Unwrap(const Metadata& md, bool touch) override {
    return inner_->Unwrap(md, touch);
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  // Does not wait for connections: the inner adapter is closed at once, even while wrappers still
  // refer to it.
  Status Close() override { return closeOnce(); }

 private:
  // Coroutine functions holding the adapter: a reload may drop every other reference while
  // a dial is under way.
  static net::awaitable<Result<constant::ConnPtr>> dial(std::shared_ptr<autoCloseProxyAdapter> self,
                                                        const Context& ctx, Metadata& md) {
    auto c = co_await self->inner_->DialContext(ctx, md);
    // A failed dial is passed on unchanged and leaves no extra reference behind.
    if (!c) co_return c;
    co_return std::make_shared<retainingConn>(std::move(*c), self);
  }
  static net::awaitable<Result<constant::PacketConnPtr>> listen(
      std::shared_ptr<autoCloseProxyAdapter> self, const Context& ctx, Metadata& md) {
    auto c = co_await self->inner_->ListenPacketContext(ctx, md);
    if (!c) co_return c;
    co_return std::make_shared<retainingPacketConn>(std::move(*c), self);
  }

  // call_once makes concurrent callers wait until the first has stored result_, so the read after
  // it needs no lock. If the inner Close throws, the flag stays unset and the next caller tries
  // again. The inner Close must not call back into this method, which would deadlock.
  Status closeOnce() {
    std::call_once(once_, [this] {
      log::Debugln("Closing outdated proxy [%s]", inner_->Name());
      result_ = inner_->Close();
    });
    return result_;
  }

  constant::ProxyAdapterPtr inner_;
  std::once_flag once_;
  Status result_;
};

}  // namespace

constant::ProxyAdapterPtr NewAutoCloseProxyAdapter(constant::ProxyAdapterPtr inner) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(inner));
}

}  // namespace korvel::adapter
