#pragma once

// The stores that the typed store tests run over. Each backend gives a test fresh, empty data and
// opens as many stores on it as the test asks for (another process, another service instance).
// PostgreSQL runs as one private server for the whole test binary, with a database per test; its
// tests are skipped, with the reason, only when PostgreSQL is not installed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "postgres_launcher.h"
#include "postgres_store.h"
#include "sqlite_store.h"
#include "test_dir.h"

namespace server {

struct SqliteBackend {
  using Store = SqliteStore;
  static std::string SkipReason() { return ""; }
  base::Status Prepare() { return {}; }
  base::Result<std::unique_ptr<SqliteStore>> Open() { return SqliteStore::Open(dir.path() + "/metadata.db"); }
  TestDir dir;  // the data, and room for a test's blob folder
};

struct PostgresBackend {
  using Store = PostgresStore;
  static std::string SkipReason() {
    std::string why;
    return ::testing::PostgresProcess::Available(&why) ? "" : why;
  }
  base::Status Prepare() {
    auto& server = Server();
    if (!server) return server.error();
    auto db = (*server)->CreateDatabase();
    if (!db) return db.error();
    uri = *db;
    return {};
  }
  base::Result<std::unique_ptr<PostgresStore>> Open() { return PostgresStore::Open(uri); }

  // Started at first use, stopped when the test binary ends.
  static base::Result<std::unique_ptr<::testing::PostgresProcess>>& Server() {
    static base::Result<std::unique_ptr<::testing::PostgresProcess>> server =
        ::testing::PostgresProcess::Start();
    return server;
  }

  TestDir dir;
  std::string uri;
};

using StoreBackends = ::testing::Types<SqliteBackend, PostgresBackend>;

struct BackendName {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "Sqlite" : "Postgres";
  }
};

// Skips a PostgreSQL test when PostgreSQL is not installed, and otherwise gives the test its data and a
// first store on it.
template <class B>
void OpenBackend(B& backend, std::unique_ptr<typename B::Store>& store) {
  if (std::string why = B::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto ready = backend.Prepare();
  ASSERT_TRUE(ready.has_value()) << ready.error().message();
  auto s = backend.Open();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store = std::move(*s);
}

}  // namespace server
