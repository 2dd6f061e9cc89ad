// The command line's history, trash and restore, conflicts and resolve, and activity: argument
// parsing, the mapping of a path given on the command line to a path in the sync folder, and the
// printed answers.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "engine/paths.h"
#include "fs/file_system.h"
#include "nimbrel_sync.h"
#include "state/time.h"

namespace nimbrel {
namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace stdfs = std::filesystem;

// A restore of many entries takes one exchange with the service per entry.
constexpr auto kRestoreTimeout = std::chrono::minutes(30);
// Used for history, trash, conflicts and also resolve, which touches one conflict copy and so
// needs no restore-sized wait.
constexpr auto kListingTimeout = std::chrono::minutes(2);

// `path` cleaned ("a/./b/../c/" gives "a/c"), without a trailing "/" unless it is the root.
std::string clean(const stdfs::path& path) {
  // lexically_normal works on the text alone and never reads the disk, so symbolic links stay
  // unresolved here. It keeps a trailing slash ("a/c/"), which the loop drops; the size check
  // stops "/" from becoming empty.
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path of `path` relative to `folder` ("/" for the folder itself), when it lies inside it.
std::optional<std::string> inside(const std::string& path, const std::string& folder) {
  // An unknown folder holds nothing. Without this check the prefix below would be "/" and every
  // absolute path would seem to lie inside.
  if (folder.empty()) return std::nullopt;
  if (path == folder) return std::string("/");
  // The prefix ends in "/" so that only whole names match: with folder "/home/u/sync",
  // "/home/u/sync2/a" is outside while "/home/u/sync/a" gives "/a". The root already ends in "/",
  // and a second one would match nothing. Both arguments must have gone through clean() or an
  // equal form, since this is plain text comparison.
  const std::string prefix = folder == "/" ? folder : folder + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return "/" + path.substr(prefix.size());
}

Error outsideError(std::string_view arg, const PathContext& ctx) {
  return Error(Printable(arg) + " is not inside the sync folder " + Printable(ctx.syncFolder) +
               " (give a path inside it, or one relative to it such as /docs/a.txt)");
}

// What the command line prints of a service time: local time, to the second; the text as it came
// when it is no time.
std::string localTime(const std::string& text) {
  // Every failure on the way, from parsing to formatting, falls back to the service's own text, so
  // a listing never loses a row over a bad time. A good one always comes out 19 characters long,
  // as "2024-03-05 14:07:09".
  auto t = state::ParseTime(text);
  if (!t) return Printable(text);
  const std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) return Printable(text);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return Printable(text);
  return buf;
}

// Widens to a column, counting bytes. Text already at or over the width is returned uncut, so a
// long value shifts its row instead of losing characters.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// An empty thisDevice means the daemon gave no ID, and then no entry is called "this device".
// Other devices show the first 8 characters of their ID, or all of a shorter one.
std::string deviceName(const std::string& id, const std::string& thisDevice) {
  if (id.empty()) return "unknown device";
  if (!thisDevice.empty() && id == thisDevice) return "this device";
  return "device " + Printable(id.substr(0, 8));
}

// Seconds as the largest whole unit: 600 gives "10m".
std::string durationText(int64_t seconds) {
  // Tried from the largest unit down, and only an exact multiple is taken, so nothing is rounded:
  // 7200 gives "2h", 5400 gives "90m", 90 gives "90s". Zero would divide evenly into days and give
  // "0d"; FormatTrash calls this only for values above zero.
  for (auto [unit, suffix] : {std::pair{int64_t{86400}, "d"}, {int64_t{3600}, "h"}, {int64_t{60}, "m"}}) {
    if (seconds % unit == 0) return std::to_string(seconds / unit) + suffix;
  }
  return std::to_string(seconds) + "s";
}

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Asks the daemon; prints the failure and gives none when there is no result.
std::optional<protocol::Json> ask(const std::string& method, const protocol::RequestParams& params,
                                  std::chrono::milliseconds timeout) {
  auto resp = sendIPCRequest(method, params, timeout);
  // Two different failures: here the exchange itself gave no response, below the daemon answered
  // with an error. Both are printed to the error output at once, so callers only have to return 1
  // and must not report them again.
  if (!resp) {
    base::Err("Error: " + Printable(resp.error().message()) + "\n");
    return std::nullopt;
  }
  if (resp->error) {
    base::Err("Error: " + Printable(resp->error->message) + "\n");
    return std::nullopt;
  }
  // An answer with neither error nor result becomes a default Json, so callers must check its
  // shape before they read from it.
  return resp->result.value_or(protocol::Json());
}

// The sync folder and this device's ID, from the running daemon.
std::optional<std::pair<std::string, std::string>> daemonSettings() {
  auto result = ask("get_config", {}, std::chrono::seconds(10));
  if (!result) return std::nullopt;
  // Fields that are missing or of another type leave the strings empty rather than failing the
  // command. deviceName() allows for an empty ID.
  std::string folder, device;
  if (result->is_object()) {
    if (auto it = result->find("syncFolder"); it != result->end() && it->is_string()) folder = *it;
    if (auto it = result->find("deviceId"); it != result->end() && it->is_string()) device = *it;
  }
  return std::pair{engine::expandPath(folder), device};
}

// The context of the paths a user types here: the daemon's sync folder, as set and as the file
// system resolves it, and the current folder.
PathContext pathContext(const std::string& folder) {
  PathContext ctx;
  ctx.syncFolder = folder;
  std::error_code ec;
  if (!folder.empty()) {
    // weakly_canonical resolves the part of the path that exists and keeps the rest as text, so it
    // also works for a path whose last parts are gone. On failure resolvedFolder stays empty and
    // MapSyncPath compares against the folder as set only.
    auto real = stdfs::weakly_canonical(folder, ec);
    if (!ec) ctx.resolvedFolder = clean(real);
  }
  auto cwd = stdfs::current_path(ec);
  // Left empty when the current folder cannot be read, for example because it was removed;
  // MapSyncPath then refuses relative paths but still takes absolute ones.
  if (!ec) ctx.cwd = cwd.string();
  // symlink_status does not follow a final link, so a link whose target is gone still counts as
  // existing. A path whose status cannot be read counts as absent.
  ctx.exists = [](const std::string& p) {
    std::error_code e;
    return stdfs::symlink_status(p, e).type() != stdfs::file_type::not_found && !e;
  };
  // Falls back to the path unchanged when it cannot be resolved, so the caller's comparison simply
  // fails to match instead of raising an error. A deleted file below a linked folder still
  // resolves, because only its existing parents need to be on disk.
  ctx.resolve = [](const std::string& p) {
    std::error_code e;
    auto real = stdfs::weakly_canonical(p, e);
    return e ? p : clean(real);
  };
  return ctx;
}

}  // namespace

