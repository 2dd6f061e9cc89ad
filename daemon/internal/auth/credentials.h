#pragma once

// Credentials keeps the signed-in user's tokens and user record between daemon runs as two items
// of the service "app.nimbrel.sync" in the user's secret store:
//   account "auth-tokens", label "Nimbrel - Auth Tokens": {"accessToken":"...","refreshToken":"..."}
//   account "user-info",   label "Nimbrel - User Info":   {"id":"...","email":"..."[,"handle":"..."]}
// A store is always a delete followed by an add, so at most one item per account exists.
//
// Threads: takes no lock of its own; the authentication manager calls it under its write lock.
// Ownership: borrows the SecretStore, which outlives it.
// Errors: "marshal tokens: ...", "add keychain item: ...", "query keychain: ...",
// "no tokens found in keychain" / "no user info found in keychain" (code kNotFound),
// "unmarshal tokens: ..." / "unmarshal user info: ...". Deleting reports nothing.

#include "auth/secret_store.h"
#include "base/result.h"
#include "protocol/signin.h"

namespace auth {

// The sign-in records are the wire records of the service's sign-in exchange.
using protocol::LoginAnswer;
using protocol::Tokens;
using protocol::UserInfo;

inline constexpr char kTokensAccount[] = "auth-tokens";
inline constexpr char kUserInfoAccount[] = "user-info";

class Credentials {
 public:
  explicit Credentials(SecretStore& store) : store_(store) {}

  base::Status storeTokens(const Tokens& tokens);
  base::Result<Tokens> loadTokens();
  base::Status storeUserInfo(const UserInfo& user);
  base::Result<UserInfo> loadUserInfo();
  void deleteItem(const std::string& account);
  void deleteTokens() { deleteItem(kTokensAccount); }
  void deleteUserInfo() { deleteItem(kUserInfoAccount); }

 private:
  base::Status store(const std::string& account, const std::string& label, const std::string& json);
  base::Result<std::string> load(const std::string& account, const char* missing);

  SecretStore& store_;
};

}  // namespace auth
