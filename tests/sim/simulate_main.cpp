// nimbrel-sim: runs seeded worlds of the simulation and reports each failing seed with the line
// that replays it and the shortest list of actions that still fails.
//
//   nimbrel-sim COUNT [FIRST_SEED]      COUNT worlds from FIRST_SEED (default: a random one)
//   nimbrel-sim --minutes M [FIRST]     worlds from FIRST until M minutes have passed
//   options: --devices N --actions N (of each world), --only IDS (keep only these actions of each
//   world, "3,17,45": a shortest list replayed), --no-shrink, --quiet (only failures and the total),
//   --flaw no-catch-up|lose-rows-at-crash (a fault put into the devices, to check the checks),
//   --engines (devices that are the daemon's real engine; see engine_world.h), --engine-lines (keep
//   the lines the engines print), --type-collisions (users of engines' folders also make files and
//   folders of one name), --memory-db (the engines' state databases in memory)
// Ends with "N passed, M failed"; exits 1 when a world failed.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "world.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nimbrel-sim COUNT [FIRST_SEED] | --minutes M [FIRST_SEED]\n"
               "       [--devices N] [--actions N] [--only IDS] [--no-shrink] [--quiet]\n");
  return 2;
}

bool parseNumber(const char* text, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::WorldOptions options;
  std::vector<uint64_t> positional;
  double minutes = 0;
  bool shrink = true, quiet = false, engineLines = false;
  std::string only;  // ids of the actions to keep, for replaying a shortest list
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    uint64_t n = 0;
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--minutes") {
      const char* v = next();
      if (v == nullptr) return usage();
      minutes = std::strtod(v, nullptr);
      if (minutes <= 0) return usage();
    } else if (arg == "--devices" || arg == "--actions") {
      const char* v = next();
      if (v == nullptr || !parseNumber(v, n) || n == 0 || n > 100000) return usage();
      (arg == "--devices" ? options.devices : options.actions) = static_cast<int>(n);
    } else if (arg == "--only") {
      const char* v = next();
      if (v == nullptr) return usage();
      only = v;
    } else if (arg == "--flaw") {
      // A fault put into the devices on purpose, to see the checks and the shrinking at work.
      const char* v = next();
      std::string f = v == nullptr ? "" : v;
      if (f == "no-catch-up") {
        options.flawForTest = sim::WorldOptions::Flaw::kNoCatchUp;
      } else if (f == "lose-rows-at-crash") {
        options.flawForTest = sim::WorldOptions::Flaw::kLoseRowsAtCrash;
      } else {
        return usage();
      }
    } else if (arg == "--engines") {
      options.kind = sim::WorldOptions::Kind::kEngines;
    } else if (arg == "--memory-db") {
      options.memoryDatabases = true;
    } else if (arg == "--type-collisions") {
      options.typeCollisions = true;
    } else if (arg == "--engine-lines") {
      engineLines = true;
    } else if (arg == "--no-shrink") {
      shrink = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (parseNumber(arg.c_str(), n)) {
      positional.push_back(n);
    } else {
      return usage();
    }
  }
  uint64_t count = 0, first = std::random_device{}() % 1000000000u;
  if (minutes > 0) {
    if (positional.size() > 1) return usage();
    if (!positional.empty()) first = positional[0];
  } else {
    if (positional.empty() || positional.size() > 2) return usage();
    count = positional[0];
    if (positional.size() == 2) first = positional[1];
  }

  // The engines print a line for each thing they do, on the standard output: those go away unless
  // asked for, and this runner's own lines go to where the standard output went.
  if (options.kind == sim::WorldOptions::Kind::kEngines && !engineLines) {
    std::fflush(stdout);
    int keep = ::dup(1), null = ::open("/dev/null", O_WRONLY);
    FILE* out = keep >= 0 ? ::fdopen(keep, "w") : nullptr;
    if (out == nullptr || null < 0 || ::dup2(null, 1) < 0) return 2;
    ::close(null);
    stdout = out;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double, std::ratio<60>>(minutes));
  uint64_t passed = 0, failed = 0;
  for (uint64_t seed = first;; ++seed) {
    if (minutes > 0 ? std::chrono::steady_clock::now() >= until : seed - first >= count) break;
    auto actions = sim::GenerateActions(seed, options);
    if (!only.empty()) {
      std::vector<sim::Action> kept;
      if (!sim::SelectActions(actions, only, kept)) return usage();
      actions = std::move(kept);
    }
    auto r = sim::RunWorld(seed, actions, options);
    if (r.ok) {
      ++passed;
      if (!quiet)
        std::printf("seed %llu passed (%llu steps)\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(r.steps));
      std::fflush(stdout);
      continue;
    }
    ++failed;
    std::printf("seed %llu FAILED: %s\n", static_cast<unsigned long long>(seed), r.failures.front().c_str());
    for (size_t i = 1; i < r.failures.size(); ++i) std::printf("  also: %s\n", r.failures[i].c_str());
    std::string kindText = options.kind == sim::WorldOptions::Kind::kEngines ? " --engines" : "";
    if (options.typeCollisions) kindText += " --type-collisions";
    if (options.memoryDatabases) kindText += " --memory-db";
    const char* kind = kindText.c_str();
    std::printf("  replay: scripts/simulate.sh 1 %llu --devices %d --actions %d%s\n",
                static_cast<unsigned long long>(seed), options.devices, options.actions, kind);
    if (shrink) {
      auto shortest = sim::Shrink(seed, actions, options);
      std::printf(
          "  shortest failing list (%zu of %zu actions), replay: scripts/simulate.sh 1 %llu --devices %d "
          "--actions %d%s --only %s\n",
          shortest.size(), actions.size(), static_cast<unsigned long long>(seed), options.devices,
          options.actions, kind, sim::ActionIds(shortest).c_str());
      for (const auto& a : shortest) std::printf("    #%u %s\n", a.id, sim::Describe(a).c_str());
    }
    std::fflush(stdout);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!quiet || failed > 0) {
    std::printf("%.1f worlds per minute\n", secs > 0 ? (passed + failed) * 60.0 / secs : 0.0);
  }
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
