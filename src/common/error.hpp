#pragma once
// Errors are values. An Error carries its fixed message text and the causes it wraps;
// Is() finds a cause through any depth of wrapping by identity, so a sentinel declared as
//   inline const Error kErrFoo{"foo"};
// can be tested for after callers have wrapped it with context (see Errorf in format.hpp).
// Errors are immutable and cheap to copy (one shared pointer); safe to share across threads.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace korvel {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);
  // The same from a literal. Sentinels are built this way before main: the text is copied in
  // this file, not by a string constructor inlined into every file that declares one, whose
  // code would otherwise be paged in across the whole program at start.
  explicit Error(const char* text);
  // A system error; the code stays inspectable through Code() and FindCode().
  explicit Error(std::error_code code);
  Error(std::string text, std::error_code code);

  // An error whose text already contains the causes' texts (as Errorf's %w writes them).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // Several independent failures: the texts joined by line feeds, each one a cause.
  static Error Join(std::vector<Error> errors);

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  std::span<const Error> Causes() const { return node_->causes; }
  std::error_code Code() const { return node_->code; }
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);
// True when err or any cause carries this system error code.
bool Is(const Error& err, std::error_code code);
// The first system error code found in err or its causes.
std::optional<std::error_code> FindCode(const Error& err);

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace korvel
