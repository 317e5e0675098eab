/*
 * Turns configured user entries into an authenticator and holds the one in force.
 * ParseAuthentication splits the entries, NewAuthenticator builds an object that no longer
 * changes, and SetAuthUsers places it in the shared store, from which readers fetch it. A null
 * pointer stands for no authentication: it is what an empty user list gives and what the shared
 * store starts with.
 */
#include "listener/inbound/auth.hpp"

#include <unordered_map>

#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::listener {

namespace {

// The members are written only in the constructor, so Verify and Users need no lock.
class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      pass_[u.User] = u.Pass;
      names_.push_back(u.User);
    }
  }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = pass_.find(std::string(user));
    if (it == pass_.end()) return false;
    const std::string& want = it->second;
    if (want.size() != pass.size()) return false;
    // No early exit: the time taken does not tell how much of the password matched.
    unsigned char diff = 0;
    // A differing byte sets at least one bit in diff and the OR never clears it, so 0 means that
    // all bytes matched. The sizes are equal here, which keeps want[i] in range.
    for (size_t i = 0; i < pass.size(); ++i) {
      diff |= static_cast<unsigned char>(want[i] ^ pass[i]);
    }
    return diff == 0;
  }
  std::vector<std::string> Users() const override { return names_; }

 private:
  std::unordered_map<std::string, std::string> pass_;
  std::vector<std::string> names_;
};

class alwaysValid final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

// Authenticator copies the pointer under the lock, so a caller keeps its authenticator alive even
// when SetAuthenticator replaces it meanwhile.
class memoryStore final : public AuthStore {
 public:
  explicit memoryStore(AuthenticatorPtr a) : auth_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override {
    std::lock_guard lock(mu_);
    return auth_;
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    std::lock_guard lock(mu_);
    auth_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  AuthenticatorPtr auth_;
};

class passThroughStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

AuthenticatorPtr AlwaysValid() {
  static const AuthenticatorPtr a = std::make_shared<alwaysValid>();
  return a;
}

AuthStorePtr SharedAuthStore() {
  // Built once, on the first call, and returned by each later one, so a change made through one
  // pointer is seen through the others.
  static const AuthStorePtr s = std::make_shared<memoryStore>(nullptr);
  return s;
}

AuthStorePtr PassThroughAuthStore() {
  static const AuthStorePtr s = std::make_shared<passThroughStore>();
  return s;
}

AuthStorePtr NewAuthStore(AuthenticatorPtr a) {
  return std::make_shared<memoryStore>(std::move(a));
}

Result<std::vector<AuthUser>> ParseAuthentication(const std::vector<std::string>& entries) {
  std::vector<AuthUser> users;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    size_t colon = e.find(':');
    if (colon == std::string::npos) {
      // The entry itself may be a password typed without its user name: never log it.
      log::Warnln("[Config] authentication[%d] skipped: not in the form user:password", i);
      continue;
    }
    // Only the first colon separates: "a:b:c" gives user "a" with password "b:c", and "bob:" gives
    // an empty password.
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  if (!entries.empty() && users.empty()) return Fail(kErrNoValidAuthentication);
  return users;
}

void SetAuthUsers(const std::vector<AuthUser>& users) {
  // Returning here also keeps the update message out of the log when the list is empty.
  if (users.empty()) {
    SharedAuthStore()->SetAuthenticator(nullptr);
    return;
  }
  SharedAuthStore()->SetAuthenticator(NewAuthenticator(users));
  log::Infoln("Authentication of local server updated");
}

}  // namespace korvel::listener
