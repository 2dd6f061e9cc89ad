// The inotify implementation of Watcher.
//
// inotify watches single folders, so the watcher adds one watch per visible folder of the tree and
// keeps a map from watch descriptor to relative folder path. The kernel reports a watched folder
// that was renamed under its old watch, so the map follows renames itself: the two halves of a move
// (IN_MOVED_FROM and IN_MOVED_TO) carry the same cookie, and a folder moved to a new name inside the
// tree has its path and every descendant's path rewritten; a folder whose IN_MOVED_FROM has no
// partner left the tree, and its watches are removed.
//
// One thread polls the inotify descriptor and an eventfd that Close writes to. It never blocks on the
// event queue: what does not fit waits in a buffer coalesced by path, bounded by
// Options::maxPendingPaths.

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/console.h"
#include "base/mutex.h"
#include "fs/file_system.h"
#include "fs/sync_names.h"
#include "watcher/watcher.h"

namespace watcher {

std::string_view ToString(EventType type) {
  switch (type) {
    case EventType::kCreate:
      return "create";
    case EventType::kModify:
      return "modify";
    case EventType::kDelete:
      return "delete";
    case EventType::kRename:
      return "rename";
    case EventType::kRescan:
      return "rescan";
  }
  return "unknown";
}

namespace {

// No IN_ATTRIB: a change of permissions or times alone is not a change to sync. IN_EXCL_UNLINK
// keeps a file that was unlinked while still open from reporting its later writes.
constexpr uint32_t kFolderMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// How long the thread waits before it offers buffered events to a full queue again.
constexpr int kRetryPushMs = 20;
// How long the thread waits for the second half of a folder's move when the first half ended a read.
constexpr int kMovePairWaitMs = 10;
constexpr int kMovePairReads = 3;
// How many reads an overflow drops at most before the tree is walked again (a bound for a tree that
// keeps changing faster than it can be read).
constexpr int kMaxDrainReads = 64;

const char kLimitLine[] =
    "watcher: the kernel's limit on inotify watches (fs.inotify.max_user_watches) is reached, so some "
    "folders are not watched; they are rescanned every minute instead. To raise the limit run "
    "\"sudo sysctl fs.inotify.max_user_watches=524288\", and keep it across restarts with the line "
    "\"fs.inotify.max_user_watches=524288\" in a file in /etc/sysctl.d/ (for example "
    "/etc/sysctl.d/90-nimbrel.conf).\n";

struct RawEvent {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

class InotifyWatcher final : public Watcher {
 public:
  explicit InotifyWatcher(Options options) : options_(std::move(options)), queue_(kQueueCapacity) {}
  ~InotifyWatcher() override { (void)Close(); }

  base::Status Close() override {
    base::MutexLock life(life_mu_);
    if (closed_) return {};
    closed_ = true;
    if (thread_.joinable()) {
      const uint64_t one = 1;
      while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    inotify_fd_ = wake_fd_ = -1;
    queue_.Close();
    return {};
  }

  base::Result<base::BoundedQueue<Event>*> Watch(const std::string& root) override {
    base::MutexLock life(life_mu_);
    if (closed_) return base::Error("watch " + root + ": the watcher is closed");
    if (started_) return base::Error("watch " + root + ": the watcher already watches " + root_);
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();

    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return base::SystemError("inotify_init1", "", errno).Wrap("create notifier");
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      const int err = errno;
      ::close(inotify_fd_);
      inotify_fd_ = -1;
      return base::SystemError("eventfd", "", err).Wrap("create notifier");
    }

    // The root may be a link to the real folder (a sync folder on another drive), so it alone is
    // followed; nothing below it is.
    root_wd_ = ::inotify_add_watch(inotify_fd_, root_.c_str(), kFolderMask);
    if (root_wd_ < 0) {
      const int err = errno;
      ::close(inotify_fd_);
      ::close(wake_fd_);
      inotify_fd_ = wake_fd_ = -1;
      return base::SystemError("watch", root_, err).Wrap("walk directory tree");
    }
    remember(root_wd_, "/");
    if (auto listed = watchChildren("/"); !listed) {
      ::close(inotify_fd_);
      ::close(wake_fd_);
      inotify_fd_ = wake_fd_ = -1;
      dir_of_wd_.clear();
      wd_of_dir_.clear();
      base::MutexLock lock(mu_);
      unwatched_.clear();
      return listed.error().Wrap("walk directory tree");
    }

    started_ = true;
    thread_ = std::thread([this] { run(); });
    return &queue_;
  }

