#pragma once

// SimWatcher reports what a MemFileSystem did as the inotify watcher reports a real folder (see
// watcher/watcher.h): creations, writes, deletions, a move as kRename of the old path and kCreate
// of the new one, nothing for hidden names or temporary download files, and kRescan "/" when events
// were lost. An event goes into the queue as the change happens; those that do not fit wait in a
// buffer that keeps one event per path and is handed over a little later (on the watcher's own
// actor), and a buffer grown past its limit collapses into one kRescan "/", as the real one does
// behind a slow reader.
//
// Faults: `overflow` is the chance, per change, that the kernel's queue overflows right then: the
// change and everything waiting are lost, and a kRescan "/" takes their place. `lose` is the chance
// that a change is lost without any sign (no real notifier does that, but live handling must be
// backed by the periodic verification, and this shows whether it is).
//
// While events wait in the buffer for room in the queue, the watcher looks again every maxDelay:
// a world whose reader stops reading never goes idle.
//
// Threads: one thread (the world's). Ownership: borrows the scheduler, the clock and the folder.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "mem_file_system.h"
#include "scheduler.h"
#include "watcher/watcher.h"

namespace sim {

struct WatcherFaults {
  double overflow = 0;
  double lose = 0;
  Duration maxDelay = std::chrono::milliseconds(5);  // before the buffer is looked at again
  size_t maxPendingPaths = 64;
};

class SimWatcher final : public watcher::Watcher {
 public:
  SimWatcher(Scheduler& sched, base::Clock& clock, MemFileSystem& folder, WatcherFaults faults = {});
  ~SimWatcher() override;

  base::Status Close() override;
  base::Result<base::BoundedQueue<watcher::Event>*> Watch(const std::string& root) override;
  std::vector<std::string> UnwatchedFolders() const override { return {}; }

  uint64_t Overflows() const { return overflows_; }
  uint64_t Lost() const { return lost_; }

 private:
  void take(const FsChange& change);
  void add(watcher::Event e);
  void drainLater();
  void drain();

  Scheduler& sched_;
  base::Clock& clock_;
  MemFileSystem& folder_;
  const WatcherFaults faults_;
  const Actor actor_;
  bool watching_ = false;
  bool closed_ = false;
  bool drain_posted_ = false;
  std::deque<watcher::Event> pending_;
  uint64_t overflows_ = 0, lost_ = 0;
  base::BoundedQueue<watcher::Event> queue_{kQueueCapacity};
};

}  // namespace sim
