/*
 * Turns sign-in records into JSON and back and moves that text through the secret store. Both
 * kinds of record share store and load; the typed methods around them add the encoding, the
 * account and the label, and put the failed step in front of an error.
 */
#include "auth/credentials.h"

namespace auth {

base::Status Credentials::store(const std::string& account, const std::string& label,
                                const std::string& json) {
  deleteItem(account);  // an update is always delete, then add
  if (auto st = store_.Add(account, label, json); !st) return st.error().Wrap("add keychain item");
  return {};
}

base::Result<std::string> Credentials::load(const std::string& account, const char* missing) {
  auto secret = store_.Find(account);
  if (!secret) {
    // A missing item gets the caller's own text and keeps kNotFound, so it can be told apart from
    // a store that failed to answer.
    if (secret.error().Is(base::ErrorCode::kNotFound))
      return base::Error(missing, base::ErrorCode::kNotFound);
    return secret.error().Wrap("query keychain");
  }
  return secret;
}

base::Status Credentials::storeTokens(const Tokens& tokens) {
  auto json = protocol::EncodeTokens(tokens);
  // Returning here, before store runs its delete, leaves an item saved earlier in place.
  if (!json) return json.error().Wrap("marshal tokens");
  return store(kTokensAccount, "Nimbrel - Auth Tokens", *json);
}

base::Result<Tokens> Credentials::loadTokens() {
  auto json = load(kTokensAccount, "no tokens found in keychain");
  if (!json) return json.error();
  auto tokens = protocol::DecodeTokens(*json);
  if (!tokens) return tokens.error().Wrap("unmarshal tokens");
  return tokens;
}

base::Status Credentials::storeUserInfo(const UserInfo& user) {
  auto json = protocol::EncodeUserInfo(user);
  if (!json) return json.error().Wrap("marshal user info");
  return store(kUserInfoAccount, "Nimbrel - User Info", *json);
}

base::Result<UserInfo> Credentials::loadUserInfo() {
  auto json = load(kUserInfoAccount, "no user info found in keychain");
  if (!json) return json.error();
  auto user = protocol::DecodeUserInfo(*json);
  if (!user) return user.error().Wrap("unmarshal user info");
  return user;
}

void Credentials::deleteItem(const std::string& account) {
  // An empty account would match every item of the service; no caller passes one.
  if (account.empty()) return;
  (void)store_.Remove(account);
}

}  // namespace auth
