#pragma once
// Where the control channel's work runs. No action holds a thread while it waits for
// something, so a fast action is answered at once whatever else is pending:
//   Control()     one thread for work that never waits: answers from flags, counters and
//                 snapshots that take no lock another action could hold for long (a second
//                 thread only adds wake-ups between them).
//   StateQueue()  one thread for the work that takes the state lock, run one after the other
//                 in the order it arrived. Actions queued behind a long setupConfig wait in the
//                 queue, not each on a thread of its own.
//   Blocking()    a bounded pool for blocking reads and parses (getConfig on a slow file,
//                 validateConfig, memory trimming); work beyond its threads waits in its queue.
// Waits on the network (delay tests, provider updates) are coroutines on the engine's shared
// context. Each is an io_context run by threads of its own, created on first use; a task
// that throws is logged and the pool goes on (log/backstop.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/async/async.hpp"

namespace korvel::core {

boost::asio::any_io_executor Control();
boost::asio::any_io_executor StateQueue();
boost::asio::any_io_executor Blocking();

// Runs a task on the blocking pool.
void Go(std::function<void()> task);

// At most N holders at a time; the others wait without holding a thread.
using AsyncSlots = async::Slots;

}  // namespace korvel::core
