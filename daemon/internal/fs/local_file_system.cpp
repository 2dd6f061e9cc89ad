/*
 * Carries out file operations inside one root folder and lets no symbolic link stand in for a
 * folder on the way. Except in MakeDirs, which walks and creates by itself, each operation first
 * has openParent check the path and open the folder that holds the last segment. It then works on
 * that descriptor and the bare name, so a folder renamed or swapped meanwhile cannot redirect it.
 * OpenRead and CreateFile hand out objects that own their descriptor and keep the path for
 * messages. All objects share one flag that remembers a kernel without openat2().
 */
#include "fs/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace fs {

using base::Error;
using base::Result;
using base::Status;
using base::SystemError;

namespace {

// Set once the kernel has answered ENOSYS to openat2(); later walks go by segments at once.
std::atomic<bool> gNoOpenat2{false};

// Owns one descriptor, with -1 for none. It can be moved but not copied, so no two objects close
// the same number.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Moving an object onto itself would otherwise close its descriptor and leave it empty.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Zero is a valid descriptor, so the test is for negative numbers. Calling it twice does no
  // harm.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Makes the entries of the folder behind `dirFd` (an O_PATH descriptor is fine) durable, so that a
// rename that has returned survives a power loss: otherwise the file could come back under its old
// name while the state database already records the new one.
Status syncFolder(int dirFd, const std::string& path) {
  // The folder is opened again through "." because fsync() refuses an O_PATH descriptor. The error
  // number is read before the destructor closes the descriptor and could change it.
  UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return SystemError("sync folder of", path, errno);
  return {};
}

// Syncs the destination's folder and, for a move between folders, the source's too.
Status syncRenamed(int fromDir, int toDir, std::string_view from, std::string_view to) {
  if (auto s = syncFolder(toDir, std::string(to)); !s) return s;
  struct stat a {
  }, b{};
  // Two descriptors of one folder have different numbers, so device and inode decide whether it is
  // the same. If either fstat() fails, the source is synced anyway, which at worst costs a second
  // sync.
  if (::fstat(fromDir, &a) == 0 && ::fstat(toDir, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return {};
  return syncFolder(fromDir, std::string(from));
}

FileInfo toInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  } else {
    // FIFOs, sockets and devices.
    info.type = FileType::kOther;
  }
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are added up first and then cut to the resolution of Time.
  info.modTime = Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.changeTime = Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  info.inode = static_cast<uint64_t>(st.st_ino);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  info.mode = st.st_mode & 07777;
  return info;
}

Error linkError(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": is a symbolic link");
}

Error notRegular(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": not a regular file");
}

// For operations that need a name inside a parent folder; the root has none here and is reported
// as a directory.
Error refuseRoot(std::string_view op) { return SystemError(op, "/", EISDIR); }

// Clears O_NONBLOCK, which only served to open FIFOs and devices without waiting.
Status clearNonBlock(int fd, std::string_view op, std::string_view path) {
  // The current flags are read first, so that clearing one keeps the others.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return SystemError(op, path, errno);
  return {};
}

// Takes over a descriptor that OpenRead has already found to be a regular file. The path serves
// only for messages.
class LocalReadFile final : public ReadFile {
 public:
  LocalReadFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // May return fewer bytes than the buffer holds; zero for a buffer that is not empty means the
  // end of the file. A read interrupted by a signal is tried again.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("read", path_, errno);
    }
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    // Asks the descriptor, so the answer is about the open file even if its name now belongs to
    // another.
    if (::fstat(fd_.get(), &st) != 0) return SystemError("stat", path_, errno);
    return toInfo(st);
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