  std::vector<std::string> UnwatchedFolders() const override {
    base::MutexLock lock(mu_);
    return {unwatched_.begin(), unwatched_.end()};
  }

 private:
  // ---- the thread ----

  void run() {
    for (;;) {
      flushPending();
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, pending_.empty() ? -1 : kRetryPushMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        print("watcher error: " + base::SystemError("poll", "", errno).message() + "\n");
        break;
      }
      if (fds[1].revents != 0) return;  // Close closes the queue after the join
      if ((fds[0].revents & POLLIN) != 0) readEvents();
    }
    queue_.Close();
  }

  // Reads what the kernel has queued and handles it as one batch.
  void readEvents() {
    std::vector<RawEvent> batch;
    if (options_.overflowForTest && options_.overflowForTest()) {
      batch.push_back({.wd = -1, .mask = IN_Q_OVERFLOW, .cookie = 0, .name = {}});
      handleBatch(batch);
      flushPending();
      return;
    }
    readInto(batch);
    // A folder's move is queued as two events; when a read ends between them, the second follows
    // at once, and without it the folder would look moved out and lose its watches.
    for (int i = 0; i < kMovePairReads && hasUnpairedFolderMove(batch); ++i) {
      pollfd fd = {inotify_fd_, POLLIN, 0};
      if (::poll(&fd, 1, kMovePairWaitMs) <= 0) break;
      readInto(batch);
    }
    handleBatch(batch);
    flushPending();
  }

