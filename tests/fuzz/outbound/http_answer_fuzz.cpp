// An HTTP proxy's answer to CONNECT as the http outbound reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/outbound/http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel::outbound::http;
  auto a = ParseAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a && *a) (void)CheckAnswer(**a);
  return 0;
}
