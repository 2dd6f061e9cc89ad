#pragma once

// The daemon's settings, kept in one JSON file (~/.nimbrel/config.json), and the paths of the
// per-user files.
//
// Threads: one `Shared` record per daemon, read and changed from any thread; Get() returns a copy
// taken under the read lock, Update() changes the record in place under the write lock.
// Errors: Load and Update return errors; a file that cannot be parsed is never overwritten.
// The file is replaced atomically (temporary file, flush, rename) and keeps its permissions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace config {

struct SelectiveSync {
  // Path prefixes such as "/Vault/". Absent (null in the file) is not the same as empty ([]) in the
  // file, but the engine treats both as empty.
  std::optional<std::vector<std::string>> Include;
  std::optional<std::vector<std::string>> Exclude;
};

inline constexpr int64_t kDefaultVerifyIntervalSeconds = 600;

struct Config {
  std::string ServerURL;
  std::string SyncFolder;  // as stored; "~/" is expanded by the engine
  std::string DeviceID;
  int64_t MaxConcurrency = 4;
  // How often the whole folder is checked against the service ("verifyIntervalSeconds", seconds);
  // 0 or less turns the check off. Read at each use.
  int64_t VerifyIntervalSeconds = kDefaultVerifyIntervalSeconds;
  SelectiveSync Selective;
  std::string LogLevel;
  // Whether the built-in ignore patterns (editors' and systems' leftovers) apply before the sync
  // folder's own ".nimbrelignore" ("ignoreDefaults"). Read at each use.
  bool IgnoreDefaults = true;
  // Caps on the rate of all uploads together and of all downloads together, in KiB per second
  // ("maxUploadKiBps", "maxDownloadKiBps"); 0 or less is no cap.
  int64_t MaxUploadKiBps = 0;
  int64_t MaxDownloadKiBps = 0;
};

inline constexpr const char* kDefaultServerURL = "http://localhost";

// The per-user folder: $HOME/.nimbrel, or .nimbrel in the working directory when HOME is unset or
// empty. All five functions compute their result afresh and never fail.
std::string DefaultConfigDir();
std::string DefaultSyncFolder();  // $HOME/Nimbrel (or "Nimbrel")
std::string ConfigPath();
std::string SocketPath();
std::string StatePath();

// A new record holding the defaults, with a fresh random device ID.
Config DefaultConfig();
// A random version-4 UUID in its 36-character lower-case form. Aborts when the system's random
// source fails: the daemon cannot make an identity without it.
std::string NewDeviceID();

// Encodes a record as the file holds it: keys in field order, two-space indent, no final line end.
std::string Encode(const Config& config);
// Decodes a file's text over the defaults in `config`: present keys replace, absent keys keep, null
// leaves a text or number alone and makes a list absent.
base::Status DecodeOver(const std::string& text, Config& config);

// The one shared configuration record of a daemon.
class Shared {
 public:
  Shared(std::string path, Config config) : path_(std::move(path)), config_(std::move(config)) {}

  Config Get() const;
  // The transfer caps alone in bytes per second (0: none), without copying the whole record: read
  // for every piece of every transfer.
  int64_t UploadBytesPerSecond() const;
  int64_t DownloadBytesPerSecond() const;
  // Calls `change` with the record under the write lock and saves the file. The change stays in
  // memory even when saving fails; the error names the file.
  base::Status Update(const std::function<void(Config&)>& change);
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::shared_mutex mu_;
  Config config_;  // guarded by mu_
};

// Loads ConfigPath(), creating the folder (0700) and, when missing, a file with the defaults (0600).
base::Result<std::shared_ptr<Shared>> Load();
// As Load, for an explicit file path.
base::Result<std::shared_ptr<Shared>> LoadFrom(const std::string& path);

// Writes `text` to `path` atomically: a temporary file beside it, flushed, then renamed over it. An
// existing file keeps its permissions (a new one gets 0600), a symbolic link keeps pointing at the
// file it names, and a file without write permission for its owner is left unchanged.
base::Status WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace config
