#pragma once

// A Secret Service of its own for a second daemon in one test: a private D-Bus session bus with an
// unlocked gnome-keyring (secrets component), its files in a folder of the test. The keyring
// daemon ends with the bus, and the bus ends with this object.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"

namespace e2e {

class PrivateKeyring {
 public:
  // Starts the bus and the keyring below `dir`; false (with the reason in `error`) on failure.
  bool Start(const std::filesystem::path& dir, std::string& error) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    xdg_ = {"XDG_DATA_HOME=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_CACHE_HOME=" + (dir / "cache").string()};
    bus_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + (dir / "bus").string()},
        "", "", dir, xdg_);
    if (!bus_->started() || !bus_->WaitForOutput("\n")) {
      error = "dbus-daemon did not start: " + bus_->stderrText();
      return false;
    }
    address_ = bus_->stdoutText();
    address_.erase(address_.find('\n'));
    Subprocess keyring({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"}, "",
                       "nimbrel-test-keyring", dir, env());
    if (keyring.Wait(std::chrono::seconds(20)) != 0) {
      error = "gnome-keyring-daemon failed: " + keyring.stderrText();
      return false;
    }
    return true;
  }

  // The environment of a program that uses this keyring.
  std::vector<std::string> env() const {
    std::vector<std::string> e = xdg_;
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return e;
  }

 private:
  std::vector<std::string> xdg_;
  std::string address_;
  std::unique_ptr<Subprocess> bus_;  // killed (by its id) when this object goes
};

}  // namespace e2e
