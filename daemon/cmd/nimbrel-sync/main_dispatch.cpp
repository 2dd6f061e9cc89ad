/*
 * Chooses what the process does from its first argument: none runs the daemon right here, a known
 * word runs one client command, and the chosen function's result becomes the exit status.
 */
#include <string>

#include "base/console.h"
#include "nimbrel_sync.h"

namespace nimbrel {
namespace {

constexpr const char* kUsage =
    "Nimbrel Daemon\n"
    "\n"
    "Usage:\n"
    "  nimbrel-sync              Start the daemon\n"
    "  nimbrel-sync status       Show sync status\n"
    "  nimbrel-sync pause        Pause syncing\n"
    "  nimbrel-sync resume       Resume syncing\n"
    "  nimbrel-sync login        Login to Nimbrel\n"
    "  nimbrel-sync logout       Logout and stop syncing\n"
    "  nimbrel-sync help         Show this help";

void printUsage() { base::Out(std::string(kUsage) + "\n"); }

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return runDaemon();
  const std::string cmd = argv[1];  // further arguments are ignored
  if (cmd == "status") return cmdStatus();
  // One handler serves these three and tells them apart by the word passed on.
  if (cmd == "pause" || cmd == "resume" || cmd == "logout") return cmdSimple(cmd);
  if (cmd == "login") return cmdLogin();
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printUsage();
    return 0;
  }
  // An unknown word such as "stat" ends with 1, while help that was asked for ends with 0.
  base::Err("Unknown command: " + cmd + "\n");
  printUsage();
  return 1;
}

}  // namespace nimbrel
