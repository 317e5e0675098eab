/*
 * Carries one stream to a target as a single Mux.Cool session over an inner connection. Write
 * wraps the caller's bytes in frames, the first of which also names the target, and ReadSome
 * unwraps the server's frames inside the caller's own buffer. CloseWrite sends the End frame,
 * after which Write refuses.
 */
#include "transport/muxcool/conn.hpp"

#include <boost/asio/co_spawn.hpp>

#include "log/backstop.hpp"
#include "transport/layer_conn.hpp"

namespace korvel::transport::muxcool {

namespace {

constexpr uint16_t kSession = 1;

class ClientConn final : public LayerConn {
 public:
  ClientConn(constant::ConnPtr inner, Target target)
      : LayerConn(std::move(inner)), target_(std::move(target)), frames_(kSession) {}

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      // Checked before reading, so payload that arrived together with the End frame is returned
      // first and the next call reports the end.
      if (frames_.Ended()) {
        co_return IoResult{
            frames_.Failed() ? ErrorCode(net::error::connection_reset) : ErrorCode(net::error::eof),
            0};
      }
      IoResult r = co_await inner_->ReadSome(buf);
      auto got = frames_.Feed({static_cast<uint8_t*>(buf.data()), r.N});
      if (!got) co_return IoResult{ProtocolError(), 0};
      // A read may hold only headers or foreign payload; then the loop reads on, rather than
      // return 0 bytes without an error.
      if (*got > 0) co_return IoResult{r.Ec, *got};
      if (r.Ec) co_return IoResult{r.Ec, 0};
    }
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    if (ended_) co_return IoResult{net::error::broken_pipe, 0};
    std::span<const uint8_t> in(static_cast<const uint8_t*>(buf.data()), buf.size());
    std::string out;
    // Each Keep frame adds 8 bytes: metadata length, four bytes of metadata and data length. This
    // is only an estimate; the string grows if a long host name needs more.
    out.reserve(in.size() + 16 + in.size() / kMaxPayload * 8);
    // The New frame waits for the first write so that it can carry up to 65535 bytes of it; an
    // empty first write still opens the session.
    if (!opened_) {
      opened_ = true;
      auto first = in.subspan(0, std::min(in.size(), kMaxPayload));
      if (auto st = AppendNew(out, kSession, target_, first); !st) {
        co_return IoResult{
            ErrorCode(boost::system::errc::invalid_argument, boost::system::generic_category()), 0};
      }
      in = in.subspan(first.size());
    }
    AppendKeep(out, kSession, in);
    IoResult r = co_await inner_->Write(net::buffer(out));
    // Reports the caller's bytes, not the larger framed count.
    co_return IoResult{r.Ec, r.Ec ? 0 : buf.size()};
  }

  ErrorCode CloseWrite() override {
    // The session's end; the server stops reading it. Sent by a write of its own.
    if (ended_) return {};
    ended_ = true;
    // The server has not heard of the session, so there is nothing to end.
    if (!opened_) return inner_->CloseWrite();
    end_.clear();
    AppendEnd(end_, kSession, false);
    net::co_spawn(GetExecutor(), sendEnd(inner_, std::move(end_)), log::Detached("[Mux] send end"));
    return {};
  }

  bool NeedHandshake() const override { return !opened_; }

 private:
  // Static and given its own copies, so it can finish after the ClientConn is gone. The inner
  // half-close must follow the End frame.
  static net::awaitable<void> sendEnd(constant::ConnPtr inner, std::string frame) {
    co_await inner->Write(net::buffer(frame));
    inner->CloseWrite();
  }

  Target target_;
  FrameReader frames_;
  bool opened_ = false;
  bool ended_ = false;
  std::string end_;
};

}  // namespace

constant::ConnPtr NewClientConn(constant::ConnPtr inner, Target target) {
  return std::make_shared<ClientConn>(std::move(inner), std::move(target));
}

}  // namespace korvel::transport::muxcool
