// A qbx rule-set file: read by the domain and the ipcidr strategy; what loads answers
// lookups and writes back to a file that loads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rules/provider/format.hpp"

using namespace korvel;
using namespace korvel::rules::provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto b : {RuleBehavior::Domain, RuleBehavior::IPCIDR}) {
    auto s = NewStrategy(b, nullptr);
    s->Reset();
    if (!ParseQbxRules(bytes, *s, 16 << 20)) continue;
    constant::Metadata m;
    m.Host = "www.example.com";
    m.DstIP = IpAddr::V4(10, 1, 2, 3);
    (void)s->Match(m, {});
    (void)s->DumpQbx();
    auto again = WriteQbxFile(*s);
    if (!again) continue;
    auto t = NewStrategy(b, nullptr);
    t->Reset();
    if (!ParseQbxRules(*again, *t, 64 << 20)) __builtin_trap();
  }
  return 0;
}