// ask() has internal linkage; this passes the same behaviour, printed errors included, on to other
// source files.
std::optional<protocol::Json> AskDaemon(const std::string& method, const protocol::RequestParams& params,
                                        std::chrono::milliseconds timeout) {
  return ask(method, params, timeout);
}

// Gives none when the daemon could not be asked, in which case ask() has already printed why.
std::optional<PathContext> DaemonPathContext() {
  auto settings = daemonSettings();
  if (!settings) return std::nullopt;
  return pathContext(settings->first);
}

// Takes digits and one unit letter, with no sign, space or fraction: "10m" gives 10 * 60 = 600
// seconds, while "m", "1.5h" and "-3d" are refused.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Error("invalid duration \"" + Printable(text) +
                 "\" (a whole number followed by s, m, h or d, such as 90s, 10m, 2h or 3d)");
  };
  // At least one digit and the unit are needed. This also keeps text.back() below from being
  // called on an empty view.
  if (text.size() < 2) return bad();
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return bad();
  }
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
    // The limit is on the number before its unit is applied, and is checked at each digit, so n
    // never grows past a few hundred thousand and cannot overflow however long the text is. The
    // largest product, 36500 days, is about 3.2 billion seconds, beyond 32 bits but well within
    // int64_t.
    if (n > 100 * 365) return Error("duration \"" + Printable(text) + "\" is too long");
  }
  // Zero is kept free to mean "no time limit" in the request, as ParseHistoryCommand sends 0 when
  // --since is absent.
  if (n == 0) return Error("duration \"" + Printable(text) + "\" must be more than zero");
  return std::chrono::seconds(n * unit);
}

