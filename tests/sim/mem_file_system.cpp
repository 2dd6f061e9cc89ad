/*
 * Keeps a folder tree in memory as one ordered map from full path to shared node, so a folder's
 * contents are the keys that start with its path and a slash. Operations check the path first,
 * then the map, and report a change to the listener only after the map already shows it. Open
 * handles share the node itself, so they outlive a rename or removal of its name. Each node has
 * current and flushed content: writes change the first, Sync copies it to the second, and a power
 * loss copies it back. Names, unlike content, take effect for good at once.
 */
#include "mem_file_system.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/sync_names.h"

namespace sim {

// One file or folder, shared by the map and the open handles. While the node is in the map, path
// equals its key, so whatever moves or removes an entry must update both.
struct MemFileSystem::Node {
  fs::FileType type = fs::FileType::kRegular;
  std::string path;  // where it is now; empty once removed
  std::string data;
  std::string durable;  // the content a power loss leaves
  mode_t mode = 0644;
  fs::Time mtime{}, ctime{};
  uint64_t inode = 0;
};

namespace {

// Builds messages such as "rename /a: is a directory". The code stays kOther unless the caller
// passes another; callers tell a missing entry from other failures by the code, not by the text.
base::Error osError(const char* op, std::string_view path, const char* reason,
                    base::ErrorCode code = base::ErrorCode::kOther) {
  return base::Error(std::string(op) + " " + std::string(path) + ": " + reason, code);
}

// The folder that holds `path`; "/" for an entry at the top.
std::string parentOf(std::string_view path) {
  std::string p = fs::ParentOf(path);
  return p.empty() ? "/" : p;
}

// Strictly below: a path is not below itself. The slash test keeps "/ab" from counting as below
// "/a"; "/" needs no such test because it already ends in the slash.
bool isBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder == "/" || path[folder.size()] == '/');
}

}  // namespace

// Shares the node, so a file that is removed or replaced while open can still be read to its end.
// The handle also refers to the file system and must not be used after that is destroyed.
class MemFileSystem::Reader final : public fs::ReadFile {
 public:
  Reader(MemFileSystem& owner, std::shared_ptr<Node> node) : owner_(owner), node_(std::move(node)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The file may have been truncated since the last read. With offset 10 and only 4 bytes left,
    // the subtraction below would wrap around, so this counts as the end of the file.
    if (offset_ >= node_->data.size()) return size_t{0};
    size_t n = std::min(buf.size(), node_->data.size() - offset_);
    std::memcpy(buf.data(), node_->data.data() + offset_, n);
    offset_ += n;
    return n;
  }
  base::Result<fs::FileInfo> Stat() override { return owner_.infoOf(*node_); }

 private:
  MemFileSystem& owner_;
  std::shared_ptr<Node> node_;
  size_t offset_ = 0;
};

// Every write goes to the end of the content; there is no write position. A handle works until it
// is closed or until Crash moves the file system to a new epoch, after which each call on it
// fails.
class MemFileSystem::Writer final : public fs::WriteFile {
 public:
  Writer(MemFileSystem& owner, std::shared_ptr<Node> node, uint64_t epoch)
      : owner_(owner), node_(std::move(node)), epoch_(epoch) {}
  base::Result<size_t> Write(std::string_view data) override {
    if (auto s = usable("write"); !s) return s.error();
    node_->data.append(data);
    owner_.touch(*node_);
    // A removed or replaced file has an empty path: the write still succeeds, but there is no name
    // to report it under.
    if (!node_->path.empty()) owner_.emit(FsChange::Kind::kModify, node_->path, false);
    return data.size();
  }
  base::Status Sync() override {
    if (auto s = usable("fsync"); !s) return s;
    // The only place where content becomes durable. Close does not flush, so a file closed without
    // Sync loses its new content at a power loss.
    node_->durable = node_->data;
    return {};
  }
  base::Result<fs::FileInfo> Stat() override {
    if (auto s = usable("fstat"); !s) return s.error();
    return owner_.infoOf(*node_);
  }
  base::Status Close() override {
    if (auto s = usable("close"); !s) return s;
    closed_ = true;
    return {};
  }

