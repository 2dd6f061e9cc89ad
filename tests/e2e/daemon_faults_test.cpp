// Riding out faults end to end: the real nimbrel-sync daemon against the real nimbrel-server, with
// the server killed and restarted, answering 5xx, refusing a transfer or a token refresh, and the
// daemon's Secret Service the test's own (scripts/with-keyring.sh). Driven through the command line
// as a user would; the state database is only read, to see how many attempts a failure cost.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server_launcher.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Subprocess;

constexpr const char* kEmail = "ann@example.org";
constexpr const char* kPassword = "correct horse battery";

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits (in real time, at most `timeout`) until `done` holds, looking every `every`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds timeout = 60s,
                std::chrono::milliseconds every = 200ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

class DaemonFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    char tmpl[] = "/tmp/nimbrel-faults-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "logs");
  }
  void TearDown() override {
    daemon_.reset();
    server_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  void startServer(testing::ServerProcess::Options options = {}) {
    auto server = testing::ServerProcess::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword));
    fs::create_directories(home_ / ".nimbrel");
    std::ofstream(home_ / ".nimbrel/config.json")
        << R"({"serverUrl":")" << server_->baseUrl() << R"(","syncFolder":")" << folder().string()
        << R"(","selectiveSync":{"include":null,"exclude":null}})";
  }
  fs::path folder() const { return home_ / "Sync"; }

  std::unique_ptr<Subprocess> cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), NIMBREL_SYNC_BIN);
    auto p = std::make_unique<Subprocess>(args, home_.string(), input, home_ / "logs");
    EXPECT_TRUE(p->Wait(40s).has_value()) << "command did not end";
    return p;
  }
  void startDaemon() {
    daemon_ = std::make_unique<Subprocess>(std::vector<std::string>{NIMBREL_SYNC_BIN}, home_.string(), "",
                                           home_ / "logs");
    ASSERT_TRUE(daemon_->WaitForOutput("IPC server listening on")) << daemon_->stderrText();
  }
  void stopDaemon() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->stdoutText() << daemon_->stderrText();
  }
  void login() {
    auto p = cli({"login"}, std::string("\n") + kEmail + "\n" + kPassword + "\n");
    ASSERT_EQ(p->Wait(), 0) << p->stderrText();
  }
  std::string status() {
    auto p = cli({"status"});
    EXPECT_EQ(p->Wait(), 0) << p->stderrText();
    return p->stdoutText();
  }
  // Waits until `nimbrel-sync status` reports `state` on its first line.
  bool waitForState(const std::string& state, std::chrono::seconds timeout = 90s) {
    return eventually([&] { return status().find("  " + state + "\n") != std::string::npos; }, timeout);
  }
  std::string listing() {
    auto out = server_->RunCommand({"file", "ls", kEmail});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
  bool onServer(const std::string& path) { return listing().find(path + "\t") != std::string::npos; }

  // "path|op_type|retries|last_error" per queued operation, read from the daemon's state database.
  std::vector<std::string> pendingRows() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    const std::string path = (home_ / ".nimbrel/sync-state.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT path, op_type, retries, last_error FROM pending_ops ORDER BY path",
                             -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          std::string row;
          for (int i = 0; i < 4; ++i) {
            const auto* text = sqlite3_column_text(stmt, i);
            row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
          }
          rows.push_back(row);
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
  }
  bool keyringHas(const std::string& account) {
    Subprocess lookup({"/usr/bin/secret-tool", "lookup", "service", "app.nimbrel.sync", "account", account},
                      home_.string(), "", home_ / "logs");
    return lookup.Wait(20s) == 0 && !lookup.stdoutText().empty();
  }

  fs::path home_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<Subprocess> daemon_;
};

// A daemon started while the service is down says why in its status, tries again by itself, and
// syncs once the service is back.
TEST_F(DaemonFaults, ADaemonStartedWhileTheServiceIsDownSyncsOnceItIsBack) {
  startServer();
  startDaemon();
  login();
  ASSERT_TRUE(waitForState("synced"));
  stopDaemon();

  write(folder() / "written while offline.txt", "offline");
  ASSERT_TRUE(server_->PutFile(kEmail, "/from the service.txt", "service"));
  server_->Kill();
  startDaemon();  // signs in with the saved credentials
  ASSERT_TRUE(eventually([&] { return count(daemon_->stdoutText(), "Initial sync failed: ") >= 2; }))
      << daemon_->stdoutText();
  const std::string down = status();
  EXPECT_NE(down.find("  error\n"), std::string::npos) << down;
  EXPECT_NE(down.find("   Error:     Initial sync failed: fetch manifest: "), std::string::npos) << down;

  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(daemon_->WaitForOutput("Full reconciliation complete\n", 60s)) << daemon_->stdoutText();
  EXPECT_TRUE(waitForState("synced"));
  EXPECT_TRUE(onServer("/written while offline.txt")) << listing();
  std::ifstream in(folder() / "from the service.txt");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "service");
  stopDaemon();
}

