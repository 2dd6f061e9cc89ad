#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "postgres_launcher.h"

namespace testing {

// ServerProcess runs the real nimbrel-server for a test: `serve` on 127.0.0.1 port 0 with a fresh
// temporary data folder and fault rules enabled. Start() returns once the server has printed its
// listening line. NIMBREL_SERVER_BIN in the environment names another build of the server to run.
//
// The helpers run the administrative commands against the same data folder while the server runs;
// the server pushes their changes to connected devices as for any other change.
// Threads: one thread collects the server's output and copies it to standard error, prefixed
// "[nimbrel-server] ".
// Errors: every failure is a base::Error naming the command and its standard error.
// With NIMBREL_TEST_METADATA=postgresql in the environment (and no `metadata` option), each server
// keeps its metadata in a private PostgreSQL server of its own (testing::PostgresProcess), so that a
// whole suite runs against that store unchanged. With NIMBREL_TEST_INSTANCES=2 as well (and no
// `instances` option), the service runs as two instances on that database and one data folder behind
// haproxy at one address, which sends each request to the next instance in turn: baseUrl() and port()
// are then the balancer's, so every request sequence of a test crosses instances. Restart(), Stop()
// and Kill() act on every instance (the balancer stays until the destructor); pid() is the first
// instance's. Fault rules that close or refuse event streams reach every instance; the counted ones
// (FailRequests, DropRequests, CutTransfers) need one instance and are refused with two.
// The destructor stops the server (SIGTERM, then waits; SIGKILL after 10 seconds) and removes the folder.
// The server also gets SIGTERM when the thread that started it ends (so a crashed test leaves none
// behind): start it from a thread that outlives it, such as the test's own. A small watcher process
// removes the data folder once the test process and its server are gone, however the test ended.
class ServerProcess {
 public:
  struct Options {
    int access_ttl_seconds = 0;           // --access-ttl; 0 keeps the server's default of one hour
    std::vector<std::string> extra_args;  // more serve options, e.g. {"--max-upload-bytes", "1024"}
    std::chrono::milliseconds start_timeout{30000};
    bool fault_rules = true;  // --fault-rules, so that the fault helpers below work
    int max_open_files = 0;   // the server's descriptor limit (RLIMIT_NOFILE) when positive
    // The metadata database (a PostgreSQL URI), passed as --metadata to the server and to every
    // administrative command; empty: the SQLite file in the data folder.
    std::string metadata;
    // Another instance's data folder to share (its contents and signing key) instead of a fresh one;
    // the instance that made it removes it.
    std::string shared_data_dir;
    // 1: one process at baseUrl(); 2: two behind a balancer (needs `metadata`, or the environment's
    // PostgreSQL); 0: as the environment says (NIMBREL_TEST_INSTANCES), else one.
    int instances = 0;
  };

  static base::Result<std::unique_ptr<ServerProcess>> Start(Options options);
  static base::Result<std::unique_ptr<ServerProcess>> Start() { return Start(Options{}); }
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "http://127.0.0.1:PORT" (https with a certificate in extra_args).
  const std::string& baseUrl() const { return base_url_; }
  int port() const { return port_; }
  // How many instances serve baseUrl().
  int instances() const { return 1 + static_cast<int>(others_.size()); }
  const std::string& dataDir() const { return data_dir_; }
  // The metadata database's URI; empty for the SQLite file in the data folder.
  const std::string& metadata() const { return options_.metadata; }
  pid_t pid() const { return pid_; }

  base::Status AddUser(const std::string& email, const std::string& password);
  // `file put|mkdir|rm|mv` for the account `email`; paths are store paths such as "/docs/a.txt".
  base::Status PutFile(const std::string& email, const std::string& path, const std::string& content);
  base::Status MakeFolder(const std::string& email, const std::string& path);
  base::Status RemoveFile(const std::string& email, const std::string& path);
  base::Status MoveFile(const std::string& email, const std::string& from, const std::string& to);
  // Runs nimbrel-server with `args` plus "--data DIR", feeding `input` on standard input; returns its
  // standard output, or an error with its exit status and standard error.
  base::Result<std::string> RunCommand(const std::vector<std::string>& args, const std::string& input = "");

  // Everything the server has printed on standard output so far (its listening line excluded): the
  // access log and notices.
  std::string output() const;
  // What one instance (0: the first) has printed so far.
  std::string InstanceOutput(int instance) const;

  // Stops the server now: SIGTERM, then waits. An error when it exits with a status other than 0.
  base::Status Stop();
  // Ends the server with SIGKILL, as a crash would, and waits for it.
  void Kill();
  // Starts the server again (stopping it first when it runs) on the same port, with the same data
  // folder and options: accounts, files, tokens and signed URLs stay valid.
  base::Status Restart();
  bool running() const { return pid_ > 0; }

  // Fault rules. Each returns once the running server has taken the rule in (within about 100 ms), or
  // at once when the server is stopped: it then applies the rule when it starts again.
  // The next `count` requests to `path` ("/api/v1/sync/manifest", "/storage/upload" ...; any method
  // when `method` is empty) get `status`, or with DropRequests lose their connection unanswered.
  base::Status FailRequests(const std::string& path, int count, int status, const std::string& method = "");
  base::Status DropRequests(const std::string& path, int count, const std::string& method = "");
  // The next `count` pre-signed downloads (or uploads) break off after `after_bytes` bytes of the body.
  enum class Transfer { kUpload, kDownload };
  base::Status CutTransfers(Transfer which, std::int64_t after_bytes, int count = 1);
  // Closes every open event stream of the account now.
  base::Status CloseEventStreams(const std::string& email);
  // Refuses new event streams of the account (503) for `how_long`.
  base::Status RefuseEventStreams(const std::string& email, std::chrono::milliseconds how_long);
  // Any rule, as the JSON object the server reads (see server/fault_rules.h).
  base::Status AddFaultRule(const std::string& json);

 private:
  ServerProcess() = default;
  base::Status launch(const std::string& listen);
  base::Status startWatcher();
  base::Status startOthers();
  base::Status startBalancer();
  void stopBalancer();
  base::Status addRule(const std::string& json);

  Options options_;
  pid_t pid_ = -1;
  bool owns_data_ = true;
  std::unique_ptr<PostgresProcess> postgres_;  // when the environment asks for one; outlives the server
  pid_t watcher_ = -1;
  int watcher_fd_ = -1;  // the watcher reads the server's pids from it and acts when it closes
  int fault_seq_ = 0;
  int port_ = 0;  // the balancer's when there is one
  std::string base_url_;
  int instance_port_ = 0;  // this process's own
  std::string fault_folder_;
  std::vector<std::unique_ptr<ServerProcess>> others_;  // the other instances behind the balancer
  pid_t balancer_ = -1;                                 // haproxy, when there are several instances
  std::string balancer_dir_;
  std::string data_dir_;
  std::thread output_;  // copies the server's output until it closes its end
  mutable std::mutex output_mu_;
  std::string output_text_;  // guarded by output_mu_
};

}  // namespace testing