// Turns what the user typed into a path that starts at the sync folder, such as "/docs/a.txt". A
// relative argument is joined to the current folder; an absolute one is first tried as a place on
// disk and then as a path already counted from the sync folder. `folder` tells whether the sync
// folder itself, "/", is an acceptable answer.
Result<std::string> MapSyncPath(std::string_view arg, const PathContext& ctx, bool folder) {
  if (arg.empty()) return Error("empty path");
  // File-system calls stop at a NUL, so the path checked on disk would differ from the one sent
  // on.
  if (arg.find('\0') != std::string_view::npos) return Error("a path must not hold a NUL byte");
  auto relative = [&](const std::string& rel) -> Result<std::string> {
    if (rel == "/") {
      if (folder) return rel;
      return Error(Printable(arg) + " is the sync folder itself; name a file or folder inside it");
    }
    if (auto s = fs::ValidateRelativePath(rel); !s) return s.error().Wrap("invalid path " + Printable(arg));
    return rel;
  };
  // A file-system path: inside the folder as set, or as the file system resolves both.
  auto onDisk = [&](const std::string& absolute) -> Result<std::string> {
    const std::string lexical = clean(absolute);
    // The comparison as typed comes first, so a link inside the sync folder is named by its own
    // place there and not by its target. The next two steps serve a sync folder reached through a
    // link: with "/home/u/sync" linking to "/data/sync", "/data/sync/a" matches the resolved
    // folder directly, and a path through some other link matches once it is resolved too.
    if (auto rel = inside(lexical, clean(ctx.syncFolder))) return relative(*rel);
    if (!ctx.resolvedFolder.empty()) {
      if (auto rel = inside(lexical, ctx.resolvedFolder)) return relative(*rel);
      if (ctx.resolve) {
        if (auto rel = inside(ctx.resolve(lexical), ctx.resolvedFolder)) return relative(*rel);
      }
    }
    return outsideError(arg, ctx);
  };
  // "a.txt" typed in "/home/u/sync/docs" becomes "/home/u/sync/docs/a.txt" and then "/docs/a.txt".
  // A relative argument gets no second reading: outside the sync folder it is an error.
  if (arg.front() != '/') {
    if (ctx.cwd.empty()) return Error("cannot tell the current folder to find " + Printable(arg));
    return onDisk((stdfs::path(ctx.cwd) / std::string(arg)).string());
  }
  const std::string absolute = clean(std::string(arg));
  if (auto mapped = onDisk(absolute)) return mapped;
  // Not inside the folder on disk. A path whose first folder exists on this machine ("/home/...",
  // "/tmp/...") is one of its files, outside the sync folder; any other is taken as relative to
  // the sync folder, as the service names it.
  const std::string first = absolute.substr(0, absolute.find('/', 1));
  // With the sync folder at "/home/u/sync", "/docs/a.txt" has "/docs" as its first folder; if the
  // machine has no "/docs", the path is taken as it stands. The argument "/" gives "/" here and
  // skips the check, since the root always exists but is meant as the top of the sync folder.
  if (first != "/" && ctx.exists && ctx.exists(first)) return outsideError(arg, ctx);
  return relative(absolute);
}