// 5xx answers for a few operations while the service answers others are those operations' own
// failures, one attempt each; the service going away for a while costs no attempts: operations
// keep their counts while the daemon waits, and everything completes afterwards.
TEST_F(DaemonFaults, FiveHundredsCountAndAShortOutageMidSyncCostsNoAttempts) {
  // Slow transfers, so that the service can be taken away while they run.
  startServer({.extra_args = {"--transfer-rate", "262144"}});
  for (int i = 0; i < 8; ++i)
    write(folder() / ("f" + std::to_string(i) + ".bin"), std::string(400000, static_cast<char>('a' + i)));
  // A run of 5xx answers as the transfers begin.
  ASSERT_TRUE(server_->FailRequests("/api/v1/files", 1, 502));
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/upload-url", 2, 503));
  startDaemon();
  login();
  ASSERT_TRUE(daemon_->WaitForOutput("\u2191 Uploaded: ", 90s)) << daemon_->stdoutText();
  // While the first uploads go up, the service dies and is gone for a few seconds.
  server_->Kill();
  ASSERT_TRUE(eventually([&] {
    return status().find("   Error:     Waiting for the service: ") != std::string::npos;
  })) << daemon_->stdoutText();
  const auto rows = pendingRows();
  EXPECT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const bool refused =
        row.find("|upload|1|") != std::string::npos && row.find("(HTTP 50") != std::string::npos;
    EXPECT_TRUE(refused || row.find("|upload|0|") != std::string::npos) << row;
  }
  ASSERT_TRUE(server_->Restart());

  ASSERT_TRUE(waitForState("synced", 120s)) << daemon_->stdoutText();
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(onServer("/f" + std::to_string(i) + ".bin")) << i << "\n" << listing();
  EXPECT_TRUE(pendingRows().empty());
  EXPECT_NE(status().find("   Last sync: 20"), std::string::npos);
  stopDaemon();
}

// An operation that cannot succeed shows as "error" with its path in the status from its first
// failure, is tried a few times and then stays so; once the cause is gone, "resume" (the app's
// "Retry Sync") re-arms it and it completes.
TEST_F(DaemonFaults, AStuckUploadShowsItsPathUntilResumeCarriesItOut) {
  startServer();
  write(folder() / "docs/report.pdf", "the report");
  // The upload URL is refused as often as the upload has attempts.
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/upload-url", 5, 403));
  startDaemon();
  login();
  ASSERT_TRUE(waitForState("error", 120s)) << daemon_->stdoutText();
  EXPECT_NE(status().find("   Error:     Upload failed for /docs/report.pdf: "), std::string::npos)
      << status();
  ASSERT_TRUE(eventually(
      [&] {
        const auto rows = pendingRows();
        return rows.size() == 1 && rows[0].starts_with("/docs/report.pdf|upload|5|");
      },
      120s))
      << daemon_->stdoutText();
  const std::string stuck = status();
  EXPECT_NE(stuck.find("   Error:     Upload failed for /docs/report.pdf: get upload url: upload url request "
                       "failed (HTTP 403)"),
            std::string::npos)
      << stuck;
  EXPECT_EQ(count(daemon_->stdoutText(), "State: synced\n"), 0u) << daemon_->stdoutText();
  EXPECT_FALSE(onServer("/docs/report.pdf"));
  ASSERT_EQ(pendingRows().size(), 1u);
  EXPECT_TRUE(pendingRows()[0].starts_with("/docs/report.pdf|upload|5|get upload url: ")) << pendingRows()[0];

  auto resume = cli({"resume"});
  EXPECT_EQ(resume->Wait(), 0) << resume->stderrText();
  ASSERT_TRUE(waitForState("synced")) << daemon_->stdoutText();
  EXPECT_TRUE(onServer("/docs/report.pdf")) << listing();
  EXPECT_TRUE(pendingRows().empty());
  EXPECT_EQ(status().find("Error:"), std::string::npos);
  stopDaemon();
}

// A token refresh answered 503 is a passing outage: the daemon stays signed in with its saved
// tokens, and its sync goes through once the refresh does.
TEST_F(DaemonFaults, ARefreshAnswered503KeepsTheSignIn) {
  startServer({.access_ttl_seconds = 1});
  startDaemon();
  login();
  ASSERT_TRUE(waitForState("synced"));
  stopDaemon();
  ASSERT_TRUE(keyringHas("auth-tokens"));

  // The saved access token has expired by the next start; the refresh meets three 503 answers.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server_->FailRequests("/api/v1/auth/refresh", 3, 503));
  write(folder() / "after the outage.txt", "later");
  startDaemon();
  ASSERT_TRUE(daemon_->WaitForOutput("token refresh failed: refresh failed (HTTP 503)"))
      << daemon_->stdoutText();
  const std::string during = status();
  EXPECT_NE(during.find(std::string("   User:      ") + kEmail + "\n"), std::string::npos) << during;
  EXPECT_TRUE(keyringHas("auth-tokens"));
  ASSERT_TRUE(daemon_->WaitForOutput("Full reconciliation complete\n", 60s)) << daemon_->stdoutText();
  EXPECT_TRUE(onServer("/after the outage.txt"));
  EXPECT_TRUE(keyringHas("auth-tokens"));
  EXPECT_EQ(status().find("logged_out"), std::string::npos);
  stopDaemon();
}

}  // namespace
