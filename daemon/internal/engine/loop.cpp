#include "engine/loop.h"

#include <chrono>

namespace engine {

namespace {

// How long an idle loop waits when it has no deadline at all: it is woken by a message long
// before, and the wait ends at the stop.
constexpr std::chrono::hours kNoDeadline{24};

}  // namespace

std::string Inbox::localKey(const watcher::Event& e) const {
  return (e.Type == watcher::EventType::kRescan ? "R" : "E") + e.Path;
}

void Inbox::pushLocked(Message m) { items_.push_back(std::move(m)); }

void Inbox::PushLocal(watcher::Event event) {
  {
    base::MutexLock lock(mu_);
    if (rescanAll_) {
      // A rescan of the whole folder is due already: it finds this change too.
    } else if (auto it = local_.find(localKey(event)); it != local_.end()) {
      std::get<msg::Local>(*it->second).event = std::move(event);  // the latest is kept
    } else if (bounded_ < capacity_) {
      const std::string key = localKey(event);
      items_.push_back(msg::Local{std::move(event)});
      local_.emplace(key, std::prev(items_.end()));
      ++bounded_;
    } else {
      // Full: the local events queued give way to one rescan of everything.
      for (auto& [key, at] : local_) items_.erase(at);
      bounded_ -= local_.size();
      local_.clear();
      rescanAll_ = true;
    }
  }
  wake_.Notify();
}

void Inbox::PushRemote(protocol::FileChange change) {
  {
    base::MutexLock lock(mu_);
    if (bounded_ < capacity_) {
      items_.push_back(msg::Remote{std::move(change)});
      ++bounded_;
    } else {
      catchUp_ = true;  // dropped: the change log brings it in
    }
  }
  wake_.Notify();
}

void Inbox::Push(Message m) {
  {
    base::MutexLock lock(mu_);
    pushLocked(std::move(m));
  }
  wake_.Notify();
}

std::optional<Message> Inbox::Pop() {
  base::MutexLock lock(mu_);
  if (rescanAll_) {
    rescanAll_ = false;
    return msg::Rescan{"/"};
  }
  if (catchUp_) {
    catchUp_ = false;
    return msg::CatchUp{};
  }
  if (items_.empty()) return std::nullopt;
  Message m = std::move(items_.front());
  items_.pop_front();
  if (auto* local = std::get_if<msg::Local>(&m)) {
    local_.erase(localKey(local->event));
    --bounded_;
  } else if (std::holds_alternative<msg::Remote>(m)) {
    --bounded_;
  }
  return m;
}

bool Inbox::Empty() const {
  base::MutexLock lock(mu_);
  return items_.empty() && !rescanAll_ && !catchUp_;
}

std::size_t Inbox::BoundedCount() const {
  base::MutexLock lock(mu_);
  return bounded_;
}

bool Loop::Step() {
  if (stop_.stopped()) return false;
  handler_.Gather();
  if (auto m = inbox_.Pop()) {
    handler_.Handle(std::move(*m));
    return true;
  }
  const auto deadline = handler_.NextDeadline();
  if (!deadline) return false;
  const base::SteadyTime now = clock_.SteadyNow();
  if (*deadline > now) return false;
  handler_.Due(now);
  return true;
}

void Loop::Run() {
  while (!stop_.stopped()) {
    if (Step()) continue;
    const auto deadline = handler_.NextDeadline();
    {
      base::MutexLock lock(mu_);
      waiting_ = true;
    }
    (void)clock_.WaitUntil(deadline.value_or(clock_.SteadyNow() + kNoDeadline), stop_, &inbox_.wakeup());
    base::MutexLock lock(mu_);
    waiting_ = false;
  }
}

bool Loop::Waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

}  // namespace engine
