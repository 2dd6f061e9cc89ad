/*
 * Holds the sign-in for one server: it trades a password or a refresh token for tokens, keeps them
 * in memory with the user record, and mirrors both in the secret store through credentials_. Login
 * or LoadSaved has to supply tokens before an authenticated request can succeed. Such a request
 * takes the current token, and a 401 answer leads through Refresh to one resend. The methods that
 * change the sign-in hold the write side of mu_ even during their network exchange, so readers
 * wait for the outcome. Token and user records are replaced whole, not edited in place.
 */
#include "auth/manager.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "protocol/signin.h"

namespace auth {

namespace {

// Status 503 with the body "busy" becomes "(HTTP 503): busy".
std::string statusText(long status, const std::string& body) {
  return "(HTTP " + std::to_string(status) + "): " + body;
}

}  // namespace

Manager::Manager(std::string serverURL, std::unique_ptr<http::Client> httpClient,
                 std::unique_ptr<SecretStore> secrets)
    : serverURL_(std::move(serverURL)), httpClient_(std::move(httpClient)), secrets_(std::move(secrets)) {}

// Loads no saved credentials; that is left to LoadSaved.
std::unique_ptr<Manager> NewManager(const std::string& serverURL) {
  return std::make_unique<Manager>(serverURL, http::NewCurlClient(http::ServiceOptions()),
                                   NewSecretServiceStore());
}

// Each failure returns before the members are assigned, so an unsuccessful login leaves an earlier
// sign-in as it was.
base::Result<UserInfo> Manager::Login(const std::string& email, const std::string& password) {
  base::WriterLock lock(mu_);
  auto body = protocol::EncodeLoginRequest(email, password);
  if (!body) return body.error().Wrap("login request failed");
  auto resp = httpClient_->Do({"POST",
                               serverURL_ + "/api/v1/auth/login",
                               {{"Content-Type", "application/json"}},
                               std::move(*body),
                               kMaxAuthAnswerBytes});
  if (!resp) return resp.error().Wrap("login request failed");
  if (resp->bodyError) return resp->bodyError->Wrap("read login response");
  if (resp->status != 200) {
    // Only a 401 is marked kUnauthorized, which lets a caller tell refused credentials from, say,
    // a 500.
    return base::Error("login failed " + statusText(resp->status, resp->body),
                       resp->status == 401 ? base::ErrorCode::kUnauthorized : base::ErrorCode::kOther);
  }
  auto answer = protocol::DecodeLoginAnswer(resp->body);
  if (!answer) return answer.error().Wrap("parse login response");

  auto tokens = std::make_shared<const Tokens>(answer->Token);
  auto user = std::make_shared<const UserInfo>(answer->User);
  loggedIn_ = true;
  tokens_ = tokens;
  user_ = user;
  // Failing to save is only a warning: the sign-in already holds in memory, but a later LoadSaved
  // may not find it.
  if (auto st = credentials_.storeTokens(*tokens); !st) {
    base::Out("warning: could not store tokens securely: " + st.error().message() + "\n");
  }
  if (auto st = credentials_.storeUserInfo(*user); !st) {
    base::Out("warning: could not store user info: " + st.error().message() + "\n");
  }
  return *user;
}

base::Status Manager::Logout() {
  base::WriterLock lock(mu_);
  if (tokens_) {
    // The service is told, but nothing depends on its answer.
    (void)httpClient_->Do({"POST",
                           serverURL_ + "/api/v1/auth/logout",
                           {{"Authorization", "Bearer " + tokens_->AccessToken}},
                           std::nullopt});
  }
  // Comes after the request above, which still needs the access token. The saved items are deleted
  // even when no tokens were in memory.
  clearLocked();
  credentials_.deleteTokens();
  credentials_.deleteUserInfo();
  return {};
}

// The caller must hold the write side of mu_. The saved items are not touched, because the callers
// differ: Logout deletes both, Refresh only the tokens.
void Manager::clearLocked() {
  loggedIn_ = false;
  tokens_.reset();
  user_.reset();
}

// Ends in one of three ways: a readable 200 answer replaces the tokens; a transport failure, an
// unreadable 200 answer, a 429 or a 5xx keeps the old ones; any other status, such as 400 or 401,
// signs the user out.
base::Status Manager::Refresh() {
  base::WriterLock lock(mu_);
  if (!tokens_ || tokens_->RefreshToken.empty()) {
    return base::Error("no refresh token available", base::ErrorCode::kUnauthorized);
  }
  auto body = protocol::EncodeRefreshRequest(tokens_->RefreshToken);
  if (!body) return body.error().Wrap("refresh request failed");
  auto resp = httpClient_->Do({"POST",
                               serverURL_ + "/api/v1/auth/refresh",
                               {{"Content-Type", "application/json"}},
                               std::move(*body),
                               kMaxAuthAnswerBytes});
  if (!resp) return resp.error().Wrap("refresh request failed");
  // The status is looked at before bodyError, unlike in Login, so that a refusal ends the sign-in
  // even when its body could not be read.
  if (resp->status == 200) {
    if (resp->bodyError) return resp->bodyError->Wrap("read refresh response");
    auto tokens = protocol::DecodeTokens(resp->body);
    if (!tokens) return tokens.error().Wrap("parse refresh response");
    tokens_ = std::make_shared<const Tokens>(std::move(*tokens));
    (void)credentials_.storeTokens(*tokens_);
    return {};
  }
  if (resp->status >= 500 || resp->status == 429) {
    // A passing outage, not a refusal: the sign-in and the saved tokens stay, and the next request
    // that needs a token tries the refresh again.
    return base::Error("refresh failed " + statusText(resp->status, resp->body),
                       base::ErrorCode::kUnavailable);
  }
  clearLocked();
  credentials_.deleteTokens();  // the user record stays saved
  return base::Error("refresh failed " + statusText(resp->status, resp->body),
                     base::ErrorCode::kUnauthorized);
}

// Does not look at the token's age; an expired one shows itself by a 401, which
// AuthenticatedRequest handles.
base::Result<std::string> Manager::GetAccessToken() {
  {
    base::ReaderLock lock(mu_);
    if (tokens_ && !tokens_->AccessToken.empty()) return tokens_->AccessToken;
  }
  // The read side is never held while refreshing.
  if (auto st = Refresh(); !st) return st.error().Wrap("not authenticated");
  base::ReaderLock lock(mu_);
  // The lock was free between Refresh and here, so a Logout on another thread may have cleared the
  // tokens again.
  if (tokens_) return tokens_->AccessToken;
  return base::Error("not authenticated", base::ErrorCode::kUnauthorized);
}

bool Manager::IsLoggedIn() const {
  base::ReaderLock lock(mu_);
  return loggedIn_;
}

// The shared pointer keeps the record alive for the caller after a logout or a new login. It is
// null when signed out, or when LoadSaved found tokens but no user record.
std::shared_ptr<const UserInfo> Manager::GetUser() const {
  base::ReaderLock lock(mu_);
  return user_;
}

// The tokens are required and the user record is optional. Without saved tokens the state in
// memory stays unchanged. The service is not asked, so tokens it no longer accepts are noticed at
// the first request.
base::Status Manager::LoadSaved() {
  base::WriterLock lock(mu_);
  auto tokens = credentials_.loadTokens();
  if (!tokens) return tokens.error();
  auto user = credentials_.loadUserInfo();
  loggedIn_ = true;
  tokens_ = std::make_shared<const Tokens>(std::move(*tokens));
  user_ = user ? std::make_shared<const UserInfo>(std::move(*user)) : nullptr;
  return {};
}

base::Result<http::Response> Manager::send(const std::string& method, const std::string& url,
                                           const std::optional<std::string>& body, const std::string& token,
                                           std::optional<size_t> maxAnswerBytes,
                                           const http::Headers& extraHeaders) {
  // The body is copied into the request, so the caller's own stays intact for a resend.
  http::Request req{.method = method,
                    .url = url,
                    .headers = {{"Authorization", "Bearer " + token}},
                    .body = body,
                    .maxBodyBytes = maxAnswerBytes};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.insert(req.headers.end(), extraHeaders.begin(), extraHeaders.end());
  return httpClient_->Do(req);
}

namespace {

bool hasControl(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and pass
  // for a control character.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

base::Result<http::Response> Manager::AuthenticatedRequest(const std::string& method, std::string_view path,
                                                           const std::optional<std::string>& body,
                                                           std::optional<size_t> maxAnswerBytes,
                                                           const http::Headers& extraHeaders) {
  // Only a path below the API of the signed-in server is accepted, so a caller can never hand the
  // bearer token to another host (no scheme, no "//" authority, no control characters).
  bool safe = path.starts_with("/api/") && path.find("//") == std::string_view::npos && !hasControl(path);
  if (!safe) return base::Error("not a service path");
  // A line break inside a header would start another header or request.
  for (const auto& [name, value] : extraHeaders) {
    // A colon ends a header's name, so one inside the name would move the rest into the value.
    if (name.empty() || hasControl(name) || name.find(':') != std::string::npos || hasControl(value))
      return base::Error("bad header");
  }
  const std::string url = serverURL_ + std::string(path);
  // Fetched after the checks, so a refused path or header never causes a refresh.
  auto token = GetAccessToken();
  if (!token) return token.error();
  auto resp = send(method, url, body, *token, maxAnswerBytes, extraHeaders);
  // Transport errors and every status but 401, such as 403 or 500, go to the caller as they are.
  if (!resp || resp->status != 401) return resp;

  if (auto st = Refresh(); !st) return st.error().Wrap("token refresh failed");
  auto again = GetAccessToken();
  if (!again) return again.error();
  // A second 401 is returned as an ordinary response, which the caller has to check.
  return send(method, url, body, *again, maxAnswerBytes,
              extraHeaders);  // at most one refresh and one resend per call
}

}  // namespace auth
