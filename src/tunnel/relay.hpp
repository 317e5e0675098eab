#pragma once
// Moves bytes between a client connection and an outbound connection in both directions at
// once. When both sides are plain kernel TCP sockets, short transfers are copied through a
// per-thread buffer and bulk transfers go through splice and a pooled pipe (no copy into user
// space); other connections are copied through a buffer. Either way the counting hooks of the
// connections see every byte.
//
// A direction that ends cleanly (end of stream) half-closes its destination and the other
// direction keeps going; a direction that fails closes its destination. When both are done,
// both connections are closed. Runs on the connections' executor (the client's, which the
// remote connection shares; a strand or a context one thread runs).

#include <functional>

#include "constant/adapter.hpp"

namespace korvel::tunnel {

// Starts the relay and returns at once; call it on the client's executor. The relay owns both
// connections until it ends; `done` (if any) then runs once on that executor. Between
// transfers a spliced relay holds no coroutine frame, buffer or pipe.
void StartRelay(constant::ConnPtr client, constant::ConnPtr remote,
                std::function<void()> done = {});

// Splice can be switched off (benchmarks compare both paths).
void SetSpliceEnabled(bool on);

// Tests: the relay's pipes hold at most `bytes` (as small as one page), as when the system
// refuses to grow them; 0 lifts the limit.
void SetPipeLimitForTesting(int bytes);

}  // namespace korvel::tunnel
