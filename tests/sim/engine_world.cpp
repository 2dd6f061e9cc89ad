#include "engine_world.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "config/config.h"
#include "crypto.h"
#include "engine/engine.h"
#include "fs/sync_names.h"
#include "mem_file_system.h"
#include "sim_account.h"
#include "sim_watcher.h"
#include "state/store.h"
#include "temp_dir.h"

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr char kEmail[] = "world@example.com";
// Files and folders on colliding names: the same few names written, moved and deleted on every
// device. A name ending in ".txt" is a file's, any other a folder's, unless the world is asked for
// collisions of type too (a file where a folder was, a folder made where a file is).
const char* const kFiles[] = {"/x.txt", "/a/x.txt", "/a/y.txt", "/b/x.txt", "/a/c/x.txt", "/d/y.txt"};
const char* const kFolders[] = {"/a", "/b", "/a/c", "/d"};
const char* const kTypeCollisions[] = {"/b", "/a/c", "/a/x.txt/c"};
constexpr const char* kFolder = "/";  // a folder in a tree
constexpr mode_t kFileMode = 0644, kDirMode = 0755;

using Tree = std::map<std::string, std::string>;  // path -> SHA-256, or kFolder

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The folders above every entry count as present: the service keeps folders implied by files.
Tree withImpliedFolders(Tree t) {
  std::vector<std::string> paths;
  for (const auto& [p, _] : t) paths.push_back(p);
  for (const auto& p : paths) {
    for (size_t at = p.rfind('/'); at != std::string::npos && at > 0; at = p.rfind('/', at - 1)) {
      t.emplace(p.substr(0, at), kFolder);
    }
  }
  return t;
}

std::string showTree(const Tree& t) {
  std::string out;
  for (const auto& [p, v] : t) out += " " + p + (v == kFolder ? "/" : "=" + v.substr(0, 8));
  return out.empty() ? " (empty)" : out;
}

// Whether a segment of `path` is a name the daemon keeps to itself.
bool keptLocal(const std::string& path) {
  std::string_view rest(path);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view name = rest.substr(0, rest.find('/'));
    if (fs::IsHiddenName(name)) return true;
    rest.remove_prefix(name.size());
  }
  return false;
}

http::ReadFn readFrom(std::shared_ptr<const std::string> content) {
  auto offset = std::make_shared<size_t>(0);
  return [content, offset](std::span<char> buf) -> base::Result<size_t> {
    size_t n = std::min(buf.size(), content->size() - *offset);
    std::memcpy(buf.data(), content->data() + *offset, n);
    *offset += n;
    return n;
  };
}

// The device's folder as the engine opens it: the world keeps the folder across the engine's
// restarts, each engine borrows it.
class BorrowedFolder final : public fs::FileSystem {
 public:
  explicit BorrowedFolder(MemFileSystem& f) : f_(f) {}
  base::Result<fs::FileInfo> Stat(std::string_view p, fs::Follow follow) override {
    return f_.Stat(p, follow);
  }
  base::Result<std::vector<fs::DirEntry>> List(std::string_view p) override { return f_.List(p); }
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view p, fs::Follow follow) override {
    return f_.OpenRead(p, follow);
  }
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view p, mode_t mode,
                                                          fs::Create create) override {
    return f_.CreateFile(p, mode, create);
  }
  base::Status MakeDirs(std::string_view p, mode_t mode) override { return f_.MakeDirs(p, mode); }
  base::Status Remove(std::string_view p) override { return f_.Remove(p); }
  base::Status RemoveDir(std::string_view p) override { return f_.RemoveDir(p); }
  base::Status Rename(std::string_view from, std::string_view to) override { return f_.Rename(from, to); }
  base::Result<bool> RenameNoReplace(std::string_view from, std::string_view to) override {
    return f_.RenameNoReplace(from, to);
  }

 private:
  MemFileSystem& f_;
};

