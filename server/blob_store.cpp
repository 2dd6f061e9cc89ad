/*
 * Keeps file contents in a data folder, one file per content, named by its SHA-256. Bytes first go
 * to a fresh file in tmp/; Commit flushes that file and renames it into objects/, so a reader
 * finds a whole object or none. PutBytes runs this path for bytes in memory, while an uploader
 * takes NewTempPath, writes the file itself and then calls Commit. Both subfolders lie below one
 * folder because rename works only within one file system.
 */
#include "blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crypto.h"

namespace server {
namespace {

base::Error sysError(std::string_view what, const std::string& path) {
  return base::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Flushes the names in `folder`: a renamed file's new name is data of the folder, which fsync of
// the file alone does not cover. It reports no error to the caller.
void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Truncates and writes in place, so a caller that needs all or nothing writes to a temporary name
// first, as PutBytes does. After an error a partly written file may remain, and the caller removes
// it.
base::Status WriteFileSynced(const std::string& path, const std::string& bytes, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = sysError("write", path);
      ::close(fd);
      return e;
    }
    // write may take fewer bytes than asked: of 10 bytes, a first call that takes 6 leaves the
    // next to start at offset 6 and ask for 4.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = sysError("flush", path);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sysError("close", path);
  return {};
}

base::Result<std::unique_ptr<FolderBlobStore>> FolderBlobStore::Open(const std::string& folder) {
  for (const char* sub : {"objects", "tmp"}) {
    std::error_code ec;
    std::filesystem::create_directories(folder + "/" + sub, ec);
    if (ec) return base::Error("create " + folder + "/" + sub + ": " + ec.message());
  }
  return std::unique_ptr<FolderBlobStore>(new FolderBlobStore(folder));
}

void FolderBlobStore::RemoveLeftovers() {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder_ + "/tmp", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

std::string FolderBlobStore::NewTempPath() { return folder_ + "/tmp/" + NewId() + ".part"; }

// Does no check of its own: the callers pass the hash through IsSha256Hex first.
std::string FolderBlobStore::objectPath(const std::string& sha256) const {
  return folder_ + "/objects/" + sha256.substr(0, 2) + "/" + sha256;
}

base::Status FolderBlobStore::Commit(const std::string& temp_path, const std::string& sha256) {
  // The failures below leave through here, so the temporary file is removed on each of them; on
  // success the rename has already taken its name away.
  auto fail = [&](base::Error e) {
    ::unlink(temp_path.c_str());
    return e.Wrap("store object");
  };
  if (!IsSha256Hex(sha256)) return fail(base::Error("bad object name"));
  // The bytes are flushed before the rename. In the other order, a crash could leave the final
  // name on a file whose contents never reached the disk.
  int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", temp_path));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return fail(sysError("flush", temp_path));
  std::string dir = folder_ + "/objects/" + sha256.substr(0, 2);
  // An earlier object with the same first two digits may have made the folder, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("create", dir));
  std::string target = objectPath(sha256);
  // Objects are named by their content, so replacing an existing one with the same bytes is harmless.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(sysError("rename to", target));
  syncFolder(dir);
  return {};
}

base::Result<std::string> FolderBlobStore::LocalPath(const std::string& sha256) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name", base::ErrorCode::kNotFound);
  std::string p = objectPath(sha256);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return base::Error("object " + sha256 + " is missing", base::ErrorCode::kNotFound);
  return p;
}

base::Result<ObjectInfo> FolderBlobStore::Stat(const std::string& sha256) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name", base::ErrorCode::kNotFound);
  std::string p = objectPath(sha256);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Only ENOENT means missing. Another failure, such as denied access, keeps its own error, so
    // that the caller does not take an unreadable object for a lost one.
    if (errno == ENOENT) return base::Error("object " + sha256 + " is missing", base::ErrorCode::kNotFound);
    return sysError("examine", p);
  }
  return ObjectInfo{static_cast<std::int64_t>(st.st_size)};
}

base::Result<std::string> FolderBlobStore::PresignUpload(const UploadTicket&, std::int64_t,
                                                         const std::string& own_url) {
  return own_url;  // the service receives the bytes itself
}

base::Result<std::string> FolderBlobStore::PresignDownload(const std::string&, std::int64_t,
                                                           const std::string& own_url) {
  return own_url;
}

base::Status FolderBlobStore::Remove(const std::string& sha256) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name");
  std::string p = objectPath(sha256);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p);
  return {};
}

base::Result<std::string> FolderBlobStore::PutBytes(const std::string& bytes) {
  std::string sha = Sha256Hex(bytes);
  std::string tmp = NewTempPath();
  if (auto s = WriteFileSynced(tmp, bytes); !s) {
    ::unlink(tmp.c_str());
    return s.error().Wrap("store object");
  }
  // Commit removes the temporary file itself when it fails, so there is no unlink here.
  if (auto s = Commit(tmp, sha); !s) return s.error();
  return sha;
}

}  // namespace server