 private:
  base::Status usable(const char* op) {
    if (closed_ || epoch_ != owner_.epoch_) return osError(op, node_->path, "bad file descriptor");
    return {};
  }
  MemFileSystem& owner_;
  std::shared_ptr<Node> node_;
  const uint64_t epoch_;
  bool closed_ = false;
};

MemFileSystem::MemFileSystem(base::Clock& clock) : clock_(clock) {
  auto root = std::make_shared<Node>();
  root->type = fs::FileType::kDirectory;
  root->path = "/";
  root->mode = 0755;
  root->inode = 1;
  root->mtime = root->ctime = clock_.Now();
  nodes_.emplace("/", std::move(root));
}

MemFileSystem::~MemFileSystem() = default;

// The error is handed on unchanged and each refusal is counted in refused_.
base::Status MemFileSystem::check(std::string_view path) {
  auto s = fs::ValidateRelativePath(path);
  if (!s) ++refused_;
  return s;
}

MemFileSystem::Node* MemFileSystem::find(std::string_view path) {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second.get();
}

// Creating or renaming needs an existing parent folder. absent picks the right error for both
// cases, a missing parent and a parent that is a file.
base::Status MemFileSystem::needParentDir(const std::string& path, const char* op) {
  Node* parent = find(parentOf(path));
  if (parent == nullptr || parent->type != fs::FileType::kDirectory) return absent(op, path);
  return {};
}

void MemFileSystem::emit(FsChange::Kind kind, const std::string& path, bool isDir) {
  if (listener_) listener_(FsChange{kind, path, isDir});
}

fs::FileInfo MemFileSystem::infoOf(const Node& n) const {
  fs::FileInfo info;
  info.type = n.type;
  info.size = n.type == fs::FileType::kRegular ? static_cast<int64_t>(n.data.size()) : 0;
  info.modTime = n.mtime;
  info.changeTime = n.ctime;
  info.inode = n.inode;
  info.mode = n.mode;
  return info;
}

void MemFileSystem::touch(Node& n) { n.mtime = n.ctime = clock_.Now(); }

// Walks the ancestors from the top down. For "/a/c/d" it looks at "/a", then "/a/c": if "/a" is a
// file the answer is "not a directory" with kOther, and if "/a" is missing the walk stops and the
// answer is kNotFound.
base::Error MemFileSystem::absent(const char* op, std::string_view path) {
  // As the kernel says: a file on the way is "not a directory", anything else missing is "no such file".
  std::string p(path);
  std::vector<std::string> chain;
  for (std::string at = parentOf(p); at != "/"; at = parentOf(at)) chain.push_back(at);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node* n = find(*it);
    if (n == nullptr) break;
    if (n->type != fs::FileType::kDirectory) return osError(op, path, "not a directory");
  }
  return osError(op, path, "no such file or directory", base::ErrorCode::kNotFound);
}

// Looks only at the first key at or after the folder's path plus a slash. For "/a" the search
// starts at "/a/", so a sibling such as "/a b", which sorts earlier, is not taken for a child. For
// the root the first hit is the root's own key, which is skipped.
bool MemFileSystem::hasChildren(const std::string& dir) const {
  const std::string below = dir == "/" ? "/" : dir + "/";
  auto it = nodes_.lower_bound(below);
  if (it != nodes_.end() && it->first == "/") ++it;
  return it != nodes_.end() && it->first.starts_with(below);
}

// Follow makes no difference, since the tree holds only regular files and folders, no links. The
// root is answered without the path check.
base::Result<fs::FileInfo> MemFileSystem::Stat(std::string_view path, fs::Follow) {
  if (path != "/") {
    if (auto s = check(path); !s) return s.error();
  }
  Node* n = find(path);
  if (n == nullptr) return absent("stat", path);
  return infoOf(*n);
}

base::Result<std::vector<fs::DirEntry>> MemFileSystem::List(std::string_view path) {
  if (path != "/") {
    if (auto s = check(path); !s) return s.error();
  }
  Node* dir = find(path);
  if (dir == nullptr) return absent("open", path);
  if (dir->type != fs::FileType::kDirectory) return osError("open", path, "not a directory");
  std::string prefix = path == "/" ? "/" : std::string(path) + "/";
  std::vector<fs::DirEntry> out;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view name = std::string_view(it->first).substr(prefix.size());
    // The range covers the whole subtree. Listing "/a" meets "c" and "c/d", and the slash drops
    // the second; the empty name is the root itself when "/" is listed.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    out.push_back({std::string(name), infoOf(*it->second)});
  }
  return out;
}