struct Device {
  std::string name, id, root, dbPath;
  Actor actor = 0;
  DeviceSignIn signin;
  std::unique_ptr<SimEventStream> stream;
  std::unique_ptr<MemFileSystem> folder;
  std::unique_ptr<config::Shared> cfg;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<SimExecutor> executor;
  std::unique_ptr<engine::Engine> engine;
  bool paused = false;
  // Whether the device said "synced" while the world was quiet and its folder differed from the
  // service's tree; the first such moment, described.
  std::string syncedApart;
};

class EngineWorld {
 public:
  EngineWorld(uint64_t seed, const WorldOptions& options)
      : seed_(seed), sched_(seed), clock_(sched_), options_(options) {}

  ~EngineWorld() {
    // Every engine ends its tasks before anything they use goes.
    for (auto& d : devices_) {
      Device* dp = d.get();
      if (dp->engine) sched_.Post(dp->actor, "stop " + dp->name, [dp] { dp->engine->Stop(); });
    }
    sched_.RunUntil([this] {
      for (auto& d : devices_) {
        if (d->engine && d->engine->GetState() != protocol::SyncState::kLoggedOut) return false;
      }
      return true;
    });
    for (auto& d : devices_) {
      d->engine.reset();
      if (d->stream) d->stream->SetSink(nullptr);
    }
  }

  WorldResult Run(const std::vector<Action>& actions) {
    WorldResult result;
    if (!setUp(result)) return result;
    Duration at = 0ms;
    for (size_t i = 0; i < actions.size(); ++i) {
      at = std::max<Duration>(at, std::chrono::milliseconds(actions[i].atMillis));
      const Action& a = actions[i];
      Device& d = *devices_[static_cast<size_t>(a.device) % devices_.size()];
      sched_.Post(
          d.actor, "action " + std::to_string(i),
          [this, &d, a] {
            sched_.Reseed(seed_ * 0x100000001b3ull + a.id);
            act(d, a);
            ++actionsDone_;
          },
          at - (sched_.Now() - start_));
    }
    const size_t total = actions.size();
    if (!sched_.RunUntil([&] { return actionsDone_ == total; }, start_ + at + 60min)) {
      result.failures.push_back("the actions never all ran");
    }
    quiet();
    settle(result);
    if (result.failures.empty()) check(result);
    result.digest = sched_.Digest();
    result.steps = sched_.Steps();
    result.network = net_->counts();
    result.ok = result.failures.empty();
    return result;
  }

