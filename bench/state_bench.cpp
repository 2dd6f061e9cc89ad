// Costs of the state database's hot operations on a real file: queueing and listing pending
// operations, writing local rows one by one and in batches, reading them all back, and deleting a
// folder's rows by prefix, and what a status call reads of a short and a long queue.
//   state_bench --benchmark_min_time=0.2

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "state/store.h"

namespace {

struct TempStore {
  TempStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-state-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto s = state::Store::Open(dir + "/sync-state.db");
    if (!s) std::abort();
    store = std::move(*s);
  }
  ~TempStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<state::Store> store;
};

void BM_AddPendingOp(benchmark::State& st) {
  TempStore t;
  int64_t i = 0;
  for (auto _ : st) {
    (void)t.store->AddPendingOp(
        {.Path = "/docs/f" + std::to_string(i++ % 1000), .Kind = state::OpKind::kUpload, .SHA256 = "h"});
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AddPendingOp);

void BM_GetPendingOps(benchmark::State& st) {
  TempStore t;
  for (int64_t i = 0; i < st.range(0); ++i) {
    (void)t.store->AddPendingOp(
        {.Path = "/docs/f" + std::to_string(i), .Kind = state::OpKind::kDownload, .SHA256 = "h"});
  }
  for (auto _ : st) benchmark::DoNotOptimize(t.store->GetPendingOps());
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_GetPendingOps)->Arg(1000)->Arg(10000);

void BM_UpsertLocalFile(benchmark::State& st) {
  TempStore t;
  int64_t i = 0;
  for (auto _ : st) {
    (void)t.store->UpsertLocalFile({"/docs/f" + std::to_string(i++), std::string(64, 'a'), i, false, {}, {}});
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UpsertLocalFile);

// range(0) local rows written in one transaction: one flush to disk for the whole batch.
void BM_UpsertLocalFilesInOneTransaction(benchmark::State& st) {
  TempStore t;
  int64_t i = 0;
  for (auto _ : st) {
    (void)t.store->InTransaction([&](state::Tx& tx) -> base::Status {
      for (int64_t n = 0; n < st.range(0); ++n, ++i) {
        if (auto s =
                tx.UpsertLocalFile({"/docs/f" + std::to_string(i), std::string(64, 'a'), i, false, {}, {}});
            !s) {
          return s;
        }
      }
      return {};
    });
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_UpsertLocalFilesInOneTransaction)->Arg(100)->Arg(1000);

void BM_GetAllLocalFiles(benchmark::State& st) {
  TempStore t;
  for (int64_t i = 0; i < st.range(0); ++i) {
    (void)t.store->UpsertLocalFile({"/docs/f" + std::to_string(i), std::string(64, 'a'), i, false, {}, {}});
  }
  for (auto _ : st) benchmark::DoNotOptimize(t.store->GetAllLocalFiles());
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_GetAllLocalFiles)->Arg(10000);

// Deleting the rows of one folder of 100 entries from a table of range(0) rows.
void BM_DeleteLocalFilesByPrefix(benchmark::State& st) {
  TempStore t;
  for (int64_t i = 0; i < st.range(0); ++i) {
    (void)t.store->UpsertLocalFile(
        {"/d" + std::to_string(i / 100) + "/f" + std::to_string(i), "h", i, false, {}, {}});
  }
  for (auto _ : st) {
    (void)t.store->DeleteLocalFilesByPrefix("/d7/");
  }
}
BENCHMARK(BM_DeleteLocalFilesByPrefix)->Arg(10000);

}  // namespace

// What a status call reads of the queue, with range(0) operations queued: the totals the
// database keeps as the queue changes, so the cost is the same with ten as with 100,000.
void BM_StatusPendingTotals(benchmark::State& st) {
  TempStore t;
  (void)t.store->InTransaction([&](state::Tx& tx) -> base::Status {
    for (int64_t i = 0; i < st.range(0); ++i) {
      const auto kind = i % 2 == 0 ? state::OpKind::kUpload : state::OpKind::kDownload;
      if (auto id = tx.AddPendingOp({.Path = "/docs/f" + std::to_string(i), .Kind = kind, .SizeBytes = 4096});
          !id) {
        return id.error();
      }
    }
    return {};
  });
  if (t.store->GetPendingTotals().Files != st.range(0)) std::abort();
  for (auto _ : st) benchmark::DoNotOptimize(t.store->GetPendingTotals());
}
BENCHMARK(BM_StatusPendingTotals)->Arg(10)->Arg(100000);

// What a status call reads for the time of the last change, with range(0) activity entries of which
// only the oldest is a change done (every later one failed): the worst case, which the bounded table
// limits.
void BM_StatusLastChange(benchmark::State& st) {
  TempStore t;
  (void)t.store->InTransaction([&](state::Tx& tx) -> base::Status {
    for (int64_t i = 0; i < st.range(0); ++i) {
      if (auto s = tx.AddActivity({.Path = "/docs/f" + std::to_string(i),
                                   .Action = "upload",
                                   .Direction = "up",
                                   .Outcome = i == 0 ? "done" : "failed",
                                   .Cause = "upload url request failed (HTTP 403): forbidden"});
          !s) {
        return s;
      }
    }
    return {};
  });
  if (t.store->GetLastChange().empty()) std::abort();
  for (auto _ : st) benchmark::DoNotOptimize(t.store->GetLastChange());
}
BENCHMARK(BM_StatusLastChange)->Arg(10)->Arg(10000);

BENCHMARK_MAIN();
