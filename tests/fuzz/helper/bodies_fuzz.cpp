// The JSON request bodies on arbitrary bytes: decoding never crashes, and a decoded record
// written back as JSON decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "params.hpp"

// Offers the same body to three decoders in turn, each independent of the others, so one input can
// be checked under several record shapes. A body that a decoder refuses just skips that block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  using namespace korvel::helper;
  if (auto s = DecodeStartParams(body)) {
    // The object is rebuilt from the decoded fields alone, so whatever else the input held is gone
    // before the second decode.
    boost::json::object o{{"path", s->Path}, {"arg", s->Arg}, {"home_dir", s->HomeDir}};
    auto again = DecodeStartParams(boost::json::serialize(o));
    if (!again || again->Path != s->Path || again->Arg != s->Arg || again->HomeDir != s->HomeDir) {
      std::abort();
    }
  }
  if (auto r = DecodeReplaceParams(body)) {
    boost::json::object o{{"pending", r->Pending}, {"target", r->Target}};
    auto again = DecodeReplaceParams(boost::json::serialize(o));
    // A refused second decode counts as a failure too, and is tested first because the comparisons
    // dereference the result.
    if (!again || again->Pending != r->Pending || again->Target != r->Target) std::abort();
  }
  if (auto v = DecodeOpenVpnParams(body)) {
    boost::json::object o{{"config", v->Config}};
    auto again = DecodeOpenVpnParams(boost::json::serialize(o));
    if (!again || again->Config != v->Config) std::abort();
  }
  return 0;
}
