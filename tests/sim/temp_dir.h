#pragma once

// A fresh folder for one world's files (the service's database and objects, the devices' state
// databases), removed with everything in it when the object goes. Made in /dev/shm when that exists,
// since a world writes many small transactions and never needs them to outlive it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sim {

class TempDir {
 public:
  TempDir() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec)
                           ? "/dev/shm"
                           : std::filesystem::temp_directory_path(ec).string();
    std::string tmpl = base + "/nimbrel-sim-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no folder could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sim