// Shared by history, trash and restore; `cmd` decides which options are known and which
// alternative of RequestParams comes back. Nothing is sent or printed here, so cmdHistory can run
// it twice with different contexts.
Result<protocol::RequestParams> ParseHistoryCommand(const std::string& cmd,
                                                    const std::vector<std::string>& args,
                                                    const PathContext& ctx) {
  std::vector<std::string> positional;
  std::optional<std::string> since, version;
  bool deleted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Must be called only when the argument is the flag itself or starts with the flag and "=", as
    // the branches below make sure; the substr relies on it. In the two-word form it advances the
    // loop's own `i`, so the value is not read again as a path. An option given twice keeps its
    // last value.
    auto valueOf = [&](const char* name, std::optional<std::string>& out) -> base::Status {
      const std::string flag = std::string("--") + name;
      if (a == flag) {
        if (i + 1 >= args.size()) return Error(flag + " needs a value");
        out = args[++i];
      } else {
        out = a.substr(flag.size() + 1);  // --name=value
      }
      return {};
    };
    base::Status s;
    // For history these options fall through to the unknown-option branch, as --version and
    // --deleted do for trash.
    if (cmd != "history" && (a == "--since" || a.starts_with("--since="))) {
      s = valueOf("since", since);
    } else if (cmd == "restore" && (a == "--version" || a.starts_with("--version="))) {
      s = valueOf("version", version);
    } else if (cmd == "restore" && a == "--deleted") {
      deleted = true;
    } else if (a == "--") {
      // Everything after "--" is a path even if it starts with "-", which allows a file named
      // "-a.txt" to be given.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      // A lone "-" does not match the next test and is taken as a path.
      break;
    } else if (a.size() > 1 && a.front() == '-') {
      s = Error("unknown option " + Printable(a));
    } else {
      positional.push_back(a);
    }
    if (!s) return s.error();
  }
  if (positional.size() > 1) return Error("too many arguments: " + Printable(positional[1]));

  // Stays 0 without --since, which a parsed duration can never be.
  int64_t sinceSeconds = 0;
  if (since) {
    auto d = ParseDuration(*since);
    if (!d) return d.error();
    sinceSeconds = d->count();
  }
  if (cmd == "history") {
    if (positional.empty()) return Error("history needs a PATH");
    auto path = MapSyncPath(positional[0], ctx, false);
    if (!path) return path.error();
    return protocol::RequestParams(protocol::HistoryParams{*path});
  }
  std::string folder;
  if (cmd == "trash" || deleted) {
    // A restore of deletions covers many paths, so one version number cannot apply to it, and it
    // must be bounded in time by --since. Trash only lists, so there --since stays optional.
    if (cmd == "restore" && version) return Error("--version restores one path; leave it out with --deleted");
    if (cmd == "restore" && !since)
      return Error("restore --deleted needs --since DURATION (such as --since 10m)");
    if (!positional.empty()) {
      auto f = MapSyncPath(positional[0], ctx, true);
      if (!f) return f.error();
      // An empty folder stands for the whole sync folder, so "trash /" and "trash" send the same
      // request; FormatTrash reads the empty string the same way.
      folder = *f == "/" ? "" : *f;
    }
    if (cmd == "trash") return protocol::RequestParams(protocol::TrashParams{folder, sinceSeconds});
    return protocol::RequestParams(
        protocol::RestoreParams{.deleted = true, .folder = folder, .sinceSeconds = sinceSeconds});
  }
  // From here on it is a restore of a single path.
  if (since) return Error("--since goes with --deleted");
  if (positional.empty()) return Error("restore needs a PATH (or --deleted --since DURATION)");
  auto path = MapSyncPath(positional[0], ctx, false);
  if (!path) return path.error();
  protocol::RestoreParams p{.path = *path};
  if (version) {
    int64_t n = 0;
    // Twelve digits at most keep n below 10^12, far from overflow. Once `ok` turns false it stays
    // so and n is no longer touched. "0" passes the loop and is refused by the n < 1 test.
    bool ok = !version->empty() && version->size() <= 12;
    for (char c : *version) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) n = n * 10 + (c - '0');
    }
    if (!ok || n < 1) return Error("invalid version \"" + Printable(*version) + "\" (a number from 1 up)");
    // Set only when --version was given, leaving the field's default otherwise.
    p.version = n;
  }
  return protocol::RequestParams(p);
}

