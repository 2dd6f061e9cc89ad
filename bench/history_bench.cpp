// The service's cost of keeping history: rows and bytes of metadata per kept version, and the time of
// the background collection of 100,000 expired versions (their rows, then their contents' objects in
// the blob folder), over a real SQLite file and blob folder.
// Run a Release build: build-dir/bench/history_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto.h"
#include "history_collector.h"
#include "sqlite_store.h"

namespace {

using server::FolderBlobStore;
using server::HistoryCollector;
using server::SqliteStore;

// A fresh data folder, removed at the end.
struct Folder {
  Folder() {
    char tmpl[] = "/tmp/nimbrel-history-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void sql(sqlite3* db, const char* text) {
  char* msg = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "history_bench: %s\n", msg ? msg : "sqlite error");
    std::abort();
  }
}

std::int64_t count(sqlite3* db, const char* query) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, query, -1, &s, nullptr);
  std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

// The database's size in bytes once its log is folded in: what the rows and their indexes take.
std::int64_t databaseBytes(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::int64_t bytes = count(db, "PRAGMA page_count") * count(db, "PRAGMA page_size");
  sqlite3_close(db);
  return bytes;
}

// 1,000 files of 10 versions each, committed as uploads are (each commit one transaction). The cost
// of history is what its tables and their indexes take (SQLite's page statistics), per version; the
// change log and the file records are there with or without history and are not counted.
void BM_RowsAndBytesPerKeptVersion(benchmark::State& state) {
  constexpr int kFiles = 1000, kVersions = 10;
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    std::string file = dir.path + "/metadata.db";
    auto store = std::move(*SqliteStore::Open(file));
    std::string user = store->AddUser("bench@example.com", "", "h")->id;
    state.ResumeTiming();
    for (int v = 0; v < kVersions; ++v) {
      for (int f = 0; f < kFiles; ++f) {
        std::string path = "/projects/report-" + std::to_string(f) + "/draft.txt";
        std::string sha = server::Sha256Hex(path + std::to_string(v));
        (void)store->CommitContent(user, path, sha, 4096, "text/plain", server::kAnyVersion,
                                   "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c");
      }
    }
    state.PauseTiming();
    // One deletion of every file: a trash entry each.
    (void)store->DeletePath(user, "/projects", server::kAnyVersion);
    store.reset();
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    double versions = static_cast<double>(kFiles * kVersions);
    state.counters["rows_per_version"] =
        static_cast<double>(count(db, "SELECT COUNT(*) FROM versions") +
                            count(db, "SELECT COUNT(*) FROM version_counters")) /
        versions;
    state.counters["bytes_per_version"] =
        static_cast<double>(count(db,
                                  "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'version%' OR "
                                  "name = 'sqlite_autoindex_versions_1'")) /
        versions;
    state.counters["bytes_per_trash_entry"] =
        static_cast<double>(count(db, "SELECT SUM(pgsize) FROM dbstat WHERE name LIKE 'trash%'")) / kFiles;
    state.counters["db_bytes"] = static_cast<double>(databaseBytes(file));
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(kFiles) * kVersions, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowsAndBytesPerKeptVersion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 versions that expired (each of its own content, with its object in the blob folder) and
// the background collection that removes them: passes of the serving process's batch size until
// nothing is left. The current files' contents are kept.
void BM_CollectExpiredVersions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Folder dir;
    std::string file = dir.path + "/metadata.db";
    auto store = std::move(*SqliteStore::Open(file));
    auto blobs = std::move(*FolderBlobStore::Open(dir.path));
    std::string user = store->AddUser("bench@example.com", "", "h")->id;
    (void)store->SetKeepSeconds(30 * 24 * 3600);
    {
      // The rows as commits would leave them, written in one transaction to keep the set-up short.
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      sql(db, "BEGIN");
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(
          db,
          "INSERT INTO versions (user_id, path, version, sha256, size_bytes, created_at, ended) "
          "VALUES (?, ?, 1, ?, 4096, '2026-01-01T00:00:00Z', 1767225600)",
          -1, &ins, nullptr);
      for (int i = 0; i < n; ++i) {
        std::string path = "/old/" + std::to_string(i);
        std::string sha = server::Sha256Hex(path);
        sqlite3_bind_text(ins, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, sha.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        std::string dir_path = dir.path + "/objects/" + sha.substr(0, 2);
        ::mkdir(dir_path.c_str(), 0700);
        std::FILE* f = std::fopen((dir_path + "/" + sha).c_str(), "w");
        std::fputs("x", f);
        std::fclose(f);
      }
      sqlite3_finalize(ins);
      sql(db, "COMMIT");
      sqlite3_close(db);
    }
    HistoryCollector collector(*store, *blobs, HistoryCollector::Options{});
    std::int64_t now = 1767225600 + 31 * 24 * 3600;
    std::int64_t removed = 0, passes = 0;
    std::chrono::duration<double> longest{0};
    state.ResumeTiming();
    bool more = true;
    while (more) {
      auto start = std::chrono::steady_clock::now();
      auto pass = collector.RunPass(now, &more);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
      if (!pass) {
        state.SkipWithError(pass.error().message().c_str());
        break;
      }
      removed += pass->contents.removed;
      ++passes;
    }
    state.PauseTiming();
    if (removed != n) state.SkipWithError("not every content was collected");
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["longest_pass_ms"] = longest.count() * 1000;
    store.reset();
    state.ResumeTiming();
  }
  state.counters["versions_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectExpiredVersions)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
