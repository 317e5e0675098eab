// A provider's content as a server or a file gives it: age armor (the seed corpus has one
// sealed to the key below), YAML, share links. Whatever it holds, the result is a list of
// proxies of this provider or an error; filters and overrides are on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adapter/provider/content.hpp"
#include "log/log.hpp"

using namespace korvel;

namespace {
// A key made for this corpus only; it protects nothing.
constexpr const char* kTestKey = "AGE-SECRET-KEY-1SRKR0PDLTKNA7T5DARUNJK8G74X4GT9QPVDAFJJX30QQ2AHVGXFS55NUK3";

const provider::ContentParser& parser() {
  static const provider::ContentParser p = [] {
    provider::ContentOptions o;
    o.ProviderName = "fuzz";
    o.Filter = "HK`JP`.";
    o.ExcludeType = "vmess";
    o.Override.AdditionalPrefix = "p-";
    o.Override.ProxyName = {{"(\\w+)-(\\d+)", "$2-$1"}};
    o.AgeSecretKey = kTestKey;
    auto r = provider::ContentParser::New(std::move(o));
    if (!r) std::abort();
    return std::move(*r);
  }();
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (log::SetLevel(log::Level::kSilent), true);
  (void)quiet;
  auto r = parser().Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  if (r->empty()) std::abort();  // an empty result is an error, never a success
  for (const auto& p : *r) {
    if (!p || p->ProxyInfo().ProviderName != "fuzz") std::abort();
  }
  return 0;
}
