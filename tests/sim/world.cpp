/*
 * Plays a seeded list of user actions against one service and several follower devices, then
 * checks that they agree in the end. GenerateActions draws the list; RunWorld builds a World,
 * which posts the actions on their devices' actors and runs the scheduler until it is idle.
 * Changes travel from a device's stream into its inbox and on into its view, and the change log,
 * asked for from the cursor, fills what the stream missed. The final check compares the views, the
 * replayed log and the confirmed writes with the service's store. Shrink reruns worlds with fewer
 * actions, and worlds of engines go to functions of their own.
 */
#include "world.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "crypto.h"
#include "engine_world.h"
#include "sim_account.h"
#include "temp_dir.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr char kEmail[] = "world@example.com";
// Folders and files on colliding names: a file where a folder was, a folder made where a file is.
const char* const kFiles[] = {"/x.txt", "/a/x.txt", "/a/y.txt", "/b/x.txt", "/a/c/x.txt", "/b", "/a/c"};
// Targets of deletes, moves and restores, folders included. /a/y.txt is not among them, so a
// delete or move reaches it there through the folder /a.
const char* const kEntries[] = {"/x.txt", "/a", "/b", "/a/x.txt", "/a/c", "/b/x.txt", "/a/c/x.txt"};
// As a value this cannot be mistaken for a hash, which is made of hex digits.
constexpr const char* kFolder = "/";  // a folder in a tree

using Tree = std::map<std::string, std::string>;  // path -> SHA-256, or kFolder

// Strictly below: the folder itself does not count. The test for the slash keeps "/ab" from
// counting as below "/a", while "/a/x.txt" does.
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The folders above every entry count as present: the service keeps folders implied by files.
Tree withImpliedFolders(Tree t) {
  // Copied out first, so that the loop below does not walk over the entries it adds.
  std::vector<std::string> paths;
  for (const auto& [p, _] : t) paths.push_back(p);
  for (const auto& p : paths) {
    // "/a/c/x.txt" adds "/a/c" (slash at 4), then "/a" (slash at 2). The slash at 0 ends the loop,
    // so the root is not added and `at - 1` cannot wrap around.
    for (size_t at = p.rfind('/'); at != std::string::npos && at > 0; at = p.rfind('/', at - 1)) {
      // emplace leaves an existing entry alone: a file standing where a folder is implied stays a
      // file and shows up in the comparison.
      t.emplace(p.substr(0, at), kFolder);
    }
  }
  return t;
}

// Devices and the log replay in check() share this function, so both read a change the same way. A
// delete or a move takes along what lies below the path, and does nothing when the path is absent.
void applyChange(Tree& t, const protocol::FileChange& c) {
  if (c.ChangeType == "delete") {
    for (auto it = t.begin(); it != t.end();) {
      it = it->first == c.Path || below(it->first, c.Path) ? t.erase(it) : std::next(it);
    }
  } else if (c.ChangeType == "move") {
    // Collected apart and put back after the walk: with a move of "/a" to "/a/c", entries inserted
    // at once would lie below the old path and be moved again.
    Tree moved;
    for (auto it = t.begin(); it != t.end();) {
      if (it->first == c.OldPath || below(it->first, c.OldPath)) {
        // Swaps the prefix: for "/a" moved to "/b", "/a/x.txt" becomes "/b" plus "/x.txt". For the
        // entry itself the rest is empty.
        moved.emplace(c.Path + it->first.substr(c.OldPath.size()), it->second);
        it = t.erase(it);
      } else {
        ++it;
      }
    }
    // Overwrites an entry already at the target; other entries below the target stay.
    for (auto& [p, v] : moved) t[p] = v;
  } else {
    t[c.Path] = c.IsDir ? kFolder : c.SHA256;
  }
}

// For failure messages: a folder ends in "/", a file shows the first eight digits of its hash.
std::string showTree(const Tree& t) {
  std::string out;
  for (const auto& [p, v] : t) out += " " + p + (v == kFolder ? "/" : "=" + v.substr(0, 8));
  return out.empty() ? " (empty)" : out;
}

