// Worlds of the deterministic simulation per minute on one core: 3 devices, 200 actions each, with
// the default faults; worlds of followers (BM_World) and of the daemon's real engines
// (BM_EngineWorld). Run it from a Release build (the test build's sanitizers cost several times):
//   sim_bench --benchmark_min_time=10 --benchmark_out=FILE >/dev/null
// (the engines print a line for each thing they do; the figures go to FILE).
// The figure to read is "worlds_per_minute" (Google Benchmark prints rates with a "/s" suffix; the
// value is per minute).

#include <benchmark/benchmark.h>

#include "world.h"

namespace {

void runWorlds(benchmark::State& st, sim::WorldOptions::Kind kind, bool memoryDatabases = false) {
  sim::WorldOptions options;
  options.kind = kind;
  options.memoryDatabases = memoryDatabases;
  options.devices = 3;
  options.actions = 200;
  uint64_t seed = 1;
  uint64_t failed = 0;
  for (auto _ : st) {
    auto r = sim::RunWorld(seed, sim::GenerateActions(seed, options), options);
    failed += r.ok ? 0 : 1;
    ++seed;
  }
  st.counters["worlds_per_minute"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 60, benchmark::Counter::kIsRate);
  st.counters["failed"] = static_cast<double>(failed);
}
void BM_World(benchmark::State& st) { runWorlds(st, sim::WorldOptions::Kind::kFollowers); }
void BM_EngineWorld(benchmark::State& st) { runWorlds(st, sim::WorldOptions::Kind::kEngines); }
BENCHMARK(BM_World)->Unit(benchmark::kMillisecond)->UseRealTime();
// The engines' state databases in memory instead of in files.
void BM_EngineWorldMemoryDb(benchmark::State& st) { runWorlds(st, sim::WorldOptions::Kind::kEngines, true); }
BENCHMARK(BM_EngineWorld)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineWorldMemoryDb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
