// A YAML rule-set file read line by line; on every line after the header the fast path, when
// it answers, must give what the full decoder gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rules/provider/format.hpp"

using namespace korvel::rules::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = NewStrategy(RuleBehavior::Domain, nullptr);
  (void)ParseRules(bytes, RuleFormat::Yaml, *s);
  for (const char* header : {"payload:", "rules:"}) {
    YamlLineReader r;
    if (!r.TryHeader(header)) __builtin_trap();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      if (auto fast = r.FastItem(line); fast && std::string(*fast) != r.DecodedItem(line)) {
        __builtin_trap();
      }
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  return 0;
}
