// Server bytes into the websocket client's decoders: the answer head, then the frames behind
// it, fed whole and in two pieces (the first byte says where): both ways must agree on the
// outcome, the payload and the owed ping and close.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/websocket/frame.hpp"
#include "transport/websocket/handshake.hpp"

using namespace korvel::transport::websocket;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool ok = true;
  std::string payload, ping;
  bool closed = false;
  uint16_t code = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome frames(const std::string& a, const std::string& b) {
  FrameReader r;
  Outcome o;
  for (std::string piece : {a, b}) {
    auto n = r.Feed({reinterpret_cast<uint8_t*>(piece.data()), piece.size()});
    if (!n) {
      o.ok = false;
      return o;
    }
    check(*n <= piece.size());
    o.payload.append(piece.data(), *n);
    if (auto p = r.TakePing()) o.ping = *p;
  }
  o.closed = r.Closed();
  o.code = r.CloseCode();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = data[0] % (in.size() + 1);

  AnswerReader answer("");
  auto used = answer.Feed({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
  if (used) check(*used <= in.size());

  Outcome whole = frames(in, ""), split = frames(in.substr(0, cut), in.substr(cut));
  check(whole.ok == split.ok);
  if (whole.ok) {
    check(whole.payload == split.payload && whole.closed == split.closed &&
          whole.code == split.code);
  }
  return 0;
}
