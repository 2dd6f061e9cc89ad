#include "sim_watcher.h"

#include <algorithm>

#include "fs/sync_names.h"

namespace sim {

namespace {

// Whether the watcher reports a change of `path`: no hidden name in any segment, and no temporary
// download file (a folder of such a name is reported).
bool reported(const std::string& path, bool isDir) {
  std::string_view rest(path);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view name = rest.substr(0, rest.find('/'));
    if (fs::IsHiddenName(name)) return false;
    rest.remove_prefix(name.size());
  }
  return isDir || !fs::IsTemporaryName(fs::BaseName(path));
}

}  // namespace

SimWatcher::SimWatcher(Scheduler& sched, base::Clock& clock, MemFileSystem& folder, WatcherFaults faults)
    : sched_(sched), clock_(clock), folder_(folder), faults_(faults), actor_(sched.NewActor()) {}

SimWatcher::~SimWatcher() { (void)Close(); }  // always succeeds

base::Status SimWatcher::Close() {
  if (watching_) folder_.OnChange(nullptr);
  watching_ = false;
  closed_ = true;
  pending_.clear();
  queue_.Close();
  return {};
}

base::Result<base::BoundedQueue<watcher::Event>*> SimWatcher::Watch(const std::string&) {
  if (watching_ || closed_) return base::Error("watch: already used");
  watching_ = true;
  folder_.OnChange([this](const FsChange& c) { take(c); });
  return &queue_;
}

void SimWatcher::take(const FsChange& c) {
  if (!reported(c.path, c.isDir)) return;
  if (sched_.Chance(faults_.lose)) {
    ++lost_;
    return;
  }
  if (sched_.Chance(faults_.overflow)) {
    ++overflows_;
    pending_.clear();
    add({"/", watcher::EventType::kRescan, true, clock_.Now()});
    return;
  }
  using K = FsChange::Kind;
  using T = watcher::EventType;
  T type = c.kind == K::kCreate || c.kind == K::kMoveTo ? T::kCreate
           : c.kind == K::kModify                       ? T::kModify
           : c.kind == K::kDelete                       ? T::kDelete
                                                        : T::kRename;
  // As the real watcher does, whether the path is a folder is looked at when the event is queued:
  // a folder deleted or moved away is no longer one.
  auto now = folder_.Stat(c.path, fs::Follow::kNo);
  add({c.path, type, now && now->isDir(), clock_.Now()});
}

void SimWatcher::add(watcher::Event e) {
  // Straight into the queue while it has room and nothing waits before it.
  if (pending_.empty() && queue_.TryPush(e)) return;
  // A rescan of the whole tree waiting covers every later change.
  if (!pending_.empty() && pending_.front().Path == "/" &&
      pending_.front().Type == watcher::EventType::kRescan) {
    drainLater();
    return;
  }
  // One event per path: the latest, except that a rescan waiting for the path stays.
  auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.Path == e.Path; });
  if (same != pending_.end()) {
    if (same->Type != watcher::EventType::kRescan) *same = std::move(e);
  } else if (pending_.size() >= faults_.maxPendingPaths) {
    ++overflows_;
    pending_.clear();
    pending_.push_back({"/", watcher::EventType::kRescan, true, clock_.Now()});
  } else {
    pending_.push_back(std::move(e));
  }
  drainLater();
}

void SimWatcher::drainLater() {
  if (drain_posted_ || closed_) return;
  drain_posted_ = true;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(faults_.maxDelay).count();
  sched_.Post(
      actor_, "watcher", [this] { drain(); },
      std::chrono::microseconds(sched_.Below(static_cast<uint64_t>(std::max<int64_t>(us, 0)) + 1)));
}

void SimWatcher::drain() {
  drain_posted_ = false;
  while (!pending_.empty() && queue_.TryPush(pending_.front())) pending_.pop_front();
  // A full queue: the reader is behind; look again a little later.
  if (!pending_.empty() && !closed_) drainLater();
}

}  // namespace sim
