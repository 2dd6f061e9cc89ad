#pragma once

// Manager holds the daemon's sign-in with the sync service: the token pair and the signed-in
// user's record. It signs in and out, renews the access token with the refresh token, keeps both
// records across runs in the secret store, and carries every authenticated REST request, renewing
// the token once when the service answers 401. Tokens are opaque: the access token is used until
// the service refuses it.
//
// Threads: every operation may be called from any thread. A read-write lock guards the sign-in
// state. Login, Logout, Refresh and LoadSaved hold the write side for their whole run, network
// exchange and secret-store calls included, so IsLoggedIn, GetUser and GetAccessToken wait for a
// sign-in in progress. AuthenticatedRequest holds no lock while a request is in flight.
// Concurrent 401 answers each refresh in turn with the refresh token held at that moment.
// Ownership: one manager per daemon process, owned by its start-up routine; it owns its HTTP
// client and secret store.
// Blocking: each exchange is bounded by the HTTP client's limit (30 seconds per exchange, answer
// body included); each secret-store call by the store's deadline.
// Secrets: the e-mail address and password given to Login are not kept; no token or password
// appears in an error text or a printed line.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "auth/secret_store.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/client.h"

namespace auth {

// Cap on the answers to a sign-in and a refresh (a user record and two tokens); a larger answer
// fails with "response body exceeds 65536 bytes".
inline constexpr size_t kMaxAuthAnswerBytes = size_t{64} << 10;

class Manager {
 public:
  // A manager that is signed out, with the given HTTP client and secret store.
  Manager(std::string serverURL, std::unique_ptr<http::Client> httpClient,
          std::unique_ptr<SecretStore> secrets);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // POST serverURL + "/api/v1/auth/login". Only status 200 signs in. Errors: "login request failed: ...",
  // "read login response: ..." (also an answer over kMaxAuthAnswerBytes), "parse login response: ...", "login
  // failed (HTTP %d): <body>"; the sign-in state then stays as it was. Failing to save the records only
  // prints a warning.
  base::Result<UserInfo> Login(const std::string& email, const std::string& password);

  // Tells the service (outcome ignored) when tokens are held, clears the sign-in state and deletes
  // both saved items. Always succeeds.
  base::Status Logout();

  // Exchanges the refresh token for a new pair. Errors: "no refresh token available",
  // "refresh request failed: ...", "read refresh response: ...", "parse refresh response: ..."
  // (state unchanged), and
  // "refresh failed (HTTP %d): <body>". A 5xx or 429 answer, like a transport failure, is a passing
  // outage (code kUnavailable): the sign-in and the saved tokens stay, so a later call tries again. Any other
  // status (400, 401, 403 ...) is a refusal (code kUnauthorized): it signs out and deletes the saved tokens
  // but keeps the saved user record.
  base::Status Refresh();

  // The access token, refreshing first when none is held. Error: "not authenticated[: ...]".
  base::Result<std::string> GetAccessToken();

  bool IsLoggedIn() const;
  // The signed-in user's record, or null.
  std::shared_ptr<const UserInfo> GetUser() const;

  // Signs in with the saved records without asking the service. Fails with loadTokens' error
  // (for example "no tokens found in keychain"); a missing user record leaves GetUser null.
  base::Status LoadSaved();

  // Sends `method` to `path` on the signed-in server (serverURL + path) with the bearer token (and
  // Content-Type "application/json" when a body is given); the token never goes anywhere else.
  // `path` must begin with "/api/". On 401 refreshes once and resends the same body with the new
  // token, returning whatever that second exchange gives. `maxAnswerBytes` caps the answer body read
  // into memory (Response::bodyError beyond it); none keeps the HTTP client's cap. Errors: "not a
  // service path" for any other path, those of GetAccessToken and the transport unchanged, "token
  // refresh failed: ..." when the refresh after a 401 failed. `extraHeaders` go with both exchanges;
  // a name or value holding a control character is refused ("bad header") before anything is sent.
  base::Result<http::Response> AuthenticatedRequest(const std::string& method, std::string_view path,
                                                    const std::optional<std::string>& body,
                                                    std::optional<size_t> maxAnswerBytes = std::nullopt,
                                                    const http::Headers& extraHeaders = {});

  const std::string& serverURL() const { return serverURL_; }

 private:
  base::Result<http::Response> send(const std::string& method, const std::string& url,
                                    const std::optional<std::string>& body, const std::string& token,
                                    std::optional<size_t> maxAnswerBytes, const http::Headers& extraHeaders);
  void clearLocked() REQUIRES(mu_);

  // Constant after construction.
  const std::string serverURL_;
  const std::unique_ptr<http::Client> httpClient_;
  const std::unique_ptr<SecretStore> secrets_;

  mutable base::SharedMutex mu_;
  // A Tokens record is never changed in place; a new one replaces it.
  std::shared_ptr<const Tokens> tokens_ GUARDED_BY(mu_);
  std::shared_ptr<const UserInfo> user_ GUARDED_BY(mu_);
  bool loggedIn_ GUARDED_BY(mu_) = false;
  Credentials credentials_ GUARDED_BY(mu_){*secrets_};  // used only under the write side of mu_
};

// The daemon's manager: a libcurl client with a 30-second limit per exchange and the Secret
// Service store. `serverURL` is joined to endpoint paths as plain text.
std::unique_ptr<Manager> NewManager(const std::string& serverURL);

}  // namespace auth
