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
//   - a folder renamed inside the tree keeps its watches, under its new path; a folder moved out of
//     the tree (or to a hidden name) is no longer watched, and nothing inside it is reported;
//   - attribute-only changes, names that begin with "." or "~" in any segment (nothing inside a
//     ".git" folder), and temporary download files ("*.nimbrel-tmp", folders excepted) are never
//     reported; symbolic links are reported as entries but never followed into;
//   - kRescan asks the reader to scan the folder at Path again: "/" when the kernel's queue
//     overflowed (the folders made, renamed or removed while events were lost are then watched as
//     they are now), when the reader fell so far behind that the waiting events were dropped, or when the
//     sync folder itself was deleted or moved away (printed once as "watcher error: ..."; nothing
//     more is reported after it); a folder's path when that folder could not be watched.
//
// Folders that could not be watched: at the kernel's watch limit (fs.inotify.max_user_watches) the
// watcher prints one line, once, that names the limit and how to raise it, lists the folder in
// UnwatchedFolders and queues a kRescan for it; nothing below it is watched. Such a folder leaves the
// list when it is deleted or moved out, and when a watch is freed and it can be watched after all
// (then a kRescan for it is queued again). A folder that vanished before its watch was added is
// skipped quietly; any other failure (no permission to read it) prints "watcher error: %v" and the
// folder stays unwatched and unlisted (a scan cannot read it either).
//
// Threads: Watch and Close may be called from any thread; one reader pops the queue.
// Ownership: owns its notifier, its thread and the queue; the queue lives as long as the watcher.
// Blocking: Watch walks the tree before it returns; Close returns once the watcher's thread ended.
// The watcher never waits for the reader: events that do not fit in the queue wait in a bounded
// buffer (see Options::maxPendingPaths), so the kernel's queue is always read promptly.

#include <cstddef>
#include <functional>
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
  bool IsDir = false;  // the path was an existing folder (not a link to one) when the event was handled
  base::WallTime Timestamp;
};

class Watcher {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  virtual ~Watcher() = default;

  // Stops the watcher and closes its queue (a reader sees the end once the queue is drained; a
  // reader blocked in Pop wakes). Events still waiting in the buffer behind a full queue are
  // dropped. Safe to call more than once, also without a Watch.
  virtual base::Status Close() = 0;

  // Starts watching the absolute folder `root` and everything below it. The queue delivers events
  // until Close; it is owned by the watcher. Errors: "create notifier: %w", "walk directory tree:
  // %w" (the root itself could not be watched or read); a second Watch, or one after Close, fails.
  // A folder below the root that cannot be watched does not fail Watch (see above).
  virtual base::Result<base::BoundedQueue<Event>*> Watch(const std::string& root) = 0;

  // The folders (relative paths) that could not be watched, for example because the kernel's
  // watch limit was reached; the engine rescans them from time to time.
  virtual std::vector<std::string> UnwatchedFolders() const = 0;
};

// Options of the inotify watcher; the defaults are what the daemon uses.
struct Options {
  // Events that do not fit in the queue wait in a buffer that keeps one event per path (the latest;
  // a pending kRescan is kept against a later create or modify of its path). When more paths than
  // this wait, the buffer is replaced by one kRescan of "/", so a reader that falls behind costs
  // bounded memory and loses no change.
  std::size_t maxPendingPaths = 65536;

  // Fails every watch beyond this many as the kernel does at its limit (ENOSPC); 0: no limit but the
  // kernel's. For tests of the limit.
  std::size_t maxWatchesForTest = 0;

  // Asked before each read of the kernel's queue; when it answers true, the kernel's queue counts as
  // overflowed: what it holds is lost, and the watcher handles the kernel's overflow event
  // (IN_Q_OVERFLOW) in its place. It may block: the watcher reads nothing meanwhile, and the kernel's
  // queue fills as it does behind a slow reader. For tests of an overflow: the kernel's own limit on
  // its queue (fs.inotify.max_queued_events) holds for every process of the machine.
  std::function<bool()> overflowForTest;

  // Receives each line the watcher prints (line end included); empty: standard output (base::Out).
  std::function<void(std::string_view)> printForTest;
};

// The Linux watcher, built on inotify.
std::unique_ptr<Watcher> New(Options options = {});

}  // namespace watcher
