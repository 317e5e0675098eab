// Parses arbitrary bytes as a proxy request head, as the HTTP listener does, and runs the
// head handling on the result: credentials, CONNECT and forward targets, port stripping and
// the hop-by-hop header removal.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "listener/http/fields.hpp"
#include "listener/http/head.hpp"

namespace bh = boost::beast::http;
using namespace korvel::listener::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bh::request_parser<bh::empty_body> p;
  p.header_limit(64 * 1024);
  p.eager(false);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (!ec && p.is_header_done()) {
    auto& req = p.get();
    (void)WantsKeepAlive(req[bh::field::proxy_connection]);
    auto cred = BasicCredential(req[bh::field::proxy_authorization]);
    (void)DecodeBasic(cred);
    if (req.method() == bh::verb::connect) {
      if (auto t = ParseTarget(req.target())) (void)t->String();
    } else if (auto u = ParseAbsoluteURI(req.target())) {
      (void)ParseTarget(StripPort80(u->Authority));
      (void)IsUpgrade(req);
      RemoveHopByHopHeaders(req);
      if (req.count("Connection") || req.count("Proxy-Authorization")) std::abort();
    }
  }
  // The text helpers on the raw input as well.
  (void)StripPort80(text);
  (void)ParseTarget(text);
  (void)HasToken(text, "upgrade");
  if (auto d = Base64Decode(text)) {
    if (Base64Decode(Base64Encode(*d)) != d) std::abort();
  }
  return 0;
}
