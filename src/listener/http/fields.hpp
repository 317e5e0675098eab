#pragma once
// Header editing on parsed HTTP messages (Beast types): include only from sources.

#include <boost/beast/http/message.hpp>
#include <string>
#include <vector>

#include "listener/http/head.hpp"

namespace korvel::listener::http {

// Deletes the proxy headers: Proxy-Connection, Proxy-Authenticate, Proxy-Authorization.
template <typename Message>
void RemoveProxyHeaders(Message& m) {
  m.erase("Proxy-Connection");
  m.erase("Proxy-Authenticate");
  m.erase("Proxy-Authorization");
}

// Deletes the hop-by-hop headers of a forwarded message, including every header named by
// Connection, except the framing ones: Content-Length and Transfer-Encoding say where the
// body ends, and naming them in Connection does not change that (the forwarder writes the
// framing it relays by).
template <typename Message>
void RemoveHopByHopHeaders(Message& m) {
  RemoveProxyHeaders(m);
  m.erase("TE");
  m.erase("Trailers");
  m.erase("Transfer-Encoding");
  m.erase("Upgrade");
  std::vector<std::string> named;
  auto [first, last] = m.equal_range("Connection");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      auto name = Trim(v.substr(0, comma));
      if (!name.empty() && !EqualsFold(name, "Content-Length") &&
          !EqualsFold(name, "Transfer-Encoding")) {
        named.emplace_back(name);
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  m.erase("Connection");
  for (const auto& n : named) m.erase(n);
}

// The transfer codings of a message (every Transfer-Encoding field, in order) without a final
// "chunked": "gzip" for "gzip, chunked". A body relayed chunk by chunk keeps these codings
// and is chunked again on the way out.
template <typename Message>
std::string TransferCodings(const Message& m) {
  std::vector<std::string_view> codings;
  auto [first, last] = m.equal_range("Transfer-Encoding");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      auto name = Trim(v.substr(0, comma));
      if (!name.empty()) codings.push_back(name);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (!codings.empty() && EqualsFold(codings.back(), "chunked")) codings.pop_back();
  std::string out;
  for (auto c : codings) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// The Transfer-Encoding value for a body carrying these codings, chunked when asked.
inline std::string TransferEncodingValue(const std::string& codings, bool chunked) {
  if (!chunked) return codings;
  return codings.empty() ? std::string("chunked") : codings + ", chunked";
}

// "Connection" values contain "Upgrade" in any case.
template <typename Message>
bool IsUpgrade(const Message& m) {
  auto [first, last] = m.equal_range("Connection");
  for (auto it = first; it != last; ++it) {
    if (HasToken(it->value(), "upgrade")) return true;
  }
  return false;
}

}  // namespace korvel::listener::http
