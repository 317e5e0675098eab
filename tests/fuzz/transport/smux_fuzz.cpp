// Peer bytes into the smux frame reader (versions 1 and 2), whole and in two pieces: both
// ways must agree on the outcome and on every frame and payload byte seen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/smux/codec.hpp"

using namespace korvel::transport::smux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool run(uint8_t version, const std::string& a, const std::string& b, std::string& trace) {
  FrameReader r(version);
  for (const std::string& piece : {a, b}) {
    auto st = r.Feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()},
                     [&](const Header& h, std::span<const uint8_t> p, bool last) {
                       check(p.size() <= h.Length);
                       if (h.Cmd == kUpd) check(p.size() == kUpdSize && last);
                       // Payload as it comes, the frame itself once it is complete: the
                       // same trace however the bytes were cut.
                       trace.append(reinterpret_cast<const char*>(p.data()), p.size());
                       if (last) {
                         trace.push_back(static_cast<char>(h.Cmd));
                         trace.append(reinterpret_cast<const char*>(&h.StreamID), 4);
                       }
                       return korvel::Ok();
                     });
    if (!st) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t version = (data[0] & 1) ? 2 : 1;
  std::string in(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t cut = data[1] % (in.size() + 1);
  std::string w, s;
  bool ok1 = run(version, in, "", w), ok2 = run(version, in.substr(0, cut), in.substr(cut), s);
  check(ok1 == ok2);
  if (ok1) check(w == s);
  return 0;
}
