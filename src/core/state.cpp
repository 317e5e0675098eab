/*
 * Creates the process-wide state on first use with its test URL already set, and never deletes it,
 * so references to it stay valid until the process ends.
 */
#include "core/state.hpp"

#include "adapter/provider/healthcheck.hpp"

#ifndef KORVEL_VERSION_TEXT
#define KORVEL_VERSION_TEXT "v1.19.28"
#endif

namespace korvel::core {

CoreState& State() {
  static auto* state = [] {
    auto* s = new CoreState;
    s->testUrl = DefaultTestUrl();
    return s;
  }();
  return *state;
}

const std::string& DefaultTestUrl() { return provider::DefaultTestURL(); }

const std::string& CoreVersion() {
  static const std::string version = KORVEL_VERSION_TEXT;
  return version;
}

}  // namespace korvel::core
