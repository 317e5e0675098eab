#pragma once
// The Proxy wrapper: liveness and delay history on top of any ProxyAdapter, plus the URL test
// that fills them. Thread-safe: alive flags are atomics, each history has its own lock, the
// per-URL map is created under one lock and shared afterwards.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "constant/adapter.hpp"

namespace korvel::adapter {

namespace net = boost::asio;

// A list of at most kMaxHistory delay records, oldest first. Empty, it holds no memory
// (subscriptions keep thousands of proxies, most of them never tested).
class DelayQueue {
 public:
  static constexpr size_t kMaxHistory = 10;
  void Put(const constant::DelayHistory& h);
  constant::DelayHistory Last() const;
  size_t Len() const;
  std::vector<constant::DelayHistory> Copy() const;
  // Calls f with every entry, oldest first, under the queue's read lock.
  template <typename F>
  void Visit(F&& f) const {
    std::shared_lock l(mu_);
    for (const auto& h : q_) f(h);
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<constant::DelayHistory> q_;
};

// The process-wide "unified-delay" switch.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

class ProxyImpl final : public constant::Proxy {
 public:
  explicit ProxyImpl(constant::ProxyAdapterPtr adapter);

  // ProxyAdapter, forwarded
  const std::string& Name() const override { return adapter_->Name(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::string Addr() const override { return adapter_->Addr(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool IsL3Protocol(const constant::Metadata& md) const override {
    return adapter_->IsL3Protocol(md);
  }
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        constant::Metadata& md) override {
    return adapter_->DialContext(ctx, md);
  }
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      const constant::Context& ctx, constant::Metadata& md) override {
    return adapter_->ListenPacketContext(ctx, md);
  }
  net::awaitable<Status> ResolveUDP(const constant::Context& ctx,
                                    constant::Metadata& md) override {
    return adapter_->ResolveUDP(ctx, md);
  }
  constant::ProxyPtr Unwrap(const constant::Metadata& md, bool touch) override {
    return adapter_->Unwrap(md, touch);
  }
  // The adapter's object with history, extra, alive, name, udp, uot, xudp, tfo, mptcp, smux,
  // interface, routing-mark, provider-name and dialer-proxy; keys sorted.
  Result<std::string> MarshalJSON() const override;
  Status Close() override { return adapter_->Close(); }

  // Proxy
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool Alive() const override { return alive_.load(); }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  net::awaitable<Result<uint16_t>> URLTest(const constant::Context& ctx, std::string url,
                                           constant::StatusRanges expected) override;

  // Records one test result as URLTest does (exposed for groups and tests).
  void Record(std::string_view url, bool alive, bool satisfied, uint16_t delay);

 private:
  struct State {
    std::atomic<bool> alive{true};
    DelayQueue history;
  };
  // The per-URL states, in creation order. Groups read them on every dial, so a reader takes
  // no lock: a new URL publishes a new, longer list; lists are never changed once published
  // and the replaced ones are kept until the proxy goes (one per URL ever tested).
  State* state(std::string_view url, bool create) const;

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  DelayQueue history_;
  mutable std::mutex extraMu_;  // creation of per-URL states
  mutable std::vector<std::unique_ptr<State>> states_;
  mutable std::vector<std::unique_ptr<std::string>> urls_;
  mutable std::vector<std::unique_ptr<const std::vector<std::pair<std::string_view, State*>>>> lists_;
  mutable std::atomic<const std::vector<std::pair<std::string_view, State*>>*> extra_{nullptr};
};

std::shared_ptr<ProxyImpl> NewProxy(constant::ProxyAdapterPtr adapter);

// Destination of a test URL: "host:port" (80 for http, 443 for https); other schemes need a
// port ("%s scheme not Support").
Result<std::string> URLToAddress(std::string_view url);

}  // namespace korvel::adapter
