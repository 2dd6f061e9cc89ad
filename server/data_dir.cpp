#include "data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "postgres_store.h"
#include "sqlite_store.h"

namespace server {

base::Result<DataDir> DataDir::Open(const std::string& path, const std::string& metadata) {
  DataDir d;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Error("data folder " + path + " is not a folder");
    // A folder that was there already keeps its mode: it may be shared on purpose (or be $HOME).
    if ((st.st_mode & 0077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      d.warning = "data folder " + path + " is open to other users (mode " + mode +
                  "); it holds the accounts and the signing key, so consider: chmod 700 " + path;
    }
  } else {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "dir/" names "dir"
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      ::chmod(folder.c_str(), 0700);  // whatever the umask
    } else if (errno != EEXIST) {
      return base::Error("create data folder " + path + ": " + std::strerror(errno));
    }
  }
  d.path = path;
  if (metadata.empty()) {
    auto store = SqliteStore::Open(path + "/metadata.db");
    if (!store) return store.error();
    d.store = std::move(*store);
  } else {
    auto store = PostgresStore::Open(metadata);
    if (!store) return store.error().Wrap("open the metadata database");
    d.store = std::move(*store);
    // Accounts and files kept in the folder's own database are not carried over: an operator who
    // moves to PostgreSQL should know that devices will find none of them there.
    struct stat db {};
    if (::stat((path + "/metadata.db").c_str(), &db) == 0) {
      std::string note = "data folder " + path +
                         " holds a metadata.db that is not used with --metadata: its accounts and files are "
                         "not in the PostgreSQL database";
      d.warning = d.warning.empty() ? note : d.warning + "; " + note;
    }
  }
  auto blobs = FolderBlobStore::Open(path);
  if (!blobs) return blobs.error();
  d.blobs = std::move(*blobs);
  return d;
}

base::Result<std::string> DataDir::SigningKey() const {
  std::string file = path + "/signing.key";
  std::ifstream in(file);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string key = ss.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // The minimum counts characters after line ends are trimmed. A key made below has 64, the hex
    // of 32 bytes.
    if (key.size() < 32) return base::Error("signing key in " + file + " is too short");
    return key;
  }
  std::string key = HexEncode(RandomBytes(32));
  // link() fails when the file exists: when two processes race to make the key, both end up with the
  // winner's.
  std::string tmp = file + "." + NewId();
  // The key is written in full under a unique name before link() gives it the final one, so a
  // reader never finds a half-written key. The temporary file sits in the same folder because hard
  // links can't cross file systems.
  if (auto s = WriteFileSynced(tmp, key + "\n", 0600); !s) return s.error().Wrap("write signing key");
  if (::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return base::Error("write signing key " + file + ": " + why);
  }
  ::unlink(tmp.c_str());
  return SigningKey();
}

}  // namespace server
