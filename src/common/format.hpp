#pragma once
// The one formatter for the engine's own message texts. It reads printf-style verbs the way
// the messages are written (%v %s %q %d %x %t %f %w and %%, with flags, width and precision)
// and renders each argument kind the same way everywhere: strings as they are, %q as a
// double-quoted escaped string, durations as 1.5s / 250ms / 1m30s, errors by their text,
// lists as [a b c]. Errorf additionally records the %w arguments as wrapped causes.
//
// Any type with a `String()` member, or an ADL `ToString(const T&)`, formats through it.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace korvel {

// A duration that formats like 1h2m3.5s / 1.5ms / 12µs / 0s.
struct Duration {
  int64_t ns = 0;
  template <typename Rep, typename Period>
  Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(implicit)
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  constexpr Duration() = default;
  std::string String() const;
};

namespace fmtdetail {

struct Arg {
  enum Kind : uint8_t { kNil, kBool, kInt, kUint, kDouble, kString, kError, kList };
  Kind kind = kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;              // kString, kError (text), kList (pre-rendered "[a b]")
  const Error* err = nullptr;  // kError
  const char* type = "";      // type name for %!verb(type=value) texts
};

template <typename T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <typename T>
Arg MakeArg(const T& v);

inline Arg MakeArg(const Error& e) {
  Arg a;
  a.kind = Arg::kError;
  a.s = e.Text();
  a.err = &e;
  a.type = "error";
  return a;
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
    a.type = "bool";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Arg::kNil;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::kInt;
    a.i = v;
    a.type = "int";
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::kUint;
    a.u = v;
    a.type = "uint";
  } else if constexpr (std::is_enum_v<T> && !HasToString<T>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
    a.type = "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::kDouble;
    a.d = v;
    a.type = "float64";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::kString;
    a.s = std::string(std::string_view(v));
    a.type = "string";
  } else if constexpr (requires { Duration(v); } && !HasStringMember<T>) {
    a.kind = Arg::kString;
    a.s = Duration(v).String();
    a.type = "time.Duration";
  } else if constexpr (HasStringMember<T>) {
    a.kind = Arg::kString;
    a.s = v.String();
    a.type = "string";
  } else if constexpr (HasToString<T>) {
    a.kind = Arg::kString;
    a.s = ToString(v);
    a.type = "string";
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) return Arg{};
    return MakeArg(*v);
  } else if constexpr (requires { v.begin(); v.end(); }) {
    a.kind = Arg::kList;
    a.s = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) a.s += ' ';
      first = false;
      Arg inner = MakeArg(item);
      a.s += inner.kind == Arg::kInt      ? std::to_string(inner.i)
             : inner.kind == Arg::kUint   ? std::to_string(inner.u)
             : inner.kind == Arg::kBool   ? (inner.b ? "true" : "false")
             : inner.kind == Arg::kNil    ? "<nil>"
                                          : inner.s;
    }
    a.s += "]";
    a.type = "list";
  } else {
    static_assert(sizeof(T) == 0, "korvel::Sprintf: no formatting for this argument type");
  }
  return a;
}

// Formats; when causes is given, every Error argument consumed by %w is appended to it.
std::string Format(std::string_view format, const Arg* args, size_t count,
                   std::vector<Error>* causes);

}  // namespace fmtdetail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::array<fmtdetail::Arg, sizeof...(Args)> packed{fmtdetail::MakeArg(args)...};
  return fmtdetail::Format(format, packed.data(), packed.size(), nullptr);
}

// A new error whose text is the formatted message; %w arguments become its causes.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::array<fmtdetail::Arg, sizeof...(Args)> packed{fmtdetail::MakeArg(args)...};
  std::vector<Error> causes;
  std::string text = fmtdetail::Format(format, packed.data(), packed.size(), &causes);
  if (causes.empty()) return Error(std::move(text));
  return Error::Wrap(std::move(text), std::move(causes));
}

// Double-quoted, escaped form of a text (the %q rendering).
std::string Quote(std::string_view text);

}  // namespace korvel
