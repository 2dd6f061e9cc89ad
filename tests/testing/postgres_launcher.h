#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace testing {

// PostgresProcess runs a private PostgreSQL 15 server for a test: a cluster made by initdb in a fresh
// temporary folder, listening on a free loopback port and on a socket in that folder, with trust
// authentication for the role "nimbrel". As root (the suite runs as root in CI) initdb and postgres run
// as the user "nobody", since PostgreSQL refuses to run as root. Durability is switched off: the data
// lives as long as the test.
//
// Start() returns once the server accepts connections (at most `start_timeout`). The destructor stops
// it by its process id (a fast shutdown; SIGKILL after 10 seconds) and removes the folder. The server
// also gets SIGQUIT when the thread that started it ends, and a small watcher process removes the
// folder once the test process and the server are gone, so a crashed test leaves neither behind.
// Threads: one thread of its own drains the server's log; the methods may be called from any thread.
class PostgresProcess {
 public:
  // The binaries of PostgreSQL 15 (`NIMBREL_PG_BIN` in the environment names another folder).
  static std::string BinDir();
  // Whether initdb and postgres are there; tests skip with this message when they are not.
  static bool Available(std::string* why = nullptr);

  static base::Result<std::unique_ptr<PostgresProcess>> Start();
  ~PostgresProcess();
  PostgresProcess(const PostgresProcess&) = delete;
  PostgresProcess& operator=(const PostgresProcess&) = delete;

  // Makes a new, empty database and returns its connection URI over TCP:
  // "postgresql://nimbrel@127.0.0.1:PORT/NAME".
  base::Result<std::string> CreateDatabase();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What the server has printed so far (its log), for the message of a failed test.
  std::string log() const;

 private:
  PostgresProcess() = default;
  base::Status launch();
  void stop();

  std::string folder_;
  pid_t pid_ = -1;
  pid_t watcher_ = -1;
  int watcher_fd_ = -1;  // the watcher removes the folder once this closes and the server has ended
  int port_ = 0;
  int next_db_ = 0;
  std::mutex mu_;
  std::thread drain_;
  mutable std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

}  // namespace testing
