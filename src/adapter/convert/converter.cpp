/*
 * Turns a subscription text into a list of proxy maps. ConvertsV2Ray undoes a base64 wrapping if
 * there is one, cuts the text into lines and feeds each non-blank line to one Links object, whose
 * Finish yields the tree. Unique proxy names and the pool of browser User-Agent texts come from
 * here too.
 */
#include "adapter/convert/converter.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "adapter/convert/base64.hpp"
#include "adapter/convert/links.hpp"
#include "adapter/convert/url.hpp"
#include "common/format.hpp"

namespace korvel::convert {

// Both containers are filled together, so a generated name counts as used when it later arrives as
// input. An empty name is treated like any other: "" first, then "-01". The loop returns straight
// after adding to counters_, since a rehash there could invalidate the iterator.
std::string NameTable::UniqueName(std::string_view name) {
  std::string n(name);
  auto [it, fresh] = counters_.try_emplace(n, 0);
  if (fresh && given_.insert(n).second) return n;
  for (;;) {
    std::string next = Sprintf("%s-%02d", n, ++it->second);
    if (given_.insert(next).second) {
      counters_.try_emplace(next, 0);
      return next;
    }
  }
}

namespace {

constexpr std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4.1 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
};

}  // namespace

std::span<const std::string_view> BrowserUserAgents() { return kUserAgents; }

std::string_view RandomUserAgent() {
  // One generator per thread, seeded on first use, so callers need no lock.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return kUserAgents[std::uniform_int_distribution<size_t>(0, kUserAgents.size() - 1)(rng)];
}

Result<value::Value> ConvertsV2Ray(std::string_view content) {
  std::string decoded;
  // After a successful decode, content is a view into decoded, which must therefore outlive the
  // loop. If neither form decodes, the text is read as it came.
  if (auto d = DecodeBase64(content, Alphabet::kStd, false)) {
    decoded = std::move(*d);
    content = decoded;
  } else if (auto p = DecodeBase64(content, Alphabet::kStd, true)) {
    decoded = std::move(*p);
    content = decoded;
  }

  Links links;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    links.Add(line);
  }
  if (links.Count() == 0) return Fail("convert v2ray subscribe error: format invalid");
  return links.Finish();
}

}  // namespace korvel::convert
