// A stand-in for nimbrel-sync in the supervisor's tests. The environment variable
// NIMBREL_FAKE_MODE says what it does:
//   crash        prints a line and exits with status 3
//   kill         prints a line and kills itself with SIGKILL
//   exit0        prints a line and exits with status 0
//   serve        prints two lines in one write, then runs until SIGTERM and exits with 0
//   ignore-term  prints a line, ignores SIGTERM and runs until killed
//   garbage      prints bytes that are not UTF-8, then a line, and exits with 0
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void say(const char* text) { [[maybe_unused]] auto n = ::write(1, text, std::strlen(text)); }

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
