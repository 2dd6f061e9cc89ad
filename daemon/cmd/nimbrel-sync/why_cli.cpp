// The command line's "why PATH" and "not-synced": what is not synced, and why.

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "base/console.h"
#include "nimbrel_sync.h"

namespace nimbrel {

using base::Error;
using base::Result;

// Needs exactly one non-empty argument. A leading dash is taken for a mistyped option, except a
// lone "-", which counts as a path; a file named "-a.txt" can still be given as "./-a.txt".
Result<protocol::WhyParams> ParseWhyCommand(const std::vector<std::string>& args, const PathContext& ctx) {
  if (args.size() != 1 || args[0].empty() || (args[0].starts_with("-") && args[0] != "-"))
    return Error("usage: nimbrel-sync why PATH");
  auto mapped = MapSyncPath(args[0], ctx, /*folder=*/false);
  if (!mapped) return mapped.error();
  return protocol::WhyParams{.path = *mapped};
}

Result<protocol::NotSyncedParams> ParseNotSyncedCommand(const std::vector<std::string>& args) {
  const Error usage("usage: nimbrel-sync not-synced [-n N] [--reason CODE]");
  protocol::NotSyncedParams p;
  // An option takes its value by advancing i, so "-n 5 --reason CODE" visits only indexes 0 and 2.
  // A repeated option overwrites the earlier value, and an option not given leaves the default of
  // NotSyncedParams.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-n") {
      if (i + 1 >= args.size()) return usage;
      const std::string& n = args[++i];
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
      // from_chars stops at the first character that doesn't fit, so "12x" gives 12 without an
      // error and only the end check refuses it. Empty and overflowing input are caught through
      // ec, and "-5" parses but falls below 1.
      if (ec != std::errc() || end != n.data() + n.size() || value < 1 ||
          value > protocol::kMaxNotSyncedLimit) {
        return Error("-n takes a number from 1 to " + std::to_string(protocol::kMaxNotSyncedLimit) +
                     ", not \"" + Printable(n) + "\"");
      }
      p.limit = value;
    } else if (args[i] == "--reason") {
      if (i + 1 >= args.size()) return usage;
      p.reason = args[++i];
      // Checked here so that a mistyped code is answered with the accepted ones, without a request
      // to the daemon.
      if (!protocol::IsNotSyncedReason(p.reason)) {
        std::string codes;
        for (const char* code : protocol::kNotSyncedReasons)
          codes += std::string(codes.empty() ? "" : ", ") + code;
        return Error("--reason takes one of " + codes + ", not \"" + Printable(p.reason) + "\"");
      }
    } else {
      return usage;
    }
  }
  return p;
}

std::string FormatWhy(const protocol::WhyResult& why) { return Printable(why.text) + "\n"; }

std::string FormatNotSynced(const protocol::NotSyncedResult& listed) {
  if (listed.total == 0) return "Everything is in sync\n";
  std::string out =
      std::to_string(listed.total) + (listed.total == 1 ? " item is" : " items are") + " not synced:\n";
  for (const auto& e : listed.entries) out += "  " + Printable(e.text) + "\n";
  // The total may exceed the entries sent: 120 in total with 20 listed leaves 100 more. The cast
  // keeps the subtraction signed, so a list longer than the total gives a negative number and no
  // extra line, not a huge unsigned one.
  const int64_t more = listed.total - static_cast<int64_t>(listed.entries.size());
  if (more > 0) {
    out += "  ... and " + std::to_string(more) + " more (nimbrel-sync not-synced -n " +
           std::to_string(protocol::kMaxNotSyncedLimit) + " lists more)\n";
  }
  return out;
}

int cmdWhy(const std::vector<std::string>& args) {
  // The syntax is checked before the daemon is asked for its folder.
  if (auto syntax = ParseWhyCommand(args, PathContext{.syncFolder = "/", .cwd = "/"}); !syntax) {
    base::Err("Error: " + syntax.error().message() + "\n");
    return 1;
  }
  auto ctx = DaemonPathContext();
  if (!ctx) return 1;
  // The first parse only tested the syntax against a placeholder folder and its path is dropped;
  // this one maps the argument against the daemon's real sync folder.
  auto params = ParseWhyCommand(args, *ctx);
  if (!params) {
    base::Err("Error: " + params.error().message() + "\n");
    return 1;
  }
  auto result = AskDaemon("why", *params, std::chrono::seconds(10));
  // AskDaemon has already printed the failure, so only the exit status is left to give.
  if (!result) return 1;
  auto why = protocol::WhyFromJson(*result);
  if (!why) {
    base::Err("Error: unexpected answer from the daemon: " + Printable(why.error().message()) + "\n");
    return 1;
  }
  base::Out(FormatWhy(*why));
  return 0;
}

int cmdNotSynced(const std::vector<std::string>& args) {
  // No path is involved, so a single parse before contacting the daemon is enough.
  auto params = ParseNotSyncedCommand(args);
  if (!params) {
    base::Err("Error: " + params.error().message() + "\n");
    return 1;
  }
  auto result = AskDaemon("not_synced", *params, std::chrono::seconds(10));
  if (!result) return 1;
  auto listed = protocol::NotSyncedFromJson(*result);
  if (!listed) {
    base::Err("Error: unexpected answer from the daemon: " + Printable(listed.error().message()) + "\n");
    return 1;
  }
  base::Out(FormatNotSynced(*listed));
  return 0;
}

}  // namespace nimbrel