// Below 10 of a unit one decimal is shown, from 10 up none: 1536 gives "1.5 KiB" and 20480 gives
// "20 KiB".
std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  // Starts at -1 because the first division already leads to KiB, index 0. The limit of 4 keeps
  // the index within the five units, so huge sizes stay in PiB.
  int unit = -1;
  do {
    v /= 1024;
    ++unit;
  } while (v >= 1024 && unit < 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

// The versions are printed in the order received; the heading's "newest first" relies on the
// service's order, as nothing is sorted here.
std::string FormatHistory(const protocol::HistoryResult& h, const std::string& thisDevice) {
  if (h.versions.empty()) return "No kept versions of " + Printable(h.path) + "\n";
  std::string out = "Versions of " + Printable(h.path) + " (" +
                    plural(static_cast<int64_t>(h.versions.size()), "version", "versions") +
                    ", newest first):\n";
  for (const auto& v : h.versions) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "v" + a number's text.
    std::string tag("v");
    tag.append(std::to_string(v.version));
    out.append("  ").append(pad(tag, 6));
    // The widths leave a gap of at least two after the usual longest text: 19 characters of time
    // in 21, "1023 KiB" in 10, and "device " with 8 characters of ID in 17. Only the first 12
    // characters of the hash are shown.
    out.append(pad(localTime(v.createdAt), 21)).append(pad(HumanSize(v.sizeBytes), 10));
    out.append(pad(deviceName(v.deviceId, thisDevice), 17)).append(Printable(v.sha256.substr(0, 12)));
    out.append(v.current ? "  current\n" : "\n");
  }
  // When no version is marked current the path does not exist now, and the reader is told how to
  // bring it back.
  bool current = false;
  for (const auto& v : h.versions) current = current || v.current;
  if (!current)
    out += "  (deleted now: nimbrel-sync restore " + Printable(h.path) + " brings the newest back)\n";
  return out;
}

std::string FormatTrash(const protocol::TrashResult& t, const protocol::TrashParams& p,
                        const std::string& thisDevice) {
  const std::string where = p.folder.empty() ? "the sync folder" : Printable(p.folder);
  const std::string when = p.sinceSeconds > 0 ? " in the last " + durationText(p.sinceSeconds) : "";
  // Tests the total and not the entries, which may be only a part of it.
  if (t.total == 0) return "Nothing deleted below " + where + when + " is kept on the service\n";
  std::string out =
      "Deleted below " + where + when + ", newest first (" + plural(t.total, "entry", "entries") + "):\n";
  for (const auto& e : t.entries) {
    out +=
        "  " + pad(localTime(e.deletedAt), 21) + pad(e.isDirectory ? "folder" : HumanSize(e.sizeBytes), 10) +
        pad(deviceName(e.deviceId, thisDevice), 17) + Printable(e.path) + (e.isDirectory ? "/" : "") + "\n";
  }
  if (t.truncated) {
    // `total` counts all matches, so with 250 in total and 200 listed this says 50 more.
    out += "  ... and " + std::to_string(t.total - static_cast<int64_t>(t.entries.size())) +
           " more (narrow the list with --since or a FOLDER)\n";
  }
  return out;
}

