#pragma once
// Fetcher<T>: keeps one provider's content current. Initial loads it (the local copy, else
// the bundle, else the vehicle), then a file vehicle is watched (a save in place or by rename
// reloads it) and an HTTP vehicle refreshes every `interval`, sooner after failures (back-off
// from min(interval, 10 s), doubling up to interval). Content is taken only when its MD5
// digest changed and the parser accepts it; downloads are written to the local copy first.
//
//   auto f = resource::NewFetcher<Rules>(name, interval, vehicle, bundle, parse, onUpdate,
//                                        {executor});
//   Result<Rules> first = co_await f->Initial();
//   co_await f->Update();           // {Content (absent when unchanged), Unchanged}
//   f->Close();                     // or drop the last reference
//
// Threads: the parser, the local writes and onUpdate run on the blocking pool, one
// acceptance at a time (so onUpdate sees updates one by one; none starts after Close, and one
// whose parse was under way when Close came is dropped); nothing holds a lock across a
// suspension. Every member is safe from any thread. The refresh loop
// and the watcher run on a strand of FetcherOptions::Executor until Close.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "component/resource/vehicle.hpp"

namespace korvel::resource {

using SystemTime = std::chrono::system_clock::time_point;

// The time source of the refresh loop; tests replace it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() = 0;
  // Waits for d (at once when d <= 0); false when cancel ended the wait first.
  virtual net::awaitable<bool> Sleep(std::chrono::nanoseconds d, CancellerPtr cancel) = 0;
};
std::shared_ptr<Clock> SystemClock();

// The content kept in a bundle archive, with the archive entry's time.
struct BundleFile {
  std::string Bytes;
  SystemTime ModTime;
};
// Blocking; runs on the blocking pool.
using BundleOpener = std::function<Result<BundleFile>()>;

struct FetcherOptions {
  net::any_io_executor Executor;  // where the refresh loop and the watcher run (none: the pool)
  std::shared_ptr<resource::Clock> Clock;  // null: the system clock
};

// The back-off delay after n failed attempts: min(interval, 10 s) * 2^n within
// [min(interval, 10 s), interval]; interval itself when that range is empty.
std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval, int failures);

namespace detail {

using Content = std::shared_ptr<void>;

struct Outcome {
  Content Value;  // null when unchanged
  bool Unchanged = false;
};

class FetcherCore;

struct Hooks {
  std::function<Result<Content>(std::string_view)> Parse;
  std::function<void(const Content&)> OnUpdate;
};

std::shared_ptr<FetcherCore> NewCore(std::string name, std::chrono::nanoseconds interval,
                                     VehiclePtr vehicle, BundleOpener bundle, Hooks hooks,
                                     FetcherOptions opts);
net::awaitable<Result<Content>> Initial(std::shared_ptr<FetcherCore> core);
net::awaitable<Result<Outcome>> Update(std::shared_ptr<FetcherCore> core);
net::awaitable<Result<Outcome>> SideUpdate(std::shared_ptr<FetcherCore> core, std::string bytes);
void Close(FetcherCore& core);
const std::string& Name(const FetcherCore& core);
const VehiclePtr& GetVehicle(const FetcherCore& core);
SystemTime UpdatedAt(const FetcherCore& core);
int Failures(const FetcherCore& core);

}  // namespace detail

template <typename T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::string_view bytes)>;
  using OnUpdate = std::function<void(const T&)>;
  struct Updated {
    std::optional<T> Content;  // absent when unchanged
    bool Unchanged = false;
  };

  Fetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
          BundleOpener bundle, Parser parser, OnUpdate onUpdate, FetcherOptions opts) {
    detail::Hooks hooks;
    hooks.Parse = [p = std::move(parser)](std::string_view b) -> Result<detail::Content> {
      auto r = p(b);
      if (!r) return Fail(r.error());
      return detail::Content(std::make_shared<T>(std::move(*r)));
    };
    if (onUpdate) {
      hooks.OnUpdate = [u = std::move(onUpdate)](const detail::Content& c) {
        u(*static_cast<const T*>(c.get()));
      };
    }
    core_ = detail::NewCore(std::move(name), interval, std::move(vehicle), std::move(bundle),
                            std::move(hooks), std::move(opts));
  }
  ~Fetcher() { Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  net::awaitable<Result<T>> Initial() {
    auto r = co_await detail::Initial(core_);
    if (!r) co_return Fail(r.error());
    co_return *static_cast<const T*>(r->get());
  }
  net::awaitable<Result<Updated>> Update() { return convert(detail::Update(core_)); }
  // Content obtained elsewhere, taken as if downloaded (and written to the local copy).
  net::awaitable<Result<Updated>> SideUpdate(std::string bytes) {
    return convert(detail::SideUpdate(core_, std::move(bytes)));
  }
  // Stops the refresh loop and the watcher, ends a download in progress; idempotent.
  void Close() { detail::Close(*core_); }

  const std::string& Name() const { return detail::Name(*core_); }
  const VehiclePtr& Vehicle() const { return detail::GetVehicle(*core_); }
  resource::VehicleType VehicleType() const { return Vehicle()->Type(); }
  // The time of the last load or confirmation (the local copy's time after a load from it).
  SystemTime UpdatedAt() const { return detail::UpdatedAt(*core_); }
  // Failed attempts since the last success or confirmation (what the back-off counts).
  int Failures() const { return detail::Failures(*core_); }

 private:
  static net::awaitable<Result<Updated>> convert(net::awaitable<Result<detail::Outcome>> op) {
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    Updated u;
    u.Unchanged = r->Unchanged;
    if (r->Value) u.Content = *static_cast<const T*>(r->Value.get());
    co_return u;
  }

  std::shared_ptr<detail::FetcherCore> core_;
};

template <typename T>
std::shared_ptr<Fetcher<T>> NewFetcher(std::string name, std::chrono::nanoseconds interval,
                                       VehiclePtr vehicle, BundleOpener bundle,
                                       typename Fetcher<T>::Parser parser,
                                       typename Fetcher<T>::OnUpdate onUpdate,
                                       FetcherOptions opts) {
  return std::make_shared<Fetcher<T>>(std::move(name), interval, std::move(vehicle),
                                      std::move(bundle), std::move(parser), std::move(onUpdate),
                                      std::move(opts));
}

}  // namespace korvel::resource
