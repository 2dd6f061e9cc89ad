#pragma once

// The daemon's end of the control protocol: listens on the control socket, serves every connection
// on a thread of its own, and answers each request line of a connection in order.
//
// Limits: at most Limits::maxConnections connections are served at once. When a new one arrives
// at the cap, the connection that has waited longest for a request is closed to make room; when
// every connection is inside a request, the new one gets one answer line (code -1, "too many
// control connections; try again") and is closed. A connection that sends no complete request line
// within Limits::idleTimeout of connecting or of its last answer is closed. A connection thread that
// cannot be started is answered the same way and never ends the daemon.
//
// Threads: Start and Stop are called from the daemon's main routine; handlers run on connection
//   threads and call the controller and the configuration concurrently, each of which guards
//   itself. The server holds no lock while calling out.
// Ownership: borrows the controller and the configuration, which outlive it.
// Errors: Start fails when the socket cannot be made or another daemon answers on it; method
//   failures are answered with code -1 and never end a connection.
// Blocking: Stop closes the listener and every open connection, then waits for all server threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "protocol/control.h"

namespace ipc {

// What the server asks of the daemon's session: the sign-in, the engine's controls and one
// consistent status. The server only decodes, dispatches and encodes; every decision about the
// session (which server, when the engine runs) belongs to the controller.
class Controller {
 public:
  virtual ~Controller() = default;
  // Signs in (switching servers when the parameters name another one); the text of a failure is
  // answered as it is.
  virtual base::Result<protocol::LoginResult> Login(const protocol::LoginParams& params) = 0;
  // Stops syncing and signs out.
  virtual base::Status Logout() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;  // returns at once
  // Everything "status" reports, read as one snapshot.
  virtual protocol::StatusResult Status() = 0;
  // The service's history as this device sees it: a path's kept versions, what was deleted, and
  // restores. Failures of the request as a whole are answered as errors; a restore answers what
  // happened to each path. A restore of many entries ends early once `stop` is given (the server
  // stops), and what it did not try is reported as failed.
  virtual base::Result<protocol::HistoryResult> History(const protocol::HistoryParams& params) = 0;
  virtual base::Result<protocol::TrashResult> Trash(const protocol::TrashParams& params) = 0;
  virtual base::Result<protocol::RestoreResult> Restore(const protocol::RestoreParams& params,
                                                        const base::StopSignal& stop) = 0;
  // The conflict copies in the sync folder, and the settling of one (engine/conflict.h).
  virtual base::Result<protocol::ConflictsResult> Conflicts() = 0;
  virtual base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams& params) = 0;
  // What the daemon did, from the state database.
  virtual base::Result<protocol::ActivityResult> Activity(const protocol::ActivityParams& params) = 0;
  // What is not synced and why, and one path explained (engine/not_synced.h). A controller that
  // cannot tell answers an error.
  virtual base::Result<protocol::NotSyncedResult> NotSynced(const protocol::NotSyncedParams& params);
  virtual base::Result<protocol::WhyResult> Why(const protocol::WhyParams& params);
  // The folders inside one folder that the state database knows on either side.
  virtual base::Result<protocol::ListFoldersResult> ListFolders(
      const protocol::ListFoldersParams& params) = 0;
  // Points the session at another service; refused while someone is signed in, since the stored
  // rows belong to the service they came from. The configuration is saved before it answers.
  virtual base::Status SetServerURL(const std::string& url) = 0;
};

struct Limits {
  std::size_t maxConnections = 64;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
};

class Server {
 public:
  Server(std::string socketPath, Controller* controller, config::Shared* cfg, Limits limits = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes a stale socket file, listens with the file's mode 0600 from the start, and starts accepting.
  base::Status Start();
  // Stops accepting, closes open connections, removes the socket file and waits for every server thread.
  void Stop();

  // One request's answer; public so that tests can drive handlers without a socket.
  protocol::IPCResponse HandleRequest(const protocol::IPCRequest& request);

 private:
  // A connection's place in conns_.
  struct Conn {
    std::chrono::steady_clock::time_point idleSince;  // when it began waiting for a request
    bool busy = false;                                // inside a request
    bool evicted = false;                             // shut down to make room; its thread is ending
  };

  void acceptLoop();
  // Registers `fd` and starts its thread, or refuses it; closes it when refused.
  void admit(int fd);
  // Starts `task` on a thread counted in wg_; false (and nothing counted) when no thread can be made.
  bool startTask(std::function<void()> task);
  void handleConnection(int fd);
  void setBusy(int fd, bool busy);
  std::string answerLine(std::string_view line);
  protocol::ConfigResult handleGetConfig();
  base::Result<protocol::LoginResult> handleLogin(const protocol::LoginParams& params);
  base::Status handleSetConfig(const protocol::SetConfigParams& params);

  // Constant after construction.
  const std::string socket_path_;
  Controller* const controller_;
  config::Shared* const cfg_;
  const Limits limits_;

  base::StopSignal done_;
  base::WaitGroup wg_;  // connection threads
  std::jthread accept_thread_;

  base::Mutex mu_;
  int listen_fd_ GUARDED_BY(mu_) = -1;
  // Written by Stop to end the accept loop's wait, which has no timeout: an idle daemon does not
  // wake for its control socket.
  int wake_fd_ GUARDED_BY(mu_) = -1;
  std::map<int, Conn> conns_ GUARDED_BY(mu_);  // open connections, shut down by Stop
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace ipc
