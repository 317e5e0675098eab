#include "platform/net/deadline_list.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/context_cache.hpp"

namespace korvel::platform {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

constexpr clock::duration kSlot = std::chrono::milliseconds(16);
constexpr int64_t kSlots = 2048;  // 32.8 s per turn of the wheel
constexpr int64_t kMask = kSlots - 1;
constexpr int64_t kFiring = -2;  // the tick of an entry taken off the wheel to fire

std::mutex gListsMu;
std::vector<DeadlineList*> gLists;

}  // namespace

// One context's entries: slot t % kSlots holds the entries due at tick t (and at later turns
// of the wheel), a bitmap tells which slots hold any, and one timer is set for the earliest.
class DeadlineList : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineList(asio::execution_context& ctx)
      : service(ctx),
        ctx_(static_cast<asio::io_context&>(ctx)),
        timer_(ctx_),
        epoch_(clock::now()) {
    std::lock_guard l(gListsMu);
    gLists.push_back(this);
  }
  ~DeadlineList() override { unregister(); }

  void shutdown() override {
    unregister();
    shut_ = true;
    boost::system::error_code ec;
    timer_.cancel(ec);
  }

  void Add(ListedWatchdog* e, clock::time_point when) {
    int64_t t = tickOf(when);
    if (t <= looked_) t = looked_ + 1;
    e->tick_ = t;
    link(slots_[static_cast<size_t>(t & kMask)], e);
    bits_[static_cast<size_t>((t & kMask) >> 6)] |= uint64_t{1} << (t & 63);
    if (armed_ < 0 || t < armed_) setTimer(t);
  }

  void Remove(ListedWatchdog* e) {
    if (e->tick_ == kFiring) {
      unlink(firing_, e);
    } else {
      size_t s = static_cast<size_t>(e->tick_ & kMask);
      unlink(slots_[s], e);
      if (slots_[s] == nullptr) bits_[s >> 6] &= ~(uint64_t{1} << (s & 63));
    }
    e->tick_ = -1;
  }

  // Fires every entry that is due, then sets the timer for the next one.
  void Look() {
    if (shut_) return;
    const int64_t cur = tickOf(clock::now(), /*up=*/false);
    if (cur > looked_) {
      int64_t from = cur - looked_ >= kSlots ? cur - kSlots + 1 : looked_ + 1;
      for (int64_t t = from; t <= cur; ++t) takeDue(static_cast<size_t>(t & kMask), cur);
      looked_ = cur;
    }
    fireTaken();
  }

  // Tests: fires every entry due by `at` as if the clock showed it, the present untouched.
  void FireDueBy(clock::time_point at) {
    if (shut_) return;
    const int64_t cur = tickOf(at, /*up=*/false);
    for (size_t s = 0; s < static_cast<size_t>(kSlots); ++s) takeDue(s, cur);
    fireTaken();
  }

 private:
  // Moves the entries of slot s due by tick cur to the firing list.
  void takeDue(size_t s, int64_t cur) {
    for (ListedWatchdog* e = slots_[s]; e != nullptr;) {
      ListedWatchdog* next = e->next_;
      if (e->tick_ <= cur) {
        Remove(e);
        e->tick_ = kFiring;
        link(firing_, e);
      }
      e = next;
    }
  }

  // An entry's function may disarm or arm others (those still waiting to fire included).
  void fireTaken() {
    while (ListedWatchdog* e = firing_) {
      Remove(e);
      e->fired_ = true;
      auto fn = std::move(e->fn_);
      fn();
    }
    armNext();
  }

  static void link(ListedWatchdog*& head, ListedWatchdog* e) {
    e->prev_ = nullptr;
    e->next_ = head;
    if (head) head->prev_ = e;
    head = e;
  }
  static void unlink(ListedWatchdog*& head, ListedWatchdog* e) {
    if (e->prev_) {
      e->prev_->next_ = e->next_;
    } else {
      head = e->next_;
    }
    if (e->next_) e->next_->prev_ = e->prev_;
    e->prev_ = e->next_ = nullptr;
  }

  // The tick of a time: rounded up for deadlines (never early), down for the present.
  int64_t tickOf(clock::time_point when, bool up = true) const {
    auto d = when - epoch_;
    int64_t t = d / kSlot;
    if (up && d > t * kSlot) ++t;
    return t;
  }

  void setTimer(int64_t t) {
    armed_ = t;
    timer_.expires_at(epoch_ + t * kSlot);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // moved earlier, or the context is going
      armed_ = -1;
      Look();
    });
  }

  // Sets the timer for the earliest entry left: the first slot from now on whose entries
  // include one of this turn of the wheel; entries further away only bound the search.
  void armNext() {
    int64_t best = -1;
    for (int64_t k = 1; k <= kSlots;) {
      int64_t t = looked_ + k;
      size_t s = static_cast<size_t>(t & kMask);
      uint64_t word = bits_[s >> 6] >> (s & 63);
      if (word == 0) {
        k += 64 - static_cast<int64_t>(s & 63);  // nothing more in this word
        continue;
      }
      int skip = std::countr_zero(word);
      if (skip > 0) {
        k += skip;
        continue;
      }
      for (ListedWatchdog* e = slots_[s]; e != nullptr; e = e->next_) {
        if (best < 0 || e->tick_ < best) best = e->tick_;
      }
      if (best == t) break;  // nothing can come before this turn's own entry
      ++k;
    }
    if (best >= 0 && (armed_ < 0 || best < armed_)) setTimer(best);
  }

  void unregister() {
    std::lock_guard l(gListsMu);
    std::erase(gLists, this);
  }

  asio::io_context& ctx_;
  asio::steady_timer timer_;
  const clock::time_point epoch_;
  int64_t looked_ = 0;  // every tick up to this one has been looked at
  int64_t armed_ = -1;  // the tick the timer is set for
  bool shut_ = false;
  std::array<ListedWatchdog*, kSlots> slots_{};
  std::array<uint64_t, kSlots / 64> bits_{};
  ListedWatchdog* firing_ = nullptr;

  friend void FireListedDeadlinesForTesting(clock::duration ahead);
};

asio::execution_context::id DeadlineList::id;

ListedWatchdog::ListedWatchdog(const asio::any_io_executor& ex) {
  if (auto* e = ex.target<asio::io_context::executor_type>();
      e != nullptr && IsSingleThreaded(e->context())) {
    list_ = &CachedService<DeadlineList>(e->context());
  } else {
    dog_.emplace(ex);
  }
}

void ListedWatchdog::Arm(clock::time_point when, std::function<void()> fn) {
  if (!list_) {
    dog_->Arm(when, std::move(fn));
    return;
  }
  Disarm();
  if (when == clock::time_point::max()) return;
  fn_ = std::move(fn);
  list_->Add(this, when);
}

void ListedWatchdog::Disarm() {
  if (!list_) {
    if (dog_) dog_->Disarm();
    return;
  }
  if (tick_ != -1) list_->Remove(this);
  fn_ = nullptr;
}

void FireListedDeadlinesForTesting(clock::duration ahead) {
  const clock::time_point at = clock::now() + ahead;
  std::vector<std::future<void>> looked;
  {
    std::lock_guard l(gListsMu);
    for (DeadlineList* list : gLists) {
      auto done = std::make_shared<std::promise<void>>();
      looked.push_back(done->get_future());
      asio::post(list->ctx_, [list, done, at] {
        list->FireDueBy(at);
        done->set_value();
      });
    }
  }
  for (auto& f : looked) f.wait_for(std::chrono::seconds(5));
}

}  // namespace korvel::platform
