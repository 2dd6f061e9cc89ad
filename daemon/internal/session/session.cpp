/*
 * Keeps everything tied to one server in a Bundle and replaces that bundle as a whole when the
 * server changes. Two locks divide the work: life_ is held across sign-in, sign-out, engine start,
 * shutdown and server change, while mu_ guards only the current_ pointer and is held briefly.
 * Other calls take a shared copy of the bundle through current() and work on it without life_, so
 * a slow request does not hold up a sign-in, and a replaced bundle lives until its last user is
 * done. The configuration and the store are shared by all bundles.
 */
#include "session/session.h"

#include <algorithm>

#include "base/console.h"
#include "session/history.h"
#include "state/time.h"

namespace session {

// Later members borrow plain pointers to earlier ones, so the order of declaration matters:
// destruction runs in reverse and auth outlives the client, the events and the engine.
struct Session::Bundle {
  std::string serverURL;
  std::unique_ptr<auth::Manager> auth;
  std::unique_ptr<remote::Client> client;
  std::unique_ptr<remote::WSClient> events;
  std::unique_ptr<Engine> engine;

  // The engine goes first: it uses everything else.
  ~Bundle() {
    if (engine) engine->Stop();
    engine.reset();
  }
};

// Ignores trailing slashes, so "host/" and "host" are the same server. The rest is compared as
// text: a difference in letter case counts as another server.
bool SameServer(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

Session::Session(config::Shared* cfg, state::Store* store, ManagerFactory newManager, EngineFactory newEngine)
    : cfg_(cfg), store_(store), newManager_(std::move(newManager)), newEngine_(std::move(newEngine)) {
  // current_ is set here and later only replaced by another built bundle, so current() never
  // returns null to the other methods.
  current_ = build(cfg_->Get().ServerURL);
}

// Delayed starts capture this object, so they must have ended before its members go; Shutdown
// waits for them.
Session::~Session() { Shutdown(); }

std::shared_ptr<Session::Bundle> Session::build(const std::string& serverURL) {
  auto b = std::make_shared<Bundle>();
  b->serverURL = serverURL;
  b->auth = newManager_(serverURL);
  // The callbacks capture the configuration pointer and read it at each call, so a changed device
  // ID or rate limit applies without building a new bundle.
  config::Shared* cfg = cfg_;
  b->client = remote::NewClient(
      b->auth.get(), [cfg] { return cfg->Get().DeviceID; },
      remote::TransferCaps{.upload = [cfg] { return cfg->UploadBytesPerSecond(); },
                           .download = [cfg] { return cfg->DownloadBytesPerSecond(); }});
  auth::Manager* manager = b->auth.get();
  b->events = std::make_unique<remote::WSClient>(serverURL, [manager] { return manager->GetAccessToken(); });
  b->engine = newEngine_(Services{cfg_, store_, b->auth.get(), b->client.get(), b->events.get()});
  return b;
}

// The copy is taken under the lock and used after it is released. Holding the returned pointer for
// a whole call keeps the bundle alive even when another thread replaces it.
std::shared_ptr<Session::Bundle> Session::current() const {
  base::ReaderLock lock(mu_);
  return current_;
}

std::string Session::ServerURL() const { return current()->serverURL; }

bool Session::IsLoggedIn() const { return current()->auth->IsLoggedIn(); }

base::Status Session::LoadSaved() {
  base::MutexLock life(life_);
  return current()->auth->LoadSaved();
}

// The caller holds life_. Being signed out or shut down is no error and does nothing. A failed
// start is only printed, so a sign-in still succeeds when its engine does not start.
void Session::startLocked(const std::shared_ptr<Bundle>& b, const std::string& failurePrefix) {
  if (shutDown_ || !b->auth->IsLoggedIn()) return;
  if (auto s = b->engine->Start(); !s) base::Out(failurePrefix + s.error().message() + "\n");
}

void Session::StartAfter(std::chrono::milliseconds delay, std::string failurePrefix) {
  base::Go(tasks_, [this, delay, prefix = std::move(failurePrefix)] {
    // A true result means shutdown began during the delay. The bundle is looked up only after the
    // wait, so a server chosen meanwhile is the one started.
    if (shuttingDown_.WaitFor(delay)) return;
    base::MutexLock life(life_);
    startLocked(current(), prefix);
  });
}

// The order matters: the signal wakes delayed starts, and they are awaited before life_ is taken,
// because such a task takes life_ itself and would otherwise deadlock with this call. Setting
// shutDown_ under life_ keeps a later sign-in from starting the engine again. The destructor calls
// this too, so it may run twice.
void Session::Shutdown() {
  shuttingDown_.Stop();
  tasks_.Wait();
  base::MutexLock life(life_);
  shutDown_ = true;
  current()->engine->Stop();
}

base::Result<protocol::LoginResult> Session::Login(const protocol::LoginParams& params) {
  base::MutexLock life(life_);
  std::shared_ptr<Bundle> cur = current();
  // An empty URL in the request means the current server.
  const bool switching = !params.serverUrl.empty() && !SameServer(params.serverUrl, cur->serverURL);
  // The engine stops before the sign-in changes, so no transfer runs with another account's token.
  cur->engine->Stop();
  // A new bundle stays private to this call until the sign-in succeeds. On failure it is dropped,
  // and the old engine starts again if its account is still signed in.
  std::shared_ptr<Bundle> target = switching ? build(params.serverUrl) : cur;
  auto user = target->auth->Login(params.email, params.password);
  if (!user) {
    startLocked(cur, "Failed to start sync engine: ");
    return user.error();
  }
  if (switching) {
    // The next start signs in to the same server with the saved tokens.
    if (auto s = cfg_->Update([&](config::Config& c) { c.ServerURL = params.serverUrl; }); !s) {
      // Not fatal: this run uses the new server, but the configuration was not updated for the
      // next one.
      base::Out("warning: could not save the server URL: " + s.error().message() + "\n");
    }
    // The lock ends with this block, so readers are not held up while the engine starts. cur still
    // holds the old bundle, so its destructor, which stops an engine, does not run under mu_.
    base::WriterLock lock(mu_);
    current_ = target;
  }
  startLocked(target, "Failed to start sync engine: ");
  return protocol::LoginResult{.success = true, .email = user->Email, .userId = user->ID};
}

// The engine stops before the sign-in is dropped and is not started again here, whatever the
// result.
base::Status Session::Logout() {
  base::MutexLock life(life_);
  std::shared_ptr<Bundle> cur = current();
  cur->engine->Stop();
  return cur->auth->Logout();
}

void Session::Pause() { current()->engine->Pause(); }

void Session::Resume() { current()->engine->Resume(); }

protocol::StatusResult Session::Status() {
  // One bundle serves the whole answer, so the server URL, the user and the engine's figures
  // belong together even if the server changes meanwhile.
  std::shared_ptr<Bundle> b = current();
  const bool loggedIn = b->auth->IsLoggedIn();
  auto user = b->auth->GetUser();
  EngineSnapshot snap = b->engine->Snapshot();
  config::Config cfg = cfg_->Get();
  return protocol::StatusResult{
      .state = std::string(protocol::ToString(loggedIn ? snap.state : protocol::SyncState::kLoggedOut)),
      .pendingUploads = snap.pendingUploads,
      .pendingDownloads = snap.pendingDownloads,
      .lastSync = snap.lastSync,
      .syncFolder = cfg.SyncFolder,
      .serverUrl = b->serverURL,
      .userEmail = user ? user->Email : "",
      .errorMessage = snap.error,
      .pendingFiles = snap.pendingFiles,
      .pendingBytes = snap.pendingBytes,
      .transfers = std::move(snap.transfers),
      .notSynced = std::move(snap.notSynced),
      .lastChange = store_->GetLastChange(),
  };
}

base::Result<protocol::NotSyncedResult> Engine::NotSynced(const protocol::NotSyncedParams&) {
  return base::Error("not available");
}

base::Result<protocol::WhyResult> Engine::Why(const protocol::WhyParams&) {
  return base::Error("not available");
}

base::Result<protocol::NotSyncedResult> Session::NotSynced(const protocol::NotSyncedParams& params) {
  return current()->engine->NotSynced(params);
}

base::Result<protocol::WhyResult> Session::Why(const protocol::WhyParams& params) {
  return current()->engine->Why(params);
}

base::Result<protocol::HistoryResult> Session::History(const protocol::HistoryParams& params) {
  // Held until the request returns, since the client is passed on as a plain reference that a
  // server change could otherwise leave dangling.
  std::shared_ptr<Bundle> b = current();
  return ListVersions(*b->client, params);
}

base::Result<protocol::TrashResult> Session::Trash(const protocol::TrashParams& params) {
  std::shared_ptr<Bundle> b = current();
  return ListTrash(*b->client, params, std::chrono::system_clock::now());
}

base::Result<protocol::RestoreResult> Session::Restore(const protocol::RestoreParams& params,
                                                       const base::StopSignal& stop) {
  std::shared_ptr<Bundle> b = current();
  return RestoreEntries(*b->client, *store_, params, std::chrono::system_clock::now(), stop);
}

base::Result<protocol::ConflictsResult> Session::Conflicts() { return current()->engine->Conflicts(); }

base::Result<protocol::ActivityResult> Session::Activity(const protocol::ActivityParams& params) {
  const int64_t limit = params.limit > 0 ? params.limit : protocol::kDefaultActivityLimit;
  auto entries = store_->GetActivity(params.afterId, limit);
  if (!entries) return entries.error().Wrap("read activity");
  // Starts at the caller's own position, so an empty page returns it unchanged. After 40, entries
  // 41 and 43 give 43; taking the maximum makes this independent of the order of the rows.
  protocol::ActivityResult result{.lastId = params.afterId};
  for (const auto& e : *entries) {
    result.entries.push_back({.id = e.ID,
                              .at = state::FormatTime(e.At),
                              .path = e.Path,
                              .action = e.Action,
                              .direction = e.Direction,
                              .sizeBytes = e.SizeBytes,
                              .outcome = e.Outcome,
                              .cause = e.Cause,
                              .copyPath = e.CopyPath});
    result.lastId = std::max(result.lastId, e.ID);
  }
  return result;
}

base::Result<protocol::ListFoldersResult> Session::ListFolders(const protocol::ListFoldersParams& params) {
  // One more than shown tells whether the list was cut.
  auto folders = store_->GetChildFolders(params.path, static_cast<int64_t>(protocol::kMaxListedFolders) + 1);
  if (!folders) return folders.error().Wrap("read folders");
  protocol::ListFoldersResult result;
  for (const auto& f : *folders) {
    // Reached only when the extra row exists: a list of exactly kMaxListedFolders is not marked as
    // cut.
    if (result.folders.size() == protocol::kMaxListedFolders) {
      result.truncated = true;
      break;
    }
    result.folders.push_back({.path = f.Path, .local = f.Local, .service = f.Remote});
  }
  return result;
}

namespace {

// An http:// or https:// URL with a host.
bool usableServerURL(std::string_view url) {
  // The scheme must be in lower case. A scheme with nothing or a slash after it has no host and is
  // refused, as is whitespace anywhere in the rest.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) {
      std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != '/' && rest.find_first_of(" \t\r\n") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

base::Status Session::SetServerURL(const std::string& url) {
  base::MutexLock life(life_);
  std::shared_ptr<Bundle> cur = current();
  if (cur->auth->IsLoggedIn()) {
    // Naming the current server again is accepted while signed in, and nothing is saved.
    if (SameServer(url, cur->serverURL)) return {};
    return base::Error(
        "the server can be changed only while logged out: log out first, then choose the server");
  }
  if (!usableServerURL(url))
    return base::Error("the server URL must begin with http:// or https:// and name a host");
  // Saved before the switch, so a failed save leaves the current bundle in place.
  if (auto s = cfg_->Update([&](config::Config& c) { c.ServerURL = url; }); !s)
    return s.error().Wrap("save server URL");
  // A URL differing only in trailing slashes is saved, but the bundle stays and ServerURL() keeps
  // the earlier spelling.
  if (SameServer(url, cur->serverURL)) return {};
  // The new engine is not started here, as nobody is signed in; Login does that.
  std::shared_ptr<Bundle> target = build(url);
  base::WriterLock lock(mu_);
  current_ = target;
  return {};
}

base::Result<protocol::ResolveResult> Session::Resolve(const protocol::ResolveParams& params) {
  return current()->engine->Resolve(params);
}

}  // namespace session
