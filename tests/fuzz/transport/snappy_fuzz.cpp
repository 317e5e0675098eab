// Peer bytes into the snappy framing decoder, whole and in two pieces: both ways must agree
// on the outcome and on the data; what decodes must also survive our own encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/snappy/framing.hpp"

using namespace korvel::transport::snappy;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool run(const std::string& a, const std::string& b, std::string& out) {
  Decoder d;
  for (const std::string& piece : {a, b}) {
    if (!d.Feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, out)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = data[0] % (in.size() + 1);
  std::string whole, split;
  bool ok1 = run(in, "", whole), ok2 = run(in.substr(0, cut), in.substr(cut), split);
  check(ok1 == ok2);
  if (!ok1) return 0;
  check(whole == split);
  Encoder e;
  std::string again, back;
  e.Append(again, {reinterpret_cast<const uint8_t*>(whole.data()), whole.size()});
  check(run(again, "", back) && back == whole);
  return 0;
}
