#pragma once
// Header editing on parsed HTTP messages (Beast types): include only from sources.

#include <boost/beast/http/message.hpp>
#include <string>
#include <vector>

#include "listener/http/head.hpp"

namespace korvel::listener::http {

// Calls fn with each item of a comma-separated header value, trimmed; empty items skipped.
template <typename F>
void ForEachListItem(std::string_view v, F fn) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    auto item = Trim(v.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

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
    ForEachListItem(it->value(), [&named](std::string_view name) {
      if (!EqualsFold(name, "Content-Length") && !EqualsFold(name, "Transfer-Encoding")) {
        named.emplace_back(name);
      }
    });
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
    ForEachListItem(it->value(), [&codings](std::string_view c) { codings.push_back(c); });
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
