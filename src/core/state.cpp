#include "core/state.hpp"

#ifndef KORVEL_VERSION_TEXT
#define KORVEL_VERSION_TEXT "v1.19.28"
#endif
#ifndef KORVEL_DEFAULT_TEST_URL
#define KORVEL_DEFAULT_TEST_URL "https://www.gstatic.com/generate_204"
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

const std::string& DefaultTestUrl() {
  static const std::string url = KORVEL_DEFAULT_TEST_URL;
  return url;
}

const std::string& CoreVersion() {
  static const std::string version = KORVEL_VERSION_TEXT;
  return version;
}

}  // namespace korvel::core
