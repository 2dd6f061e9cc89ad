#pragma once

// Watcher turns the kernel's change notifications for the sync folder and every folder below it
// into a queue of Event records whose paths are relative to the sync folder ("/docs/a.txt").
//
// What it reports, and what it leaves out:
//   - a new entry (also one moved in from outside) is kCreate; a written file is kModify; a removed
//     entry is kDelete; an entry moved away (out of the tree, or to another name inside it) is
//     kRename for its old path, and its new path inside the tree arrives as its own kCreate;
//   - a folder that appears (made, or moved in with its whole tree) is watched with everything below
//     it before its kCreate (IsDir true) is queued, so the reader can scan it and miss nothing;
//   - a folder renamed inside the tree keeps its watches, under its new path;
//   - attribute-only changes, names that begin with "." or "~" in any segment (nothing inside a
//     ".git" folder), and temporary download files ("*.nimbrel-tmp") are never reported;
//   - kRescan asks the reader to scan the folder at Path again: the kernel's queue overflowed ("/"),
//     or a folder could not be watched.
//
// Threads: Watch and Close may be called from any thread; one reader pops the queue.
// Ownership: owns its notifier, its thread and the queue; the queue lives as long as the watcher.
// Blocking: Watch walks the tree before it returns; Close returns once the watcher's thread ended.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/result.h"

namespace watcher {

enum class EventType { kCreate = 0, kModify = 1, kDelete = 2, kRename = 3, kRescan = 4 };

// "create", "modify", "delete", "rename", "rescan"; "unknown" for any other value.
std::string_view ToString(EventType type);

struct Event {
  std::string Path;  // "/" followed by the path relative to the sync folder; "/" for the folder itself
  EventType Type = EventType::kModify;
  bool IsDir = false;  // the path was an existing folder when the event was handled
  base::WallTime Timestamp;
};

class Watcher {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  virtual ~Watcher() = default;

  // Stops the watcher and closes its queue (a reader sees the end once the queue is drained).
  // Safe to call more than once.
  virtual base::Status Close() = 0;

  // Starts watching the absolute folder `root` and everything below it. The queue delivers events
  // until Close; it is owned by the watcher. Errors: "create notifier: %w", "walk directory tree:
  // %w" (the root itself could not be watched or read). A folder below the root that cannot be
  // watched does not fail Watch: it is listed by UnwatchedFolders.
  virtual base::Result<base::BoundedQueue<Event>*> Watch(const std::string& root) = 0;

  // The folders (relative paths) that could not be watched, for example because the kernel's
  // watch limit was reached; the engine rescans them from time to time.
  virtual std::vector<std::string> UnwatchedFolders() const = 0;
};

// Options of the inotify watcher; the defaults are what the daemon uses.
struct Options {
  // Fails every watch beyond this many as the kernel does at its limit (ENOSPC); 0: no limit but the
  // kernel's. For tests of the limit.
  std::size_t maxWatchesForTest = 0;
};

// The Linux watcher, built on inotify.
std::unique_ptr<Watcher> New(Options options = {});

}  // namespace watcher
