#include "http_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvel::helper {
namespace {

using Step = RequestReader::Step;

// The most a reader may hold unparsed: the largest element it waits for plus one read.
constexpr size_t kMaxHeld = 4 + 4 * 1024 + 16 * 1024 + RequestReader::kReadSize;

struct Outcome {
  std::vector<Step> steps;          // every step other than kNeedMore, in order
  std::vector<std::string> bodies;  // of the requests
  std::string reason;
  size_t fed = 0;   // bytes given to the reader
  size_t held = 0;  // the most it held unparsed
};

// Feeds what `next` produces (in pieces of at most `piece` bytes) until the reader ends the
// connection or the input runs out (then the peer ends its side).
Outcome feed(const std::function<size_t(char*, size_t)>& next, size_t piece = 1 << 20) {
  RequestReader reader;
  Outcome out;
  bool ended = false;
  for (;;) {
    Step step = reader.Parse();
    out.held = std::max(out.held, reader.Buffered());
    if (step == Step::kNeedMore) {
      if (ended) break;
      size_t room = 0;
      char* at = reader.Prepare(&room);
      size_t n = next(at, std::min(room, piece));
      if (n == 0) {
        reader.End();
        ended = true;
      } else {
        reader.Commit(n);
        out.fed += n;
      }
      continue;
    }
    out.steps.push_back(step);
    if (step != Step::kRequest) {
      out.reason = reader.Reason();
      break;
    }
    out.bodies.push_back(reader.TakeRequest().Body);
  }
  return out;
}

Outcome feed(const std::string& wire, size_t piece = 1 << 20) {
  size_t at = 0;
  return feed(
      [&](char* to, size_t room) {
        size_t n = std::min(room, wire.size() - at);
        std::memcpy(to, wire.data() + at, n);
        at += n;
        return n;
      },
      piece);
}

const std::string kChunkedHead =
    "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string chunks(size_t count, char c) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += std::string("1\r\n") + c + "\r\n";
  return out;
}

TEST(RequestReader, BoundsEveryPartOfARequest) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<Step> steps;
    std::vector<std::string> bodies;
    std::string reason = "";
  } cases[] = {
      {"a body with a length",
       "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       {Step::kRequest, Step::kClosed},
       {"hello"}},
      {"chunks with extensions and trailers",
       kChunkedHead + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n",
       {Step::kRequest, Step::kClosed},
       {"hello world"}},
      {"a chunk line just inside its bound",
       kChunkedHead + "1;x=" + std::string(4000, 'a') + "\r\nz\r\n0\r\n\r\n",
       {Step::kRequest, Step::kClosed},
       {"z"}},
      {"two requests in one read",
       "GET /ping HTTP/1.1\r\nHost: h\r\n\r\nGET /logs HTTP/1.1\r\nHost: h\r\n\r\n",
       {Step::kRequest, Step::kRequest, Step::kClosed},
       {"", ""}},
      {"a chunk line over its bound",
       kChunkedHead + std::string(5000, '0'),
       {Step::kTooLarge},
       {},
       "chunk line too long\n"},
      {"trailers over their bound",
       kChunkedHead + "1\r\nx\r\n0\r\n" + "X-A: " + std::string(17 * 1024, 'a') + "\r\n",
       {Step::kTooLarge},
       {},
       "trailers too large\n"},
      {"a trailer field of 64 KiB",
       kChunkedHead + "0\r\nX-A: " + std::string(65536, 'a') + "\r\n\r\n",
       {Step::kTooLarge},
       {},
       "trailers too large\n"},
      // 200 KiB of data whose chunk lines make 1.2 MiB on the wire.
      {"small chunks whose framing passes the body bound",
       kChunkedHead + chunks(200 * 1024, 'x'),
       {Step::kTooLarge},
       {},
       "request too large\n"},
      {"a length over the body bound",
       "POST /start HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
       {Step::kTooLarge},
       {},
       "request too large\n"},
      {"a head over its bound",
       "GET /ping HTTP/1.1\r\nX-A: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       {Step::kTooLarge},
       {},
       "request too large\n"},
      {"a malformed chunk line", kChunkedHead + "zz\r\n", {Step::kBad}, {}, "bad request\n"},
      {"a request line that is not HTTP", "hello\r\n\r\n", {Step::kBad}, {}, "bad request\n"},
      {"the peer ends inside a request", kChunkedHead + "5\r\nhel", {Step::kClosed}, {}},
      // The parser is not given the same bytes again once it has asked for more.
      {"the peer ends after the last chunk's line", kChunkedHead + "0\r\n", {Step::kClosed}, {}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{7}}) {
      Outcome out = feed(c.wire, piece);
      EXPECT_EQ(out.steps, c.steps) << c.name << ", pieces of " << piece;
      EXPECT_EQ(out.bodies, c.bodies) << c.name << ", pieces of " << piece;
      EXPECT_EQ(out.reason, c.reason) << c.name << ", pieces of " << piece;
      EXPECT_LE(out.held, kMaxHeld) << c.name << ", pieces of " << piece;
    }
  }
}

// An endless chunk-size line (and an endless trailer) ends the request after a few KiB, never
// holding more than that.
TEST(RequestReader, EndlessChunkLinesAndTrailersStopEarly) {
  for (std::string prefix : {kChunkedHead, kChunkedHead + "0\r\nX-A: "}) {
    size_t at = 0;
    Outcome out = feed([&](char* to, size_t room) {
      for (size_t i = 0; i < room; ++i, ++at) {
        to[i] = at < prefix.size() ? prefix[at] : '0';
      }
      return room;
    });
    ASSERT_EQ(out.steps, std::vector<Step>{Step::kTooLarge}) << prefix;
    EXPECT_LE(out.fed, prefix.size() + 16 * 1024 + 2 * RequestReader::kReadSize) << prefix;
    EXPECT_LE(out.held, kMaxHeld);
  }
}

}  // namespace
}  // namespace korvel::helper
