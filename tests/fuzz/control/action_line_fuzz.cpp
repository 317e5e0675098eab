// Decodes arbitrary bytes as an action line and, when it decodes, serialises a result for it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/action.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto action = korvel::core::DecodeAction(line);
  if (action) {
    korvel::core::ActionResult r{action->Id, action->Method, action->Data, 0};
    auto text = korvel::core::SerializeResult(r);
    if (text.empty() || text.front() != '{') __builtin_trap();
  }
  return 0;
}
