#pragma once
// User authentication of the local proxies. An Authenticator is an immutable value; an
// AuthStore holds the current one and is read by every accepted connection while a new
// configuration may replace it (replacement is whole, under a short lock).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvel::listener {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

struct AuthUser {
  std::string User;
  std::string Pass;
  bool operator==(const AuthUser&) const = default;
};

// Exact, case-sensitive password comparison; a later duplicate overwrites the earlier
// password (the name is then listed twice by Users()). nullptr for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);
// Accepts every pair and has no users.
AuthenticatorPtr AlwaysValid();

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // nullptr: no authentication is asked.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// The store built from the top-level `authentication` list.
AuthStorePtr SharedAuthStore();
// Always reports no authenticator and ignores SetAuthenticator.
AuthStorePtr PassThroughAuthStore();
// A private store with a fixed authenticator (listeners entries with their own `users`).
AuthStorePtr NewAuthStore(AuthenticatorPtr a);

inline const Error kErrNoValidAuthentication{
    "authentication: no valid entry, each must be written as user:password"};

// Splits each `authentication` entry at its first colon. An entry without a colon is skipped
// and logged as a warning; when entries were given and none is valid the whole list is
// refused (the proxy would otherwise run without any authentication).
Result<std::vector<AuthUser>> ParseAuthentication(const std::vector<std::string>& entries);

// Installs the users into the shared store: a new authenticator and the info line
// "Authentication of local server updated", or no authenticator for an empty list.
void SetAuthUsers(const std::vector<AuthUser>& users);

}  // namespace korvel::listener