base::Result<std::unique_ptr<fs::ReadFile>> MemFileSystem::OpenRead(std::string_view path, fs::Follow) {
  if (auto s = check(path); !s) return s.error();
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return absent("open", path);
  if (it->second->type != fs::FileType::kRegular) return osError("open", path, "not a regular file");
  return std::unique_ptr<fs::ReadFile>(std::make_unique<Reader>(*this, it->second));
}

base::Result<std::unique_ptr<fs::WriteFile>> MemFileSystem::CreateFile(std::string_view path, mode_t mode,
                                                                       fs::Create create) {
  if (auto s = check(path); !s) return s.error();
  std::string p(path);
  if (auto s = needParentDir(p, "open"); !s) return s.error();
  auto it = nodes_.find(p);
  if (it != nodes_.end()) {
    if (create == fs::Create::kExclusive) return osError("open", path, "file exists");
    if (it->second->type != fs::FileType::kRegular) return osError("open", path, "is a directory");
    // Only the current content is emptied. The durable copy stays, so a power loss before the next
    // Sync brings the old content back.
    it->second->data.clear();
    touch(*it->second);
    emit(FsChange::Kind::kModify, p, false);
    return std::unique_ptr<fs::WriteFile>(std::make_unique<Writer>(*this, it->second, epoch_));
  }
  // The durable content starts empty, so a power loss before the first Sync leaves an empty file
  // rather than no file.
  auto n = std::make_shared<Node>();
  n->path = p;
  // Drops write permission for group and others, as a umask of 022 does: 0666 becomes 0644.
  n->mode = mode & 0777 & ~mode_t{022};
  n->inode = next_inode_++;
  touch(*n);
  nodes_.emplace(p, n);
  emit(FsChange::Kind::kCreate, p, false);
  return std::unique_ptr<fs::WriteFile>(std::make_unique<Writer>(*this, n, epoch_));
}

base::Status MemFileSystem::MakeDirs(std::string_view path, mode_t mode) {
  if (auto s = check(path); !s) return s;
  std::string p(path);
  std::vector<std::string> chain;
  for (std::string at = p; at != "/"; at = parentOf(at)) chain.push_back(at);
  // Goes from the top down so that each parent exists before its child and is reported first.
  // Existing folders keep their mode. A file on the way ends the call before anything was created,
  // because everything above an existing entry exists too.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node* n = find(*it);
    if (n != nullptr) {
      if (n->type != fs::FileType::kDirectory) return osError("mkdir", *it, "file exists");
      continue;
    }
    auto d = std::make_shared<Node>();
    d->type = fs::FileType::kDirectory;
    d->path = *it;
    d->mode = mode & 0777 & ~mode_t{022};
    d->inode = next_inode_++;
    touch(*d);
    nodes_.emplace(*it, d);
    emit(FsChange::Kind::kCreate, *it, true);
  }
  return {};
}

base::Status MemFileSystem::Remove(std::string_view path) {
  if (auto s = check(path); !s) return s;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return absent("remove", path);
  if (it->second->type == fs::FileType::kDirectory) return osError("remove", path, "is a directory");
  // Copied because the key is destroyed by the erase, while the event still needs it.
  std::string p = it->first;
  it->second->path.clear();
  nodes_.erase(it);
  emit(FsChange::Kind::kDelete, p, false);
  return {};
}

base::Status MemFileSystem::RemoveDir(std::string_view path) {
  if (auto s = check(path); !s) return s;
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return absent("rmdir", path);
  if (it->second->type != fs::FileType::kDirectory) return osError("rmdir", path, "not a directory");
  if (hasChildren(it->first)) return osError("rmdir", path, "directory not empty");
  std::string p = it->first;
  it->second->path.clear();
  nodes_.erase(it);
  emit(FsChange::Kind::kDelete, p, true);
  return {};
}

