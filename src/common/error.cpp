/*
 * Builds errors as immutable nodes behind a shared pointer, which together form a tree of causes.
 * Is and FindCode walk that tree depth first, looking at a node before its causes. Identity is the
 * node's address, so copies of an error match each other.
 */
#include "common/error.hpp"

namespace korvel {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error::Error(const char* text) : Error(std::string(text)) {}

Error::Error(std::error_code code)
    : node_(std::make_shared<const Node>(Node{code.message(), {}, code})) {}

Error::Error(std::string text, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, code})) {}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), {}}));
}

Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += '\n';
    text += errors[i].Text();
  }
  // The texts are read before errors is moved away. An empty list gives an empty text and no
  // causes.
  return Wrap(std::move(text), std::move(errors));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

bool Is(const Error& err, std::error_code code) {
  // A zero code means the node has none, so searching for a zero code finds nothing.
  if (err.Code() && err.Code() == code) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, code)) return true;
  }
  return false;
}

std::optional<std::error_code> FindCode(const Error& err) {
  // The outermost code wins over those of its causes.
  if (err.Code()) return err.Code();
  for (const Error& cause : err.Causes()) {
    if (auto code = FindCode(cause)) return code;
  }
  return std::nullopt;
}

}  // namespace korvel