// Holds `content` by reference, so the string must outlive the reader. The offset is shared, so
// copies of the function continue from one position; at the end it returns 0.
http::ReadFn readFrom(const std::string& content) {
  auto offset = std::make_shared<size_t>(0);
  return [&content, offset](std::span<char> buf) -> base::Result<size_t> {
    size_t n = std::min(buf.size(), content.size() - *offset);
    std::memcpy(buf.data(), content.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// A follower: it keeps a tree of paths and hashes and no files. Posted tasks and the stream's sink
// hold its address, so it must not move once set up.
struct Device {
  std::string name, id;
  Actor actor = 0;
  DeviceSignIn signin;
  std::unique_ptr<SimEventStream> stream;
  SimEventStream::Sink sink;
  std::deque<protocol::FileChange> inbox;
  Tree view;           // what the device has stored of the service's tree
  int64_t cursor = 0;  // stored with the view, so a crash keeps both or neither
  // Each flag means that a task of its kind is posted and has not begun, which keeps a second one
  // from being posted beside it.
  bool following = false, redialling = false, catchUpDue = false;
  // Not cleared by a crash or a redial, so the order check spans reconnections.
  std::vector<int64_t> streamed;  // every seq the stream handed over, for the order check
};

// One world, good for a single Run: the count of finished actions and the devices' state are not
// reset.
class World {
 public:
  World(uint64_t seed, const WorldOptions& options)
      : seed_(seed), sched_(seed), clock_(sched_), options_(options) {}

  // Works in phases: set-up, the actions, a settling run, a last catch-up per device, then the
  // check. A failed set-up returns at once with its reason and no check.
  WorldResult Run(const std::vector<Action>& actions) {
    WorldResult result;
    if (!setUp(result)) return result;
    Duration at = 0ms;
    for (size_t i = 0; i < actions.size(); ++i) {
      // Keeps the times from going back when a list is not in order of time: 500 followed by 200
      // gives 500 for both.
      at = std::max<Duration>(at, std::chrono::milliseconds(actions[i].atMillis));
      const Action& a = actions[i];
      Device& d = *devices_[static_cast<size_t>(a.device) % devices_.size()];
      // The delay is what is left of the action's time: with 30 ms gone since start_, an action at
      // 100 ms is posted 70 ms ahead.
      sched_.Post(
          d.actor, "action " + std::to_string(i),
          [this, &d, a, i, total = actions.size()] {
            // Seeded from the action's id and not its place in the list, so an action that stays
            // when others are dropped starts from the same random state.
            sched_.Reseed(seed_ * 0x100000001b3ull + a.id);
            act(d, a, a.id);
            if (++actionsDone_ == total) quiet();
          },
          at - (sched_.Now() - start_));
    }
    // Quiet: once the last action has run (an action waits while its device is busy, so it may
    // run late), the faults end and every device is online again; then the world runs as long as
    // it takes, and each device fetches what it may still lack.
    if (actions.empty()) quiet();
    // A limit in simulated time, counted from the last action's planned time. Whether the world
    // settles is judged after the final catch-up, not here.
    sched_.RunUntilIdle(start_ + at + 60min);
    for (auto& d : devices_) {
      Device* dp = d.get();
      sched_.Post(dp->actor, "final catch-up", [this, dp] {
        if (!dp->stream->IsConnected()) (void)dp->stream->Connect();
        catchUp(*dp);
      });
    }
    if (!sched_.RunUntilIdle(sched_.Now() + 30min)) result.failures.push_back("the world never went quiet");
    check(result);
    result.digest = sched_.Digest();
    result.steps = sched_.Steps();
    result.network = net_->counts();
    result.ok = result.failures.empty();
    // The streams point at sinks inside the devices. A Device's sink is declared after its stream
    // and so destroyed before it; clearing the pointer first leaves none dangling.
    for (auto& d : devices_) d->stream->SetSink(nullptr);
    return result;
  }

 private:
  // Stops at the first step that fails. The order matters: the network needs the service, and
  // signing in needs the account and the network.
  bool setUp(WorldResult& result) {
    auto fail = [&](const std::string& what) {
      result.ok = false;
      result.failures.push_back("set-up: " + what);
      return false;
    };
    if (dir_.path().empty()) return fail("no temporary folder");
    auto service = SimService::Open(dir_.path());
    if (!service) return fail(service.error().message());
    service_ = std::move(*service);
    if (auto t = service_->AddAccount(kEmail); !t) return fail(t.error().message());
    user_ = service_->UserId(kEmail);
    net_ = std::make_unique<SimNetwork>(sched_, clock_, *service_);
    net_->faults = options_.faults;
    start_ = sched_.Now();
    for (int i = 0; i < options_.devices; ++i) {
      auto d = std::make_unique<Device>();
      d->name = "d" + std::to_string(i);
      // Fixed ids in the shape of a UUID, so that a seed replays with the same ones: device 0 ends
      // in 000000000001. The 36 characters and the terminator fit in the buffer.
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
      d->id = id;
      d->actor = sched_.NewActor();
      auto s = SignInDevice(*service_, *net_, d->name, kEmail, d->id);
      if (!s) return fail(s.error().message());
      d->signin = std::move(*s);
      d->stream = net_->NewEventStream(d->name, user_);
      Device* dp = d.get();
      // The stream's callback just records and queues; the view changes later, in the task that
      // follow() posts on the device's actor.
      d->sink.change = [this, dp](protocol::FileChange c) {
        dp->streamed.push_back(c.Seq);
        dp->inbox.push_back(std::move(c));
        follow(*dp);
      };
      d->sink.down = [this, dp] { redial(*dp); };
      d->stream->SetSink(&d->sink);
      if (auto c = d->stream->Connect(); !c) return fail(c.error().message());
      devices_.push_back(std::move(d));
    }
    return true;
  }

  // Runs after the last action has finished, or at once for an empty list. Without it a device
  // left offline could not reach the service for the final catch-up.
  void quiet() {
    net_->faults = {};
    for (auto& d : devices_) net_->SetOffline(d->name, false);
  }

  // Takes what the stream handed over, in order, on the device's own actor.
  void follow(Device& d) {
    if (d.following) return;
    d.following = true;
    sched_.Post(d.actor, "follow " + d.name, [this, &d] {
      // Cleared before the loop, so that a change arriving from here on can post a new task.
      d.following = false;
      while (!d.inbox.empty()) {
        protocol::FileChange c = std::move(d.inbox.front());
        d.inbox.pop_front();
        if (c.Seq <= d.cursor) continue;  // an echo of what a fetch brought in already
        // With the cursor at 5, seq 4 is skipped, seq 6 is applied, and seq 8 shows that 6 and 7
        // are missing.
        if (c.Seq == d.cursor + 1) {
          applyChange(d.view, c);
          d.cursor = c.Seq;
        } else if (options_.flawForTest == WorldOptions::Flaw::kNoCatchUp) {
          // The flaw: it steps over the gap and moves the cursor past it, so the skipped changes
          // are not asked for again.
          applyChange(d.view, c);
          d.cursor = c.Seq;
        } else {
          // The change itself was taken off the inbox but is not lost: the cursor still stands
          // before it, so the fetch, or its retry, asks for it too.
          catchUp(d);  // a gap: the log since the cursor fills it
        }
      }
    });
  }

  // Fetches the change log since the cursor; when that fails, again a second later.
  void catchUp(Device& d) {
    auto page = d.signin.client->GetIncrementalChanges(d.cursor);
    if (!page) {
      // The cursor has not moved, so the retry asks for the same changes. While one retry waits,
      // further failures add no other.
      if (!d.catchUpDue) {
        d.catchUpDue = true;
        sched_.Post(
            d.actor, "catch-up " + d.name,
            [this, &d] {
              d.catchUpDue = false;
              catchUp(d);
            },
            1s);
      }
      return;
    }
    for (const auto& c : page->Changes) {
      // Applying an old change again could damage the view: a delete repeated after the file was
      // written anew would remove the new one.
      if (c.Seq <= d.cursor) continue;
      applyChange(d.view, c);
      d.cursor = c.Seq;
    }
    // The maximum keeps the cursor from going back if the page's own cursor is behind it.
    d.cursor = std::max(d.cursor, page->Cursor);
  }

  // Tries a second later, and again a second after each failure until the stream is connected.
  void redial(Device& d) {
    if (d.redialling) return;
    d.redialling = true;
    sched_.Post(
        d.actor, "redial " + d.name,
        [this, &d] {
          // Must come before the call to redial() below, which would otherwise return at once and
          // end the attempts.
          d.redialling = false;
          // A crash action or the final catch-up may have connected the stream in the meantime,
          // and both fetch the log themselves.
          if (d.stream->IsConnected()) return;
          if (!d.stream->Connect()) {
            redial(d);
            return;
          }
          // What came while it was down.
          if (options_.flawForTest != WorldOptions::Flaw::kNoCatchUp) catchUp(d);
        },
        1s);
  }

  // `index` is the action's id, not its position, so a write has the same bytes in a shortened
  // list. Failed requests are not repeated: the user's action is simply over.
  void act(Device& d, const Action& a, size_t index) {
    switch (a.kind) {
      case ActionKind::kWrite: {
        std::string content = "version " + std::to_string(index) + " by " + d.name + " of " + a.path + "\n";
        std::string sha = server::Sha256Hex(content);
        // Noted before the request: an upload may reach the service though its answer is lost, and
        // check() must then know the bytes.
        written_[sha] = content;
        auto seen = d.view.find(a.path);
        // The version the device believes it replaces, taken from its view, which may lag behind
        // the service. It is empty when the view holds no file at the path.
        std::string base = seen != d.view.end() && seen->second != kFolder ? seen->second : "";
        auto url = d.signin.client->GetUploadURL(
            a.path, "text/plain", sha, static_cast<int64_t>(content.size()), std::string_view(base));
        if (!url) return;
        auto up = d.signin.client->UploadFile(*url, readFrom(content), "text/plain",
                                              static_cast<int64_t>(content.size()));
        // From here on check() demands that this version can be found; an upload without a success
        // answer carries no such demand.
        if (up) confirmed_.emplace_back(a.path, sha);
        return;
      }
      case ActionKind::kDelete: {
        auto seen = d.view.find(a.path);
        std::string base = seen != d.view.end() && seen->second != kFolder ? seen->second : "";
        (void)d.signin.client->DeleteFile(a.path, std::string_view(base));
        return;
      }
      case ActionKind::kServiceMove:
        (void)service_->store().MovePath(user_, a.path, a.to);
        movedFrom_.insert(a.path);
        service_->Publish();
        return;
      case ActionKind::kServiceDelete:
        (void)service_->store().DeletePath(user_, a.path, server::kAnyVersion, "");
        service_->Publish();
        return;
      case ActionKind::kServiceRestore:
        (void)service_->store().Restore(user_, a.path, std::nullopt, server::kAnyVersion, "");
        service_->Publish();
        return;
      case ActionKind::kRecordOnly:
        (void)d.signin.client->EnsureFileRecord(a.path, false, "text/plain");
        return;
      case ActionKind::kCrash:
        // What was stored survives (the view and its cursor together); the connection does not.
        d.inbox.clear();
        // The flaw: the cursor stays while the view goes, so the catch-up does not ask again for
        // the changes that built the lost entries.
        if (options_.flawForTest == WorldOptions::Flaw::kLoseRowsAtCrash) d.view.clear();
        (void)d.stream->Close();
        d.stream->Reopen();
        // The changes dropped from the inbox lie past the cursor, so the catch-up here, or the one
        // after a redial, fetches them again.
        if (d.stream->Connect()) {
          catchUp(d);
        } else {
          redial(d);
        }
        return;
      case ActionKind::kOffline:
        net_->SetOffline(d.name, true);
        return;
      case ActionKind::kOnline:
        net_->SetOffline(d.name, false);
        return;
      case ActionKind::kQuiet:
      // Actions of the users of engines' folders; a follower has no folder.
      case ActionKind::kAtomicSave:
      case ActionKind::kAppend:
      case ActionKind::kMove:
      case ActionKind::kServiceWrite:
      case ActionKind::kPause:
      case ActionKind::kResume:
        return;
    }
  }

  // Shrink tells faults apart by the first failure, so the order of these checks decides which one
  // it follows. Without a manifest there is nothing to compare with, and the check ends.
  void check(WorldResult& r) {
    auto manifest = service_->store().FullManifest(user_);
    if (!manifest) {
      r.failures.push_back("read manifest: " + manifest.error().message());
      return;
    }
    Tree service;
    for (const auto& f : manifest->files) {
      // A file record without committed content, such as kRecordOnly may leave, is left out of the
      // comparison.
      if (f.is_directory) {
        service[f.path] = kFolder;
      } else if (f.committed) {
        service[f.path] = f.sha256;
      }
    }
    service = withImpliedFolders(service);

    // Every device ends with the service's tree.
    for (auto& d : devices_) {
      Tree view = withImpliedFolders(d->view);
      if (view != service) {
        r.failures.push_back(d->name + " holds" + showTree(view) + " but the service holds" +
                             showTree(service));
      }
      for (size_t i = 1; i < d->streamed.size(); ++i) {
        // Equal counts as wrong too: a seq handed over twice is reported. One report per device is
        // enough.
        if (d->streamed[i] <= d->streamed[i - 1]) {
          r.failures.push_back(d->name + "'s stream handed over seq " + std::to_string(d->streamed[i]) +
                               " after " + std::to_string(d->streamed[i - 1]));
          break;
        }
      }
    }

    // The change log replayed from the start gives the manifest.
    auto log = service_->store().ChangesSince(user_, 0);
    if (!log) {
      r.failures.push_back("read change log: " + log.error().message());
    } else {
      Tree replayed;
      // Starting from 0 requires the first seq to be at least 1.
      int64_t last = 0;
      for (const auto& c : log->changes) {
        if (c.seq <= last) r.failures.push_back("the change log goes back from seq " + std::to_string(last));
        last = c.seq;
        applyChange(replayed,
                    {c.seq, c.path, c.change_type, c.old_path, c.sha256, c.size_bytes, c.is_directory, ""});
      }
      if (withImpliedFolders(replayed) != service) {
        r.failures.push_back("the change log replays to" + showTree(withImpliedFolders(replayed)) +
                             " but the manifest holds" + showTree(service));
      }
    }

    // Every confirmed version is at its path or in its history (a moved file's history stays at
    // the path it was moved from).
    for (const auto& [path, sha] : confirmed_) {
      // The current version is enough; otherwise the history and the trash are searched. A list
      // that cannot be read counts as holding nothing.
      auto at = service.find(path);
      if (at != service.end() && at->second == sha) continue;
      auto versions = service_->store().ListVersions(user_, path);
      bool kept = false;
      if (versions) {
        for (const auto& v : *versions) kept = kept || v.sha256 == sha;
      }
      auto trash = service_->store().ListTrash(user_, path, 0);
      if (trash) {
        for (const auto& t : *trash) kept = kept || t.sha256 == sha;
      }
      if (!kept)
        r.failures.push_back("version " + sha.substr(0, 8) + " of " + path + " was confirmed and is gone");
    }

    // No file holds bytes nobody wrote, and every object is what its hash names.
    for (const auto& [path, sha] : service) {
      if (sha == kFolder) continue;
      auto w = written_.find(sha);
      if (w == written_.end()) {
        r.failures.push_back(path + " holds " + sha.substr(0, 8) + ", which nobody wrote");
        continue;
      }
      auto object = service_->Object(sha);
      if (!object || *object != w->second)
        r.failures.push_back("the object of " + path + " is not what was written");
    }
  }

  const uint64_t seed_;
  // Declared before the service, the network and the devices, and so destroyed after them: the
  // folder is removed once its users are gone.
  TempDir dir_;
  Scheduler sched_;
  SimClock clock_;
  const WorldOptions options_;
  std::unique_ptr<SimService> service_;
  std::unique_ptr<SimNetwork> net_;
  std::string user_;
  // Taken before the devices sign in; the actions' times count from here.
  base::SteadyTime start_{};
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> written_;                  // SHA-256 -> content, of every write tried
  std::vector<std::pair<std::string, std::string>> confirmed_;  // (path, SHA-256) the service took
  std::set<std::string> movedFrom_;
  // Counts finished actions, not started ones, since actions of different devices may end in
  // another order than they were posted.
  size_t actionsDone_ = 0;
};

}  // namespace

// The same seed and options give the same list with one standard library; distributions may draw
// differently in another. An added or reordered draw changes what follows it, and so what a known
// seed stands for.
std::vector<Action> GenerateActions(uint64_t seed, const WorldOptions& options) {
  if (options.kind == WorldOptions::Kind::kEngines) return GenerateEngineActions(seed, options);
  // A random source of its own, so that the list does not depend on how the world draws.
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  // `n` must be at least 1, or `n - 1` wraps around.
  auto below = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  auto pick = [&](const auto& pool) { return std::string(pool[below(std::size(pool))]); };
  std::vector<Action> out;
  uint64_t clock = 0;
  for (int i = 0; i < options.actions; ++i) {
    Action a;
    a.device = static_cast<int>(below(static_cast<uint64_t>(std::max(1, options.devices))));
    // One gap in four is up to 2999 ms, the others up to 199 ms, so that many actions overlap and
    // some find the world settled.
    uint64_t gap = below(4) == 0 ? below(3000) : below(200);
    uint64_t roll = below(100);
    // The bounds add up: a roll below 50 is a write, 50 to 61 a delete (12 in 100), and so on to
    // 93 to 99 for a quiet spell.
    if (roll < 50) {
      a.kind = ActionKind::kWrite;
      a.path = pick(kFiles);
    } else if (roll < 62) {
      a.kind = ActionKind::kDelete;
      a.path = pick(kEntries);
    } else if (roll < 70) {
      a.kind = ActionKind::kServiceMove;
      a.path = pick(kEntries);
      // Drawn apart from the source, so a move onto itself or into its own subtree can come up.
      a.to = pick(kEntries);
    } else if (roll < 75) {
      a.kind = ActionKind::kServiceDelete;
      a.path = pick(kEntries);
    } else if (roll < 80) {
      a.kind = ActionKind::kCrash;
    } else if (roll < 85) {
      a.kind = ActionKind::kOffline;
    } else if (roll < 89) {
      a.kind = ActionKind::kOnline;
    } else if (roll < 92) {
      a.kind = ActionKind::kServiceRestore;
      a.path = pick(kEntries);
    } else if (roll < 93) {
      a.kind = ActionKind::kRecordOnly;
      a.path = pick(kFiles);
    } else {
      a.kind = ActionKind::kQuiet;
      // The action does nothing when it runs; its effect is this longer wait before it, up to
      // 19999 ms more.
      gap += below(20000);
    }
    clock += gap;
    a.atMillis = clock;
    // SelectActions looks ids up as positions in the full list, so the two must stay equal.
    a.id = static_cast<uint32_t>(i);
    out.push_back(std::move(a));
  }
  return out;
}

std::string Describe(const Action& a) {
  // Indexed by the kind's value: the names must stand in the order of the enum, and a new kind
  // needs its name at the same place.
  static const char* const kNames[] = {
      "write",  "delete",        "service-move",    "service-delete", "crash",       "offline",
      "online", "quiet",         "service-restore", "record-only",    "atomic-save", "append",
      "move",   "service-write", "pause",           "resume"};
  std::string out = "@" + std::to_string(a.atMillis) + "ms d" + std::to_string(a.device) + " " +
                    kNames[static_cast<int>(a.kind)];
  if (!a.path.empty()) out += " " + a.path;
  if (!a.to.empty()) out += " -> " + a.to;
  return out;
}

// Keeps the order given, and repeats. An empty item, a non-number or an id past the end returns
// false, perhaps with `out` partly filled; a trailing comma is accepted.
bool SelectActions(const std::vector<Action>& all, const std::string& ids, std::vector<Action>& out) {
  out.clear();
  size_t at = 0;
  while (at < ids.size()) {
    size_t comma = ids.find(',', at);
    std::string one = ids.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    unsigned long id = std::strtoul(one.c_str(), &end, 10);
    if (one.empty() || *end != '\0' || id >= all.size()) return false;
    out.push_back(all[id]);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

// Writes the form SelectActions reads, such as "3,17,45".
std::string ActionIds(const std::vector<Action>& actions) {
  std::string out;
  for (const auto& a : actions) out += (out.empty() ? "" : ",") + std::to_string(a.id);
  return out;
}

// A follower world is built anew for each call, so no state passes from one run to the next, which
// Shrink relies on.
WorldResult RunWorld(uint64_t seed, const std::vector<Action>& actions, const WorldOptions& options) {
  if (options.kind == WorldOptions::Kind::kEngines) return RunEngineWorld(seed, actions, options);
  World world(seed, options);
  return world.Run(actions);
}

// Returns the shortest list it reached that fails in the same way, or the list as given when
// nothing could go. `budget` limits the trial runs; the first run, which finds the kind of
// failure, is not counted.
std::vector<Action> Shrink(uint64_t seed, std::vector<Action> actions, const WorldOptions& options,
                           int budget) {
  // The same fault, roughly: what the first failure says, the device it names and the paths and
  // hashes after its first words left out. A shorter list that fails otherwise shows another fault.
  auto kindOf = [](const WorldResult& r) {
    if (r.failures.empty()) return std::string();
    std::string f = r.failures.front();
    // Drops the device's name, so "d1 holds" and "d2 holds" both begin with "holds".
    if (f.size() > 3 && f[0] == 'd' && f.find(' ') != std::string::npos) f = f.substr(f.find(' ') + 1);
    const char* kLasting = "(and stays apart)";
    return f.substr(0, 24) + (f.ends_with(kLasting) ? kLasting : "");
  };
  const std::string kind = kindOf(RunWorld(seed, actions, options));
  // Removes runs of actions, halving their length whenever no run of that length can go.
  for (size_t chunk = std::max<size_t>(1, actions.size() / 2); chunk >= 1 && budget > 0;) {
    bool removed = false;
    for (size_t at = 0; at < actions.size() && budget > 0;) {
      std::vector<Action> tried = actions;
      tried.erase(tried.begin() + static_cast<std::ptrdiff_t>(at),
                  tried.begin() + static_cast<std::ptrdiff_t>(std::min(actions.size(), at + chunk)));
      --budget;
      auto r = RunWorld(seed, tried, options);
      if (!r.ok && kindOf(r) == kind) {
        // `at` stays where it is: the actions after the removed run have moved up to that place.
        actions = std::move(tried);
        removed = true;
      } else {
        at += chunk;
      }
    }
    if (!removed) {
      // A whole pass of single removals changed nothing, so no one action can be dropped alone.
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return actions;
}

}  // namespace sim
