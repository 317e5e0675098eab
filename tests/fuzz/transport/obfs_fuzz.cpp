// Feeds arbitrary server bytes to the simple-obfs decoders, split where the first byte says,
// and checks that they never report more payload than they were given and that feeding the
// same bytes in two pieces yields the same payload as in one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/obfs/codec.hpp"

using namespace korvel::transport::obfs;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The payload TlsRecordReader yields for the pieces, or nothing when it fails.
bool tls(const std::string& a, const std::string& b, std::string& out) {
  TlsRecordReader r;
  for (std::string piece : {a, b}) {
    auto n = r.Feed({reinterpret_cast<uint8_t*>(piece.data()), piece.size()});
    if (!n) return false;
    check(*n <= piece.size());
    out.append(piece.data(), *n);
  }
  return true;
}

bool http(const std::string& a, const std::string& b, std::string& out) {
  HttpResponseReader r;
  for (const std::string& piece : {a, b}) {
    auto n = r.Feed({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    if (!n) return false;
    check(*n <= piece.size());
    if (r.Done()) out.append(piece.substr(*n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = data[0] % (in.size() + 1);
  std::string a = in.substr(0, cut), b = in.substr(cut);

  std::string whole, split;
  bool ok1 = tls(in, "", whole), ok2 = tls(a, b, split);
  check(ok1 == ok2);
  if (ok1) check(whole == split);

  whole.clear();
  split.clear();
  ok1 = http(in, "", whole);
  ok2 = http(a, b, split);
  check(ok1 == ok2);
  if (ok1) check(whole == split);
  return 0;
}
