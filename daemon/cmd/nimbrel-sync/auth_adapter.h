/*
 * Passes the control server's authentication calls on to an `auth::Manager`. Users come back as an
 * ID and an email alone, and a failed sign-in hands the manager's error on unchanged.
 */
#pragma once

// Presents the authentication manager to the control server.

#include "auth/manager.h"
#include "ipc/server.h"

namespace nimbrel {

class AuthAdapter : public ipc::Auth {
 public:
  explicit AuthAdapter(auth::Manager* manager) : manager_(manager) {}

  base::Result<ipc::User> Login(const std::string& email, const std::string& password) override {
    auto user = manager_->Login(email, password);
    if (!user) return user.error();
    return ipc::User{user->ID, user->Email};
  }
  base::Status Logout() override { return manager_->Logout(); }
  bool IsLoggedIn() override { return manager_->IsLoggedIn(); }
  std::optional<ipc::User> GetUser() override {
    auto user = manager_->GetUser();
    if (!user) return std::nullopt;
    return ipc::User{user->ID, user->Email};
  }
  std::string ServerURL() override { return manager_->serverURL(); }

 private:
  // Borrowed, so it must be non-null and outlive the adapter.
  auth::Manager* const manager_;
};

}  // namespace nimbrel