// After Close the descriptor is -1 and further calls answer EBADF, so they cannot reach an
// unrelated file that was given the same number. Without a Close the destructor closes the file
// and an error from that is lost.
class LocalWriteFile final : public WriteFile {
 public:
  LocalWriteFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // May take only part of the data, so the caller has to go on with the rest, as WriteAll does.
  Result<size_t> Write(std::string_view data) override {
    if (fd_.get() < 0) return SystemError("write", path_, EBADF);
    for (;;) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError("write", path_, errno);
    }
  }

  Status Sync() override {
    if (fd_.get() < 0) return SystemError("sync", path_, EBADF);
    if (::fsync(fd_.get()) != 0) return SystemError("sync", path_, errno);
    return {};
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (fd_.get() < 0) return SystemError("stat", path_, EBADF);
    if (::fstat(fd_.get(), &st) != 0) return SystemError("stat", path_, errno);
    return toInfo(st);
  }

  void StartWriteback() override {
    // A length of zero means up to the end of the file. This only starts the writing of dirty
    // pages, so that a later Sync has less to wait for. It makes nothing durable by itself, and
    // its result is ignored for that reason.
    if (fd_.get() >= 0) (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

  Status SetModTime(Time t) override {
    if (fd_.get() < 0) return SystemError("set modification time of", path_, EBADF);
    // Split into whole seconds and the rest: 1'500'000'000 ns gives 1 s and 500'000'000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The access time is left as it is.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000}};
    if (::futimens(fd_.get(), times) != 0) return SystemError("set modification time of", path_, errno);
    return {};
  }

  // A second call reports EBADF. An interrupted close counts as done; other errors are passed on,
  // since a delayed write failure can appear here.
  Status Close() override {
    if (fd_.get() < 0) return SystemError("close", path_, EBADF);
    // The descriptor is gone after close(2) whatever it answers; never close it twice.
    if (::close(fd_.release()) != 0 && errno != EINTR) return SystemError("close", path_, errno);
    return {};
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

// The folder's segments below the root: "/a/b/c" gives "a", "b", "c".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  // The path must begin with a slash; an empty one must not get here. The views point into the
  // caller's string and live only as long as it does. For "/a/b" the loop sees "a/b", stores "a",
  // then sees "b", finds no slash, stores it and stops.
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Tells a link in the way from any other failure of a walk step.
Error walkError(int dirfd, std::string_view segment, int err, std::string_view op, std::string_view path) {
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can answer ENOTDIR, just as a plain file does,
  // so the entry itself has to be looked at.
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dirfd, std::string(segment).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Error(std::string(op) + " " + std::string(path) + ": a folder in the path is a symbolic link");
    }
  }
  // The error number comes in as an argument because the fstatat() above may have changed errno.
  return SystemError(op, path, err);
}

}  // namespace

// The open parent folder of an entry and the entry's name in it; the name is empty for the root.
class LocalFileSystem::Parent {
 public:
  Parent(UniqueFd dir, std::string leaf) : dir_(std::move(dir)), leaf_(std::move(leaf)) {}
  // Still owned by this object, so the number is good only while the Parent lives.
  int dir() const { return dir_.get(); }
  const std::string& leaf() const { return leaf_; }
  bool isRoot() const { return leaf_.empty(); }

 private:
  UniqueFd dir_;
  std::string leaf_;
};

// The root is neither opened nor checked here. Each operation opens it anew, so a missing root
// shows up as the error of that operation.
LocalFileSystem::LocalFileSystem(std::string root, Resolve resolve)
    : root_(std::move(root)), resolve_(resolve) {}

// For "/a/b/c.txt" the last slash is at 4, so the leaf is "c.txt" and the folder to open is "a/b".
// Nothing is said about the leaf: whether it exists or is a link is for the caller to find out.
Result<LocalFileSystem::Parent> LocalFileSystem::openParent(std::string_view path, std::string_view op) {
  // Told apart first, because ValidateRelativePath refuses "/".
  const bool isRoot = path == "/";
  if (!isRoot) {
    if (auto ok = ValidateRelativePath(path); !ok) return ok.error().Wrap(op);
  }
  // O_PATH is enough as a starting point for the calls relative to it and needs no read permission
  // on the folder. A link in root_ itself is followed; the ban on links starts below it.
  UniqueFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return SystemError(op, path, errno);
  if (isRoot) return Parent(std::move(dir), "");

  const size_t last = path.rfind('/');
  const std::string leaf(path.substr(last + 1));
  // The entry lies directly in the root, as in "/c.txt", so there is nothing to walk.
  if (last == 0) return Parent(std::move(dir), leaf);

  if (resolve_ == Resolve::kAuto && !gNoOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // The kernel resolves the whole path in one call and refuses any link in it as well as any way
    // out of the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string rel(path.substr(1, last - 1));
    const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Parent(UniqueFd(static_cast<int>(fd)), leaf);
    // Only a missing system call leads on to the walk below. Any other error is the answer, since
    // trying again by segments could blur it.
    if (errno != ENOSYS) {
      if (errno == ELOOP)
        return Error(std::string(op) + " " + std::string(path) + ": a folder in the path is a symbolic link");
      return SystemError(op, path, errno);
    }
    // Relaxed order is enough: the flag only goes from false to true and guards no other data. A
    // thread that misses the change just makes one more failing call.
    gNoOpenat2.store(true, std::memory_order_relaxed);
  }
  // Opens one name at a time, each relative to the folder just opened and without following a
  // link, so no step can be led elsewhere.
  for (std::string_view seg : segments(path.substr(0, last))) {
    const std::string name(seg);
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return walkError(dir.get(), seg, errno, op, path);
    // The assignment closes the folder just left, so the walk holds at most two of its folders
    // open.
    dir = std::move(next);
  }
  return Parent(std::move(dir), leaf);
}

