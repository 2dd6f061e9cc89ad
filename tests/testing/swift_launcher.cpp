/*
 * Start() makes a folder, forks a bash script that gets it as an argument, and reads the script's
 * output until one ready line gives the endpoint. Two pipes join the processes: the output pipe is
 * needed only during startup, while the input pipe stays open as the store's lifeline. Stop()
 * closes that input, waits for the script to end and kills it if it takes too long. The destructor
 * and a failed startup take the same path.
 */
#include "swift_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace testing {
namespace {

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Waits for `pid` to end for at most `timeout`; true when it ended.
bool waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    // A timeout returns before the child is reaped, so its pid stays valid for the caller's
    // SIGKILL and second wait.
    if (rc == 0) return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<SwiftStore>> SwiftStore::Start(Options options) {
  std::unique_ptr<SwiftStore> s(new SwiftStore());
  // Not below /tmp when that is a tmpfs without user xattrs: the object server keeps its metadata in
  // them. /var/tmp is on the disk.
  const char* tmp = std::getenv("NIMBREL_SWIFT_TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/nimbrel-swift-XXXXXX";
  if (!::mkdtemp(templ.data())) return base::Error(sysError("make store folder"));
  s->folder_ = templ;
  int in[2], out[2];
  // Close-on-exec keeps the script from inheriting the write end of its own input, which would
  // stop it from ever seeing end of file. The dup2 copies on 0 and 1 don't carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Error(sysError("make pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Error(sysError("make pipe"));
  }
  std::string script = NIMBREL_SWIFT_STORE_SCRIPT;
  std::vector<char*> argv{const_cast<char*>("/bin/bash"), script.data(), s->folder_.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return base::Error(sysError("start swift-store.sh"));
  if (pid == 0) {
    // Its own process group, so that a terminal's signals reach it only through the test.
    ::setsid();
    // Blocked and ignored signals survive execve, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s->pid_ = pid;
  s->input_ = in[1];

  // One line: "swift-store ready http://127.0.0.1:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  bool done = false;
  while (!done) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char c;
    ssize_t n = ::read(out[0], &c, 1);
    // Zero means the script closed its output, as when it exits early; this ends the wait before
    // the deadline.
    if (n <= 0) break;
    if (c == '\n') {
      done = true;
    } else {
      line.push_back(c);
    }
  }
  ::close(out[0]);
  constexpr std::string_view kReady = "swift-store ready ";
  if (!done || line.rfind(kReady, 0) != 0) {
    (void)s->Stop();
    return base::Error("the Swift store did not start in time (its error output is above; got \"" + line +
                       "\")");
  }
  s->endpoint_ = line.substr(kReady.size());
  return s;
}

base::Status SwiftStore::Stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return {};
  pid_t pid = pid_;
  // Cleared before waiting, so a second Stop(), such as the destructor's, returns success and
  // never signals a reaped pid.
  pid_ = -1;
  if (waitFor(pid, std::chrono::seconds(30))) return {};
  ::kill(pid, SIGKILL);  // its servers end with it
  waitFor(pid, std::chrono::seconds(10));
  return base::Error("the Swift store did not stop within 30 seconds");
}

SwiftStore::~SwiftStore() { (void)Stop(); }

}  // namespace testing
