#pragma once

// SecretStore is the seam to the system's secret storage: small secrets kept under an account
// name of this application's service ("app.nimbrel.sync"). The production store is the freedesktop
// Secret Service (gnome-keyring, KWallet, ...) reached through libsecret; tests may use a fake.
//
// Threads: safe for use from several threads; calls are serialised inside.
// Errors: every failure reads as a short description followed by a numeric status in parentheses,
// for example "default keyring is locked (-3)". Load of an absent item fails with
// base::ErrorCode::kNotFound; a call that ran out of time fails with kTimeout.
// Blocking: never asks the user anything (no unlock or create-keyring prompt), and every call ends
// within the store's deadline, also when no Secret Service answers. After a call ran out of time,
// the store fails at once for a while instead of waiting again.

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

namespace auth {

inline constexpr char kKeychainService[] = "app.nimbrel.sync";

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Adds an item of `account` with `label` and `secret` (UTF-8 text) to the default keyring.
  // An existing item of the account is not removed here; callers delete first.
  virtual base::Status Add(const std::string& account, const std::string& label,
                           const std::string& secret) = 0;
  // The secret of the account's item.
  virtual base::Result<std::string> Find(const std::string& account) = 0;
  // Deletes every item of the account; deleting nothing is success.
  virtual base::Status Remove(const std::string& account) = 0;
};

// Status numbers of this application's own failures; failures reported by the Secret Service or
// D-Bus carry their own error code instead.
enum SecretStatus : int {
  kSecretNoDefaultKeyring = -1,  // no default keyring exists; creating one would prompt
  kSecretTimedOut = -2,          // no answer within the deadline
  kSecretLocked = -3,            // the keyring (or the item) is locked; unlocking would prompt
  kSecretNotFound = -4,          // no item of the account
};

// The libsecret store. `deadline` bounds each call, connecting to the bus included.
std::unique_ptr<SecretStore> NewSecretServiceStore(
    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace auth
