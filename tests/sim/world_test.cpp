// Whole worlds: one seed gives one world, a bounded set of seeds passes, and the checks catch a
// device that misses changes.

#include "world.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// Seeds every run replays: each one once showed a fault, named beside it (none has yet). Seeds 1
// to kShards * kSeedsPerShard are run besides.
struct Regression {
  uint64_t seed;
  const char* what;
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

}  // namespace
}  // namespace sim
