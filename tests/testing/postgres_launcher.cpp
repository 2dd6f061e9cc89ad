#include "postgres_launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool waitFor(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc == 0) return false;
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return true;
}

// Starts `args` with its standard output and error on `out_fd`, as "nobody" when running as root.
// The child gets SIGQUIT (PostgreSQL's immediate shutdown) when the thread that started it ends.
base::Result<pid_t> spawn(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const bool root = ::geteuid() == 0;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Error(sysError("start " + args[0]));
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The parent-death signal is set after the change of
    // user, which would clear it.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT}) ::signal(sig, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// Reads from `fd` into `out` until end of input or until `until` when `stop_at` is empty; with
// `stop_at`, returns true as soon as `out` holds it. False on end of input or time out.
bool readUntil(int fd, std::string& out, std::chrono::steady_clock::time_point until,
               const std::string& stop_at = "") {
  char buf[4096];
  while (true) {
    if (!stop_at.empty() && out.find(stop_at) != std::string::npos) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return stop_at.empty();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The watcher: reads the server's pid; when its input closes (the test let go of the folder, or the
// test process ended however it ended, which also ends the server), it waits for the server to end (at
// most ten seconds) and removes the folder.
constexpr const char* kWatcherScript = R"(
pid=
while read -r line; do pid=$line; done
i=0
while [ -n "$pid" ] && [ $i -lt 100 ] && [ -r /proc/$pid/stat ]; do
  state=$(cut -d' ' -f3 /proc/$pid/stat 2>/dev/null)
  [ "$state" = Z ] && break
  sleep 0.1
  i=$((i + 1))
done
rm -rf -- "$1"
)";

// Starts the watcher of `folder` in a session of its own (it outlives the test on purpose); returns its
// pid and, in `fd`, the end of its input to write the server's pid to.
base::Result<pid_t> startWatcher(const std::string& folder, int& fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error(sysError("pipe"));
  std::vector<std::string> args = {"/bin/sh", "-c", kWatcherScript, "nimbrel-pg-watcher", folder};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return base::Error(sysError("start the folder's watcher"));
  }
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(p[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(p[0]);
  fd = p[1];
  return pid;
}

base::Result<int> freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Error(sysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string e = sysError("find a free port");
    ::close(s);
    return base::Error(e);
  }
  ::close(s);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

std::string PostgresProcess::BinDir() {
  const char* other = std::getenv("NIMBREL_PG_BIN");
  return other && *other ? other : "/usr/lib/postgresql/15/bin";
}

bool PostgresProcess::Available(std::string* why) {
  for (const char* tool : {"initdb", "postgres"}) {
    std::string path = BinDir() + "/" + tool;
    if (::access(path.c_str(), X_OK) != 0) {
      if (why) *why = "PostgreSQL 15 is not installed (no " + path + "; scripts/install-deps.sh installs it)";
      return false;
    }
  }
  return true;
}

base::Result<std::unique_ptr<PostgresProcess>> PostgresProcess::Start() {
  std::string why;
  if (!Available(&why)) return base::Error(why);
  std::unique_ptr<PostgresProcess> p(new PostgresProcess());
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-pg-XXXXXX";
  if (!::mkdtemp(templ.data())) return base::Error(sysError("make a folder for PostgreSQL"));
  p->folder_ = templ;
  if (::geteuid() == 0 && ::chown(p->folder_.c_str(), kNobody, kNobody) != 0) {
    return base::Error(sysError("hand " + p->folder_ + " to nobody"));
  }
  auto watcher = startWatcher(p->folder_, p->watcher_fd_);
  if (!watcher) return watcher.error();
  p->watcher_ = *watcher;
  if (auto s = p->launch(); !s) return s.error().Wrap("start PostgreSQL");
  std::string line = std::to_string(p->pid_) + "\n";
  // A watcher that is gone (killed from outside) must not end the test with SIGPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  (void)!::write(p->watcher_fd_, line.data(), line.size());
  ::sigaction(SIGPIPE, &old, nullptr);
  return p;
}

base::Status PostgresProcess::launch() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string data = folder_ + "/data";
  {
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return base::Error(sysError("pipe"));
    auto pid = spawn({BinDir() + "/initdb", "-D", data, "-U", "nimbrel", "--auth=trust", "-E", "UTF8",
                      "--locale=C", "--no-sync", "--no-instructions"},
                     fd[1]);
    ::close(fd[1]);
    if (!pid) {
      ::close(fd[0]);
      return pid.error();
    }
    std::string out;
    readUntil(fd[0], out, deadline);
    ::close(fd[0]);
    int status = 0;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!waitFor(*pid, std::max(left, std::chrono::milliseconds(1)), status)) {
      ::kill(*pid, SIGKILL);
      waitFor(*pid, kStopTimeout, status);
      return base::Error("initdb did not finish in time: " + out);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error("initdb failed: " + out);
  }

  // A port found free may be taken before the server binds it: try a few.
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freePort();
    if (!port) return port.error();
    int fd[2];
    if (::pipe2(fd, O_CLOEXEC) != 0) return base::Error(sysError("pipe"));
    auto pid = spawn({BinDir() + "/postgres", "-D", data, "-p", std::to_string(*port), "-k", folder_, "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                      "full_page_writes=off", "-c", "max_connections=200", "-c", "shared_buffers=16MB"},
                     fd[1]);
    ::close(fd[1]);
    if (!pid) {
      ::close(fd[0]);
      return pid.error();
    }
    std::string out;
    bool ready = readUntil(fd[0], out, deadline, "database system is ready to accept connections");
    if (ready) {
      pid_ = *pid;
      port_ = *port;
      log_ = out;
      int read_fd = fd[0];
      // The server writes its log until it ends; a full pipe would stop it.
      drain_ = std::thread([this, read_fd] {
        char buf[4096];
        while (true) {
          ssize_t n = ::read(read_fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard lock(log_mu_);
          if (log_.size() < (1 << 20)) log_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(read_fd);
      });
      return {};
    }
    ::close(fd[0]);
    int status = 0;
    ::kill(*pid, SIGQUIT);
    if (!waitFor(*pid, kStopTimeout, status)) {
      ::kill(*pid, SIGKILL);
      waitFor(*pid, kStopTimeout, status);
    }
    last_error = out;
    if (out.find("could not bind") == std::string::npos &&
        out.find("could not create any TCP/IP sockets") == std::string::npos) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return base::Error("postgres did not become ready: " + last_error);
}

void PostgresProcess::stop() {
  if (pid_ > 0) {
    int status = 0;
    ::kill(pid_, SIGINT);  // fast shutdown: ends the connections still open
    if (!waitFor(pid_, kStopTimeout, status)) {
      ::kill(pid_, SIGKILL);
      waitFor(pid_, kStopTimeout, status);
    }
    pid_ = -1;
  }
  if (drain_.joinable()) drain_.join();
}

PostgresProcess::~PostgresProcess() {
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  if (watcher_fd_ >= 0) ::close(watcher_fd_);  // the watcher finds the folder gone and ends
  if (watcher_ > 0) {
    int status = 0;
    waitFor(watcher_, kStopTimeout, status);
  }
}

base::Result<std::string> PostgresProcess::CreateDatabase() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = "nimbrel_test_" + std::to_string(++next_db_);
  }
  std::string admin = "postgresql://nimbrel@127.0.0.1:" + std::to_string(port_) + "/postgres";
  PGconn* conn = PQconnectdb(admin.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string e = PQerrorMessage(conn);
    PQfinish(conn);
    return base::Error("connect to PostgreSQL: " + e);
  }
  // The name is ours (letters, digits and "_"), and quoted as an identifier all the same.
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  std::string sql = std::string("CREATE DATABASE ") + (quoted ? quoted : "\"\"");
  PQfreemem(quoted);
  PGresult* r = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string e = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  if (!ok) return base::Error("create database " + name + ": " + e);
  return "postgresql://nimbrel@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string PostgresProcess::log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

}  // namespace testing
