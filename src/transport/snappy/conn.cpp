/*
 * Wraps an inner connection so that writes leave it as compressed chunks and reads return decoded
 * data. Bytes read from the inner connection pass through decoder_ into out_, and ReadSome hands
 * out_ to callers piece by piece before it reads again.
 */
#include "transport/snappy/conn.hpp"

#include <cstring>
#include <vector>

#include "transport/layer_conn.hpp"
#include "transport/snappy/framing.hpp"

namespace korvel::transport::snappy {

namespace {

constexpr size_t kReadBuffer = 16384;

class Conn final : public LayerConn {
 public:
  explicit Conn(constant::ConnPtr inner) : LayerConn(std::move(inner)) {}

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      if (pos_ < out_.size()) {
        size_t n = std::min(buf.size(), out_.size() - pos_);
        std::memcpy(buf.data(), out_.data() + pos_, n);
        pos_ += n;
        if (pos_ == out_.size()) {
          out_.clear();
          pos_ = 0;
        }
        co_return IoResult{{}, n};
      }
      // Tested after out_ is drained, so data decoded ahead of a bad chunk still reaches the
      // caller. failed_ is not reset, so later reads repeat the error.
      if (failed_) co_return IoResult{failed_, 0};
      if (in_.empty()) in_.resize(kReadBuffer);
      IoResult r = co_await inner_->ReadSome(net::buffer(in_));
      if (r.N > 0) {
        auto st = decoder_.Feed({reinterpret_cast<const uint8_t*>(in_.data()), r.N}, out_);
        if (!st) failed_ = ProtocolError();
      }
      if (r.Ec && !failed_) failed_ = r.Ec;
    }
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    std::string out;
    encoder_.Append(out, {static_cast<const uint8_t*>(buf.data()), buf.size()});
    // Only an empty write after the identifier has gone out gets here; an empty first write still
    // sends the identifier.
    if (out.empty()) co_return IoResult{};
    IoResult r = co_await inner_->Write(net::buffer(out));
    // Counts the caller's bytes, not the compressed ones.
    co_return IoResult{r.Ec, r.Ec ? 0 : buf.size()};
  }

 private:
  Encoder encoder_;
  Decoder decoder_;
  std::vector<char> in_;
  std::string out_;
  size_t pos_ = 0;
  ErrorCode failed_;
};

}  // namespace

constant::ConnPtr NewConn(constant::ConnPtr inner) {
  return std::make_shared<Conn>(std::move(inner));
}

}  // namespace korvel::transport::snappy