Result<FileInfo> LocalFileSystem::Stat(std::string_view path, Follow follow) {
  auto p = openParent(path, "stat");
  if (!p) return p.error();
  struct stat st {};
  // The root has an empty leaf, which fstatat() would not find, so its own descriptor is asked.
  // The follow choice touches only the last segment.
  const int rc = p->isRoot() ? ::fstat(p->dir(), &st)
                             : ::fstatat(p->dir(), p->leaf().c_str(), &st,
                                         follow == Follow::kLastLink ? 0 : AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return SystemError("stat", path, errno);
  return toInfo(st);
}

Result<std::vector<DirEntry>> LocalFileSystem::List(std::string_view path) {
  auto p = openParent(path, "list");
  if (!p) return p.error();
  // The descriptor from openParent is O_PATH and cannot be listed, so the root is opened again
  // through "." and other folders by name.
  const int fd = p->isRoot()
                     ? ::openat(p->dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::openat(p->dir(), p->leaf().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return linkError("list", path);
    return SystemError("list", path, errno);
  }
  // On success the stream owns the descriptor and closedir() closes it. On failure it is still
  // ours and has to be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved because close() may change errno.
    const int err = errno;
    ::close(fd);
    return SystemError("list", path, err);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // is reset each time because the calls in the loop may have set it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      if (err != 0) {
        ::closedir(d);
        return SystemError("list", path, err);
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Describes the entry itself, so a link is listed as a link. An entry removed since readdir()
    // fails here and is kept with its error.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back(DirEntry{std::string(name), toInfo(st)});
    } else {
      // The root must not give a double slash: "/" and "x" make "/x", "/a" and "x" make "/a/x".
      const std::string child = (path == "/" ? "" : std::string(path)) + "/" + std::string(name);
      entries.push_back(DirEntry{std::string(name), SystemError("stat", child, errno)});
    }
  }
  ::closedir(d);
  // readdir() promises no order. Comparing the strings gives byte order, which does not depend on
  // the locale.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::unique_ptr<ReadFile>> LocalFileSystem::OpenRead(std::string_view path, Follow follow) {
  auto p = openParent(path, "open");
  if (!p) return p.error();
  if (p->isRoot()) return refuseRoot("open");
  // Zero when a link in the last place may be followed. The same choice governs the look and the
  // open, so both treat the entry alike.
  const int nofollow = follow == Follow::kLastLink ? 0 : AT_SYMLINK_NOFOLLOW;
  // Look before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::fstatat(p->dir(), p->leaf().c_str(), &st, nofollow) != 0) return SystemError("open", path, errno);
  // Reached only when links are not followed, as a followed link gives the facts of its target.
  if (S_ISLNK(st.st_mode)) return linkError("open", path);
  if (!S_ISREG(st.st_mode)) return notRegular("open", path);
  // O_NONBLOCK: should a FIFO have taken the file's place since, opening it does not wait for a writer.
  UniqueFd fd(::openat(p->dir(), p->leaf().c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (nofollow != 0 ? O_NOFOLLOW : 0)));
  if (fd.get() < 0) {
    // A link took the file's place after the look. When links are followed, ELOOP means too many
    // of them instead and is reported as it is.
    if (errno == ELOOP && nofollow != 0) return linkError("open", path);
    return SystemError("open", path, errno);
  }
  // The entry may have been swapped between the look and the open, so the type is checked again on
  // what was really opened.
  if (::fstat(fd.get(), &st) != 0) return SystemError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("open", path);
  if (auto ok = clearNonBlock(fd.get(), "open", path); !ok) return ok.error();
  return std::unique_ptr<ReadFile>(std::make_unique<LocalReadFile>(std::move(fd), std::string(path)));
}

