// Whole worlds: one seed gives one world, a bounded set of seeds passes, and the checks catch a
// device that misses changes.

#include "world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sim {
namespace {

// Seeds every run replays: each one once showed a fault, named beside it (none has yet). Seeds 1
// to kShards * kSeedsPerShard are run besides.
struct Regression {
  uint64_t seed;
  const char* what;
  const char* only = nullptr;  // the ids of the actions kept (a shortest list); none: all of them
};
const std::vector<Regression> kRegressions = {};
constexpr uint64_t kShards = 8, kSeedsPerShard = 100;

std::string report(uint64_t seed, const WorldResult& r) {
  std::string out =
      "seed " + std::to_string(seed) + " (replay: scripts/simulate.sh 1 " + std::to_string(seed) + "):";
  for (const auto& f : r.failures) out += "\n  " + f;
  return out;
}

TEST(Worlds, OneSeedOneWorld) {
  WorldOptions options;
  auto actions = GenerateActions(11, options);
  EXPECT_EQ(actions, GenerateActions(11, options));
  auto first = RunWorld(11, actions, options);
  auto second = RunWorld(11, actions, options);
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(first.steps, second.steps);
  EXPECT_EQ(first.failures, second.failures);
  EXPECT_GT(first.network.exchanges, 100u);
  EXPECT_NE(first.digest, RunWorld(12, GenerateActions(12, options), options).digest);
}

TEST(Worlds, RegressionSeedsPass) {
  WorldOptions options;
  for (const auto& r : kRegressions) {
    auto result = RunWorld(r.seed, GenerateActions(r.seed, options), options);
    EXPECT_TRUE(result.ok) << r.what << "\n" << report(r.seed, result);
  }
}

// Seeds 1 to kShards * kSeedsPerShard, in shards that ctest runs side by side.
class WorldSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(WorldSeeds, Pass) {
  WorldOptions options;
  for (uint64_t seed = GetParam() * kSeedsPerShard + 1; seed <= (GetParam() + 1) * kSeedsPerShard; ++seed) {
    auto result = RunWorld(seed, GenerateActions(seed, options), options);
    EXPECT_TRUE(result.ok) << report(seed, result);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, WorldSeeds, ::testing::Range<uint64_t>(0, kShards));

// A device that fetches nothing after a gap or a reconnect, or one whose crash keeps its cursor but
// not the rows stored with it, is found out within a few seeds.
TEST(Worlds, ChecksCatchAFlawedDevice) {
  for (auto flaw : {WorldOptions::Flaw::kNoCatchUp, WorldOptions::Flaw::kLoseRowsAtCrash}) {
    WorldOptions options;
    options.flawForTest = flaw;
    bool caught = false;
    for (uint64_t seed = 1; seed <= 30 && !caught; ++seed) {
      caught = !RunWorld(seed, GenerateActions(seed, options), options).ok;
    }
    EXPECT_TRUE(caught) << "flaw " << static_cast<int>(flaw);
  }
}

// Worlds whose devices are the daemon's real engine.
//
// Seeds every run replays, each of which once showed a fault of the daemon, named beside it.
constexpr const char* kWaitingLocal = "a device said \"synced\" while a local change waited in the debounce";
constexpr const char* kMovedDownload =
    "a download queued at a path the service moved was dropped at the old path instead of following the move";
constexpr const char* kSkippedLeftover =
    "a download skipped as outdated left a version found only here, which was never uploaded";
// Seed 4's list 89,92,114,116,122 once showed a download skipped as outdated leaving the folders it
// had made (fixed); since a folder deleted here is deleted on the service only while nothing below it
// changed, that world ends with a folder the refused deletion kept on the service, which comes back
// here only with the verification: it waits in the open faults (seed 4) until that is fixed.
const std::vector<Regression> kEngineRegressions = {
    // A download refused because the local file was edited since it was compared was tried again as it
    // was, for ever; the edit never reached the service and the device never said "synced".
    {1,
     "an edit of /a/x.txt made while paused, moved to /x.txt by the service's move: its download was "
     "refused and retried as it was, and the conflict left alone after a 409 was never looked at again",
     "13,26,80,81,94,95,96"},
    {17, "a refused download of /a/c/x.txt retried as it was", "39,130,134,158,170,175"},
    {72, "a refused download of /x.txt retried as it was", "68,148,153,157,172,189"},
    {113, "a refused download of /x.txt retried as it was", "175,177,183,194,196,198"},
    {120, "a refused download of /x.txt retried as it was", "24,30,59,76,141,144"},
    {153, "a refused download of /a/c/x.txt retried as it was", "126,132,144,178,180,184,199"},
    {158, "a refused download of /x.txt retried as it was", "81,84,86,93,96,98,153"},
    {167, "a refused download of /d/y.txt retried as it was", "169,171,180,186,187,190,197"},
    {172, "a refused download of /x.txt retried as it was", "46,124,136,152,153,181"},
    {196, "a refused download of /x.txt retried as it was, after a crash",
     "130,141,144,145,146,149,182,183,187,188,189,190,192,194,195,199"},
    {2008001865,
     "a folder moved while a download wrote its temporary file in it carried that file along, and "
     "nothing removed it: the device said \"synced\" with a file the service never had",
     "26,56,57,58"},
    {1008000815,
     "a folder the service made below a folder deleted here was made here while that deletion was on its "
     "way; the deletion forgot its rows, and the watcher sent it back as a new folder",
     "152,168,172,194,197"},
    // A local change waiting in the debounce (a conflict copy the device had just made, a user's
    // save) while the device said "synced".
    {4, kWaitingLocal, "136,141,152,153,162,164,165,167,170,171,172"},
    {5, kWaitingLocal, "132,179,180,196,197,198"},
    {15, kWaitingLocal, "153,154,192,199"},
    {16, kWaitingLocal, "25,29,107,114,118,192,194"},
    {28, kWaitingLocal, "16,17,20,96,98,175,176"},
    {33, kWaitingLocal, "100,101,102,105,111,114,115,116,117,118,122,123"},
    {52, kWaitingLocal,
     "112,114,115,116,117,118,120,122,123,125,126,128,142,143,146,147,160,161,162,164,169,171"},
    {70, kWaitingLocal, "91,130,132,135,137,139,186,191"},
    {91, kWaitingLocal},
    {107, kWaitingLocal, "167,191,196,199"},
    {112, kWaitingLocal, "72,164,165,169,179,180,184,190,195"},
    {124, kWaitingLocal, "103,104,145,157,159"},
    {128, kWaitingLocal, "156,157,158,170,183,190,194"},
    {139, kWaitingLocal, "76,78,86,122"},
    {142, kWaitingLocal, "1,3,5,31,33,35"},
    {164, kWaitingLocal, "154,180,186,188,199"},
    // A download queued at a path the service then moved (a file in a folder it moved, or the file
    // itself) was dropped as outdated at the old path: the moved file came only with the
    // verification.
    {29, kMovedDownload},
    {71, kMovedDownload, "53,55,102,104,119"},
    {1004, kMovedDownload, "167,172"},
    // A download skipped as outdated left a version found only here at its path (its edit kept as a
    // conflict copy and its upload dropped for the download), which nothing then uploaded.
    {98, kSkippedLeftover, "8,182,191,196"},
    {110, kSkippedLeftover, "63,69,73,91"},
    {174, kSkippedLeftover},
    {37,
     "a conflict left alone at a path the service then moved away was never decided again: the device "
     "said \"syncing\" for ever",
     "17,39,165,198"},
};
// Seeds that show a fault of the daemon not fixed yet, left out of the range below until it is.
constexpr const char* kSyncedApart =
    "a device says \"synced\" while its folder differs from the service, with every change of the service "
    "taken in, until the periodic verification repairs it";
const std::vector<Regression> kOpenEngineFaults = {
    {4, kSyncedApart},
    {98, kSyncedApart},
    {110, kSyncedApart},
    {163, kSyncedApart},
};
constexpr uint64_t kEngineShards = 8, kEngineSeedsPerShard = 25;

WorldOptions engineOptions() {
  WorldOptions options;
  options.kind = WorldOptions::Kind::kEngines;
  return options;
}

// The engines print a line for each thing they do; while a world runs they go nowhere.
class QuietOutput {
 public:
  QuietOutput() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~QuietOutput() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_ = -1;
};

WorldResult runQuietly(uint64_t seed, const WorldOptions& options) {
  QuietOutput quiet;
  return RunWorld(seed, GenerateActions(seed, options), options);
}

TEST(EngineWorlds, OneSeedOneWorld) {
  auto options = engineOptions();
  auto first = runQuietly(7, options);
  auto second = runQuietly(7, options);
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(first.steps, second.steps);
  EXPECT_EQ(first.failures, second.failures);
  EXPECT_GT(first.network.exchanges, 100u);
}

// Runs each world of `table` (on its list of actions when it has one) and expects it to pass;
// `flags` are the runner's options that replay it.
void expectRegressionsPass(const std::vector<Regression>& table, const WorldOptions& options,
                           const std::string& flags) {
  for (const auto& r : table) {
    std::vector<Action> actions = GenerateActions(r.seed, options);
    if (r.only != nullptr) {
      ASSERT_TRUE(SelectActions(GenerateActions(r.seed, options), r.only, actions));
    }
    WorldResult result;
    {
      QuietOutput quiet;
      result = RunWorld(r.seed, actions, options);
    }
    EXPECT_TRUE(result.ok) << r.what << "\n"
                           << report(r.seed, result) << flags
                           << (r.only ? std::string(" --only ") + r.only : "");
  }
}

TEST(EngineWorlds, RegressionSeedsPass) {
  expectRegressionsPass(kEngineRegressions, engineOptions(), " --engines");
}

// The checks see the open faults: a seed of each kind still fails, saying so. Once one is fixed,
// its seeds move to kEngineRegressions.
TEST(EngineWorlds, TheChecksSeeTheOpenFaults) {
  for (const char* kind : {kSyncedApart}) {
    auto it = std::find_if(kOpenEngineFaults.begin(), kOpenEngineFaults.end(),
                           [kind](const Regression& r) { return r.what == kind; });
    ASSERT_NE(it, kOpenEngineFaults.end());
    auto result = runQuietly(it->seed, engineOptions());
    EXPECT_FALSE(result.ok) << "seed " << it->seed << " no longer shows: " << kind;
  }
}

// Worlds whose users also make a file where another device has a folder of that name (or the other
// way round): seeds that once failed, with the actions that showed it, and a few whole worlds.
const std::vector<Regression> kTypeCollisionRegressions = {
    {3,
     "an upload into a folder where the service had a file (another device's) was refused for ever: a "
     "file lies on the way",
     "126,131,132,133"},
    {8, "a folder made here while another device's file of that name went up was never sent", "26,30,46"},
    {20, "the start-up comparison left a file here where the service has a folder",
     "130,137,150,156,160,161,163"},
    {2, "a whole world"},
    {9, "a whole world"},
};

TEST(EngineWorlds, TypeCollisionSeedsPass) {
  auto options = engineOptions();
  options.typeCollisions = true;
  expectRegressionsPass(kTypeCollisionRegressions, options, " --engines --type-collisions");
}

class EngineWorldSeeds : public ::testing::TestWithParam<uint64_t> {};

TEST_P(EngineWorldSeeds, Pass) {
  for (uint64_t seed = GetParam() * kEngineSeedsPerShard + 1; seed <= (GetParam() + 1) * kEngineSeedsPerShard;
       ++seed) {
    if (std::any_of(kOpenEngineFaults.begin(), kOpenEngineFaults.end(),
                    [seed](const Regression& r) { return r.seed == seed; }))
      continue;
    auto result = runQuietly(seed, engineOptions());
    EXPECT_TRUE(result.ok) << report(seed, result) << " --engines";
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, EngineWorldSeeds, ::testing::Range<uint64_t>(0, kEngineShards));

}  // namespace
}  // namespace sim