// Gives one line per listed entry, then totals where they add something. cmdHistory prints the
// whole text to one stream, so successes and failures stay together.
std::string FormatRestore(const protocol::RestoreResult& r) {
  std::string out;
  for (const auto& item : r.restored) {
    out += "\u21BA Restored " + Printable(item.path) + (item.isDirectory ? "/" : "") + " (now version " +
           std::to_string(item.version) + ")\n";
  }
  for (const auto& f : r.failed) {
    const std::string path = Printable(f.path);
    // The two known reasons get advice on what to do next; any other shows the message that came
    // with it.
    if (f.reason == "conflict") {
      out += "\u2715 Not restored: " + path +
             " was changed on the service since this device last synced it, and a restore never replaces a "
             "version this device has not seen. Let this device sync, look at nimbrel-sync history " +
             path + ", and try again.\n";
    } else if (f.reason == "not_found") {
      out += "\u2715 Not restored: the service keeps no such version of " + path + " (nimbrel-sync history " +
             path + " lists what it keeps)\n";
    } else {
      out += "\u2715 Not restored: " + path + ": " + Printable(f.message) + "\n";
    }
  }
  // The counts cover the whole restore while the lists may be cut short, so the difference is what
  // was left out. A single, complete entry gets no totals line, as its own line says it all.
  const int64_t listed = static_cast<int64_t>(r.restored.size() + r.failed.size());
  if (r.truncated) out += "  ... and " + std::to_string(r.restoredCount + r.failedCount - listed) + " more\n";
  if (listed > 1 || r.truncated) {
    out += "Restored " + std::to_string(r.restoredCount) + ", not restored " + std::to_string(r.failedCount) +
           "\n";
  }
  if (r.restoredCount + r.failedCount == 0) out += "Nothing to restore\n";
  return out;
}

int cmdHistory(const std::string& cmd, const std::vector<std::string>& args) {
  // Mistakes in the arguments are told before the daemon is asked anything: against a folder that
  // holds every path, only they fail.
  if (auto syntax = ParseHistoryCommand(cmd, args, PathContext{.syncFolder = "/", .cwd = "/"}); !syntax) {
    base::Err("Error: " + syntax.error().message() + "\n");
    return 1;
  }
  // The folder is needed to map the paths and the device ID to mark this device's own versions, so
  // both are asked for before the real parse.
  auto settings = daemonSettings();
  if (!settings) return 1;
  const auto& [folder, device] = *settings;
  // Parsed again, now against the real folder. Errors that depend on it, such as a path outside
  // the sync folder, can only show up in this pass.
  auto params = ParseHistoryCommand(cmd, args, pathContext(folder));
  if (!params) {
    base::Err("Error: " + params.error().message() + "\n");
    return 1;
  }
  const auto timeout = cmd == "restore" ? std::chrono::milliseconds(kRestoreTimeout)
                                        : std::chrono::milliseconds(kListingTimeout);
  auto result = ask(cmd, *params, timeout);
  if (!result) return 1;
  auto unreadable = [](const Error& e) {
    base::Err("Error: unexpected answer from the daemon: " + Printable(e.message()) + "\n");
    return 1;
  };
  if (cmd == "history") {
    auto h = protocol::HistoryFromJson(*result);
    if (!h) return unreadable(h.error());
    base::Out(FormatHistory(*h, device));
    return 0;
  }
  if (cmd == "trash") {
    auto t = protocol::TrashFromJson(*result);
    if (!t) return unreadable(t.error());
    // std::get throws if another alternative is held; it is sound here because ParseHistoryCommand
    // returns TrashParams exactly when cmd is "trash". The parameters supply the folder and period
    // for the heading.
    base::Out(FormatTrash(*t, std::get<protocol::TrashParams>(*params), device));
    return 0;
  }
  auto r = protocol::RestoreFromJson(*result);
  if (!r) return unreadable(r.error());
  const std::string text = FormatRestore(*r);
  // One failed entry is enough for exit status 1 and the error output, even if others were
  // restored, so a script can tell a partial restore from a full one.
  if (r->failedCount > 0) {
    base::Err(text);
    return 1;
  }
  base::Out(text);
  return 0;
}

Result<protocol::ResolveParams> ParseResolveCommand(const std::vector<std::string>& args,
                                                    const PathContext& ctx) {
  const Error usage("usage: nimbrel-sync resolve PATH --keep mine|theirs|both");
  std::string path;
  std::string keep;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the two-word form is taken; "--keep=mine" and a second --keep give the usage text. A
    // file whose name starts with "--" can be given as "./--name", which MapSyncPath cleans.
    if (args[i] == "--keep") {
      if (i + 1 >= args.size() || !keep.empty()) return usage;
      keep = args[++i];
    } else if (args[i].starts_with("--") || !path.empty()) {
      return usage;
    } else {
      path = args[i];
    }
  }
  if (path.empty() || keep.empty()) return usage;
  if (keep != "mine" && keep != "theirs" && keep != "both") {
    return Error("--keep takes mine, theirs or both, not \"" + Printable(keep) + "\"");
  }
  auto mapped = MapSyncPath(path, ctx, /*folder=*/false);
  if (!mapped) return mapped.error();
  return protocol::ResolveParams{.path = *mapped, .keep = keep};
}

