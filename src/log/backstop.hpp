#pragma once
// The last line of defence against exceptions. Errors are values in this engine, but a library
// may still throw (an allocation, a header the HTTP library will not store, a stream that
// fails while it is read). Wherever work is started and not awaited (a detached coroutine, a
// thread, a pool task, a network thread's run loop) an exception that leaves it is logged as
// one error line naming the work; the work ends (a connection coroutine's frame unwinds and
// closes its sockets) and the process goes on.
//
// Everything here is safe from any thread and never throws.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvel::log {

// The exception's message; "unknown exception" for one that is not a std::exception.
std::string ExceptionText(const std::exception_ptr& e) noexcept;

// Logs "<what> ended by an exception: <text>" at error level.
void LogEscaped(std::string_view what, const std::exception_ptr& e) noexcept;

// Runs fn(); an exception that leaves it is logged, and false is returned. `what` names the
// work: a text, or a function giving it (called only when an exception was caught).
template <typename Name, typename Fn>
bool RunGuarded(const Name& what, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    auto e = std::current_exception();
    if constexpr (std::is_invocable_v<const Name&>) {
      try {
        LogEscaped(what(), e);
      } catch (...) {
        LogEscaped("a task", e);
      }
    } else {
      LogEscaped(what, e);
    }
    return false;
  }
}

// The completion of a detached co_spawn: an exception that ended the task is logged with the
// name that name() gives (called only then, so naming costs nothing on the usual path).
template <typename NameFn>
struct DetachedTask {
  NameFn name;
  template <typename... Result>
  void operator()(const std::exception_ptr& e, Result&&...) const noexcept {
    if (!e) return;
    try {
      LogEscaped(name(), e);
    } catch (...) {
      LogEscaped("a detached task", e);
    }
  }
};
template <typename NameFn>
DetachedTask<NameFn> Detached(NameFn name) {
  return {std::move(name)};
}
// The same for a task with a fixed name.
inline auto Detached(const char* name) {
  return Detached([name] { return std::string(name); });
}

// Runs an I/O context until it runs out of work or is stopped. An exception thrown by a
// completion handler leaves run() (the handler, and the coroutine it would have resumed, are
// destroyed); it is logged and the context runs on.
template <typename Context>
void RunContext(Context& ctx, std::string_view what) noexcept {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      LogEscaped(what, std::current_exception());
    }
  }
}

}  // namespace korvel::log