  void readInto(std::vector<RawEvent>& batch) {
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n;
    do {
      n = ::read(inotify_fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;  // EAGAIN: nothing more for now
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      batch.push_back(
          {ev.wd, ev.mask, ev.cookie, ev.len > 0 ? std::string(name, ::strnlen(name, ev.len)) : ""});
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }

  static bool hasUnpairedFolderMove(const std::vector<RawEvent>& batch) {
    std::unordered_set<uint32_t> to;
    for (const RawEvent& e : batch)
      if ((e.mask & IN_MOVED_TO) != 0) to.insert(e.cookie);
    for (const RawEvent& e : batch)
      if ((e.mask & (IN_MOVED_FROM | IN_ISDIR)) == (IN_MOVED_FROM | IN_ISDIR) && to.count(e.cookie) == 0)
        return true;
    return false;
  }

  void handleBatch(const std::vector<RawEvent>& batch) {
    std::unordered_map<uint32_t, const RawEvent*> moved_to;
    for (const RawEvent& e : batch)
      if ((e.mask & IN_MOVED_TO) != 0) moved_to.emplace(e.cookie, &e);
    std::unordered_set<uint32_t> renamed;  // cookies of folders whose watches moved with them

    for (const RawEvent& e : batch) {
      if (root_gone_) return;
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        overflowed();
        return;
      }
      auto it = dir_of_wd_.find(e.wd);
      if (it == dir_of_wd_.end()) continue;  // a watch already forgotten
      if (e.wd == root_wd_ && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
        rootGone();
        return;
      }
      if ((e.mask & IN_IGNORED) != 0) {
        forgetWatch(e.wd);
        continue;
      }
      // A watched folder's own deletion or move is handled through its parent's event.
      if (e.name.empty()) continue;

      const std::string path = fs::JoinPath(it->second, e.name);
      const bool dir = (e.mask & IN_ISDIR) != 0;
      const bool hidden = fs::IsHiddenName(e.name);
      const bool reported = !hidden && (dir || !fs::IsTemporaryName(e.name));

      if ((e.mask & IN_MOVED_FROM) != 0) {
        if (dir && !hidden) {
          const std::optional<std::string> to = destinationOf(e.cookie, moved_to);
          if (to) {
            renameFolder(path, *to);
            renamed.insert(e.cookie);
          } else {
            forgetTree(path);
          }
        }
        if (reported) emit(path, EventType::kRename);
      } else if ((e.mask & (IN_MOVED_TO | IN_CREATE)) != 0) {
        if (hidden) continue;
        // Watched before its kCreate is queued, so a scan that follows the event misses nothing.
        if (dir && !((e.mask & IN_MOVED_TO) != 0 && renamed.count(e.cookie) != 0)) addTree(path);
        if (reported) emit(path, EventType::kCreate);
      } else if ((e.mask & IN_DELETE) != 0) {
        if (dir) forgetTree(path);
        if (reported) emit(path, EventType::kDelete);
      } else if ((e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
        if (reported) emit(path, EventType::kModify);
      }
    }
  }

  // The visible path inside the tree that the move with `cookie` leads to, if the move stays inside.
  std::optional<std::string> destinationOf(
      uint32_t cookie, const std::unordered_map<uint32_t, const RawEvent*>& moved_to) const {
    auto m = moved_to.find(cookie);
    if (m == moved_to.end() || fs::IsHiddenName(m->second->name)) return std::nullopt;
    auto dir = dir_of_wd_.find(m->second->wd);
    if (dir == dir_of_wd_.end()) return std::nullopt;
    return fs::JoinPath(dir->second, m->second->name);
  }

  // The sync folder itself was deleted, moved away or unmounted. Its watch would now report a folder
  // outside the sync folder (a move keeps the watch), so every watch is dropped; the reader decides.
  void rootGone() {
    print("watcher error: the sync folder " + root_ +
          " was deleted or moved away; its changes are no longer watched\n");
    for (const auto& [wd, path] : dir_of_wd_) ::inotify_rm_watch(inotify_fd_, wd);
    dir_of_wd_.clear();
    wd_of_dir_.clear();
    {
      base::MutexLock lock(mu_);
      unwatched_.clear();
    }
    root_gone_ = true;
    emit("/", EventType::kRescan);
  }

  // The kernel's queue overflowed, so events were lost: folders may have been made, renamed or removed
  // without a word. What is still queued is dropped as well (it describes changes the walk below
  // sees), the map of watches is built again from the tree as it is now, and the reader rescans it
  // all. inotify hands a folder that is watched already its old descriptor, which then stands for the
  // folder's current path; the watches of folders no longer found are removed.
  void overflowed() {
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
      std::vector<RawEvent> lost;
      readInto(lost);
      if (lost.empty()) break;
    }
    std::unordered_map<int, std::string> old;
    old.swap(dir_of_wd_);
    wd_of_dir_.clear();
    {
      base::MutexLock lock(mu_);
      unwatched_.clear();
    }
    remember(root_wd_, "/");
    if (auto listed = watchChildren("/"); !listed) {
      dir_of_wd_.merge(old);  // every watch goes with the root
      rootGone();
      return;
    }
    for (const auto& [wd, path] : old) {
      if (dir_of_wd_.count(wd) == 0) ::inotify_rm_watch(inotify_fd_, wd);
    }
    emit("/", EventType::kRescan);
  }

  // ---- the map of watches ----

  void remember(int wd, const std::string& path) {
    dir_of_wd_[wd] = path;
    wd_of_dir_[path] = wd;
  }

  void forgetWatch(int wd) {
    auto it = dir_of_wd_.find(wd);
    if (it == dir_of_wd_.end()) return;
    auto back = wd_of_dir_.find(it->second);
    if (back != wd_of_dir_.end() && back->second == wd) wd_of_dir_.erase(back);
    dir_of_wd_.erase(it);
    retryUnwatched();
  }

  // The entries of wd_of_dir_ for `folder` and every folder below it.
  std::vector<std::pair<std::string, int>> watchesUnder(const std::string& folder) const {
    std::vector<std::pair<std::string, int>> out;
    if (auto self = wd_of_dir_.find(folder); self != wd_of_dir_.end()) out.push_back(*self);
    const std::string prefix = folder + "/";
    for (auto it = wd_of_dir_.lower_bound(prefix); it != wd_of_dir_.end() && it->first.starts_with(prefix);
         ++it)
      out.push_back(*it);
    return out;
  }

  // A folder that was deleted or left the tree: its watches and those below it go, and so do its
  // entries in the list of unwatched folders.
  void forgetTree(const std::string& folder) {
    const auto gone = watchesUnder(folder);
    for (const auto& [path, wd] : gone) {
      ::inotify_rm_watch(inotify_fd_, wd);
      dir_of_wd_.erase(wd);
      wd_of_dir_.erase(path);
    }
    {
      base::MutexLock lock(mu_);
      std::erase_if(unwatched_, [&](const std::string& p) { return fs::IsAtOrBelow(p, folder); });
    }
    if (!gone.empty()) retryUnwatched();
  }

  // A folder renamed inside the tree keeps its watches; only the paths they stand for change.
  void renameFolder(const std::string& from, const std::string& to) {
    // A rename may replace an empty folder at `to`, whose watch is about to go. Nothing watched at
    // `from`: the map shows the tree after the move already (a walk after an overflow saw it), and
    // the watches at `to` are the moved folder's own.
    const auto moving = watchesUnder(from);
    if (!moving.empty()) {
      for (const auto& [path, wd] : watchesUnder(to)) {
        wd_of_dir_.erase(path);
        dir_of_wd_.erase(wd);
        ::inotify_rm_watch(inotify_fd_, wd);
      }
    }
    for (const auto& [path, wd] : moving) {
      const std::string moved = to + path.substr(from.size());
      wd_of_dir_.erase(path);
      wd_of_dir_[moved] = wd;
      dir_of_wd_[wd] = moved;
    }
    base::MutexLock lock(mu_);
    std::set<std::string> renamed;
    for (auto it = unwatched_.begin(); it != unwatched_.end();) {
      if (fs::IsAtOrBelow(*it, from)) {
        renamed.insert(to + it->substr(from.size()));
        it = unwatched_.erase(it);
      } else {
        ++it;
      }
    }
    unwatched_.merge(renamed);
  }

  // ---- adding watches ----

  enum class AddResult { kAdded, kKnown, kLimit, kFailed };

  AddResult addWatch(const std::string& path) {
    int wd;
    if (options_.maxWatchesForTest != 0 && dir_of_wd_.size() >= options_.maxWatchesForTest) {
      wd = -1;
      errno = ENOSPC;
    } else {
      wd = ::inotify_add_watch(inotify_fd_, absolute(path).c_str(), kFolderMask | IN_DONT_FOLLOW);
    }
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) return AddResult::kLimit;
      // Gone, or replaced by a file or a link, before it could be watched: its removal is reported.
      if (err != ENOENT && err != ENOTDIR)
        print("watcher error: " + base::SystemError("watch", path, err).message() + "\n");
      return AddResult::kFailed;
    }
    // Already watched: the walk and an event reached it both, or a bind mount shows a folder twice
    // (it stays under its first path, and the walk does not go round in a loop).
    if (dir_of_wd_.count(wd) != 0) return AddResult::kKnown;
    remember(wd, path);
    return AddResult::kAdded;
  }