std::string FormatConflicts(const protocol::ConflictsResult& conflicts) {
  if (conflicts.total == 0) return "No conflict copies\n";
  std::string out = std::to_string(conflicts.total) +
                    (conflicts.total == 1 ? " conflict copy" : " conflict copies") + ":\n";
  for (const auto& c : conflicts.entries) {
    // The original may have been deleted or moved since the copy was made, and is then marked
    // "(not there)".
    out += "  " + Printable(c.path) + "\n      of " + Printable(c.original) +
           (c.originalExists ? "" : " (not there)") + ", made " + localTime(c.madeAt) + "\n";
  }
  if (conflicts.truncated) {
    out += "  ... and " + std::to_string(conflicts.total - static_cast<int64_t>(conflicts.entries.size())) +
           " more\n";
  }
  out += "Settle one with: nimbrel-sync resolve PATH --keep mine|theirs|both\n";
  return out;
}

std::string FormatResolve(const protocol::ResolveResult& r) {
  // Keeping both removes nothing, so it needs its own sentence. In the other cases one version
  // goes to the trash, and replacedOriginal tells whether the original's content changed.
  if (r.kept == "both") {
    return "\u2713 Kept both: " + Printable(r.path) + " stays beside " + Printable(r.original) + "\n";
  }
  std::string out = "\u2713 Kept " + Printable(r.kept) + ": ";
  out += r.replacedOriginal ? Printable(r.original) +
                                  " now holds the copy's version (the one it replaced stays in "
                                  "its history)"
                            : Printable(r.original) + " stays as it is";
  out += "; " + Printable(r.removed) + " goes to the service's trash\n";
  return out;
}

int cmdConflicts() {
  auto result = ask("conflicts", {}, std::chrono::milliseconds(kListingTimeout));
  if (!result) return 1;
  auto c = protocol::ConflictsFromJson(*result);
  if (!c) {
    base::Err("Error: unexpected answer from the daemon: " + Printable(c.error().message()) + "\n");
    return 1;
  }
  base::Out(FormatConflicts(*c));
  return 0;
}

int cmdResolve(const std::vector<std::string>& args) {
  // The folder "/" holds every absolute path, so this pass catches mistakes in the arguments
  // alone, without needing the daemon.
  if (auto syntax = ParseResolveCommand(args, PathContext{.syncFolder = "/", .cwd = "/"}); !syntax) {
    base::Err("Error: " + syntax.error().message() + "\n");
    return 1;
  }
  auto settings = daemonSettings();
  if (!settings) return 1;
  auto params = ParseResolveCommand(args, pathContext(settings->first));
  if (!params) {
    base::Err("Error: " + params.error().message() + "\n");
    return 1;
  }
  auto result = ask("resolve", *params, std::chrono::milliseconds(kListingTimeout));
  if (!result) return 1;
  auto r = protocol::ResolveFromJson(*result);
  if (!r) {
    base::Err("Error: unexpected answer from the daemon: " + Printable(r.error().message()) + "\n");
    return 1;
  }
  base::Out(FormatResolve(*r));
  return 0;
}

