#pragma once

// The nimbrel-sync executable: without arguments the background daemon, with a sub-command a
// short-lived client of a running daemon.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/control.h"

namespace nimbrel {

// Dispatches on the first argument and returns the exit status.
int Main(int argc, char** argv);

// Runs the daemon until SIGINT or SIGTERM; 0 after a clean shutdown, 1 after a fatal start-up error.
int runDaemon();

// One request over the control socket, one answer back, read up to its line feed within `timeout`.
base::Result<protocol::IPCResponse> sendIPCRequest(
    const std::string& method, const protocol::RequestParams& params = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// `text` made safe for a terminal: valid UTF-8 printable text stays as it is; control characters
// become "\n", "\r", "\t" or "\xHH", the C1 controls, the bidirectional-text controls and the
// line and paragraph separators become "\uHHHH", and each byte that is not valid UTF-8 becomes
// "\xHH". The command line passes everything that came from outside (the daemon's answers, the
// service's texts inside them) through it before printing.
std::string Printable(std::string_view text);

// What "status" prints: the state, then the account, folder, server, pending counts, last sync
// and error lines, then the queued work's totals and one line per transfer under way. `terminal`
// (standard output is a terminal) draws each transfer's line with a bar; otherwise the lines are
// plain text for scripts and logs.
std::string FormatStatus(const protocol::StatusResult& status, bool terminal);
// "42s", "5m 03s", "2h 10m"; "?" when not known (negative).
std::string HumanDuration(int64_t seconds);

// The sub-commands; each returns the exit status.
int cmdStatus();
int cmdLogin();
int cmdSimple(const std::string& method);
// "history", "trash" or "restore" with the arguments after the command word.
int cmdHistory(const std::string& cmd, const std::vector<std::string>& args);

// "ignore --defaults": prints the built-in ignore patterns, which needs no daemon.
int cmdIgnore(const std::vector<std::string>& args);

// What a path typed on the command line is read against.
struct PathContext {
  std::string syncFolder;                                  // the daemon's sync folder, "~/" expanded
  std::string resolvedFolder;                              // the same with links resolved (empty: unknown)
  std::string cwd;                                         // the current folder (empty: unknown)
  std::function<bool(const std::string&)> exists;          // whether an absolute path exists on disk
  std::function<std::string(const std::string&)> resolve;  // an absolute path with links resolved
};

// "90s", "10m", "2h", "3d": a whole number above zero and a unit.
base::Result<std::chrono::seconds> ParseDuration(std::string_view text);

// The path inside the sync folder ("/docs/a.txt") that `arg` names. A relative argument ("a.txt",
// "./a.txt", "../docs/a.txt") is a file-system path from the current folder; an absolute one is a
// file-system path when it lies inside the sync folder (as set or with links resolved), and is
// refused as outside when its first folder exists on this machine ("/home/...", "/tmp/..."); any
// other absolute path is already relative to the sync folder. A `folder` argument may name the
// sync folder itself ("/"); a file argument may not. Errors say what is wrong in plain words.
base::Result<std::string> MapSyncPath(std::string_view arg, const PathContext& ctx, bool folder);

// The parameters of "history PATH", "trash [--since DURATION] [FOLDER]", "restore PATH [--version
// N]" or "restore --deleted --since DURATION [FOLDER]" (`args` after the command word).
base::Result<protocol::RequestParams> ParseHistoryCommand(const std::string& cmd,
                                                          const std::vector<std::string>& args,
                                                          const PathContext& ctx);

// "512 B", "1.5 KiB", "23 MiB".
std::string HumanSize(int64_t bytes);

// The printed answers, one line per version, entry or path; `thisDevice` names this device's ID.
std::string FormatHistory(const protocol::HistoryResult& history, const std::string& thisDevice);
std::string FormatTrash(const protocol::TrashResult& trash, const protocol::TrashParams& params,
                        const std::string& thisDevice);
std::string FormatRestore(const protocol::RestoreResult& result);

// "conflicts", and "resolve PATH --keep mine|theirs|both" (`args` after the command word).
int cmdConflicts();
int cmdResolve(const std::vector<std::string>& args);
base::Result<protocol::ResolveParams> ParseResolveCommand(const std::vector<std::string>& args,
                                                          const PathContext& ctx);
std::string FormatConflicts(const protocol::ConflictsResult& conflicts);
std::string FormatResolve(const protocol::ResolveResult& result);

// "activity [-n N] [--follow]": the last N entries (default 20), then with --follow what comes
// next, until interrupted.
struct ActivityCommand {
  protocol::ActivityParams params;
  bool follow = false;
};
base::Result<ActivityCommand> ParseActivityCommand(const std::vector<std::string>& args);
std::string FormatActivityLine(const protocol::ActivityItem& item);
int cmdActivity(const std::vector<std::string>& args);

// Asks the running daemon; prints "Error: ..." and gives none when there is no result.
std::optional<protocol::Json> AskDaemon(const std::string& method, const protocol::RequestParams& params,
                                        std::chrono::milliseconds timeout);
// The context of the paths typed here, with the running daemon's sync folder; none (the failure
// printed) when the daemon cannot be asked.
std::optional<PathContext> DaemonPathContext();

// "why PATH" and "not-synced [-n N] [--reason CODE]" (`args` after the command word), and the
// printed answers.
base::Result<protocol::WhyParams> ParseWhyCommand(const std::vector<std::string>& args,
                                                  const PathContext& ctx);
base::Result<protocol::NotSyncedParams> ParseNotSyncedCommand(const std::vector<std::string>& args);
std::string FormatWhy(const protocol::WhyResult& why);
std::string FormatNotSynced(const protocol::NotSyncedResult& listed);
int cmdWhy(const std::vector<std::string>& args);
int cmdNotSynced(const std::vector<std::string>& args);

}  // namespace nimbrel
