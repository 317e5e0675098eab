/*
 * Writes the head of an HTTP/1.1 upgrade request and checks the server's answer to it. The key
 * ties the two halves together: the string given to RequestHead must also be given to
 * AnswerReader, which derives the expected accept value from it through AcceptFor. The reader
 * gathers bytes until the head is complete and only then parses and checks it.
 */
#include "transport/websocket/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "common/format.hpp"

namespace korvel::transport::websocket {

namespace http = boost::beast::http;

namespace {

std::string base64(const uint8_t* p, size_t n) {
  // Each started group of 3 bytes gives 4 characters: 16 bytes give 4 * 6 = 24, 20 bytes give 4 *
  // 7 = 28.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string NewKey() {
  uint8_t k[16];
  RAND_bytes(k, sizeof k);
  return base64(k, sizeof k);
}

std::string AcceptFor(std::string_view key) {
  std::string s(key);
  // The suffix goes onto the key's base64 text as it stands, not onto the 16 decoded bytes.
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base64(md, sizeof md);
}

std::string RequestHead(const ClientOptions& opts, std::string_view key) {
  std::string host = opts.Host;
  for (const auto& [k, v] : opts.Headers) {
    // Each match overwrites host, so the last of several Host entries wins.
    if (iequals(k, "Host")) host = v;
  }
  std::string out = Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n",
                            opts.Path.empty() ? std::string("/") : opts.Path, host);
  out += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  if (!key.empty()) {
    out += Sprintf("Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n", key);
  }
  for (const auto& [k, v] : opts.Headers) {
    // Its value is already in the second line; copying it here would send Host twice.
    if (iequals(k, "Host")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Status AnswerReader::check(std::string_view head) const {
  http::response_parser<http::empty_body> p;
  p.header_limit(kMaxHead);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !p.is_header_done()) {
    return Fail(Sprintf("websocket handshake: malformed answer (%s)",
                        ec ? ec.message() : std::string("incomplete")));
  }
  const auto& res = p.get();
  if (res.result_int() != 101) {
    return Fail(Sprintf("websocket handshake: unexpected status %d %s", res.result_int(),
                        std::string(res.reason())));
  }
  if (!iequals(res[http::field::upgrade], "websocket")) {
    return Fail("websocket handshake: answer does not upgrade to websocket");
  }
  bool connUpgrade = false;
  // Connection may list several tokens, so "keep-alive, Upgrade" passes. Upgrade above is compared
  // as a whole value.
  for (auto token : http::token_list(res[http::field::connection])) {
    if (iequals(token, "upgrade")) connUpgrade = true;
  }
  if (!connUpgrade) return Fail("websocket handshake: answer lacks Connection: upgrade");
  // Base64 is case-sensitive, so this comparison is exact, unlike the two before it.
  if (!key_.empty() && res[http::field::sec_websocket_accept] != AcceptFor(key_)) {
    return Fail("websocket handshake: wrong Sec-WebSocket-Accept");
  }
  return Ok();
}

Result<size_t> AnswerReader::Feed(std::span<const uint8_t> data) {
  // Once the head is accepted, further bytes belong to the stream and none are consumed.
  if (done_) return 0;
  auto used = head_.Feed(data);
  if (!used) return Fail(Errorf("websocket handshake: %w", used.error()));
  if (!head_.Complete()) return used;
  // check reads a view of the collected head, so Release has to come after it. A refused answer
  // leaves done_ false.
  if (auto st = check(head_.Head()); !st) return Fail(st.error());
  done_ = true;
  head_.Release();
  return used;
}

}  // namespace korvel::transport::websocket