Result<ActivityCommand> ParseActivityCommand(const std::vector<std::string>& args) {
  const Error usage("usage: nimbrel-sync activity [-n N] [--follow]");
  ActivityCommand cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--follow" || args[i] == "-f") {
      cmd.follow = true;
    } else if (args[i] == "-n") {
      if (i + 1 >= args.size()) return usage;
      const std::string& n = args[++i];
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      // from_chars skips no spaces and takes no "+". The `end` test refuses trailing text such as
      // "10x", `ec` catches an empty or overflowing number, and the range test catches "0" and
      // negatives.
      if (ec != std::errc() || end != n.data() + n.size() || value < 1 ||
          value > protocol::kMaxActivityLimit) {
        return Error("-n takes a number from 1 to " + std::to_string(protocol::kMaxActivityLimit) +
                     ", not \"" + Printable(n) + "\"");
      }
      cmd.params.limit = value;
    } else {
      return usage;
    }
  }
  return cmd;
}

std::string FormatActivityLine(const protocol::ActivityItem& a) {
  std::string line = localTime(a.at) + "  ";
  const std::string path = Printable(a.path);
  const std::string size = a.sizeBytes > 0 ? " (" + HumanSize(a.sizeBytes) + ")" : "";
  // Handled first because this entry is about many files, so the sentences built around a single
  // path below do not fit it. One that was not done goes on to the general failure line.
  if (a.action == "large_deletion" && a.outcome == "done") {
    // The daemon's own line, which says how many and how to get them back.
    return line + "\u2715 " +
           Printable(a.cause.empty() ? std::string("Many files deleted on the service") : a.cause) + "\n";
  }
  // Tested before the outcome, so a conflict always names both paths, whatever its outcome.
  if (a.action == "conflict") {
    line += "\u26A0 Conflict on " + path + ": a version is kept as " + Printable(a.copyPath);
  } else if (a.outcome != "done") {
    line += "\u2717 " + Printable(a.action) + " failed for " + path;
  } else if (a.action == "upload") {
    line += "\u2191 Uploaded " + path + size;
  } else if (a.action == "download") {
    line += "\u2193 Downloaded " + path + size;
  } else if (a.action == "delete_local") {
    line += "\u2715 Deleted here " + path;
  } else if (a.action == "delete_remote") {
    line += "\u2715 Deleted on the service " + path;
  } else if (a.action == "move_local") {
    line += "\u2194 Moved here " + path;
  } else {
    // An action with no wording of its own is shown by its raw name, so new kinds still appear in
    // the list.
    line += Printable(a.action) + " " + path;
  }
  // The cause follows a failure after a colon, "failed for /a: disk full", and a success in
  // brackets, "Uploaded /a (retried)".
  if (!a.cause.empty())
    line += (a.outcome != "done" ? ": " : " (") + Printable(a.cause) + (a.outcome != "done" ? "" : ")");
  // The conflict line has already named the copy.
  if (a.action != "conflict" && !a.copyPath.empty()) line += ", kept as " + Printable(a.copyPath);
  return line + "\n";
}

// Without --follow this asks once and returns. With it, the loop ends only when a request or its
// answer fails, or when the process is stopped from outside.
int cmdActivity(const std::vector<std::string>& args) {
  auto cmd = ParseActivityCommand(args);
  if (!cmd) {
    base::Err("Error: " + cmd.error().message() + "\n");
    return 1;
  }
  protocol::ActivityParams params = cmd->params;
  bool first = true;
  for (;;) {
    auto result = ask("activity", params, std::chrono::seconds(10));
    if (!result) return 1;
    auto a = protocol::ActivityFromJson(*result);
    if (!a) {
      base::Err("Error: unexpected answer from the daemon: " + Printable(a.error().message()) + "\n");
      return 1;
    }
    // Said only for a single listing; a follower with nothing to show yet just waits.
    if (first && a->entries.empty() && !cmd->follow) base::Out("Nothing done yet\n");
    for (const auto& e : a->entries) base::Out(FormatActivityLine(e));
    if (!cmd->follow) return 0;
    first = false;
    // Following: what came since, once a second, until interrupted.
    params.afterId = a->lastId;
    // The -n limit applies to the first listing only. Later requests ask for the most allowed, so
    // that a small -n does not hold back new entries.
    params.limit = protocol::kMaxActivityLimit;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace nimbrel
