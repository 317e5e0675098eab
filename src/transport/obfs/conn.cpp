/*
 * Puts the codec's disguises around an inner connection, one class for each. The first Write sends
 * the opening message together with the caller's bytes and sets sent_, which also ends
 * NeedHandshake(). ReadSome reads into the caller's own buffer, lets the codec's reader find the
 * payload there and loops until it has payload or an error to report, so framing alone never looks
 * like an empty read. Byte counts given to callers cover payload only.
 */
#include "transport/obfs/conn.hpp"

#include <cstring>
#include <span>

#include "transport/layer_conn.hpp"
#include "transport/obfs/codec.hpp"

namespace korvel::transport::obfs {

namespace {

std::span<const uint8_t> bytes(net::const_buffer b) {
  return {static_cast<const uint8_t*>(b.data()), b.size()};
}

class HttpConn final : public LayerConn {
 public:
  HttpConn(constant::ConnPtr inner, std::string host, uint16_t port)
      : LayerConn(std::move(inner)), host_(std::move(host)), port_(port) {}

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    while (!answer_.Done()) {
      IoResult r = co_await inner_->ReadSome(buf);
      if (r.N > 0) {
        auto used = answer_.Feed({static_cast<const uint8_t*>(buf.data()), r.N});
        if (!used) co_return IoResult{ProtocolError(), 0};
        size_t rest = r.N - *used;
        if (rest > 0) {
          // Head and payload can arrive in one read; the payload has to start at the front of the
          // caller's buffer. An error that came with it is passed on too.
          std::memmove(buf.data(), static_cast<char*>(buf.data()) + *used, rest);
          co_return IoResult{r.Ec, rest};
        }
      }
      if (r.Ec) co_return IoResult{r.Ec, 0};
    }
    co_return co_await inner_->ReadSome(buf);
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    if (sent_) co_return co_await inner_->Write(buf);
    // Set before the write is awaited and kept even if it fails, so the request head goes out once
    // at most.
    sent_ = true;
    std::string out = HttpRequestHead(host_, port_, buf.size());
    out.append(static_cast<const char*>(buf.data()), buf.size());
    IoResult r = co_await inner_->Write(net::buffer(out));
    // The inner count includes the head, so the caller's own size is reported instead, or 0 on
    // error.
    co_return IoResult{r.Ec, r.Ec ? 0 : buf.size()};
  }

  bool NeedHandshake() const override { return !sent_; }

 private:
  std::string host_;
  uint16_t port_;
  bool sent_ = false;
  HttpResponseReader answer_;
};

class TlsConn final : public LayerConn {
 public:
  TlsConn(constant::ConnPtr inner, std::string host)
      : LayerConn(std::move(inner)), host_(std::move(host)) {}

  net::awaitable<IoResult> ReadSome(net::mutable_buffer buf) override {
    for (;;) {
      IoResult r = co_await inner_->ReadSome(buf);
      if (r.N > 0) {
        auto got = records_.Feed({static_cast<uint8_t*>(buf.data()), r.N});
        if (!got) co_return IoResult{ProtocolError(), 0};
        // The records are decoded in place, so the payload already lies at the front of buf.
        if (*got > 0) co_return IoResult{r.Ec, *got};
      }
      if (r.Ec) co_return IoResult{r.Ec, 0};
    }
  }

  net::awaitable<IoResult> Write(net::const_buffer buf) override {
    auto in = bytes(buf);
    std::string out;
    if (!sent_) {
      sent_ = true;
      // What does not fit the ticket follows as records in the same inner write: of 20000 bytes,
      // 15872 ride in the ClientHello and 4128 in one record.
      auto first = in.subspan(0, std::min(in.size(), kMaxHelloPayload));
      AppendClientHello(out, host_, first);
      in = in.subspan(first.size());
      if (!in.empty()) AppendAppData(out, in);
    } else {
      // Without this test an empty write would put a zero-length record on the wire.
      if (in.empty()) co_return IoResult{};
      AppendAppData(out, in);
    }
    IoResult r = co_await inner_->Write(net::buffer(out));
    co_return IoResult{r.Ec, r.Ec ? 0 : buf.size()};
  }

  bool NeedHandshake() const override { return !sent_; }

 private:
  std::string host_;
  bool sent_ = false;
  TlsRecordReader records_;
};

}  // namespace

constant::ConnPtr NewHttpConn(constant::ConnPtr inner, std::string host, uint16_t port) {
  return std::make_shared<HttpConn>(std::move(inner), std::move(host), port);
}

constant::ConnPtr NewTlsConn(constant::ConnPtr inner, std::string host) {
  return std::make_shared<TlsConn>(std::move(inner), std::move(host));
}

}  // namespace korvel::transport::obfs
