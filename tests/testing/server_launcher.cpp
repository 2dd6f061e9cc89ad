/*
 * Starts a real server process for a test, watches it and cleans up after it, using fork, exec,
 * pipes and signals directly. Start() picks the data folder, starts a watcher and, if asked, a
 * PostgreSQL server, then launch() spawns the server and learns its address from the first line it
 * prints. With two instances, a second object of the same class shares the folder and haproxy is
 * put in front of both. A thread per instance gathers its output under a mutex, fault rules reach
 * the server as files in a folder, and administrative commands run as separate short-lived
 * processes. A pid field that is not positive means there is nothing to signal or reap, so the
 * stop functions can be called repeatedly.
 */
#include "server_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/console.h"

extern char** environ;

namespace testing {
namespace {

// Takes the reason from errno, so it has to run before another failing call replaces it.
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits for `pid` to end for at most `timeout`; true when it ended (its status in `status`).
bool waitFor(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  // A pidfd becomes readable when its process ends, which gives a wait with a time limit without
  // touching SIGCHLD. When no pidfd can be had, the code goes straight to the blocking waitpid
  // below.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    // On a timeout the child is not reaped and `status` is untouched, so the caller can send
    // SIGKILL and call this again with the same pid.
    if (rc == 0) return false;
  }
  while (::waitpid(pid, &status, 0) < 0) {
    // An error such as ECHILD means there is no child left to wait for. That counts as ended, and
    // `status` keeps the value the caller gave it.
    if (errno != EINTR) return true;
  }
  return true;
}

// Turns a raw waitpid status into words: a process that returned 3 gives "exit status 3", one
// ended by SIGKILL gives "signal 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Owns both ends of a pipe and closes them on every return path. An end holding -1 was never
// opened or has been taken, and the destructor skips it.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Close-on-exec keeps these descriptors out of spawned programs, which get just the copies made
  // by dup2. A stray write end in some other child would hold back the end of file that readers
  // here wait for.
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  // Hands the descriptor to the caller, who must close it from then on.
  int Take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

struct SpawnOptions {
  bool die_with_parent = true;  // SIGTERM when the thread that started it ends
  // Zero leaves the limit inherited from the test process.
  int max_open_files = 0;
};

// Starts args[0], which is used as a path without a PATH search. A descriptor of -1 leaves that
// standard stream as inherited. Success means only that the fork worked: a program that cannot be
// executed shows up later as exit status 127. The caller must reap the returned pid.
base::Result<pid_t> spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                          SpawnOptions how = {}) {
  // Built before the fork because allocating memory is not async-signal-safe in the child. The
  // pointers refer to the strings in `args`, and the null entry ends the list for execve.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Error(sysError("start " + args[0]));
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The child ends with the test that started it, so a
    // crashed test never leaves a server behind; it starts with default signal handling.
    if (how.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that ends after prctl. If the parent was already
      // gone by then, the child has been given a new parent, the pids differ, and it ends here
      // instead of running on unattended.
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();  // not in the test's process group: it outlives the test on purpose
    }
    if (how.max_open_files > 0) {
      // The hard limit is lowered with the soft one, so an unprivileged server cannot raise it
      // again.
      rlimit rl{static_cast<rlim_t>(how.max_open_files), static_cast<rlim_t>(how.max_open_files)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    // A blocked-signal mask survives exec. Without this reset, a signal blocked in the calling
    // thread, such as SIGTERM, would stay blocked in the server and Stop() would have to fall back
    // on SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals also stay ignored across exec, so the ones that matter here are put back to
    // their default action.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
    // program while the originals close.
    if (in_fd >= 0) ::dup2(in_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

std::string serverBinary() {
  // The environment variable wins over the path compiled in as a macro of the same name. An empty
  // value counts as unset.
  const char* other = std::getenv("NIMBREL_SERVER_BIN");
  return other && *other ? other : NIMBREL_SERVER_BIN;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The watcher: reads the server's pid at each start; when its input closes (the test let go of the
// folder, or the test process ended however it ended), it waits for the last server to end (at most
// ten seconds) and removes the data folder.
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

}  // namespace

// With `sh -c`, the argument after the script becomes $0 and the next one $1, so the data folder
// is what the script's last line removes. The watcher is spawned without the death signal because
// its work begins when the test process is gone.
base::Status ServerProcess::startWatcher() {
  Pipe p;
  if (!p.Open()) return base::Error(sysError("make pipe"));
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = spawn({"/bin/sh", "-c", kWatcherScript, "nimbrel-server-watcher", data_dir_}, p.fd[0], devnull,
                   devnull, SpawnOptions{.die_with_parent = false});
  ::close(devnull);
  if (!pid) return pid.error();
  watcher_ = *pid;
  // Kept open for the life of this object: closing it, or the end of this process, is the end of
  // file that ends the watcher's read loop. The read end is closed here by the Pipe.
  watcher_fd_ = p.Take(1);
  return {};
}

// Each early return destroys `p`, whose destructor undoes whatever has been started by then, so
// fields are filled in as soon as the thing they stand for exists.
base::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(Options options) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  if (!options.shared_data_dir.empty()) {
    p->data_dir_ = options.shared_data_dir;
    // A shared folder belongs to the instance that made it: this one neither removes it nor starts
    // a watcher for it.
    p->owns_data_ = false;
    p->options_ = std::move(options);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-server-XXXXXX";
    // mkdtemp replaces the six X characters in place, so `templ` holds the real folder name
    // afterwards.
    if (!::mkdtemp(templ.data())) return base::Error(sysError("make data folder"));
    p->data_dir_ = templ;
    p->options_ = std::move(options);
    // The watcher has to exist before launch(), which writes the server's pid to it.
    if (auto s = p->startWatcher(); !s) return s.error();
  }
  p->fault_folder_ = p->data_dir_ + "/faults";
  const char* deployment = std::getenv("NIMBREL_TEST_METADATA");
  if (p->options_.metadata.empty() && deployment && std::string_view(deployment) == "postgresql") {
    auto pg = PostgresProcess::Start();
    if (!pg) return pg.error();
    p->postgres_ = std::move(*pg);
    auto db = p->postgres_->CreateDatabase();
    if (!db) return db.error();
    // Stored in the options so that Restart(), RunCommand() and the second instance all use this
    // same database.
    p->options_.metadata = *db;
  }
  int instances = p->options_.instances;
  if (instances == 0) {
    const char* n = std::getenv("NIMBREL_TEST_INSTANCES");
    // The environment's wish for two instances gives way to one when there is no metadata
    // database, so such tests still run. An explicit `instances` of 2 without a database is
    // refused just below.
    instances = n && std::string_view(n) == "2" && !p->options_.metadata.empty() ? 2 : 1;
  }
  if (instances < 1 || instances > 2) return base::Error("a test service has one or two instances");
  if (instances == 2 && p->options_.metadata.empty())
    return base::Error("two instances need a PostgreSQL metadata database");
  // Port 0 lets the kernel choose a free port; launch() reads the chosen one from the server's
  // first line.
  if (auto s = p->launch("127.0.0.1:0"); !s) return s.error();
  // The order matters: the second instance shares the folder and database already set up, and the
  // balancer's configuration needs the ports of both running instances.
  if (instances == 2) {
    if (auto s = p->startOthers(); !s) return s.error();
    if (auto s = p->startBalancer(); !s) return s.error();
  }
  return p;
}

base::Status ServerProcess::startOthers() {
  // By now the copied options hold the metadata URI, so the second instance does not start a
  // PostgreSQL server of its own.
  Options other = options_;
  // An explicit 1 keeps the nested Start() from reading NIMBREL_TEST_INSTANCES and starting
  // further instances.
  other.instances = 1;
  other.shared_data_dir = data_dir_;
  // Each instance reads fault rules from a folder of its own, so that a rule reaches every one.
  const std::string faults = data_dir_ + "/faults-2";
  if (options_.fault_rules) other.extra_args.insert(other.extra_args.end(), {"--fault-folder", faults});
  auto s = Start(other);
  if (!s) return s.error().Wrap("start the second instance");
  (*s)->fault_folder_ = faults;
  others_.push_back(std::move(*s));
  return {};
}

base::Status ServerProcess::startBalancer() {
  // A port the kernel has just handed out and taken back: free unless another process takes it in the
  // moment before haproxy binds it (then haproxy ends, and this is an error).
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 makes the kernel pick one, and getsockname writes it back into `addr`. The
  // same `addr` serves later to test whether haproxy is listening.
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (probe >= 0) ::close(probe);
    return base::Error(sysError("find a port for the balancer"));
  }
  ::close(probe);
  const int port = ntohs(addr.sin_port);

  balancer_dir_ = data_dir_ + "/balancer";
  std::error_code ec;
  std::filesystem::create_directories(balancer_dir_, ec);
  if (ec) return base::Error("create " + balancer_dir_ + ": " + ec.message());
  // Each request goes to the next instance (the server side is closed after every answer, so a
  // client's keep-alive connection does not stick to one); a refused connection is tried on the other.
  std::string config =
      "global\n  maxconn 4096\n"
      "defaults\n  mode http\n  option http-server-close\n  retries 3\n  option redispatch 1\n"
      "  timeout connect 2s\n  timeout client 300s\n  timeout server 300s\n  timeout tunnel 1h\n"
      "frontend nimbrel\n  bind 127.0.0.1:" +
      std::to_string(port) +
      "\n  default_backend instances\n"
      "backend instances\n  balance roundrobin\n  server i1 127.0.0.1:" +
      std::to_string(instance_port_) + "\n";
  // This process is i1 and others_[0] becomes i2, hence the offset of two.
  for (std::size_t i = 0; i < others_.size(); ++i)
    config += "  server i" + std::to_string(i + 2) +
              " 127.0.0.1:" + std::to_string(others_[i]->instance_port_) + "\n";
  const std::string config_file = balancer_dir_ + "/haproxy.cfg", log_file = balancer_dir_ + "/haproxy.log";
  {
    int fd = ::open(config_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error(sysError("write " + config_file));
    bool ok = ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    ::close(fd);
    if (!ok) return base::Error(sysError("write " + config_file));
  }
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The -db option keeps haproxy in the foreground, so the pid returned here is the process to
  // signal and reap. Both its output streams go to the log file, which the errors below quote.
  auto pid = spawn({"/usr/sbin/haproxy", "-f", config_file, "-db"}, devnull, log, log);
  ::close(devnull);
  ::close(log);
  if (!pid) return pid.error().Wrap("start haproxy (scripts/install-deps.sh installs it)");
  balancer_ = *pid;
  auto logText = [&] {
    std::ifstream in(log_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Every round first checks whether haproxy has ended, then tries to connect; a successful
  // connection is the sign that it is ready.
  while (true) {
    int status = 0;
    if (::waitpid(balancer_, &status, WNOHANG) == balancer_) {
      // waitpid has just reaped the process, so its pid may be reused. Clearing the field keeps
      // stopBalancer() from signalling a stranger.
      balancer_ = -1;
      return base::Error("haproxy ended before listening (" + describe(status) + "): " + logText());
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (up) break;
    if (std::chrono::steady_clock::now() > deadline) {
      stopBalancer();
      return base::Error("haproxy did not listen within 10 seconds: " + logText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // From here the public address is the balancer's, while instance_port_ still holds this server's
  // own port.
  port_ = port;
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  return {};
}

void ServerProcess::stopBalancer() {
  if (balancer_ <= 0) return;
  ::kill(balancer_, SIGTERM);
  int status = 0;
  // haproxy gets ten seconds to end on SIGTERM before SIGKILL; the second wait reaps it.
  if (!waitFor(balancer_, std::chrono::seconds(10), status)) {
    ::kill(balancer_, SIGKILL);
    waitFor(balancer_, std::chrono::seconds(10), status);
  }
  balancer_ = -1;
}

base::Status ServerProcess::Restart() {
  if (pid_ > 0) {
    // Stop() also stops the other instances, so in the loop below their own Restart() goes
    // directly to launching.
    if (auto s = Stop(); !s) return s.error().Wrap("restart");
  }
  // Uses instance_port_ and not port_, which may be the balancer's. The port has to stay the same
  // because clients and the haproxy configuration refer to it.
  if (auto s = launch("127.0.0.1:" + std::to_string(instance_port_)); !s) return s;
  for (auto& other : others_) {
    if (auto s = other->Restart(); !s) return s.error().Wrap("restart the second instance");
  }
  return {};
}

// Spawns the server and returns once it has named its address and the output thread is running.
// The earlier output thread must have been joined, as Stop() and Kill() do: assigning to a
// std::thread that is still joinable ends the program.
base::Status ServerProcess::launch(const std::string& listen) {
  const Options& options = options_;
  std::vector<std::string> args = {serverBinary(), "serve", "--data", data_dir_, "--listen", listen};
  if (options.access_ttl_seconds > 0) {
    args.push_back("--access-ttl");
    args.push_back(std::to_string(options.access_ttl_seconds));
  }
  if (options.fault_rules) args.push_back("--fault-rules");
  if (!options.metadata.empty()) {
    args.push_back("--metadata");
    args.push_back(options.metadata);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  Pipe out;
  if (!out.Open()) return base::Error(sysError("make pipe"));
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Standard error is left inherited, so the server's error messages appear directly among the
  // test's own.
  auto pid = spawn(args, devnull, out.fd[1], -1, SpawnOptions{.max_open_files = options.max_open_files});
  ::close(devnull);
  if (!pid) return pid.error();
  pid_ = *pid;
  if (watcher_fd_ >= 0) {
    // A watcher that is gone (killed from outside) must not end the test with SIGPIPE.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    std::string line = std::to_string(pid_) + "\n";
    if (::write(watcher_fd_, line.data(), line.size()) < 0 && errno == EPIPE) {
      timespec zero{};
      // While blocked, the SIGPIPE from the failed write stays pending for this thread. It is
      // taken off here without waiting; otherwise restoring the old mask would deliver it.
      sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(out.Take(1));
  // This process's copy of the write end is closed just above, so reading reports end of file once
  // the server no longer holds its own.
  int fd = out.Take(0);
  ServerProcess* p = this;

  // The first line names the address; read it byte by byte so nothing after it is taken.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On this path pid_ stays set although the launch failed, so a later Stop() or the destructor
    // still ends the process.
    if (left.count() <= 0) {
      ::close(fd);
      return base::Error("nimbrel-server did not report its address in time (got \"" + line + "\")");
    }
    pollfd pf{fd, POLLIN, 0};
    int rc = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the top, where the deadline check reports the
    // error.
    if (rc <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      int status = 0;
      // End of file before a full line means the server gave up. It is reaped to report how it
      // ended, and pid_ is cleared so that nothing signals it later.
      waitFor(p->pid_, std::chrono::seconds(10), status);
      p->pid_ = -1;
      return base::Error("nimbrel-server ended before listening (" + describe(status) + ")");
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  static constexpr std::string_view kPrefix = "nimbrel-server listening on ";
  if (line.rfind(kPrefix, 0) != 0) {
    ::close(fd);
    return base::Error("unexpected first line from nimbrel-server: " + line);
  }
  const std::string url = line.substr(kPrefix.size());
  p->instance_port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  // When a restart happens behind a running balancer, the public address must remain the
  // balancer's.
  if (balancer_ <= 0) {
    p->base_url_ = url;
    p->port_ = p->instance_port_;
  }

  ServerProcess* self = p;
  // The thread owns `fd` and runs until end of file. It uses this object through a plain pointer,
  // so the destructor joins it before the fields go away. Just whole lines are passed on: a
  // partial one waits in `pending` for its newline.
  p->output_ = std::thread([self, fd] {
    std::string pending;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        base::Err("[nimbrel-server] " + pending.substr(0, nl + 1));
        std::lock_guard lock(self->output_mu_);
        self->output_text_ += pending.substr(0, nl + 1);
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
  });
  return {};
}

// The text is grouped by instance, not ordered by time: first this server's lines, then those of
// the others.
std::string ServerProcess::output() const {
  std::string text;
  {
    std::lock_guard lock(output_mu_);
    text = output_text_;
  }
  for (const auto& other : others_) text += other->output();
  return text;
}

std::string ServerProcess::InstanceOutput(int instance) const {
  // Instance 1 is others_[0]. A number past the last instance makes at() throw std::out_of_range.
  if (instance > 0) return others_.at(static_cast<std::size_t>(instance - 1))->InstanceOutput(0);
  std::lock_guard lock(output_mu_);
  return output_text_;
}

// Stops every instance even when one fails. The first error among the others is kept and returned
// only if this server itself stops cleanly. With nothing running it succeeds.
base::Status ServerProcess::Stop() {
  base::Status others;
  for (auto& other : others_) {
    if (auto s = other->Stop(); !s && others) others = s.error().Wrap("the second instance");
  }
  if (pid_ <= 0) return others;
  ::kill(pid_, SIGTERM);
  int status = 0;
  if (!waitFor(pid_, std::chrono::seconds(10), status)) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(10), status);
    pid_ = -1;
    if (output_.joinable()) output_.join();
    return base::Error("nimbrel-server did not stop within 10 seconds of SIGTERM");
  }
  pid_ = -1;
  // Joined after the process has ended, because its end is what brings the thread to end of file.
  // Afterwards output() no longer changes until the next launch.
  if (output_.joinable()) output_.join();
  // Ending by a signal is a failure too: a server that died of SIGTERM without handling it gives
  // "signal 15".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Error("nimbrel-server ended with " + describe(status));
  return others;
}

void ServerProcess::Kill() {
  for (auto& other : others_) other->Kill();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitFor(pid_, std::chrono::seconds(10), status);
  pid_ = -1;
  if (output_.joinable()) output_.join();
}

// Takes things down in order of dependence: the servers first, then the balancer, then the
// database they used, then the folder they wrote to. The watcher is released last, so it still
// covers the folder if the test dies partway through.
ServerProcess::~ServerProcess() {
  (void)Stop();
  if (output_.joinable()) output_.join();
  // The other instances use this object's folder and database, so they must be gone before either
  // is removed.
  others_.clear();
  stopBalancer();
  postgres_.reset();
  if (!data_dir_.empty() && owns_data_) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }
  if (watcher_fd_ >= 0) ::close(watcher_fd_);  // the watcher finds the folder gone and ends
  if (watcher_ > 0) {
    int status = 0;
    // Reaps the watcher, which would otherwise remain a zombie for as long as the test process
    // runs.
    waitFor(watcher_, std::chrono::seconds(10), status);
  }
}

// The check for two instances compares text and does not parse the JSON, so a rule must spell its
// kind without spaces, as in "kind":"close_streams". The helpers below write it that way.
base::Status ServerProcess::AddFaultRule(const std::string& json) {
  if (!others_.empty()) {
    // A counted rule would count on each instance apart, and which one a request meets is the
    // balancer's choice: only the rules on event streams mean the same on every instance.
    if (json.find(R"("kind":"close_streams")") == std::string::npos &&
        json.find(R"("kind":"refuse_streams")") == std::string::npos)
      return base::Error("fault rule " + json + " counts requests: it needs a service of one instance");
    for (auto& other : others_) {
      if (auto s = other->addRule(json); !s) return s;
    }
  }
  return addRule(json);
}

base::Status ServerProcess::addRule(const std::string& json) {
  const std::string& folder = fault_folder_;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::Error("create " + folder + ": " + ec.message());
  char name[32];
  // The zero-padded number makes names sort in the order the rules were added, 000009 before
  // 000010. The counter is not reset by a restart, so a new rule does not overwrite one still
  // waiting in the folder.
  std::snprintf(name, sizeof name, "%06d", ++fault_seq_);
  std::string tmp = folder + "/" + name + ".tmp", file = folder + "/" + name + ".json";
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error(sysError("write " + tmp));
    bool ok = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
    ::close(fd);
    if (!ok) return base::Error(sysError("write " + tmp));
  }
  // The server reads only whole files: the rule appears at once under its final name.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return base::Error(sysError("rename " + tmp));
  // With no server running nobody would take the file away, so waiting would only run into the
  // deadline; the file stays for the next start.
  if (pid_ <= 0) return {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The file's disappearance is the sign that the server has taken the rule in.
  while (std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error("nimbrel-server did not take fault rule " + json +
                         " in (started without --fault-rules?)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// For path "/a", count 2 and status 503 with no method, the rule reads
// {"kind":"fail","path":"/a","method":"","count":2,"status":503}.
base::Status ServerProcess::FailRequests(const std::string& path, int count, int status,
                                         const std::string& method) {
  return AddFaultRule(R"({"kind":"fail","path":)" + jsonString(path) + R"(,"method":)" + jsonString(method) +
                      R"(,"count":)" + std::to_string(count) + R"(,"status":)" + std::to_string(status) +
                      "}");
}

// The same "fail" kind as above, with "drop":true in place of a status.
base::Status ServerProcess::DropRequests(const std::string& path, int count, const std::string& method) {
  return AddFaultRule(R"({"kind":"fail","path":)" + jsonString(path) + R"(,"method":)" + jsonString(method) +
                      R"(,"count":)" + std::to_string(count) + R"(,"drop":true})");
}

base::Status ServerProcess::CutTransfers(Transfer which, std::int64_t after_bytes, int count) {
  return AddFaultRule(std::string(R"({"kind":"cut","transfer":")") +
                      (which == Transfer::kUpload ? "upload" : "download") + R"(","afterBytes":)" +
                      std::to_string(after_bytes) + R"(,"count":)" + std::to_string(count) + "}");
}

base::Status ServerProcess::CloseEventStreams(const std::string& email) {
  return AddFaultRule(R"({"kind":"close_streams","user":)" + jsonString(email) + "}");
}

base::Status ServerProcess::RefuseEventStreams(const std::string& email, std::chrono::milliseconds how_long) {
  char seconds[32];
  // The rule counts in seconds with three decimals, so 1500 ms is written as 1.500, a bare JSON
  // number.
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(how_long.count()) / 1000.0);
  return AddFaultRule(R"({"kind":"refuse_streams","user":)" + jsonString(email) + R"(,"seconds":)" + seconds +
                      "}");
}

// Runs one command as its own process, with the data folder and metadata database of this server
// added after the caller's arguments. The command has 60 seconds in total.
base::Result<std::string> ServerProcess::RunCommand(const std::vector<std::string>& args,
                                                    const std::string& input) {
  std::vector<std::string> argv = {serverBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--data");
  argv.push_back(data_dir_);
  if (!options_.metadata.empty()) {
    argv.push_back("--metadata");
    argv.push_back(options_.metadata);
  }
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return base::Error(sysError("make pipe"));
  auto pid = spawn(argv, in.fd[0], out.fd[1], err.fd[1]);
  if (!pid) return pid.error();
  ::close(in.Take(0));
  ::close(out.Take(1));
  ::close(err.Take(1));

  // Feed the input and collect both outputs together, so that no pipe fills up and stalls the child.
  int in_fd = in.Take(1);
  std::size_t written = 0;
  // Closing the write end at once gives the child an immediate end of file, so a command that
  // reads its input does not wait for more.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  std::string out_text, err_text;
  // These are borrowed copies: the Pipe objects still own the descriptors, and -1 here just marks
  // a stream that has reached its end.
  int out_fd = out.fd[0], err_fd = err.fd[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out_fd >= 0 || err_fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(*pid, SIGKILL);
      // The killed child is still reaped below, and the error then says "signal 9".
      break;
    }
    // poll skips entries with a negative descriptor and clears their revents, so finished streams
    // can stay in the array.
    pollfd pf[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int rc = ::poll(pf, 3, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (in_fd >= 0 && (pf[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A child that exits without reading its input must not end the test with SIGPIPE.
      sigset_t pipe_signal, old;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n < 0 && errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte tells the child that its input is complete. A failed write
      // also ends the feeding, while output is still collected.
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
      // stream counts as finished only when read returns 0 or fails.
      if (fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd = -1;  // the Pipe closes it
      }
    }
  }
  // The child may close both outputs before taking all its input, which leaves this end open.
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  waitFor(*pid, std::chrono::seconds(10), status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error("nimbrel-server " + (args.empty() ? std::string() : args[0]) + " failed (" +
                       describe(status) + "): " + err_text);
  }
  return out_text;
}

base::Status ServerProcess::AddUser(const std::string& email, const std::string& password) {
  // The password travels on standard input, ended by a newline, and so does not appear in the
  // process's argument list.
  auto r = RunCommand({"user", "add", email}, password + "\n");
  if (!r) return r.error();
  return {};
}

base::Status ServerProcess::PutFile(const std::string& email, const std::string& path,
                                    const std::string& content) {
  // An empty file still needs its standard input closed at once, which RunCommand does for "".
  auto r = RunCommand({"file", "put", email, path}, content);
  if (!r) return r.error();
  return {};
}

base::Status ServerProcess::MakeFolder(const std::string& email, const std::string& path) {
  auto r = RunCommand({"file", "mkdir", email, path});
  if (!r) return r.error();
  return {};
}

base::Status ServerProcess::RemoveFile(const std::string& email, const std::string& path) {
  auto r = RunCommand({"file", "rm", email, path});
  if (!r) return r.error();
  return {};
}

base::Status ServerProcess::MoveFile(const std::string& email, const std::string& from,
                                     const std::string& to) {
  // The paths go to execve as separate arguments without a shell, so spaces or quotes in them need
  // no escaping.
  auto r = RunCommand({"file", "mv", email, from, to});
  if (!r) return r.error();
  return {};
}

}  // namespace testing
