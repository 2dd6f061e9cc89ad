/*
 * Loads, saves and shares the daemon's settings record. LoadFrom lays the file's text over a
 * record of defaults through DecodeOver, or writes the defaults out when the file does not exist,
 * and returns a Shared that remembers the path. Shared::Update then edits that record and passes
 * the whole of it through Encode and WriteFileAtomic to the same path. Encode and DecodeOver must
 * agree on key names: a setting added to one alone would be lost at the next load.
 */
#include "config/config.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "protocol/fields.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;
using base::SystemError;

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return (home == nullptr || *home == '\0') ? "." : home;
}

// Joins and cleans like a path join should: "./.nimbrel" is ".nimbrel", "/home/u//x" is "/home/u/x".
std::string join(const std::string& dir, const std::string& name) {
  std::string p = (fs::path(dir) / name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Creates `dir` and missing parents, each new one with mode 0700.
Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  fs::path partial;
  // For "/home/u/.nimbrel" this tries "/", "/home", "/home/u" and the full path in turn; EEXIST
  // just means that the step is already there.
  for (const auto& part : p) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return SystemError("mkdir", partial.string(), errno);
  }
  // EEXIST is also the answer when a plain file has the name, so the end result is checked.
  // Passing `ec` makes a failed check read as false instead of throwing.
  if (!fs::is_directory(p, ec)) return SystemError("mkdir", dir, ENOTDIR);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

OrderedJson list(const std::optional<std::vector<std::string>>& l) {
  // Becomes JSON null, which DecodeOver reads back as an absent list, whereas an empty list is
  // written as [].
  if (!l) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : *l) arr.push_back(s);
  return arr;
}

}  // namespace

std::string DefaultConfigDir() { return join(homeDir(), ".nimbrel"); }
std::string DefaultSyncFolder() { return join(homeDir(), "Nimbrel"); }
std::string ConfigPath() { return join(DefaultConfigDir(), "config.json"); }
std::string SocketPath() { return join(DefaultConfigDir(), "daemon.sock"); }
std::string StatePath() { return join(DefaultConfigDir(), "sync-state.db"); }

std::string NewDeviceID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "Failed to generate a device ID: the system's random source failed\n");
    std::abort();
  }
  // Keeps the low four bits and sets the high four to 0100: 0xAB becomes 0x4B, so the third group
  // starts with "4".
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0F];
  }
  return id;
}

Config DefaultConfig() {
  Config c;
  c.ServerURL = kDefaultServerURL;
  c.SyncFolder = DefaultSyncFolder();
  c.DeviceID = NewDeviceID();
  c.MaxConcurrency = 4;
  c.VerifyIntervalSeconds = kDefaultVerifyIntervalSeconds;
  c.Selective.Include = std::vector<std::string>{"/Vault/", "/Memory/"};
  c.Selective.Exclude = std::vector<std::string>{};
  c.LogLevel = "info";
  return c;
}

std::string Encode(const Config& c) {
  OrderedJson j;
  j["serverUrl"] = c.ServerURL;
  j["syncFolder"] = c.SyncFolder;
  j["deviceId"] = c.DeviceID;
  j["maxConcurrency"] = c.MaxConcurrency;
  j["verifyIntervalSeconds"] = c.VerifyIntervalSeconds;
  j["selectiveSync"]["include"] = list(c.Selective.Include);
  j["selectiveSync"]["exclude"] = list(c.Selective.Exclude);
  j["logLevel"] = c.LogLevel;
  j["ignoreDefaults"] = c.IgnoreDefaults;
  j["maxUploadKiBps"] = c.MaxUploadKiBps;
  j["maxDownloadKiBps"] = c.MaxDownloadKiBps;
  // With the replace handler, invalid UTF-8 in a string, such as a folder name, is written as
  // U+FFFD; the default handler would throw.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Stops at the first field that fails, leaving the earlier ones already changed in `c`, so a
// caller should drop the record on error, as LoadFrom does.
Status DecodeOver(const std::string& text, Config& c) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("malformed JSON");
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("the file must hold a JSON object");
  const protocol::Fields<Json> in(j);
  for (auto [key, field] : {std::pair{"serverUrl", &c.ServerURL},
                            {"syncFolder", &c.SyncFolder},
                            {"deviceId", &c.DeviceID},
                            {"logLevel", &c.LogLevel}}) {
    if (auto s = in.Text(key, *field); !s) return s;
  }
  if (auto s = in.Int64("maxConcurrency", c.MaxConcurrency); !s) return s;
  if (auto s = in.Int64("verifyIntervalSeconds", c.VerifyIntervalSeconds); !s) return s;
  if (auto s = in.Bool("ignoreDefaults", c.IgnoreDefaults); !s) return s;
  if (auto s = in.Int64("maxUploadKiBps", c.MaxUploadKiBps); !s) return s;
  if (auto s = in.Int64("maxDownloadKiBps", c.MaxDownloadKiBps); !s) return s;
  auto selective = in.Object("selectiveSync");
  if (!selective) return selective.error();
  if (*selective != nullptr) {
    const protocol::Fields<Json> sel(**selective);
    if (auto s = sel.TextList("include", c.Selective.Include); !s) return s;
    if (auto s = sel.TextList("exclude", c.Selective.Exclude); !s) return s;
  }
  return {};
}

