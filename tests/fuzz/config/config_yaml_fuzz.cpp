// Configuration documents come from users and subscriptions. Any input must be refused with an
// error or decoded; a decoded record must render as JSON that decodes back to the same record.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "fuzz_record.hpp"

// libfyaml 0.7.12 loses the text buffer of a single-quoted scalar with '' escapes when a
// syntax error follows it (about 2 KiB per such document, inside the library); our own
// allocations stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = value::Document::ParseYAML(text);
  if (doc) {
    const value::Document& d = **doc;
    fuzz::Walk(d, d.Root(), 100000);
    value::Value root(*doc, &d.Root());
    fuzz::DecodeOptions(root);
    if (d.Root().IsList()) {
      for (const value::Node& item : d.Root()) fuzz::DecodeOptions(root.Child(item));
    }
  }
  auto cfg = config::UnmarshalRawConfig(text);
  if (!cfg) {
    (void)cfg.error().Text();
    return 0;
  }
  for (const auto& p : cfg->Proxy) fuzz::DecodeOptions(p);
  std::string json = boost::json::serialize(config::RawConfigToJson(*cfg));
  auto again = config::UnmarshalRawConfigJSON(json);
  if (!again) __builtin_trap();
  if (boost::json::serialize(config::RawConfigToJson(*again)) != json) __builtin_trap();
  return 0;
}
