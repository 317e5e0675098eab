// The JSON form arrives from the application. Our reader must accept exactly what a plain
// JSON parser accepts, keep each number's text as a valid number, and decode or refuse.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_record.hpp"

namespace {

void checkNumbers(const korvel::value::Node& n) {
  using korvel::value::Kind;
  if (n.kind() == Kind::kInt || n.kind() == Kind::kFloat) {
    if (!korvel::value::ParseDouble(n.Text())) __builtin_trap();
  } else if (n.IsList()) {
    for (const auto& c : n) checkNumbers(c);
  } else if (n.IsMap()) {
    for (auto* e = n.Entries(); e != n.EntriesEnd(); ++e) checkNumbers(e->value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = value::Document::ParseJSON(text);
  boost::json::parse_options opt;
  opt.max_depth = 256;
  boost::system::error_code ec;
  boost::json::value plain = boost::json::parse(text, ec, {}, opt);
  if (bool(doc) != !ec) __builtin_trap();
  if (doc) {
    const value::Document& d = **doc;
    fuzz::Walk(d, d.Root(), 100000);
    checkNumbers(d.Root());
    fuzz::DecodeOptions(value::Value(*doc, &d.Root()));
  }
  auto cfg = config::UnmarshalRawConfigJSON(text);
  if (cfg) {
    for (const auto& p : cfg->Proxy) fuzz::DecodeOptions(p);
  } else {
    (void)cfg.error().Text();
  }
  return 0;
}
