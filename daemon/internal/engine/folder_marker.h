#pragma once

// The folder marker: a small hidden file at the root of a synced folder that names the sync it
// belongs to (the account, the server, the expanded folder setting, and a random id that the state
// database keeps beside its rows). The engine acts on a folder only while its marker names the sync
// the database remembers, so that an empty mount point left by an unmounted drive, a folder moved
// away, or one replaced by another folder (or by a link to another) is never read as "everything
// was deleted here".
//
// The marker's name begins with ".", so the name rule keeps it local: the scanner and the watcher
// never report it, and it never reaches the service.
//
// Threads: the free functions may be called from any thread. FolderGuard is safe to use from any
// thread at once.
// Errors: as the file-system seam reports them, wrapped in "read folder marker" or "write folder
// marker".
// Blocking: a few short system calls per call; HoldsSyncedFiles examines up to every stored row.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fs/file_system.h"
#include "state/store.h"

namespace engine {

// The marker's relative path in the sync folder.
inline constexpr std::string_view kMarkerPath = "/.nimbrel-folder";
// Key of sync_meta: the id of the marker this database wrote last. No row: no marker was ever
// written for this database (one of an earlier version).
inline constexpr const char* kMetaMarker = "sync_marker";

// What a marker names.
struct FolderMark {
  std::string id;       // random, made when the marker is written; kept in sync_meta
  std::string account;  // the account's id (its e-mail address when no id is known); may be empty
  std::string server;   // the server URL without trailing "/"
  std::string folder;   // the expanded sync folder

  // Whether `found` names the same sync as this one. An account unknown on either side is not
  // compared.
  bool Names(const FolderMark& found) const;
};

// The marker's text (JSON) and back. Errors: "parse folder marker: %v".
std::string EncodeMark(const FolderMark& mark);
base::Result<FolderMark> DecodeMark(std::string_view text);

// Writes the marker atomically: a temporary file of a name of its own, created exclusively, its
// bytes forced to the disk, then renamed over the marker. Nothing is left behind on failure.
base::Status WriteMark(fs::FileSystem& folder, const FolderMark& mark);
// The marker's content. A missing marker has code kNotFound; a marker that is a link or not a
// regular file is an error, never followed.
base::Result<FolderMark> ReadMark(fs::FileSystem& folder);

// Where the sync folder stands against the sync the database remembers.
enum class FolderProblem {
  kNone,        // it is the marked folder
  kMissing,     // there is no folder at its path (or something other than a folder)
  kUnmarked,    // it has no marker
  kOtherSync,   // its marker names another sync
  kUnreadable,  // its marker could not be read
};

struct FolderLook {
  FolderProblem problem = FolderProblem::kNone;
  std::string cause;                // why the folder or its marker could not be read (kMissing, kUnreadable)
  std::optional<FolderMark> found;  // the marker read, when one was
  // The folder's device and inode (links in its path followed), when it exists.
  dev_t device = 0;
  ino_t inode = 0;
};

// Looks at the folder at the real path `root` (links in it are followed: a sync folder on another
// drive may be reached through one) and at its marker, read through `folder`, against `expected`.
FolderLook LookAtFolder(const std::string& root, fs::FileSystem& folder, const FolderMark& expected);

// The error text that tells the user what is wrong with the folder and what to do, for example
// "The sync folder /home/u/Nimbrel is not the one synced before (its marker is missing: is a drive
// unmounted?); nothing is changed until it is back or you choose Retry Sync". `look.problem` is not
// kNone.
std::string DescribeFolderProblem(const std::string& root, const FolderLook& look);

// For a database that never wrote a marker (one of an earlier version): whether `folder` plainly is
// the folder that its stored rows describe. True when at least one stored entry, and at least half
// of them, are there as they were stored (a file: a regular file of the stored size; a folder: a
// folder). An empty mount point, a new folder or another one holds none or few of them.
bool HoldsSyncedFiles(fs::FileSystem& folder, const std::vector<state::FileEntry>& rows);

// FolderGuard answers, right before an operation changes either side, whether the sync folder is
// still the marked one that was accepted last: the same device and inode (a folder swapped for
// another, or for a link to another, is noticed at once, even one holding a copy of the marker),
// and a marker that names the sync.
class FolderGuard {
 public:
  FolderGuard(std::string root, fs::FileSystem* folder) : root_(std::move(root)), folder_(folder) {}

  // The folder was found to be the marked one: `mark` is what its marker names, `look` its identity.
  void Accept(const FolderMark& mark, const FolderLook& look);
  // Forgets the folder accepted last: Verify fails until the next Accept.
  void Reject();
  // Success while the folder is still the one accepted last; otherwise an error that describes the
  // problem (DescribeFolderProblem's text, or that the folder was replaced).
  base::Status Verify();

 private:
  const std::string root_;
  fs::FileSystem* const folder_;

  std::mutex mu_;
  std::optional<FolderMark> mark_;  // guarded by mu_; none until Accept
  dev_t device_ = 0;                // guarded by mu_
  ino_t inode_ = 0;                 // guarded by mu_
};

}  // namespace engine
