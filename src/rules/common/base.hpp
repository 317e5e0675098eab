#pragma once
// Shared pieces of the basic rule types: the Rule base with type, payload and target, the
// rule parameters, and helpers for the text forms. Rules are immutable after construction.

#include <span>
#include <string>
#include <string_view>

#include "constant/rule.hpp"

namespace korvel::rules {

using constant::Metadata;
using constant::Rule;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

inline constexpr std::string_view kParamSrc = "src";
inline constexpr std::string_view kParamNoResolve = "no-resolve";

// True when params holds exactly the text (parameters are matched exactly, in any position).
inline bool HasParam(std::span<const std::string> params, std::string_view p) {
  for (const auto& x : params) {
    if (x == p) return true;
  }
  return false;
}

inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}
inline std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}
inline bool HasUpperAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A host as the domain rules compare it: ASCII-lower-cased. Borrows the text when it holds
// no upper-case letter; otherwise the lower-cased copy is kept per thread, so a long rule
// list tested against one upper-case host lower-cases it once, not once per rule. The view
// is valid until the next LowerHost of a different text on the same thread: use it within
// one rule's Match only.
class LowerHost {
 public:
  explicit LowerHost(std::string_view host) {
    if (!HasUpperAscii(host)) {
      view_ = host;
      return;
    }
    thread_local std::string lastIn, lastOut;
    if (lastIn != host) {
      lastIn.assign(host);
      lastOut = ToLowerAscii(host);
    }
    view_ = lastOut;
  }
  std::string_view View() const { return view_; }

 private:
  std::string_view view_;
};

// The address an address rule tests, after the optional resolution; absent never matches.
inline const IpAddr* testedAddress(Metadata& m, const RuleMatchHelper& helper, bool isSrc,
                                   bool noResolve) {
  if (!isSrc && !noResolve && helper.ResolveIP) helper.ResolveIP();
  const IpAddr& ip = isSrc ? m.SrcIP : m.DstIP;
  return ip.IsValid() ? &ip : nullptr;
}

class BaseRule : public Rule {
 public:
  BaseRule(RuleType type, std::string payload, std::string adapter)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  RuleType Type() const override { return type_; }
  const std::string& Adapter() const override { return adapter_; }
  const std::string& Payload() const override { return payload_; }

 protected:
  RuleMatch hit(bool matched) const { return matched ? RuleMatch{true, adapter_} : RuleMatch{}; }

  RuleType type_;
  std::string payload_;
  std::string adapter_;
};

}  // namespace korvel::rules
