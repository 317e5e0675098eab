#pragma once
// A context's service, looked up once per thread and context: Asio's use_service takes the
// registry's lock on every call, and a connection's thread mostly serves one context. A
// context that goes (with the services it had) makes every thread look again, so a new
// context at the same address never finds the old one's service.

#include <atomic>
#include <cstdint>

#include <boost/asio/execution_context.hpp>

namespace korvel::platform {

namespace detail {

inline std::atomic<uint64_t> gContextsGone{0};

// Counts the contexts that go (one of these is added to each context looked at).
class goneCounter : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit goneCounter(boost::asio::execution_context& ctx) : service(ctx) {}
  ~goneCounter() override { gContextsGone.fetch_add(1); }
  void shutdown() override {}
};

}  // namespace detail

template <typename Service>
Service& CachedService(boost::asio::execution_context& ctx) {
  struct entry {
    const boost::asio::execution_context* ctx = nullptr;
    Service* service = nullptr;
    uint64_t gone = 0;
  };
  thread_local entry cached;
  uint64_t gone = detail::gContextsGone.load(std::memory_order_acquire);
  if (cached.ctx != &ctx || cached.gone != gone) {
    (void)boost::asio::use_service<detail::goneCounter>(ctx);
    cached = {&ctx, &boost::asio::use_service<Service>(ctx), gone};
  }
  return *cached.service;
}

}  // namespace korvel::platform
