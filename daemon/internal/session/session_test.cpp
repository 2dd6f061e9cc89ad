// The session against real nimbrel-server processes, with an in-memory secret store and a stand-in
// engine that records how it was driven.

#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "http/client.h"
#include "memory_secrets.h"
#include "server_launcher.h"

namespace session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both servers get this same account, so a sign-in works at either one and only the login counts
// tell where the password went.
constexpr char kEmail[] = "ada@example.org";
constexpr char kPassword[] = "correct horse";

// Records every call; `signedInAtStop` notes whether the sign-in was still there when Stop came.
struct EngineLog {
  // Atomic because an engine may be started on the session's delayed-start task while the test
  // thread reads the log.
  std::atomic<int> starts{0}, stops{0};
  std::atomic<bool> running{false};
  std::atomic<bool> signedInAtStop{false};
};

// Holds its log by shared pointer, so a test can still read what happened after the session has
// destroyed the engine. The manager is borrowed from the session that built the engine.
class RecordingEngine : public Engine {
 public:
  RecordingEngine(std::shared_ptr<EngineLog> log, auth::Manager* auth) : log_(std::move(log)), auth_(auth) {}
  base::Status Start() override {
    // Refused before counting, so `starts` holds successful starts only.
    if (!auth_->IsLoggedIn()) return base::Error("not logged in");
    ++log_->starts;
    log_->running = true;
    return {};
  }
  void Stop() override {
    // Noted only while running: a second Stop, such as the one at shutdown after a sign-out, must
    // not overwrite what the first one saw.
    if (log_->running) log_->signedInAtStop = auth_->IsLoggedIn();
    log_->running = false;
    ++log_->stops;
  }
  void Pause() override {}
  void Resume() override {}
  EngineSnapshot Snapshot() override {
    // Fixed figures: the 2 is no default, so finding it in the status shows that it came from this
    // snapshot.
    return EngineSnapshot{
        .state = protocol::SyncState::kSynced, .pendingUploads = 2, .lastSync = "2026-01-01T00:00:00Z"};
  }
  base::Result<protocol::ConflictsResult> Conflicts() override { return protocol::ConflictsResult{}; }
  base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams&) override {
    return base::Error("not here");
  }

 private:
  std::shared_ptr<EngineLog> log_;
  auth::Manager* auth_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/nimbrel-session-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto a = ::testing::ServerProcess::Start();
    ASSERT_TRUE(a) << a.error().message();
    first_ = std::move(*a);
    ASSERT_TRUE(first_->AddUser(kEmail, kPassword));
    config::Config c = config::DefaultConfig();
    c.ServerURL = first_->baseUrl();
    cfg_ = std::make_shared<config::Shared>((dir_ / "config.json").string(), c);
    auto store = state::Store::Open((dir_ / "state.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The session goes first because it borrows the store and its destructor stops the engine; the
    // store then closes its database before the folder is removed.
    session_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  void makeSession() {
    session_ = std::make_unique<Session>(
        cfg_.get(), store_.get(),
        [](const std::string& url) {
          // Each manager starts with an empty secret store of its own, so no sign-in can carry
          // over from one server's session to the next.
          return std::make_unique<auth::Manager>(url, http::NewCurlClient(http::ServiceOptions()),
                                                 std::make_unique<::testing::MemorySecrets>());
        },
        [this](const Services& s) {
          // One log per engine built, in build order: logs_[0] belongs to the session made by the
          // constructor, later ones to sessions built for another server.
          logs_.push_back(std::make_shared<EngineLog>());
          return std::make_unique<RecordingEngine>(logs_.back(), s.auth);
        });
  }

  // Counts the login path in the server's output so far. Call it after Stop(), since earlier the
  // output may be incomplete.
  static int countLogins(const ::testing::ServerProcess& server) {
    int n = 0;
    std::string out = server.output();
    for (auto p = out.find("/api/v1/auth/login"); p != std::string::npos;
         p = out.find("/api/v1/auth/login", p + 1))
      ++n;
    return n;
  }

  fs::path dir_;
  std::unique_ptr<::testing::ServerProcess> first_;
  std::shared_ptr<config::Shared> cfg_;
  std::unique_ptr<state::Store> store_;
  std::vector<std::shared_ptr<EngineLog>> logs_;
  // Declared last, so it is destroyed before the configuration and store it borrows, even without
  // TearDown.
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, ALoginNamingAnotherServerSignsInThereOnly) {
  auto b = ::testing::ServerProcess::Start();
  ASSERT_TRUE(b) << b.error().message();
  auto second = std::move(*b);
  ASSERT_TRUE(second->AddUser(kEmail, kPassword));
  makeSession();
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  // The sign-in used the session built by the constructor; naming no server builds nothing new.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0]->starts, 1);

  // A server that does not answer: the sign-in fails, the old session stays and syncs again.
  auto down = session_->Login({.email = kEmail, .password = kPassword, .serverUrl = "http://127.0.0.1:9"});
  ASSERT_FALSE(down);
  EXPECT_EQ(session_->ServerURL(), first_->baseUrl());
  EXPECT_EQ(cfg_->Get().ServerURL, first_->baseUrl());
  EXPECT_TRUE(logs_[0]->running);

  // The same server written with a trailing "/" is no switch.
  ASSERT_TRUE(
      session_->Login({.email = kEmail, .password = kPassword, .serverUrl = first_->baseUrl() + "/"}));
  // Still the first engine and the one built for the failed switch; the trailing "/" added none.
  EXPECT_EQ(logs_.size(), 2u);
  EXPECT_EQ(cfg_->Get().ServerURL, first_->baseUrl());

  auto user = session_->Login({.email = kEmail, .password = kPassword, .serverUrl = second->baseUrl()});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->email, kEmail);
  // Stopping a server collects all it logged: two sign-ins at the first, one at the second.
  ASSERT_TRUE(first_->Stop());
  ASSERT_TRUE(second->Stop());
  // The two are the first sign-in and the one with the trailing "/". The failed switch went to the
  // dead port, the real one to the second server.
  EXPECT_EQ(countLogins(*first_), 2) << "the password went to the old server";
  EXPECT_EQ(countLogins(*second), 1);
  EXPECT_FALSE(logs_[0]->running);
  ASSERT_EQ(logs_.size(), 3u);  // first, the failed switch, the second server
  EXPECT_EQ(logs_[2]->starts, 1);
  // Built for the server that did not answer; without a sign-in it was never started.
  EXPECT_EQ(logs_[1]->starts, 0);
  EXPECT_EQ(cfg_->Get().ServerURL, second->baseUrl());
  protocol::StatusResult st = session_->Status();
  EXPECT_EQ(st.serverUrl, second->baseUrl());
  EXPECT_EQ(st.state, "synced");  // the new sign-in, held in memory, outlives its server
  EXPECT_EQ(st.userEmail, kEmail);
  EXPECT_EQ(st.pendingUploads, 2);
}

