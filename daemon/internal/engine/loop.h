#pragma once

// The loop that owns one sync: everything that concerns the sync arrives as a message in one bounded
// inbox, and one handler (the engine's run) takes the messages one at a time and, between them, acts
// on the deadlines it keeps. Nothing of the sync's own state is shared with another thread: a
// producer only pushes into the inbox, and work that blocks for long (transfers, dialling the event
// stream) runs as a task elsewhere and reports back as a message.
//
// The inbox's overflow policy, which never loses a change:
//   - local events (from the folder watcher) coalesce per path: a later event of a path replaces
//     the one still queued (a rescan of a folder is kept apart from the events of its path). When
//     the inbox is full all the queued local events, and the one that did not fit, are replaced by
//     one rescan of the whole folder, which finds whatever they reported;
//   - remote changes (from the event stream) beyond the bound are dropped, and a catch-up fetch of
//     the change log since the cursor is due instead: the cursor never moves past a change that
//     was not applied, so the fetch brings in every dropped change;
//   - every other message (pause, resume, a task's result, a rescan asked for by the engine itself)
//     is always taken: each comes from a call of the engine's owner or from a task of the engine,
//     of which only a few run at once.
// The rescan and the catch-up that stand for dropped messages are handed out before the queued
// messages, as they cover older news.
//
// Threads: Inbox is thread-safe; Loop::Step and Loop::Run run on one thread at a time (the loop's),
//   and so does every call of the handler.
// Blocking: pushes never block; Run blocks on the clock until a message, a deadline or the stop.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "protocol/service.h"
#include "watcher/watcher.h"

namespace engine {

namespace msg {
struct Local {  // an event of the folder watcher (a kRescan asks for a scan of its folder)
  watcher::Event event;
};
struct Remote {  // a change pushed by the event stream
  protocol::FileChange change;
};
struct Rescan {  // an entry to look at again (a folder with all below it; "/": the whole sync folder)
  std::string path;
};
struct CatchUp {};     // remote changes were dropped: the change log since the cursor is fetched
struct StreamDown {};  // the event stream's connection ended
struct Dialled {       // a dial of the event stream ended
  base::Status result;
};
struct TransferDone {  // a run of the transfer queue ended
  base::Status result;
};
struct FolderHold {};  // a transfer found the folder is not the marked one
struct Pause {};
struct Resume {
  bool wasPaused = false;  // whether this resume ended a pause (rather than a Retry Sync)
};
struct Call {  // work of a caller outside the loop that must not run beside the loop's own
  std::function<void()> fn;
};
}  // namespace msg

using Message =
    std::variant<msg::Local, msg::Remote, msg::Rescan, msg::CatchUp, msg::StreamDown, msg::Dialled,
                 msg::TransferDone, msg::FolderHold, msg::Pause, msg::Resume, msg::Call>;

class Inbox {
 public:
  // Local events and remote changes queued at most; the watcher's own queue holds 256 and the
  // stream's client hands over each change as it comes.
  static constexpr std::size_t kCapacity = 4096;

  explicit Inbox(std::size_t capacity = kCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void PushLocal(watcher::Event event);
  void PushRemote(protocol::FileChange change);
  // Any other message; always taken.
  void Push(Message m);

  // The next message, if any; never blocks.
  std::optional<Message> Pop();
  bool Empty() const;
  // Local events and remote changes queued now.
  std::size_t BoundedCount() const;

  // Notified by every push, so the loop's wait ends.
  base::Wakeup& wakeup() { return wake_; }

 private:
  void pushLocked(Message m) REQUIRES(mu_);
  std::string localKey(const watcher::Event& e) const;

  const std::size_t capacity_;
  base::Wakeup wake_;
  mutable base::Mutex mu_;
  std::list<Message> items_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::list<Message>::iterator> local_ GUARDED_BY(mu_);  // by localKey
  std::size_t bounded_ GUARDED_BY(mu_) = 0;
  bool rescanAll_ GUARDED_BY(mu_) = false;
  bool catchUp_ GUARDED_BY(mu_) = false;
};

// Drives a handler from an inbox and a clock.
class Loop {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // Moves what producers left in queues of their own into the inbox; before each step.
    virtual void Gather() {}
    virtual void Handle(Message m) = 0;
    // The earliest deadline the handler acts on now; none when only a message can give it work.
    virtual std::optional<base::SteadyTime> NextDeadline() = 0;
    // Acts on every deadline that has passed by `now`; afterwards NextDeadline lies after `now` (or
    // is none), so that the loop never turns without something to do.
    virtual void Due(base::SteadyTime now) = 0;
  };

  Loop(Handler& handler, Inbox& inbox, base::Clock& clock, const base::StopSignal& stop)
      : handler_(handler), inbox_(inbox), clock_(clock), stop_(stop) {}

  // Handles the next message, or else the deadlines that have passed; false when there was
  // nothing to do (or the loop is stopped). For a caller that drives the loop itself.
  bool Step();
  // Steps until stopped, waiting between steps on the clock until the next deadline, a message
  // or the stop, whichever comes first.
  void Run();
  // Whether Run waits right now (for tests: the loop has run out of work).
  bool Waiting() const;

 private:
  Handler& handler_;
  Inbox& inbox_;
  base::Clock& clock_;
  const base::StopSignal& stop_;
  mutable base::Mutex mu_;
  bool waiting_ GUARDED_BY(mu_) = false;
};

}  // namespace engine
