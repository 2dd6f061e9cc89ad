#pragma once

// Session owns the daemon's signed-in session with one sync service: the server URL (held here
// once), the authentication manager, the service client and the event-stream client made for that
// URL, and the sync engine built on them. It decides when the engine runs: after a sign-in, half a
// second after start-up with saved credentials, never after a sign-out or shutdown. The control
// server only asks it (ipc::Controller).
//
// Threads: every operation may be called from any thread. Sign-in, sign-out, engine starts and
//   shutdown are serialised by one lifecycle lock, held while the engine is stopped or started
//   (both return promptly) and while a sign-in talks to the service. Status, Pause and Resume never
//   wait for that lock: they read the current session under a short lock of their own.
// Ownership: borrows the configuration and the state database, which outlive it; owns every
//   session object it builds. A replaced session is destroyed only after its engine stopped.
// Errors: the sign-in's own error texts are answered unchanged.
// Blocking: Login blocks for the sign-in exchange; Logout and Shutdown until the engine stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/manager.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "ipc/server.h"
#include "protocol/control.h"
#include "remote/client.h"
#include "remote/websocket.h"
#include "state/store.h"

namespace session {

// What the engine reports for "status", read at one moment.
struct EngineSnapshot {
  protocol::SyncState state = protocol::SyncState::kLoggedOut;
  std::string error;  // empty unless the state is "error"
  int64_t pendingUploads = 0;
  int64_t pendingDownloads = 0;
  std::string lastSync;                             // empty when unknown
  int64_t pendingFiles = 0;                         // queued operations of every kind
  int64_t pendingBytes = 0;                         // still to move by the queued uploads and downloads
  std::vector<protocol::TransferStatus> transfers;  // under way, oldest first
  std::vector<protocol::NotSyncedCount> notSynced;  // the reasons with entries, in their order
};

// What the session needs of the sync engine.
class Engine {
 public:
  virtual ~Engine() = default;
  // Starts syncing and returns promptly: the start-up sync and the loops run on the engine's own
  // tasks. Fails when the user is not signed in or the sync folder cannot be made. A Start while
  // the engine runs leaves exactly one running set of engine tasks.
  virtual base::Status Start() = 0;
  // Returns when no engine task, timer or transfer is running any more; safe when not running.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;  // returns at once
  virtual EngineSnapshot Snapshot() = 0;
  // The conflict copies of the sync folder and the settling of one; errors when the engine does not
  // run (nothing is changed then).
  virtual base::Result<protocol::ConflictsResult> Conflicts() = 0;
  virtual base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams& params) = 0;
  // What is not synced and why, and one path explained; errors when the engine cannot say.
  virtual base::Result<protocol::NotSyncedResult> NotSynced(const protocol::NotSyncedParams& params);
  virtual base::Result<protocol::WhyResult> Why(const protocol::WhyParams& params);
};

// The objects of one session, handed to the engine factory; all outlive the engine.
struct Services {
  config::Shared* cfg;
  state::Store* store;
  auth::Manager* auth;
  remote::Client* client;
  remote::WSClient* events;
};

using ManagerFactory = std::function<std::unique_ptr<auth::Manager>(const std::string& serverURL)>;
using EngineFactory = std::function<std::unique_ptr<Engine>(const Services&)>;

class Session : public ipc::Controller {
 public:
  // Builds the session for the configured server URL. Nothing is signed in or started yet.
  Session(config::Shared* cfg, state::Store* store, ManagerFactory newManager, EngineFactory newEngine);
  ~Session() override;  // Shutdown()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Signs in with the saved credentials of the secret store; fails with the store's reason.
  base::Status LoadSaved();

  // When signed in, starts the engine after `delay` on a task of its own; Shutdown cancels it.
  // A failure to start is printed as "<failurePrefix><error>".
  void StartAfter(std::chrono::milliseconds delay, std::string failurePrefix);

  // Cancels delayed starts, waits for them, and stops the engine. Afterwards nothing starts it.
  void Shutdown();

  // The server the session talks to.
  std::string ServerURL() const;
  bool IsLoggedIn() const;

  // ipc::Controller. A login naming another server (trailing "/" aside) stops the engine, builds
  // a session for that server and signs in there: the password never goes to the old server. On
  // success the URL is stored in the configuration and the new session replaces the old one; on
  // failure the old one stays (and syncs again when it is signed in).
  base::Result<protocol::LoginResult> Login(const protocol::LoginParams& params) override;
  // Stops the engine, then signs out.
  base::Status Logout() override;
  void Pause() override;
  void Resume() override;
  protocol::StatusResult Status() override;
  // On the current session's client (session/history.h); a restore reads this device's stored rows.
  base::Result<protocol::HistoryResult> History(const protocol::HistoryParams& params) override;
  base::Result<protocol::TrashResult> Trash(const protocol::TrashParams& params) override;
  base::Result<protocol::RestoreResult> Restore(const protocol::RestoreParams& params,
                                                const base::StopSignal& stop) override;
  // On the current session's engine.
  base::Result<protocol::ConflictsResult> Conflicts() override;
  base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams& params) override;
  // From the state database, also while signed out.
  base::Result<protocol::ActivityResult> Activity(const protocol::ActivityParams& params) override;
  // From the state database, also while signed out.
  base::Result<protocol::ListFoldersResult> ListFolders(const protocol::ListFoldersParams& params) override;
  // While signed out: saves the URL (an http:// or https:// one with a host) and builds the session
  // for it, so the next sign-in goes there. While signed in it is refused and nothing changes: the
  // engine's rows and the account belong to the service in use.
  base::Status SetServerURL(const std::string& url) override;
  // On the current session's engine.
  base::Result<protocol::NotSyncedResult> NotSynced(const protocol::NotSyncedParams& params) override;
  base::Result<protocol::WhyResult> Why(const protocol::WhyParams& params) override;

 private:
  struct Bundle;
  std::shared_ptr<Bundle> build(const std::string& serverURL);
  std::shared_ptr<Bundle> current() const;
  void startLocked(const std::shared_ptr<Bundle>& b, const std::string& failurePrefix) REQUIRES(life_);

  // Constant after construction.
  config::Shared* const cfg_;
  state::Store* const store_;
  const ManagerFactory newManager_;
  const EngineFactory newEngine_;

  base::Mutex life_;  // serialises sign-in, sign-out, engine starts and shutdown
  bool shutDown_ GUARDED_BY(life_) = false;

  base::StopSignal shuttingDown_;
  base::WaitGroup tasks_;  // delayed starts

  mutable base::SharedMutex mu_;
  std::shared_ptr<Bundle> current_ GUARDED_BY(mu_);  // replaced only under life_ as well
};

// "https://s.example/" and "https://s.example" name the same service.
bool SameServer(std::string_view a, std::string_view b);

}  // namespace session
