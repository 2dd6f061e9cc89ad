// A stand-in for nimbrel-sync in the supervisor's tests. The environment variable
// NIMBREL_FAKE_MODE says what it does:
//   crash        prints a line and exits with status 3
//   kill         prints a line and kills itself with SIGKILL
//   exit0        prints a line and exits with status 0
//   serve        prints two lines in one write, then runs until SIGTERM and exits with 0
//   ignore-term  prints a line, ignores SIGTERM and runs until killed
//   garbage      prints bytes that are not UTF-8, then a line, and exits with 0
//   foreign      serves one control request on the socket NIMBREL_FAKE_SOCKET as the user
//                nobody (needs root), printing "listening" when ready
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const char* text) { [[maybe_unused]] auto n = ::write(1, text, std::strlen(text)); }

int serveAsNobody(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  ::chmod(path, 0666);
  // The listening socket's owner, as its clients see it, is whoever calls listen().
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) return 1;
  say("listening\n");
  const int conn = ::accept(fd, nullptr, nullptr);
  char buf[4096];
  if (conn >= 0 && ::read(conn, buf, sizeof(buf)) > 0) {
    say("request received\n");
    const char* answer = "{\"jsonrpc\":\"2.0\",\"result\":{\"ok\":true},\"id\":1}\n";
    [[maybe_unused]] auto n = ::write(conn, answer, std::strlen(answer));
  }
  return 0;
}

}  // namespace

int main() {
  const char* env = std::getenv("NIMBREL_FAKE_MODE");
  const std::string mode = env ? env : "serve";
  if (mode == "crash") {
    say("Starting\n");
    return 3;
  }
  if (mode == "kill") {
    say("Starting\n");
    ::raise(SIGKILL);
  }
  if (mode == "foreign") return serveAsNobody(std::getenv("NIMBREL_FAKE_SOCKET"));
  if (mode == "garbage") {
    say("\xff\xfe\n");
    // Let the supervisor read the bad chunk on its own before the next line arrives.
    ::usleep(200'000);
    say("after\n");
    return 0;
  }
  if (mode == "exit0") {
    say("Starting\n");
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (mode == "ignore-term") {
    std::signal(SIGTERM, SIG_IGN);
    say("Starting\n");
    for (;;) ::pause();
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  say("Nimbrel daemon\nState: logged_out\n");
  int sig = 0;
  sigwait(&set, &sig);
  say("Shutting down\n");
  return 0;
}