Result<std::unique_ptr<WriteFile>> LocalFileSystem::CreateFile(std::string_view path, mode_t mode,
                                                               Create create) {
  auto p = openParent(path, "create");
  if (!p) return p.error();
  if (p->isRoot()) return refuseRoot("create");
  struct stat st {};
  // A failed look is not an error yet: usually the file does not exist, and openat() reports
  // anything worse. Exclusive creation needs no look, since O_EXCL refuses whatever has the name,
  // links included.
  if (create == Create::kTruncate && ::fstatat(p->dir(), p->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return linkError("create", path);
    if (!S_ISREG(st.st_mode)) return notRegular("create", path);
  }
  // O_TRUNC is left out on purpose: the file is emptied further down, once the descriptor is known
  // to be a regular file. O_NONBLOCK keeps the open from waiting for a reader should a FIFO be
  // there.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (create == Create::kExclusive) flags |= O_EXCL;
  // The mode counts only for a new file and is reduced by the umask; an existing file keeps its
  // own.
  UniqueFd fd(::openat(p->dir(), p->leaf().c_str(), flags, mode));
  if (fd.get() < 0) {
    if (errno == ELOOP) return linkError("create", path);
    return SystemError("create", path, errno);
  }
  if (::fstat(fd.get(), &st) != 0) return SystemError("create", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular("create", path);
  if (create == Create::kTruncate && ::ftruncate(fd.get(), 0) != 0) return SystemError("create", path, errno);
  if (auto ok = clearNonBlock(fd.get(), "create", path); !ok) return ok.error();
  return std::unique_ptr<WriteFile>(std::make_unique<LocalWriteFile>(std::move(fd), std::string(path)));
}

Status LocalFileSystem::MakeDirs(std::string_view path, mode_t mode) {
  // This also refuses "/", which openParent would let through.
  if (auto ok = ValidateRelativePath(path); !ok) return ok.error().Wrap("mkdir");
  UniqueFd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return SystemError("mkdir", path, errno);
  // Folders made before a failing step stay in place. A later call simply passes through them.
  for (std::string_view seg : segments(path)) {
    const std::string name(seg);
    // EEXIST may stand for a folder, a file or a link. The open that follows accepts only a real
    // folder.
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return SystemError("mkdir", path, errno);
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return walkError(dir.get(), seg, errno, "mkdir", path);
    dir = std::move(next);
  }
  return {};
}

Status LocalFileSystem::Remove(std::string_view path) {
  auto p = openParent(path, "remove");
  if (!p) return p.error();
  if (p->isRoot()) return refuseRoot("remove");
  // Without flags unlinkat() takes away a file or a link, not what the link points to, and refuses
  // a folder.
  if (::unlinkat(p->dir(), p->leaf().c_str(), 0) != 0) return SystemError("remove", path, errno);
  return {};
}

Status LocalFileSystem::RemoveDir(std::string_view path) {
  auto p = openParent(path, "remove");
  if (!p) return p.error();
  if (p->isRoot()) return refuseRoot("remove");
  // Succeeds only for an empty folder; nothing is removed recursively.
  if (::unlinkat(p->dir(), p->leaf().c_str(), AT_REMOVEDIR) != 0) return SystemError("remove", path, errno);
  return {};
}

// Replaces an existing target in one step, so others see either the old file or the new one. Both
// parent folders are opened before anything moves, so a bad path on either side changes nothing.
Status LocalFileSystem::Rename(std::string_view from, std::string_view to) {
  auto pf = openParent(from, "rename");
  if (!pf) return pf.error();
  auto pt = openParent(to, "rename");
  if (!pt) return pt.error();
  const std::string both = std::string(from) + " to " + std::string(to);
  if (pf->isRoot() || pt->isRoot()) return refuseRoot("rename");
  if (::renameat(pf->dir(), pf->leaf().c_str(), pt->dir(), pt->leaf().c_str()) != 0) {
    return SystemError("rename", both, errno);
  }
  // An error from here means that the move is done but perhaps not durable; it is not undone.
  return syncRenamed(pf->dir(), pt->dir(), from, to);
}

// True means moved, false means that the target exists and nothing changed; anything else is an
// error. The kernel makes the check and the move in one step, so a file created at the last moment
// is not overwritten.
Result<bool> LocalFileSystem::RenameNoReplace(std::string_view from, std::string_view to) {
  auto pf = openParent(from, "rename");
  if (!pf) return pf.error();
  auto pt = openParent(to, "rename");
  if (!pt) return pt.error();
  const std::string both = std::string(from) + " to " + std::string(to);
  if (pf->isRoot() || pt->isRoot()) return refuseRoot("rename");
  if (::renameat2(pf->dir(), pf->leaf().c_str(), pt->dir(), pt->leaf().c_str(), RENAME_NOREPLACE) == 0) {
    if (auto s = syncRenamed(pf->dir(), pt->dir(), from, to); !s) return s.error();
    return true;
  }
  if (errno == EEXIST) return false;
  // EINVAL can mean that the file system does not know the flag, ENOSYS that the kernel lacks the
  // call. Other errors would not go away with a hard link.
  if (errno != EINVAL && errno != ENOSYS) return SystemError("rename", both, errno);
  // A file system without RENAME_NOREPLACE: a hard link fails just as atomically when `to` exists.
  if (::linkat(pf->dir(), pf->leaf().c_str(), pt->dir(), pt->leaf().c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    return SystemError("rename", both, errno);
  }
  // Until this call the file has both names. If it fails, both stay and the error is reported, but
  // the content is not lost. Folders do not get this far, since they cannot be hard-linked.
  if (::unlinkat(pf->dir(), pf->leaf().c_str(), 0) != 0) return SystemError("rename", both, errno);
  if (auto s = syncRenamed(pf->dir(), pt->dir(), from, to); !s) return s.error();
  return true;
}

}  // namespace fs