base::Status MemFileSystem::Rename(std::string_view from, std::string_view to) {
  if (auto s = check(from); !s) return s;
  if (auto s = check(to); !s) return s;
  std::string f(from), t(to);
  // Both folders are opened before either entry is looked at, as the real walk does.
  if (auto s = needParentDir(f, "rename"); !s) return s;
  if (auto s = needParentDir(t, "rename"); !s) return s;
  auto src = nodes_.find(f);
  if (src == nodes_.end()) return absent("rename", from);
  // Comes after the lookup, so renaming a missing path to itself still fails. Renaming an existing
  // one to itself changes nothing and reports nothing.
  if (f == t) return {};
  bool dir = src->second->type == fs::FileType::kDirectory;
  if (dir && isBelow(t, f)) return osError("rename", from, "invalid argument");
  auto dst = nodes_.find(t);
  if (dst != nodes_.end()) {
    bool dstDir = dst->second->type == fs::FileType::kDirectory;
    if (dir && !dstDir) return osError("rename", to, "not a directory");
    if (!dir && dstDir) return osError("rename", to, "is a directory");
    if (dstDir && hasChildren(t)) return osError("rename", to, "directory not empty");
    // Cuts handles still open on the replaced file off from the name, so their later writes are
    // not reported as changes to the new file.
    dst->second->path.clear();
    nodes_.erase(dst);
  }
  // The entry and everything below it take their new paths.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  moved.emplace_back(src->first, src->second);
  nodes_.erase(src);
  // The trailing slash keeps "/docs2" in place when "/docs" is moved.
  const std::string below = f + "/";
  for (auto it = nodes_.lower_bound(below); it != nodes_.end() && it->first.starts_with(below);) {
    moved.emplace_back(it->first, it->second);
    it = nodes_.erase(it);
  }
  for (auto& [old, node] : moved) {
    // With "/docs" renamed to "/papers", "/docs/a.txt" keeps its tail "/a.txt" and becomes
    // "/papers/a.txt"; for the entry itself the tail is empty. The nodes are the same objects, so
    // inode, flushed content and open handles move along.
    std::string now = t + old.substr(f.size());
    node->path = now;
    nodes_.emplace(now, node);
  }
  // Only the renamed entry gets a new change time; its modification time and the times of
  // everything below it stay.
  if (Node* n = find(t)) n->ctime = clock_.Now();
  emit(FsChange::Kind::kMoveFrom, f, dir);
  emit(FsChange::Kind::kMoveTo, t, dir);
  return {};
}

// Returns false, not an error, when the target exists, even if it is the source itself. The checks
// are made here first because the target must be looked up before Rename, which would replace it.
// A refused path returns at once and is counted once.
base::Result<bool> MemFileSystem::RenameNoReplace(std::string_view from, std::string_view to) {
  if (auto s = check(from); !s) return s.error();
  if (auto s = check(to); !s) return s.error();
  if (auto s = needParentDir(std::string(from), "rename"); !s) return s.error();
  if (auto s = needParentDir(std::string(to), "rename"); !s) return s.error();
  if (find(from) == nullptr) return absent("rename", from);
  if (find(to) != nullptr) return false;
  if (auto s = Rename(from, to); !s) return s.error();
  return true;
}

// The new epoch disables every writer opened before, in both modes. Without loseUnflushed the
// content stays, but it is not made durable, so a later power loss can still take it. Reverted
// files get new times, and no change is reported to the listener.
void MemFileSystem::Crash(bool loseUnflushed) {
  ++epoch_;
  if (!loseUnflushed) return;
  for (auto& [path, node] : nodes_) {
    if (node->type == fs::FileType::kRegular && node->data != node->durable) {
      node->data = node->durable;
      touch(*node);
    }
  }
}

// A copy of the current content, flushed or not, without the root. Folders have no value, which
// tells them apart from empty files.
std::map<std::string, std::optional<std::string>> MemFileSystem::Tree() const {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [path, node] : nodes_) {
    if (path == "/") continue;
    if (node->type == fs::FileType::kDirectory) {
      out.emplace(path, std::nullopt);
    } else {
      out.emplace(path, node->data);
    }
  }
  return out;
}

}  // namespace sim
