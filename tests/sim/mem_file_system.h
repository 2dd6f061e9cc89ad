#pragma once

// MemFileSystem is a device's sync folder held in memory, behind the engine's file-system seam, with
// the same path rules and errors as the real one (fs::NewLocalFileSystem). It also keeps what a power
// loss would leave: each file's content as of its last Sync (a rename carries it along, since a
// rename is on the disk when it returns), so that Crash(true) puts back only what was flushed, as a
// device that lost power finds its disk. Every change is reported to the listener (the simulated
// watcher), whoever made it: the engine's own writes are seen as the kernel would report them.
//
// Times come from the world's clock. Symbolic links and hard links are not simulated.
// Threads: one thread (the world's). Ownership: borrows the clock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "fs/file_system.h"

namespace sim {

// One change of the folder as a kernel notifier sees it.
struct FsChange {
  enum class Kind { kCreate, kModify, kDelete, kMoveFrom, kMoveTo };
  Kind kind;
  std::string path;
  bool isDir = false;
};

class MemFileSystem final : public fs::FileSystem {
 public:
  explicit MemFileSystem(base::Clock& clock);
  ~MemFileSystem() override;

  base::Result<fs::FileInfo> Stat(std::string_view path, fs::Follow follow) override;
  base::Result<std::vector<fs::DirEntry>> List(std::string_view path) override;
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view path, fs::Follow follow) override;
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view path, mode_t mode,
                                                          fs::Create create) override;
  base::Status MakeDirs(std::string_view path, mode_t mode) override;
  base::Status Remove(std::string_view path) override;
  base::Status RemoveDir(std::string_view path) override;
  base::Status Rename(std::string_view from, std::string_view to) override;
  base::Result<bool> RenameNoReplace(std::string_view from, std::string_view to) override;

  // Receives every change, in the order they happened.
  void OnChange(std::function<void(const FsChange&)> listener) { listener_ = std::move(listener); }

  // A power loss: open files are lost, and with `loseUnflushed` every file goes back to its content
  // as of its last Sync (a file never synced is empty). Folders and renames survive.
  void Crash(bool loseUnflushed);

  // The whole tree: path -> content for files, path -> nullopt for folders ("/" left out).
  std::map<std::string, std::optional<std::string>> Tree() const;
  // Calls of every kind that failed because the path was refused (escapes, "..", NUL): the check
  // that nothing outside the folder is touched counts on this being zero.
  uint64_t RefusedPaths() const { return refused_; }

 private:
  struct Node;
  class Reader;
  class Writer;
  friend class Writer;

  base::Status check(std::string_view path);
  Node* find(std::string_view path);
  base::Status needParentDir(const std::string& path, const char* op);
  void emit(FsChange::Kind kind, const std::string& path, bool isDir);
  fs::FileInfo infoOf(const Node& n) const;
  void touch(Node& n);
  bool hasChildren(const std::string& dir) const;
  base::Error absent(const char* op, std::string_view path);

  base::Clock& clock_;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;
  uint64_t next_inode_ = 2;
  uint64_t refused_ = 0;
  uint64_t epoch_ = 0;  // a new one at each crash: files open before it are gone
  std::function<void(const FsChange&)> listener_;
};

}  // namespace sim
