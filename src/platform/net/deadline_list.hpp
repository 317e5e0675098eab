#pragma once
// Deadlines that are nearly always disarmed in time (a client's handshake, a connect), kept
// where arming and disarming one costs no allocation, no timer operation and no system call:
//
//   ListedWatchdog  the Watchdog interface (deadline.hpp). On a context one thread runs
//                   (IsSerialised through RegisterSingleThreaded) it is an entry of that
//                   context's deadline list: a timing wheel of 16 ms slots with one Asio timer,
//                   moved only when it fires or when an entry comes due before the time it is
//                   set for (so under steady load it is set about once per deadline span, not
//                   once per connection). Elsewhere it is a plain Watchdog.
//
// Entries fire no earlier than their deadline and at most a slot (16 ms) after it, on the
// list's context. Arm, Disarm and destruction on that context only; an entry must be
// disarmed or destroyed before its context is.
//
// Deadlines are times of the steady clock. Tests fire what a later time would
// (FireListedDeadlinesForTesting), so a 30 s deadline is tested without waiting 30 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "platform/net/deadline.hpp"

namespace korvel::platform {

class DeadlineList;

class ListedWatchdog {
 public:
  explicit ListedWatchdog(const boost::asio::any_io_executor& ex);
  ~ListedWatchdog() { Disarm(); }
  ListedWatchdog(const ListedWatchdog&) = delete;
  ListedWatchdog& operator=(const ListedWatchdog&) = delete;

  // Runs fn() on the executor at `when` unless Disarm or another Arm comes
  // first; time_point::max() arms nothing. fn must not throw.
  void Arm(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  void Disarm();
  bool Fired() const { return list_ ? fired_ : (dog_ && dog_->Fired()); }

 private:
  friend class DeadlineList;
  DeadlineList* list_ = nullptr;  // null: the Watchdog below serves
  std::optional<Watchdog> dog_;
  // The entry, while armed on the list.
  ListedWatchdog* prev_ = nullptr;
  ListedWatchdog* next_ = nullptr;
  int64_t tick_ = -1;  // -1: not on the list
  bool fired_ = false;
  std::function<void()> fn_;
};

// Tests: every live list fires, on its context, the entries due within `ahead` from now, as
// if its clock had moved on that far (waits, bounded, until each list has done so). The
// lists' clock itself is left alone.
void FireListedDeadlinesForTesting(std::chrono::steady_clock::duration ahead);

}  // namespace korvel::platform
