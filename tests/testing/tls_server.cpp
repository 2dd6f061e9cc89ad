#include "tls_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace testing {

SelfSignedTlsServer::SelfSignedTlsServer() {
  std::string dir = (std::filesystem::temp_directory_path() / "nimbrel-tls-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return;
  dir_ = dir;
  cert_ = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  // -nodes leaves the key without a passphrase, so s_server starts without asking for one.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + cert_ +
      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return;
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"openssl",     "s_server", "-accept",   "127.0.0.1:0", "-cert",
                        cert_.c_str(), "-key",     key.c_str(), "-www",        nullptr};
  // The pid is unspecified after a failed spawn, so -1 keeps the loop and the destructor from
  // using it.
  if (posix_spawnp(&pid_, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;  // ready once it prints "ACCEPT 127.0.0.1:PORT"
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    auto at = text.find("ACCEPT ");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + text.find(':', at) + 1);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The short poll lets the loop check its ten-second limit even when the child prints nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

}  // namespace testing
