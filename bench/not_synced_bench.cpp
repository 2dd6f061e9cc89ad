// What is not synced: what a status call reads of the engine's table with ten and with 100,000
// entries held (the same), and what the judging of the service's side costs per manifest entry in a
// full look (10,000 and 1,000,000 entries, a tenth of them outside the synced folders).
//   not_synced_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>

#include <string>

#include "engine/not_synced.h"

namespace {

const config::SelectiveSync kLists{.Include = std::vector<std::string>{"/Vault/", "/Memory/"}};

void BM_StatusNotSyncedCounts(benchmark::State& st) {
  engine::NotSyncedTable table;
  std::vector<engine::NotSyncedEntry> entries;
  for (int64_t i = 0; i < st.range(0); ++i) {
    entries.push_back(
        {.path = "/top" + std::to_string(i) + ".txt", .reason = engine::NotSyncedReason::kOutsideSelection});
  }
  table.Replace(engine::Side::kLocal, entries);
  for (auto _ : st) {
    const auto counts = table.Counts();
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      benchmark::DoNotOptimize(engine::CountText(static_cast<engine::NotSyncedReason>(i), counts[i], kLists));
    }
  }
}
BENCHMARK(BM_StatusNotSyncedCounts)->Arg(10)->Arg(100000);

void BM_JudgeServiceSide(benchmark::State& st) {
  protocol::FullManifest m;
  for (int64_t i = 0; i < st.range(0); ++i) {
    const std::string dir = i % 10 == 0 ? "/Photos/" : "/Vault/docs" + std::to_string(i % 100) + "/";
    m.Files.push_back({.Path = dir + "f" + std::to_string(i) + ".txt"});
  }
  // range(1): with the built-in ignore patterns and two of the user's, or with none.
  const fs::IgnoreRules ignore =
      st.range(1) != 0 ? fs::IgnoreRules::Parse("*.log\nbuild/\n", true) : fs::IgnoreRules();
  for (auto _ : st) benchmark::DoNotOptimize(engine::JudgeServiceSide(m, kLists, ignore, {}));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_JudgeServiceSide)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
