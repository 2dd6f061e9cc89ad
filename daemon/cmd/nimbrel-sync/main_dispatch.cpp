/*
 * Turns the process's arguments into one call. Without a sub-command it runs the daemon in this
 * process; otherwise it matches the first argument exactly, hands the remaining words to that
 * command's handler where it takes any, and returns the handler's exit status. An unmatched word
 * ends in an error, the usage text and status 1. Handlers judge their own arguments; this level
 * only adds the full usage text for some commands that fail when typed alone.
 */
#include <string>
#include <vector>

#include "base/console.h"
#include "nimbrel_sync.h"

namespace nimbrel {
namespace {

// The text ends without a line feed, which printUsage adds. Nothing ties it to the comparisons in
// Main, so a new sub-command has to be entered in both places.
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
    "  nimbrel-sync history PATH                      List the kept versions of a file\n"
    "  nimbrel-sync trash [--since DURATION] [FOLDER] List what was deleted (below FOLDER)\n"
    "  nimbrel-sync restore PATH [--version N]        Bring back version N (default: the newest kept)\n"
    "  nimbrel-sync restore --deleted --since DURATION [FOLDER]\n"
    "                                                 Bring back everything deleted in that time\n"
    "  nimbrel-sync ignore --defaults                 Print the built-in ignore patterns\n"
    "  nimbrel-sync conflicts                         List the conflict copies and their files\n"
    "  nimbrel-sync resolve PATH --keep mine|theirs|both\n"
    "                                                 Settle a conflict: keep one version (the other goes\n"
    "                                                 to the service's trash), or both\n"
    "  nimbrel-sync activity [-n N] [--follow]        Show what the daemon did lately\n"
    "  nimbrel-sync why PATH                          Explain why a file is synced, pending or not synced\n"
    "  nimbrel-sync not-synced [-n N] [--reason CODE] List what is not synced and why\n"
    "  nimbrel-sync help         Show this help\n"
    "\n"
    "PATH and FOLDER are paths in the sync folder, either as on disk (~/Nimbrel/docs/a.txt, ./a.txt)\n"
    "or relative to the sync folder (/docs/a.txt). DURATION is a number and a unit: 90s, 10m, 2h, 3d.";

void printUsage() { base::Out(std::string(kUsage) + "\n"); }

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return runDaemon();
  const std::string cmd = argv[1];
  if (cmd == "history" || cmd == "trash" || cmd == "restore") {
    // Past the argc check above, argv + 2 is at most argv + argc, so a lone command word gives an
    // empty list. The word itself goes along because the three commands share one handler.
    int code = cmdHistory(cmd, std::vector<std::string>(argv + 2, argv + argc));
    // argc == 2 means the command word stood alone: a failing "history" is followed by the usage
    // text, a failing "history a.txt" is not.
    if (code != 0 && argc == 2) printUsage();
    return code;
  }
  if (cmd == "ignore") return cmdIgnore(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "resolve") {
    int code = cmdResolve(std::vector<std::string>(argv + 2, argv + argc));
    if (code != 0 && argc == 2) printUsage();
    return code;
  }
  if (cmd == "conflicts") return cmdConflicts();
  if (cmd == "why") {
    int code = cmdWhy(std::vector<std::string>(argv + 2, argv + argc));
    if (code != 0 && argc == 2) printUsage();
    return code;
  }
  if (cmd == "not-synced") return cmdNotSynced(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "activity") return cmdActivity(std::vector<std::string>(argv + 2, argv + argc));
  // The other commands ignore further arguments.
  if (cmd == "status") return cmdStatus();
  // The word typed is passed on unchanged as the method name.
  if (cmd == "pause" || cmd == "resume" || cmd == "logout") return cmdSimple(cmd);
  if (cmd == "login") return cmdLogin();
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printUsage();
    return 0;
  }
  base::Err("Unknown command: " + cmd + "\n");
  printUsage();
  return 1;
}

}  // namespace nimbrel