 private:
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
    auto web = SignInDevice(*service_, *net_, "web", kEmail, "00000000-0000-4000-8000-0000000000ff");
    if (!web) return fail(web.error().message());
    web_ = std::move(*web);
    webActor_ = sched_.NewActor();
    for (int i = 0; i < options_.devices; ++i) {
      auto d = std::make_unique<Device>();
      d->name = "d" + std::to_string(i);
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
      d->id = id;
      d->actor = sched_.NewActor();
      // The sync folder's path names a real empty folder (the engine looks at the folder itself
      // there: that it exists, its device and inode); what is in it lives in memory.
      d->root = dir_.path() + "/" + d->name;
      if (::mkdir(d->root.c_str(), 0700) != 0) return fail("make " + d->root);
      d->dbPath = dir_.path() + "/" + d->name + ".db";
      auto s = SignInDevice(*service_, *net_, d->name, kEmail, d->id);
      if (!s) return fail(s.error().message());
      d->signin = std::move(*s);
      d->stream = net_->NewEventStream(d->name, user_);
      d->folder = std::make_unique<MemFileSystem>(clock_);
      config::Config cfg;
      cfg.ServerURL = kServiceURL;
      cfg.SyncFolder = d->root;
      cfg.DeviceID = d->id;
      cfg.MaxConcurrency = 2;  // the periodic verification as the daemon has it by default
      d->cfg = std::make_unique<config::Shared>(dir_.path() + "/" + d->name + ".json", cfg);
      d->executor = std::make_unique<SimExecutor>(sched_, d->name + " engine");
      Device* dp = d.get();
      devices_.push_back(std::move(d));
      sched_.Post(dp->actor, "start " + dp->name, [this, dp, &result] {
        if (auto st = start(*dp); !st)
          result.failures.push_back("start " + dp->name + ": " + st.error().message());
      });
    }
    sched_.RunUntil([this] {
      for (auto& d : devices_) {
        if (!d->engine) return false;
      }
      return true;
    });
    return result.failures.empty();
  }

  base::Status start(Device& d) {
    // A database in memory stays open across a crash: it keeps what it committed, as a file does.
    if (!d.store || !options_.memoryDatabases) {
      auto store = state::Store::Open(options_.memoryDatabases ? ":memory:" : d.dbPath);
      if (!store) return store.error().Wrap("open state database");
      d.store = std::move(*store);
    }
    engine::Engine::Deps deps;
    deps.cfg = d.cfg.get();
    deps.store = d.store.get();
    deps.auth = d.signin.auth.get();
    deps.client = d.signin.client.get();
    deps.clock = &clock_;
    MemFileSystem* folder = d.folder.get();
    deps.openFolder = [folder](const std::string&) { return std::make_unique<BorrowedFolder>(*folder); };
    deps.events = d.stream.get();
    deps.newWatcher = [this, folder] {
      return std::make_unique<SimWatcher>(sched_, clock_, *folder, watcherFaults_);
    };
    deps.executor = d.executor.get();
    deps.scanThreads = 1;
    auto e = std::make_unique<engine::Engine>(std::move(deps));
    auto st = e->Start();
    d.engine = std::move(e);
    d.paused = false;
    return st;
  }

  void quiet() {
    net_->faults = {};
    watcherFaults_ = {};
    for (auto& d : devices_) {
      net_->SetOffline(d->name, false);
      Device* dp = d.get();
      // A resume also re-arms what reached the retry limit under the faults.
      sched_.Post(dp->actor, "resume " + dp->name, [dp] {
        dp->engine->Resume();
        dp->paused = false;
      });
    }
  }

  // Whether every engine waits with nothing to do and says "synced".
  bool allSynced() {
    for (auto& d : devices_) {
      if (!d->engine->IdleForTest() || d->engine->GetState() != protocol::SyncState::kSynced) return false;
    }
    return true;
  }

  // Runs the quiet world until every device says "synced", then on past a poll, watching that no
  // device says "synced" while its folder differs from the service.
  void settle(WorldResult& r) {
    // Once the users' last changes have settled (an engine takes a local change in only when its
    // path has been quiet for a while, and says "synced" meanwhile), no device may say "synced"
    // while its folder differs from the service once it has taken in every change of the service's
    // log.
    const base::SteadyTime settled = sched_.Now() + engine::Engine::kMaxSettle + 1s;
    auto watchAll = [&] {
      if (sched_.Now() >= settled) watchCaughtUp();
      return allSynced();
    };
    if (!sched_.RunUntil(watchAll, sched_.Now() + 30min)) {
      for (auto& d : devices_) {
        if (d->engine->GetState() == protocol::SyncState::kSynced && d->engine->IdleForTest()) continue;
        r.failures.push_back(d->name + " never said \"synced\" once the world was quiet: it says \"" +
                             std::string(protocol::ToString(d->engine->GetState())) + "\" " +
                             d->engine->GetError());
      }
      return;
    }
    // All said "synced" at one moment, but changes may still be on their way to a device (on the
    // stream, or left to the poll after a message was lost): time goes on past a poll, and then
    // the service changes no more, and from here on "synced" must be true.
    sched_.RunUntil(
        [&] {
          if (sched_.Now() >= settled) watchCaughtUp();
          return false;
        },
        sched_.Now() + 2min);
    if (!sched_.RunUntil(watchAll, sched_.Now() + 30min)) {
      r.failures.push_back("the devices stopped saying \"synced\" in a quiet world");
      return;
    }
    const base::SteadyTime until = sched_.Now() + 2min;
    std::optional<Tree> service = serviceTree(r);
    if (!service) return;
    auto watch = [&] {
      for (auto& d : devices_) {
        if (!d->syncedApart.empty() || d->engine->GetState() != protocol::SyncState::kSynced) continue;
        Tree here = folderTree(*d);
        if (here != *service)
          d->syncedApart = "holds" + showTree(here) + " while the service holds" + showTree(*service);
      }
      return false;
    };
    watch();
    sched_.RunUntil(watch, until);
    if (!sched_.RunUntil([this] { return allSynced(); }, sched_.Now() + 30min)) {
      r.failures.push_back("the devices stopped saying \"synced\" in a quiet world");
    }
    // Live handling missed something. Does the periodic verification repair it?
    bool apart = false;
    for (auto& d : devices_) apart = apart || !d->syncedApart.empty();
    std::string later;
    if (apart) {
      const auto verify = std::chrono::seconds(config::kDefaultVerifyIntervalSeconds) + 1min;
      sched_.RunUntil([] { return false; }, sched_.Now() + verify);
      sched_.RunUntil([this] { return allSynced(); }, sched_.Now() + 30min);
      bool repaired = true;
      if (auto now = serviceTree(r)) {
        for (auto& d : devices_) repaired = repaired && folderTree(*d) == *now;
      }
      later = repaired ? " (the periodic verification repaired it later)" : " (and stays apart)";
    }
    for (auto& d : devices_) {
      if (!d->syncedApart.empty()) {
        r.failures.push_back(d->name + " says \"synced\" but " + d->syncedApart + later);
      }
    }
  }

  // Notes a device that says "synced", waits with nothing to do and has taken in the service's
  // last change, while its folder differs from the service's tree.
  void watchCaughtUp() {
    const int64_t last = service_->LastSeq(user_);
    std::optional<Tree> service;
    for (auto& d : devices_) {
      if (!d->syncedApart.empty() || d->engine->GetState() != protocol::SyncState::kSynced ||
          !d->engine->IdleForTest() || d->store->GetCursor() < last)
        continue;
      if (!service) {
        WorldResult ignored;
        service = serviceTree(ignored);
        if (!service) return;
      }
      Tree here = folderTree(*d);
      if (here != *service)
        d->syncedApart = "holds" + showTree(here) + " while the service holds" + showTree(*service);
    }
  }

  std::optional<Tree> serviceTree(WorldResult& r) {
    auto manifest = service_->store().FullManifest(user_);
    if (!manifest) {
      r.failures.push_back("read manifest: " + manifest.error().message());
      return std::nullopt;
    }
    Tree t;
    for (const auto& f : manifest->files) {
      if (f.is_directory) {
        t[f.path] = kFolder;
      } else if (f.committed) {
        t[f.path] = f.sha256;
      }
    }
    return withImpliedFolders(t);
  }

  // The folder as the service should hold it: names kept local left out.
  Tree folderTree(Device& d) {
    Tree t;
    for (const auto& [path, content] : d.folder->Tree()) {
      if (keptLocal(path)) continue;
      t[path] = content ? server::Sha256Hex(*content) : kFolder;
    }
    return withImpliedFolders(t);
  }

  // ---------------------------------------------------------------------------------------------
  // The users' actions.

  std::string contentOf(Device& d, const Action& a, const char* what) {
    std::string c = what + std::string(" ") + std::to_string(a.id) + " by " + d.name + " of " + a.path + "\n";
    written_[server::Sha256Hex(c)] = c;
    return c;
  }
  // The current content of `path` in `d`'s folder, when it is a file.
  std::optional<std::string> read(Device& d, const std::string& path) {
    auto tree = d.folder->Tree();
    auto it = tree.find(path);
    if (it == tree.end() || !it->second) return std::nullopt;
    return it->second;
  }
  // The user replaces what is at `path` knowingly: those versions may go.
  void replacing(Device& d, const std::string& path) {
    for (const auto& [p, content] : d.folder->Tree()) {
      if (content && (p == path || below(p, path))) replaced_.insert(server::Sha256Hex(*content));
    }
  }
  bool makeParent(MemFileSystem& f, const std::string& path) {
    const std::string parent(fs::ParentOf(path));
    return parent.empty() || parent == "/" || static_cast<bool>(f.MakeDirs(parent, kDirMode));
  }
  bool writeFile(MemFileSystem& f, const std::string& path, const std::string& content, bool flush) {
    if (!makeParent(f, path)) return false;
    auto w = f.CreateFile(path, kFileMode, fs::Create::kTruncate);
    if (!w) return false;
    if (!(*w)->Write(content)) return false;
    if (flush) (void)(*w)->Sync();
    return static_cast<bool>((*w)->Close());
  }
  // A write the folder refused (a file lies on the way, a folder is at the path): the user was told,
  // and no version of it exists to be kept.
  void failedWrite(const std::string& content) { replaced_.insert(server::Sha256Hex(content)); }
  void removeTree(MemFileSystem& f, const std::string& path) {
    auto info = f.Stat(path, fs::Follow::kNo);
    if (!info) return;
    if (!info->isDir()) {
      (void)f.Remove(path);
      return;
    }
    if (auto list = f.List(path)) {
      for (const auto& e : *list) removeTree(f, fs::JoinPath(path, e.name));
    }
    (void)f.RemoveDir(path);
  }

  void act(Device& d, const Action& a) {
    MemFileSystem& f = *d.folder;
    switch (a.kind) {
      case ActionKind::kWrite: {
        std::string c = contentOf(d, a, "version");
        replacing(d, a.path);
        if (!writeFile(f, a.path, c, sched_.Chance(0.5))) failedWrite(c);
        return;
      }
      case ActionKind::kAppend: {
        auto old = read(d, a.path);
        if (!old) return;
        std::string c = *old + "line " + std::to_string(a.id) + " by " + d.name + "\n";
        written_[server::Sha256Hex(c)] = c;
        replacing(d, a.path);
        if (!writeFile(f, a.path, c, sched_.Chance(0.5))) failedWrite(c);
        return;
      }
      case ActionKind::kAtomicSave: {
        // Written under a hidden name beside it, flushed, renamed over it: as editors save.
        auto info = f.Stat(a.path, fs::Follow::kNo);
        if (info && info->isDir()) return;
        std::string parent = fs::ParentOf(a.path).empty() ? "/" : fs::ParentOf(a.path);
        std::string temp = fs::JoinPath(parent, "." + std::string(fs::BaseName(a.path)) + ".swp");
        std::string c = contentOf(d, a, "saved");
        if (!writeFile(f, temp, c, true)) return failedWrite(c);
        replacing(d, a.path);
        if (!f.Rename(temp, a.path)) {
          (void)f.Remove(temp);
          failedWrite(c);
        }
        return;
      }
      case ActionKind::kDelete:
        replacing(d, a.path);
        removeTree(f, a.path);
        return;
      case ActionKind::kMove: {
        if (a.to == a.path || below(a.to, a.path)) return;
        if (!f.Stat(a.path, fs::Follow::kNo)) return;
        if (!makeParent(f, a.to)) return;
        (void)f.RenameNoReplace(a.path, a.to);
        return;
      }
      case ActionKind::kServiceWrite: {
        // A third device writes through the service's interface, naming no version it replaces.
        // Only a version the service confirmed must survive.
        auto c = std::make_shared<const std::string>(contentOf(d, a, "web"));
        const std::string sha = server::Sha256Hex(*c);
        const int64_t size = static_cast<int64_t>(c->size());
        replaced_.insert(sha);
        sched_.Post(webActor_, "web write", [this, c, sha, size, path = a.path] {
          auto url = web_.client->GetUploadURL(path, "text/plain", sha, size, std::nullopt);
          if (url && web_.client->UploadFile(*url, readFrom(c), "text/plain", size)) replaced_.erase(sha);
        });
        return;
      }
      case ActionKind::kServiceMove:
        (void)service_->store().MovePath(user_, a.path, a.to);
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
      case ActionKind::kCrash: {
        // The engine goes at once; the folder keeps what was flushed (or everything), the database
        // what it committed. A version lost with unflushed writes was the power loss's doing.
        d.engine->Stop();
        d.engine.reset();
        if (!options_.memoryDatabases) d.store.reset();
        (void)d.stream->Close();
        auto before = f.Tree();
        f.Crash(sched_.Chance(0.5));
        for (const auto& [p, content] : before) {
          if (!content) continue;
          auto now = read(d, p);
          if (!now || *now != *content) replaced_.insert(server::Sha256Hex(*content));
        }
        d.stream->Reopen();
        if (auto st = start(d); !st) failures_.push_back("restart " + d.name + ": " + st.error().message());
        return;
      }
      case ActionKind::kOffline:
        net_->SetOffline(d.name, true);
        return;
      case ActionKind::kOnline:
        net_->SetOffline(d.name, false);
        return;
      case ActionKind::kPause:
        d.engine->Pause();
        d.paused = true;
        return;
      case ActionKind::kResume:
        d.engine->Resume();
        d.paused = false;
        return;
      case ActionKind::kRecordOnly:
        sched_.Post(webActor_, "web record", [this, path = a.path] {
          (void)web_.client->EnsureFileRecord(path, false, "text/plain");
        });
        return;
      case ActionKind::kQuiet:
        return;
    }
  }

  // ---------------------------------------------------------------------------------------------
  // The checks of the quiet world.

  void check(WorldResult& r) {
    for (auto& f : failures_) r.failures.push_back(f);
    auto service = serviceTree(r);
    if (!service) return;
    std::set<std::string> present;  // every content some folder or the service holds now
    for (const auto& [p, sha] : *service) {
      if (sha != kFolder) present.insert(sha);
    }
    for (auto& d : devices_) {
      Tree here = folderTree(*d);
      if (here != *service) {
        r.failures.push_back(d->name + " holds" + showTree(here) + " but the service holds" +
                             showTree(*service));
      }
      for (const auto& [p, content] : d->folder->Tree()) {
        if (!content) continue;
        const std::string sha = server::Sha256Hex(*content);
        present.insert(sha);
        if (fs::IsTemporaryName(fs::BaseName(p)))
          r.failures.push_back(d->name + " keeps the temporary file " + p);
        if (keptLocal(p)) continue;  // the folder's marker, the user's own swap files
        if (!content->empty() && !written_.contains(sha))
          r.failures.push_back(d->name + "'s " + p + " holds bytes nobody wrote: " + *content);
      }
      if (d->folder->RefusedPaths() != 0)
        r.failures.push_back(d->name + " was asked for a path outside its folder");
    }
    for (const auto& [p, sha] : *service) {
      if (sha == kFolder || written_.contains(sha)) continue;
      auto object = service_->Object(sha);
      if (object && object->empty()) continue;
      r.failures.push_back("the service's " + p + " holds " + sha.substr(0, 8) + ", which nobody wrote");
    }
    // Every version a user wrote and did not replace is somewhere: in a folder, at a path of the
    // service, in a path's history or in the trash.
    std::set<std::string> kept;
    if (auto log = service_->store().ChangesSince(user_, 0)) {
      std::set<std::string> paths;
      for (const auto& c : log->changes) {
        paths.insert(c.path);
        if (!c.old_path.empty()) paths.insert(c.old_path);
      }
      for (const auto& p : paths) {
        if (auto versions = service_->store().ListVersions(user_, p)) {
          for (const auto& v : *versions) kept.insert(v.sha256);
        }
      }
    }
    if (auto trash = service_->store().ListTrash(user_, "/", 0)) {
      for (const auto& t : *trash) kept.insert(t.sha256);
    }
    for (const auto& [sha, content] : written_) {
      if (replaced_.contains(sha) || present.contains(sha) || kept.contains(sha)) continue;
      r.failures.push_back("a version nobody replaced is gone: " + content.substr(0, content.size() - 1));
    }
  }

  const uint64_t seed_;
  TempDir dir_;
  Scheduler sched_;
  SimClock clock_;
  const WorldOptions options_;
  WatcherFaults watcherFaults_{.overflow = 0.01};
  std::unique_ptr<SimService> service_;
  std::unique_ptr<SimNetwork> net_;
  std::string user_;
  DeviceSignIn web_;
  Actor webActor_ = 0;
  base::SteadyTime start_{};
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, std::string> written_;  // SHA-256 -> content, of every version written
  std::set<std::string> replaced_;              // versions a user knowingly replaced or lost
  std::vector<std::string> failures_;           // found while the world ran
  size_t actionsDone_ = 0;
};

}  // namespace

