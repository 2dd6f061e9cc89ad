/*
 * Signs a device in without a login exchange: fresh tokens go into an in-memory secret store, and
 * an authentication manager then loads them from there as a saved session.
 */
#include "sim_account.h"

#include "auth/credentials.h"
#include "memory_secrets.h"

namespace sim {

base::Result<DeviceSignIn> SignInDevice(SimService& service, SimNetwork& net, const std::string& device,
                                        const std::string& email, const std::string& deviceId) {
  auto tokens = service.SignIn(email);
  if (!tokens) return tokens.error();
  auto secrets = std::make_unique<::testing::MemorySecrets>();
  auth::Credentials saved(*secrets);
  if (auto s = saved.storeTokens(*tokens); !s) return s.error();
  if (auto s = saved.storeUserInfo({service.UserId(email), email, ""}); !s) return s.error();
  DeviceSignIn d;
  d.auth = std::make_unique<auth::Manager>(kServiceURL, net.NewLink(device), std::move(secrets));
  if (auto s = d.auth->LoadSaved(); !s) return s.error().Wrap("sign in " + device);
  d.transfer = net.NewLink(device);
  // The client is handed a bare pointer to the manager; returning d keeps it valid, since the
  // manager itself stays on the heap.
  d.client = std::make_unique<remote::Client>(d.auth.get(), d.transfer, [deviceId] { return deviceId; });
  return d;
}

}  // namespace sim
