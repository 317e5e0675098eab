#include "transport/websocket/conn.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "common/format.hpp"
#include "log/backstop.hpp"
#include "transport/deadline.hpp"
#include "transport/layer_conn.hpp"
#include "transport/wake.hpp"
#include "transport/websocket/frame.hpp"

namespace korvel::transport::websocket {

namespace {

using transport::Wake;

// Largest frame written; a larger write goes out as several frames.
constexpr size_t kMaxFrame = 65536;

uint32_t newMask() {
  uint32_t k = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof k);
  return k;
}

std::span<const uint8_t> bytes(const void* p, size_t n) {
  return {static_cast<const uint8_t*>(p), n};
}

// Bytes already read past the answer head go to the reader first.
struct Leftover {
  std::string bytes;
  size_t take(net::mutable_buffer buf) {
    size_t n = std::min(buf.size(), bytes.size());
    std::memcpy(buf.data(), bytes.data(), n);
    bytes.erase(0, n);
    if (bytes.empty()) std::string().swap(bytes);
    return n;
  }
};

class FrameConn final : public LayerConn, public std::enable_shared_from_this<FrameConn> {
 public:
  FrameConn(constant::ConnPtr inner, std::string leftover)
      : LayerConn(std::move(inner)), idle_(inner_->GetExecutor()) {
    left_.bytes = std::move(leftover);
  }

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      if (frames_.Closed()) {
        co_await flushControl();
        co_return IoResult{net::error::eof, 0};
      }
      size_t n = 0;
      ErrorCode ec;
      if (!left_.bytes.empty()) {
        n = left_.take(buf);
      } else {
        IoResult r = co_await inner_->ReadSome(buf);
        n = r.N;
        ec = r.Ec;
      }
      auto got = frames_.Feed({static_cast<uint8_t*>(buf.data()), n});
      if (!got) co_return IoResult{ProtocolError(), 0};
      auto ping = frames_.TakePing();
      if (ping && !closeSent_) {
        // Only the latest ping is answered when earlier pongs have not gone out yet: what is
        // owed stays one frame however many pings arrive while the data waits.
        pong_.clear();
        AppendFrame(pong_, kPong, bytes(ping->data(), ping->size()), newMask());
      }
      if (frames_.Closed() && !closeSent_) {
        closeSent_ = true;
        uint8_t code[2] = {uint8_t(frames_.CloseCode() >> 8), uint8_t(frames_.CloseCode())};
        AppendFrame(control_, kClose, bytes(code, frames_.CloseCode() ? 2 : 0), newMask());
      }
      if (owed()) co_await flushControl();
      if (*got > 0) co_return IoResult{ec, *got};
      if (ec) co_return IoResult{ec, 0};
    }
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    if (closeSent_) co_return IoResult{net::error::broken_pipe, 0};
    co_await acquire();
    auto in = bytes(buf.data(), buf.size());
    ErrorCode ec;
    do {
      auto part = in.subspan(0, std::min(in.size(), kMaxFrame));
      std::string out = takeControl();
      out.reserve(out.size() + part.size() + 14);
      AppendFrame(out, kBinary, part, newMask());
      IoResult r = co_await inner_->Write(net::buffer(out));
      ec = r.Ec;
      in = in.subspan(part.size());
    } while (!ec && !in.empty());
    release();
    if (!ec && owed()) co_await flushControl();
    co_return IoResult{ec, ec ? 0 : buf.size()};
  }

  ErrorCode CloseWrite() override {
    if (closeSent_) return {};
    closeSent_ = true;
    uint8_t code[2] = {0x03, 0xe8};  // 1000: normal closure
    AppendFrame(control_, kClose, bytes(code, 2), newMask());
    net::co_spawn(GetExecutor(), flushLater(shared_from_this()),
                  log::Detached("[WebSocket] flush later"));
    return {};
  }

 private:
  static net::awaitable<void> flushLater(std::shared_ptr<FrameConn> self) {
    co_await self->flushControl();
  }

  // One write at a time on inner: a data write waits for a pong or close under way; a
  // reader owing one leaves it to the data write under way.
  net::awaitable<void> acquire() {
    while (writing_) co_await idle_.Wait();
    writing_ = true;
  }
  void release() {
    writing_ = false;
    idle_.Notify();
  }

  bool owed() const { return !pong_.empty() || !control_.empty(); }
  // The control frames owed, the pong first (a close ends what the server reads).
  std::string takeControl() {
    std::string out;
    out.swap(pong_);
    out += control_;
    control_.clear();
    return out;
  }

  net::awaitable<void> flushControl() {
    while (owed()) {
      if (writing_) co_return;  // the write under way sends it when it ends
      writing_ = true;
      std::string out = takeControl();
      co_await inner_->Write(net::buffer(out));
      release();
    }
  }

  Leftover left_;
  FrameReader frames_;
  std::string pong_;     // the answer to the latest ping, owed to the server
  std::string control_;  // the close frame owed to the server
  bool writing_ = false;
  bool closeSent_ = false;
  Wake idle_;
};

