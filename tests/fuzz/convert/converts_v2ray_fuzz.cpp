// A subscription body as a server sends it: every recognised link becomes a map with a name
// and a type, and no name is given twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "adapter/convert/converter.hpp"
#include "log/log.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::Level::kSilent), true);
  (void)quiet;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto v = convert::ConvertsV2Ray(content);
  if (!v) return 0;
  std::set<std::string, std::less<>> names;
  for (const value::Node& m : v->node()) {
    const value::Node* name = m.Find("name");
    const value::Node* type = m.Find("type");
    if (!m.IsMap() || !name || !type || name->kind() != value::Kind::kString) std::abort();
    if (!names.insert(std::string(name->Text())).second) std::abort();
  }
  return 0;
}