  // Watches `folder` and every visible folder below it. A folder is watched before its entries are
  // listed, so an entry made meanwhile is listed or reported.
  void addTree(const std::string& folder) {
    switch (addWatch(folder)) {
      case AddResult::kAdded:
        (void)watchChildren(folder);
        break;
      case AddResult::kLimit:
        markUnwatched(folder);
        break;
      case AddResult::kKnown:
      case AddResult::kFailed:
        break;
    }
  }

  // Watches the visible folders below `folder` (itself already watched). Only a failure to list the
  // root is an error.
  base::Status watchChildren(const std::string& folder) {
    std::vector<std::string> todo = {folder};
    while (!todo.empty()) {
      const std::string dir = std::move(todo.back());
      todo.pop_back();
      DIR* d = ::opendir(absolute(dir).c_str());
      if (d == nullptr) {
        const int err = errno;
        if (dir == "/") return base::SystemError("open", root_, err);
        if (err != ENOENT && err != ENOTDIR)
          print("watcher error: " + base::SystemError("open", dir, err).message() + "\n");
        continue;
      }
      std::vector<std::string> subfolders;
      while (dirent* ent = ::readdir(d)) {
        const std::string_view name = ent->d_name;
        if (name == "." || name == ".." || fs::IsHiddenName(name)) continue;
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(absolute(fs::JoinPath(dir, name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) subfolders.push_back(fs::JoinPath(dir, name));
      }
      ::closedir(d);
      for (std::string& sub : subfolders) {
        switch (addWatch(sub)) {
          case AddResult::kAdded:
            todo.push_back(std::move(sub));
            break;
          case AddResult::kLimit:
            markUnwatched(sub);
            break;
          case AddResult::kKnown:
          case AddResult::kFailed:
            break;
        }
      }
    }
    return {};
  }

  // A folder the kernel's limit kept from being watched: listed, rescanned, and the limit named once.
  void markUnwatched(const std::string& folder) {
    bool added;
    {
      base::MutexLock lock(mu_);
      added = unwatched_.insert(folder).second;
    }
    if (!limit_reported_) {
      limit_reported_ = true;
      print(kLimitLine);
    }
    if (added) emit(folder, EventType::kRescan);
  }

  // After watches were freed, the folders that hit the limit are tried again, in order, until the
  // limit is met again. A folder watched now is rescanned, since it went unwatched until now.
  void retryUnwatched() {
    std::vector<std::string> folders;
    {
      base::MutexLock lock(mu_);
      folders.assign(unwatched_.begin(), unwatched_.end());
    }
    for (const std::string& folder : folders) {
      const AddResult r = addWatch(folder);
      if (r == AddResult::kLimit) return;
      {
        base::MutexLock lock(mu_);
        unwatched_.erase(folder);
      }
      if (r != AddResult::kAdded) continue;  // gone meanwhile: its deletion is reported
      (void)watchChildren(folder);
      emit(folder, EventType::kRescan);
    }
  }

  // ---- events ----

  // Queues an event, or keeps it in the buffer when the queue is full or the buffer already holds
  // events (which go first).
  void emit(const std::string& path, EventType type) {
    struct stat st;
    Event ev{.Path = path,
             .Type = type,
             .IsDir = ::lstat(absolute(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode),
             .Timestamp = base::RealClock().Now()};
    if (pending_.empty() && queue_.TryPush(ev)) return;
    bufferEvent(std::move(ev));
  }

  void bufferEvent(Event ev) {
    // A rescan of the whole tree waiting covers every later change until it is handed over.
    if (auto all = pending_index_.find("/");
        all != pending_index_.end() && all->second->Type == EventType::kRescan)
      return;
    if (auto it = pending_index_.find(ev.Path); it != pending_index_.end()) {
      // A rescan waiting for a folder covers a later create or modify of it; a deletion or move of it
      // does not, and replaces it.
      const bool keep_rescan = it->second->Type == EventType::kRescan &&
                               (ev.Type == EventType::kCreate || ev.Type == EventType::kModify);
      if (!keep_rescan) *it->second = std::move(ev);
      return;
    }
    if (pending_.size() >= options_.maxPendingPaths || (ev.Path == "/" && ev.Type == EventType::kRescan)) {
      pending_.clear();
      pending_index_.clear();
      ev =
          Event{.Path = "/", .Type = EventType::kRescan, .IsDir = true, .Timestamp = base::RealClock().Now()};
    }
    pending_.push_back(std::move(ev));
    pending_index_[pending_.back().Path] = std::prev(pending_.end());
  }

  void flushPending() {
    while (!pending_.empty() && queue_.TryPush(pending_.front())) {
      pending_index_.erase(pending_.front().Path);
      pending_.pop_front();
    }
  }

  void print(const std::string& line) const {
    if (options_.printForTest) {
      options_.printForTest(line);
    } else {
      base::Out(line);
    }
  }

  std::string absolute(const std::string& path) const { return path == "/" ? root_ : root_ + path; }

  const Options options_;
  base::BoundedQueue<Event> queue_;

  base::Mutex life_mu_;  // serialises Watch and Close
  bool started_ GUARDED_BY(life_mu_) = false;
  bool closed_ GUARDED_BY(life_mu_) = false;
  std::thread thread_ GUARDED_BY(life_mu_);

  // Set by Watch before the thread starts, then used by the thread alone until Close joins it.
  std::string root_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  int root_wd_ = -1;
  bool root_gone_ = false;
  bool limit_reported_ = false;
  std::unordered_map<int, std::string> dir_of_wd_;
  std::map<std::string, int> wd_of_dir_;  // ordered, so the folders below one are a range
  std::list<Event> pending_;
  std::unordered_map<std::string, std::list<Event>::iterator> pending_index_;

  mutable base::Mutex mu_;
  std::set<std::string> unwatched_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Watcher> New(Options options) { return std::make_unique<InotifyWatcher>(std::move(options)); }

}  // namespace watcher
