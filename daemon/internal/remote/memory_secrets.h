#pragma once

// An in-memory secret store for the tests of this module, which sign in for real but have no
// need of a keyring.

#include <map>
#include <mutex>
#include <string>

#include "auth/secret_store.h"

namespace remote::testing {

class MemorySecrets : public auth::SecretStore {
 public:
  base::Status Add(const std::string& account, const std::string&, const std::string& secret) override {
    std::lock_guard lock(mu_);
    items_[account] = secret;
    return {};
  }
  base::Result<std::string> Find(const std::string& account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    if (it == items_.end()) return base::Error("item not found (-4)", base::ErrorCode::kNotFound);
    return it->second;
  }
  base::Status Remove(const std::string& account) override {
    std::lock_guard lock(mu_);
    items_.erase(account);
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

}  // namespace remote::testing
