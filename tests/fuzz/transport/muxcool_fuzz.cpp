// Server bytes into the Mux.Cool frame reader, whole and in two pieces: both ways must agree
// on the outcome and the session's payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/muxcool/codec.hpp"

using namespace korvel::transport::muxcool;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool run(const std::string& a, const std::string& b, std::string& out, bool& ended) {
  FrameReader r(1);
  for (std::string piece : {a, b}) {
    auto n = r.Feed({reinterpret_cast<uint8_t*>(piece.data()), piece.size()});
    if (!n) return false;
    check(*n <= piece.size());
    out.append(piece.data(), *n);
  }
  ended = r.Ended();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = data[0] % (in.size() + 1);
  std::string w, s;
  bool we = false, se = false;
  bool ok1 = run(in, "", w, we), ok2 = run(in.substr(0, cut), in.substr(cut), s, se);
  check(ok1 == ok2);
  if (ok1) check(w == s && we == se);
  return 0;
}