std::vector<Action> GenerateEngineActions(uint64_t seed, const WorldOptions& options) {
  // A random source of its own, so that the list does not depend on how the world draws.
  std::mt19937_64 rng(seed ^ 0x5bd1e9955bd1e995ull);
  auto below = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  auto pick = [&](const auto& pool) { return std::string(pool[below(std::size(pool))]); };
  // A file's name (or, with collisions of type, now and then a folder's); any entry's; a name of
  // the same type as `from` to move it to.
  auto file = [&] { return options.typeCollisions && below(5) == 0 ? pick(kTypeCollisions) : pick(kFiles); };
  auto entry = [&] { return below(3) == 0 ? pick(kFolders) : file(); };
  auto sameType = [&](const std::string& from) {
    return !options.typeCollisions && !from.ends_with(".txt") ? pick(kFolders) : file();
  };
  std::vector<Action> out;
  uint64_t clock = 0;
  for (int i = 0; i < options.actions; ++i) {
    Action a;
    a.device = static_cast<int>(below(static_cast<uint64_t>(std::max(1, options.devices))));
    uint64_t gap = below(4) == 0 ? below(3000) : below(300);
    uint64_t roll = below(100);
    if (roll < 28) {
      a.kind = ActionKind::kWrite;
      a.path = file();
    } else if (roll < 36) {
      a.kind = ActionKind::kAtomicSave;
      a.path = file();
    } else if (roll < 42) {
      a.kind = ActionKind::kAppend;
      a.path = file();
    } else if (roll < 52) {
      a.kind = ActionKind::kDelete;
      a.path = entry();
    } else if (roll < 60) {
      a.kind = ActionKind::kMove;
      a.path = entry();
      a.to = sameType(a.path);
    } else if (roll < 65) {
      a.kind = ActionKind::kServiceWrite;
      a.path = file();
    } else if (roll < 69) {
      a.kind = ActionKind::kServiceMove;
      a.path = entry();
      a.to = sameType(a.path);
    } else if (roll < 72) {
      a.kind = ActionKind::kServiceDelete;
      a.path = entry();
    } else if (roll < 74) {
      a.kind = ActionKind::kServiceRestore;
      a.path = entry();
    } else if (roll < 78) {
      a.kind = ActionKind::kCrash;
    } else if (roll < 82) {
      a.kind = ActionKind::kOffline;
    } else if (roll < 85) {
      a.kind = ActionKind::kOnline;
    } else if (roll < 88) {
      a.kind = ActionKind::kPause;
    } else if (roll < 91) {
      a.kind = ActionKind::kResume;
    } else if (roll < 92) {
      a.kind = ActionKind::kRecordOnly;
      a.path = file();
    } else {
      a.kind = ActionKind::kQuiet;
      gap += below(20000);
    }
    clock += gap;
    a.atMillis = clock;
    a.id = static_cast<uint32_t>(i);
    out.push_back(std::move(a));
  }
  return out;
}

WorldResult RunEngineWorld(uint64_t seed, const std::vector<Action>& actions, const WorldOptions& options) {
  EngineWorld world(seed, options);
  return world.Run(actions);
}

}  // namespace sim
