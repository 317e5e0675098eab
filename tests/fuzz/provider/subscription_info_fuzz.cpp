// The subscription-userinfo header of a download: any value parses to figures (a value that
// does not fit is only logged), never past the bounds of a 64-bit integer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/provider/provider.hpp"
#include "log/log.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::Level::kSilent), true);
  (void)quiet;
  (void)provider::ParseSubscriptionInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