Status WriteFileAtomic(const std::string& requested, const std::string& text) {
  // Write through a symbolic link to the file it names, so that a linked configuration stays linked.
  std::string path = requested;
  // lstat looks at the link itself. Without resolving it, the rename below would replace the link
  // and leave its target untouched.
  struct stat st {};
  if (::lstat(requested.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(requested.c_str(), resolved) != nullptr) path = resolved;
  }
  mode_t mode = 0600;
  if (::stat(path.c_str(), &st) == 0) {
    // A file its owner made read-only stays unchanged, also for a daemon running as root.
    if ((st.st_mode & S_IWUSR) == 0 || ::access(path.c_str(), W_OK) != 0)
      return SystemError("open", path, EACCES);
    // Drops the file type bits: 0100644 becomes 0644.
    mode = st.st_mode & 07777;
  }

  // Placed in the target's directory because rename cannot cross file systems. mkstemp overwrites
  // the X's in `tmp`, which then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return SystemError("create temporary file for", path, errno);
  // `err` is taken by value, so the caller's errno is read before close and unlink can change it.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may accept less than asked: if 60 of 100 bytes go out, the next turn sends the other
    // 40.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must come before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("rename", path, err);
  }
  // Make the rename itself durable.
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has an empty parent, meaning the working directory. Failures from here on are
  // not reported, as the new file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Config Shared::Get() const {
  std::shared_lock lock(mu_);
  return config_;
}

namespace {

int64_t bytesPerSecond(int64_t kib) {
  if (kib <= 0) return 0;
  // The largest KiB count whose product still fits: 9007199254740991 * 1024 = 9223372036854774784.
  // Larger settings are clamped to it, while 100 gives 102400.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1024;
  return std::min(kib, kMax) * 1024;
}

}  // namespace

int64_t Shared::UploadBytesPerSecond() const {
  std::shared_lock lock(mu_);
  return bytesPerSecond(config_.MaxUploadKiBps);
}

int64_t Shared::DownloadBytesPerSecond() const {
  std::shared_lock lock(mu_);
  return bytesPerSecond(config_.MaxDownloadKiBps);
}

// The write lock is held through the disk write, so saves land in the order of the changes and
// readers wait meanwhile. `change` must not call back into this object's locking methods, because
// the mutex is not recursive.
Status Shared::Update(const std::function<void(Config&)>& change) {
  std::unique_lock lock(mu_);
  change(config_);
  return WriteFileAtomic(path_, Encode(config_));
}

Result<std::shared_ptr<Shared>> LoadFrom(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto s = mkdirAll(dir); !s) return s.error().Wrap("create config dir");
  }
  auto text = readFile(path);
  if (!text) {
    // Only a missing file leads to writing defaults; any other read failure is returned, so an
    // existing but unreadable file is not replaced.
    if (!text.error().Is(base::ErrorCode::kNotFound)) return text.error().Wrap("read config");
    auto shared = std::make_shared<Shared>(path, DefaultConfig());
    if (auto s = WriteFileAtomic(path, Encode(shared->Get())); !s)
      return s.error().Wrap("save default config");
    return shared;
  }
  Config c = DefaultConfig();
  if (auto s = DecodeOver(*text, c); !s) return s.error().Wrap("parse config");
  return std::make_shared<Shared>(path, std::move(c));
}

Result<std::shared_ptr<Shared>> Load() { return LoadFrom(ConfigPath()); }

}  // namespace config