TEST_F(SessionTest, LogoutStopsTheEngineWhileStillSignedIn) {
  makeSession();
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  ASSERT_TRUE(session_->Logout());
  EXPECT_FALSE(logs_[0]->running);
  EXPECT_TRUE(logs_[0]->signedInAtStop) << "transfers must end before the tokens go";
  EXPECT_FALSE(session_->IsLoggedIn());
  EXPECT_EQ(session_->Status().state, "logged_out");
  EXPECT_EQ(session_->Status().userEmail, "");

  // A wrong password starts nothing.
  EXPECT_FALSE(session_->Login({.email = kEmail, .password = "wrong"}));
  // The failed sign-in reused the same session, so a wrongful start would show here as 2.
  EXPECT_EQ(logs_[0]->starts, 1);
}

// The server can be changed only while nobody is signed in: the stored rows and the account belong
// to the service in use. Signed out, the URL is saved and the next sign-in goes there.
TEST_F(SessionTest, TheServerChangesOnlyWhileSignedOut) {
  auto b = ::testing::ServerProcess::Start();
  ASSERT_TRUE(b) << b.error().message();
  auto second = std::move(*b);
  ASSERT_TRUE(second->AddUser(kEmail, kPassword));
  makeSession();
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  auto refused = session_->SetServerURL(second->baseUrl());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the server can be changed only while logged out: log out first, then choose the server");
  EXPECT_EQ(cfg_->Get().ServerURL, first_->baseUrl());
  EXPECT_EQ(session_->ServerURL(), first_->baseUrl());
  EXPECT_TRUE(logs_[0]->running);
  // Accepted even while signed in, because the comparison ignores the trailing "/".
  EXPECT_TRUE(session_->SetServerURL(first_->baseUrl() + "/")) << "the same server is no change";

  ASSERT_TRUE(session_->Logout());
  for (const char* bad : {"", "localhost:8080", "ftp://host", "http://", "http:///x", "http://a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(session_->SetServerURL(bad));
  }
  EXPECT_EQ(cfg_->Get().ServerURL, first_->baseUrl());
  ASSERT_TRUE(session_->SetServerURL(second->baseUrl()));
  EXPECT_EQ(cfg_->Get().ServerURL, second->baseUrl());
  EXPECT_EQ(session_->Status().serverUrl, second->baseUrl());
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  ASSERT_TRUE(first_->Stop());
  ASSERT_TRUE(second->Stop());
  EXPECT_EQ(countLogins(*first_), 1);
  EXPECT_EQ(countLogins(*second), 1);
}

// The folders of the stored rows of both sides, also while signed out, cut at the bound.
TEST_F(SessionTest, ListFoldersReadsTheStoredRows) {
  makeSession();
  // Neither folder has a row of its own: "/Docs" is derived from the first segment of
  // "Docs/a.txt", and a file directly in "/" would give no folder.
  ASSERT_TRUE(store_->UpsertLocalFile({"/Docs/a.txt", "h", 1, false, {}, {}}));
  ASSERT_TRUE(store_->UpsertRemoteFile("/Music/b.mp3", "h", 1, false, "t"));
  auto top = session_->ListFolders({.path = "/"});
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->folders.size(), 2u);
  EXPECT_EQ(top->folders[0].path, "/Docs");
  EXPECT_TRUE(top->folders[0].local);
  // Only a local row lies below "/Docs", so the service side stays unset.
  EXPECT_FALSE(top->folders[0].service);
  EXPECT_EQ(top->folders[1].path, "/Music");
  EXPECT_TRUE(top->folders[1].service);
  EXPECT_FALSE(top->truncated);

  // The loop runs to the bound inclusive, giving one folder too many: "/Many/10000", "/Many/10001"
  // and so on. One transaction avoids a commit for each row.
  ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) -> base::Status {
    for (size_t i = 0; i <= protocol::kMaxListedFolders; ++i) {
      if (auto s = tx.UpsertRemoteFile("/Many/" + std::to_string(10000 + i) + "/f", "h", 1, false, "t"); !s)
        return s;
    }
    return {};
  }));
  auto many = session_->ListFolders({.path = "/Many"});
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->folders.size(), protocol::kMaxListedFolders);
  EXPECT_TRUE(many->truncated);
}

TEST_F(SessionTest, NothingStartsTheEngineAfterShutdown) {
  makeSession();
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  // The delay is long enough that the start is normally still waiting when Shutdown cancels it.
  session_->StartAfter(200ms, "");
  session_->Shutdown();
  EXPECT_FALSE(logs_[0]->running);
  // Taken after Shutdown, which has waited for delayed starts, so the number can no longer change
  // legitimately.
  const int starts = logs_[0]->starts;
  // Signing in still succeeds after a shutdown; only the engine must stay stopped.
  ASSERT_TRUE(session_->Login({.email = kEmail, .password = kPassword}));
  session_->StartAfter(0ms, "");
  // The destructor shuts down again and waits for delayed starts, so a start wrongly let through
  // would be in the log before the checks.
  session_.reset();
  EXPECT_EQ(logs_[0]->starts, starts);
  EXPECT_FALSE(logs_[0]->running);
}

}  // namespace
}  // namespace session
