#pragma once

// An in-memory secret store for tests that sign in for real but have no need of a keyring. Its
// items are open to the test, and it can be told to refuse additions like a missing keyring.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "auth/secret_store.h"

namespace testing {

class MemorySecrets : public auth::SecretStore {
 public:
  struct Item {
    std::string label, secret;
  };

  base::Status Add(const std::string& account, const std::string& label, const std::string& secret) override {
    std::lock_guard lock(mu);
    if (failAdd) return base::Error("no keyring (-1)");
    items[account] = {label, secret};
    return {};
  }
  base::Result<std::string> Find(const std::string& account) override {
    std::lock_guard lock(mu);
    auto it = items.find(account);
    if (it == items.end()) return base::Error("item not found (-4)", base::ErrorCode::kNotFound);
    return it->second.secret;
  }
  base::Status Remove(const std::string& account) override {
    std::lock_guard lock(mu);
    items.erase(account);
    return {};
  }
  std::optional<std::string> secret(const std::string& account) {
    std::lock_guard lock(mu);
    auto it = items.find(account);
    if (it == items.end()) return std::nullopt;
    return it->second.secret;
  }

  std::mutex mu;
  std::map<std::string, Item> items;  // guarded by mu
  bool failAdd = false;
};

}  // namespace testing
