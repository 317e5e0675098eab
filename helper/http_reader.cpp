#include "http_reader.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string_view>

namespace korvel::helper {

namespace beast = boost::beast;
namespace http = beast::http;

struct RequestReader::Impl {
  ReadLimits limits;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  size_t afterHead = 0;  // bytes of the body part parsed so far, framing included
  bool ended = false;
  bool taken = false;
  // The parser asked for more and no byte has come since: it must not see the same bytes again.
  bool waiting = false;
  bool keepAlive = false;
  unsigned version = 11;
  std::string reason;

  void start() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limits.Head));
    parser->body_limit(limits.Body);
    // One element (the head, a chunk-size line, a piece of data) per put, so the bytes after
    // the head are counted as they are parsed.
    parser->eager(false);
    afterHead = 0;
    taken = false;
    waiting = false;
  }

  Step fail(Step step, std::string text) {
    reason = std::move(text);
    return step;
  }

  // The parser waits for more: what is buffered is the start of one element that is not
  // complete yet. In a chunked body that is a chunk-size line (after the line end of the data
  // before it), or, once the last chunk's line is there, the trailers.
  Step checkPending() {
    std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (afterHead + pending.size() > limits.Body)
      return fail(Step::kTooLarge, "request too large\n");
    if (!parser->chunked()) return Step::kNeedMore;
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    size_t eol = pending.find("\r\n");
    if (eol == std::string_view::npos) {
      if (pending.size() > limits.ChunkLine) return fail(Step::kTooLarge, "chunk line too long\n");
    } else if (pending.size() - eol - 2 > limits.Trailers) {
      return fail(Step::kTooLarge, "trailers too large\n");
    }
    return Step::kNeedMore;
  }
};

RequestReader::RequestReader(ReadLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->start();
}

RequestReader::~RequestReader() = default;

char* RequestReader::Prepare(size_t* size) {
  auto room = impl_->buffer.prepare(kReadSize);
  *size = room.size();
  return static_cast<char*>(room.data());
}

void RequestReader::Commit(size_t n) {
  impl_->buffer.commit(n);
  if (n > 0) impl_->waiting = false;
}

void RequestReader::End() { impl_->ended = true; }

RequestReader::Step RequestReader::Parse() {
  Impl& s = *impl_;
  if (s.taken) s.start();
  auto& p = *s.parser;
  beast::error_code ec;
  while (s.buffer.size() > 0 && !p.is_done() && !s.waiting) {
    bool inBody = p.is_header_done();
    size_t used = p.put(s.buffer.data(), ec);
    s.buffer.consume(used);
    if (inBody) s.afterHead += used;
    if (ec == http::error::need_more) {
      s.waiting = true;
      break;
    }
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
      return s.fail(Step::kTooLarge, "request too large\n");
    }
    if (ec) return s.fail(Step::kBad, "bad request\n");
    if (used == 0) break;
  }
  if (p.is_done()) return Step::kRequest;
  if (p.is_header_done()) {
    if (Step step = s.checkPending(); step != Step::kNeedMore) return step;
  }
  // A request is never delimited by the end of the connection: one that is not complete when
  // the peer ends its side gets no answer.
  if (s.ended) return Step::kClosed;
  return Step::kNeedMore;
}

ApiRequest RequestReader::TakeRequest() {
  Impl& s = *impl_;
  auto req = s.parser->release();
  s.taken = true;
  s.keepAlive = req.keep_alive();
  s.version = req.version();
  auto header = [&](http::field field) -> std::optional<std::string> {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  ApiRequest in;
  in.Method = std::string(req.method_string());
  in.Target = std::string(req.target());
  in.Origin = header(http::field::origin);
  in.Host = header(http::field::host);
  in.ContentType = header(http::field::content_type);
  in.Body = std::move(req.body());
  return in;
}

bool RequestReader::KeepAlive() const { return impl_->keepAlive; }
unsigned RequestReader::Version() const { return impl_->version; }
const std::string& RequestReader::Reason() const { return impl_->reason; }
size_t RequestReader::Buffered() const { return impl_->buffer.size(); }

}  // namespace korvel::helper
