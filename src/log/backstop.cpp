#include "log/backstop.hpp"

#include <cstdio>

#include "log/log.hpp"

namespace korvel::log {

std::string ExceptionText(const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    return {};  // the text itself could not be made
  }
}

void LogEscaped(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    Errorln("%s ended by an exception: %s", what, ExceptionText(e));
  } catch (...) {
    // Out of memory while logging: say so the cheapest way there is.
    std::fputs("an exception ended a task and could not be logged\n", stderr);
  }
}

}  // namespace korvel::log