// A plain HTTP upgrade: after the answer head the bytes are the stream's own. With fast open
// the request goes with the first write and the answer is read with the first read.
class RawConn final : public LayerConn {
 public:
  RawConn(constant::ConnPtr inner, std::string leftover, std::string request)
      : LayerConn(std::move(inner)), request_(std::move(request)), answer_("") {
    left_.bytes = std::move(leftover);
    if (request_.empty()) answered_ = true;
  }

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    if (!left_.bytes.empty()) co_return IoResult{{}, left_.take(buf)};
    while (!answered_) {
      IoResult r = co_await inner_->ReadSome(buf);
      if (r.N > 0) {
        auto used = answer_.Feed(bytes(buf.data(), r.N));
        if (!used) co_return IoResult{ProtocolError(), 0};
        if (answer_.Done()) {
          answered_ = true;
          size_t rest = r.N - *used;
          if (rest > 0) {
            std::memmove(buf.data(), static_cast<char*>(buf.data()) + *used, rest);
            co_return IoResult{r.Ec, rest};
          }
        }
      }
      if (r.Ec) co_return IoResult{r.Ec, 0};
    }
    IoResult r = co_await inner_->ReadSome(buf);
    co_return r;
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    if (request_.empty()) {
      IoResult r = co_await inner_->Write(buf);
      co_return r;
    }
    std::string out;
    out.swap(request_);
    out.append(static_cast<const char*>(buf.data()), buf.size());
    IoResult r = co_await inner_->Write(net::buffer(out));
    co_return IoResult{r.Ec, r.Ec ? 0 : buf.size()};
  }

  bool NeedHandshake() const override { return !request_.empty(); }

 private:
  Leftover left_;
  std::string request_;  // fast open: not sent yet
  AnswerReader answer_;
  bool answered_ = false;
};

}  // namespace

net::awaitable<Result<constant::ConnPtr>> Dial(const constant::Context& ctx,
                                               constant::ConnPtr inner, ClientOptions opts) {
  const std::string key = opts.RawUpgrade ? std::string() : NewKey();
  std::string request = RequestHead(opts, key);
  if (opts.RawUpgrade && opts.FastOpen) {
    co_return std::make_shared<RawConn>(std::move(inner), std::string(), std::move(request));
  }
  HandshakeDeadline deadline(ctx, inner);
  IoResult w = co_await inner->Write(net::buffer(request));
  if (w.Ec) {
    inner->Close();
    co_return Fail(deadline.Explain(Error(w.Ec)));
  }
  AnswerReader answer(key);
  std::string buf(4096, '\0');
  std::string leftover;
  while (!answer.Done()) {
    IoResult r = co_await inner->ReadSome(net::buffer(buf));
    if (r.N > 0) {
      auto used = answer.Feed(bytes(buf.data(), r.N));
      if (!used) {
        inner->Close();
        co_return Fail(used.error());
      }
      if (answer.Done()) leftover.assign(buf.data() + *used, r.N - *used);
    }
    if (r.Ec && !answer.Done()) {
      inner->Close();
      Error err = r.Ec == net::error::eof
                      ? Error("websocket handshake: connection closed before the answer")
                      : Errorf("websocket handshake: %w", Error(r.Ec));
      co_return Fail(deadline.Explain(err));
    }
  }
  deadline.Disarm();
  if (opts.RawUpgrade) {
    co_return std::make_shared<RawConn>(std::move(inner), std::move(leftover), std::string());
  }
  co_return std::make_shared<FrameConn>(std::move(inner), std::move(leftover));
}

}  // namespace korvel::transport::websocket
