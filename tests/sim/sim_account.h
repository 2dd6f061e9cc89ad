#pragma once

// A device signed in to the simulated service: its authentication manager (tokens in an in-memory
// secret store, as the daemon keeps them in the keyring) and its REST client, both talking through
// the device's own links of the simulated network.

#include <memory>
#include <string>

#include "auth/manager.h"
#include "base/result.h"
#include "remote/client.h"
#include "sim_network.h"
#include "sim_service.h"

namespace sim {

struct DeviceSignIn {
  std::unique_ptr<auth::Manager> auth;
  std::shared_ptr<http::Client> transfer;
  std::unique_ptr<remote::Client> client;
};

// Signs `device` in as the account `email` (made on the service before), naming itself `deviceId`.
base::Result<DeviceSignIn> SignInDevice(SimService& service, SimNetwork& net, const std::string& device,
                                        const std::string& email, const std::string& deviceId);

}  // namespace sim
