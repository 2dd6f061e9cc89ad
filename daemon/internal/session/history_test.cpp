// The history methods against a scripted service answering the service's fixture records, with the
// real client, authentication manager and state database.

#include "session/history.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fault_http_server.h"
#include "memory_secrets.h"
#include "temp_folder.h"

namespace session {
namespace {

using ::testing::FaultReply;
using ::testing::FaultRequest;

// Two hash texts of 64 hex digits. The tests only compare them as text, so what matters is that
// they differ: a request naming the wrong one is then visible.
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kOld = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";

// The value of the JSON field `key` (a text) in a request body the client sent.
std::string field(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "<none>";
  // The 4 stands for the two quotes around the key, the colon and the value's opening quote: for
  // "path" the pattern is 8 characters long. The value ends at the next quote, so test values must
  // hold no quotes.
  const auto start = at + key.size() + 4;
  return body.substr(start, body.find('"', start) - start);
}

// The path goes into the JSON unescaped. The deletion time is the same for every entry, 20 minutes
// before now_, so the order of a listing comes only from how a test joins its entries.
std::string trashEntry(const std::string& path, bool dir, const std::string& sha = "") {
  return R"({"deletedAt":"2026-12-15T05:40:00Z","isDirectory":)" + std::string(dir ? "true" : "false") +
         R"(,"path":")" + path + R"(","sha256":")" + sha + R"(","sizeBytes":5})";
}

// Signs a real client in to the scripted server before each test, and lets the test supply the
// replies to all other requests through a route.
class HistoryTest : public ::testing::TempFolder {
 protected:
  using Route = std::function<FaultReply(const FaultRequest&)>;

  // The database lies below root(), so the base fixture is set up first.
  void SetUp() override {
    TempFolder::SetUp();
    auto store = state::Store::Open((root() / "state.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    manager_ = std::make_unique<auth::Manager>(server_.BaseURL(), http::NewCurlClient(http::ServiceOptions()),
                                               std::make_unique<::testing::MemorySecrets>());
    // The sign-in is itself a request the server records, so every test starts with one entry in
    // server_.Requests().
    ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
    client_ = std::make_unique<remote::Client>(manager_.get());
  }
  // The store is closed before the base fixture is torn down, as its file lies in that folder. The
  // check covers a SetUp that failed before store_ was assigned.
  void TearDown() override {
    if (store_) (void)store_->Close();
    TempFolder::TearDown();
  }

  void setRoute(Route route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }
  // Sign-in is answered here, so a route never has to handle it. The route runs while mu_ is held:
  // a route that called setRoute would lock the same mutex twice.
  FaultReply handle(const FaultRequest& r) {
    if (r.target == "/api/v1/auth/login") {
      return FaultReply::Json(
          200, R"({"user":{"id":"u1","email":"ann@example.com"},"accessToken":"a","refreshToken":"r"})");
    }
    std::lock_guard lock(mu_);
    return route_ ? route_(r) : FaultReply::Status(404, "no route");
  }
  // The restore requests sent, as "path base".
  std::vector<std::string> restores() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.target == "/api/v1/history/restore")
        out.push_back(field(r.body, "path") + " " + field(r.body, "baseSha256"));
    }
    return out;
  }

  // Declared before server_ because the server's handler uses both mu_ and route_: members are
  // destroyed in reverse, so the server goes before what its handler needs.
  std::mutex mu_;
  Route route_;
  ::testing::FaultHttpServer server_{[this](const FaultRequest& r) { return handle(r); }};
  std::unique_ptr<state::Store> store_;
  // The client holds a plain pointer to the manager, so the manager is declared first and outlives
  // it.
  std::unique_ptr<auth::Manager> manager_;
  std::unique_ptr<remote::Client> client_;
  base::StopSignal running_;
  // A fixed clock makes the "since" text sent to the service exact.
  const WallTime now_ = *state::ParseTime("2026-12-15T06:00:00Z");
};

// Undoing a large deletion: folders come back before what is inside them, each path once, nothing
// outside the folder or with a path that could not be synced; each restore names what this device
// holds for the path, and a refusal of one path does not stop the others.
TEST_F(HistoryTest, RestoringDeletedEntriesGoesFoldersFirstAndNamesWhatThisDeviceHolds) {
  // This device still holds a row for one file: another device deleted it and the deletion has
  // not arrived here yet.
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/old/sub/b.txt", kOld, 5, false, "2026-12-15T05:00:00Z"));
  // The route captures this text by reference, so it may be filled in after setRoute, but it has
  // to be complete before RestoreEntries asks for the listing.
  std::string trashBody;
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/history/trash") return FaultReply::Json(200, trashBody);
    if (r.target == "/api/v1/history/restore") {
      const std::string path = field(r.body, "path");
      if (path == "/docs/old/sub/b.txt")
        return FaultReply::Json(409, R"({"error":"the path holds another version"})");
      return FaultReply::Json(
          200, R"({"isDirectory":)" + std::string(path.find('.') == std::string::npos ? "true" : "false") +
                   R"(,"path":")" + path + R"(","seq":12,"sha256":"","sizeBytes":5,"version":2})");
    }
    return FaultReply::Status(404, "no route");
  });
  // Seven entries lead to four restores. The second a.txt repeats a path already seen,
  // "/docsier/x.txt" shares only leading letters with "/docs" and is dropped without being
  // counted, and "/docs/../etc" passes the folder check but fails validation, so it is reported as
  // failed. The files are listed before their folders, so the expected order can come only from
  // the sort.
  trashBody = R"({"entries":[)" + trashEntry("/docs/old/sub/b.txt", false, kOld) + "," +
              trashEntry("/docs/old/a.txt", false, kHello) + "," + trashEntry("/docs/old/sub", true) + "," +
              trashEntry("/docs/old", true) + "," + trashEntry("/docs/old/a.txt", false, kOld) + "," +
              trashEntry("/docsier/x.txt", false, kHello) + "," + trashEntry("/docs/../etc", false, kHello) +
              "]}";

  auto result = RestoreEntries(*client_, *store_, {.deleted = true, .folder = "/docs", .sinceSeconds = 600},
                               now_, running_);
  ASSERT_TRUE(result) << result.error().message();
  // Each text is the path, a space and the base hash, so a trailing space means this device holds
  // no row. Counting slashes gives depths 2, 3, 3 and 4; at depth 3 the folder "sub" precedes
  // "a.txt" although "a" sorts first by name.
  EXPECT_EQ(restores(), (std::vector<std::string>{"/docs/old ", "/docs/old/sub ", "/docs/old/a.txt ",
                                                  "/docs/old/sub/b.txt " + kOld}));
  auto sent = server_.Requests();
  // The listing request lies between the sign-in and the restores, so it is looked up by target.
  auto trash = std::find_if(sent.begin(), sent.end(),
                            [](const FaultRequest& r) { return r.target == "/api/v1/history/trash"; });
  ASSERT_NE(trash, sent.end());
  // 06:00:00 less 600 seconds is 05:50:00. The entries were deleted at 05:40 and are still
  // restored: the time limit is left to the service, and the listing is not filtered by time here.
  EXPECT_EQ(trash->body, R"({"folder":"/docs","since":"2026-12-15T05:50:00Z"})");

  EXPECT_EQ(result->restoredCount, 3);
  // One path refused before sending and one answered with 409. The refused path comes first
  // because restoreAll starts its failure list with the paths skipped earlier.
  EXPECT_EQ(result->failedCount, 2);
  EXPECT_FALSE(result->truncated);
  ASSERT_EQ(result->restored.size(), 3u);
  EXPECT_EQ(result->restored[0].path, "/docs/old");
  EXPECT_TRUE(result->restored[0].isDirectory);
  EXPECT_EQ(result->restored[0].version, 2);
  ASSERT_EQ(result->failed.size(), 2u);
  EXPECT_EQ(result->failed[0].path, "/docs/../etc");
  EXPECT_EQ(result->failed[0].reason, "error");
  EXPECT_EQ(result->failed[1].path, "/docs/old/sub/b.txt");
  EXPECT_EQ(result->failed[1].reason, "conflict");
  EXPECT_EQ(result->failed[1].message,
            R"(restore failed (HTTP 409): {"error":"the path holds another version"})");
}

// One path: the version asked for, over what this device holds; bad input is refused unsent.
TEST_F(HistoryTest, RestoringOnePathNamesTheStoredRowAndChecksThePath) {
  ASSERT_TRUE(store_->UpsertRemoteFile("/docs/a.txt", kHello, 5, false, "2026-12-15T05:31:00Z"));
  setRoute([](const FaultRequest& r) {
    if (r.target == "/api/v1/history/restore") {
      return FaultReply::Json(200, R"({"isDirectory":false,"path":"/docs/a.txt","seq":12,"sha256":")" + kOld +
                                       R"(","sizeBytes":5,"version":3})");
    }
    return FaultReply::Status(404, "no route");
  });
  auto result = RestoreEntries(*client_, *store_, {.path = "/docs/a.txt", .version = 1}, now_, running_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->restoredCount, 1);
  // The sign-in and one restore: a single path needs no trash listing.
  ASSERT_EQ(server_.Requests().size(), 2u);
  // The base is the stored row's hash, kHello, and not kOld, which the service returns for the
  // restored version.
  EXPECT_EQ(server_.Requests().back().body,
            R"({"baseSha256":")" + kHello + R"(","path":"/docs/a.txt","version":1})");

  // Empty, without a leading slash, with a parent step, and the whole folder: "/" is accepted as a
  // folder but not as a path to restore.
  for (const char* bad : {"", "docs/a.txt", "/docs/../a.txt", "/"}) {
    SCOPED_TRACE(bad);
    auto refused = RestoreEntries(*client_, *store_, {.path = bad}, now_, running_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("invalid path: ")) << refused.error().message();
    EXPECT_FALSE(ListVersions(*client_, {bad}));
  }
  EXPECT_FALSE(ListTrash(*client_, {"/a/./b", 0}, now_));
  EXPECT_EQ(server_.Requests().size(), 2u) << "nothing more was sent";
}

// The service going away ends a long restore: what was not tried says why, and so does a stop.
TEST_F(HistoryTest, AnOutageOrAStopEndsARestoreEarly) {
  std::string body = R"({"entries":[)";
  // All five files have the same depth, so the sort falls back to the path and they are tried from
  // f0 to f4.
  for (int i = 0; i < 5; ++i)
    body += (i ? "," : "") + trashEntry("/f" + std::to_string(i) + ".txt", false, kHello);
  body += "]}";
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/history/trash") return FaultReply::Json(200, body);
    if (field(r.body, "path") == "/f1.txt") return FaultReply::Json(503, "busy");
    return FaultReply::Json(200, R"({"path":")" + field(r.body, "path") + R"(","version":2})");
  });
  auto result = RestoreEntries(*client_, *store_, {.deleted = true, .sinceSeconds = 60}, now_, running_);
  ASSERT_TRUE(result) << result.error().message();
  // Only f0 and f1 were sent: the 503 for f1 ends the run.
  EXPECT_EQ(restores().size(), 2u);
  EXPECT_EQ(result->restoredCount, 1);
  // f1 with its own error, then f2, f3 and f4 as not tried, each carrying f1's message.
  EXPECT_EQ(result->failedCount, 4);
  EXPECT_EQ(result->failed.back().message, "not tried: restore failed (HTTP 503): busy");

  base::StopSignal stopped;
  stopped.Stop();
  // The signal is checked only between paths, so the listing is still fetched and all five entries
  // are reported.
  auto cut = RestoreEntries(*client_, *store_, {.deleted = true}, now_, stopped);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->restoredCount, 0);
  EXPECT_EQ(cut->failedCount, 5);
  EXPECT_EQ(cut->failed[0].message, "not tried: the daemon is shutting down");
}

// A trash too large for one answer line is cut, with the whole count kept.
TEST_F(HistoryTest, ALongTrashListingFitsTheAnswerLine) {
  // The 64-character hashes alone come to 1,280,000 bytes for 20,000 entries, above the 786,432 of
  // kMaxListedBytes, so the list must be cut.
  constexpr int kEntries = 20000;
  std::string body = R"({"entries":[)";
  for (int i = 0; i < kEntries; ++i) {
    body +=
        (i ? "," : "") + trashEntry("/photos/2026/holiday/IMG_" + std::to_string(i) + ".jpg", false, kHello);
  }
  body += "]}";
  setRoute([&](const FaultRequest&) { return FaultReply::Json(200, body); });
  auto trash = ListTrash(*client_, {"/photos", 0}, now_);
  ASSERT_TRUE(trash) << trash.error().message();
  EXPECT_EQ(trash->total, kEntries);
  EXPECT_TRUE(trash->truncated);
  // Loose bounds on purpose: the exact number depends on the encoded size of each entry.
  EXPECT_GT(trash->entries.size(), 1000u);
  EXPECT_LT(trash->entries.size(), static_cast<size_t>(kEntries));
  // Measures the whole encoded response, since the byte budget covers only the listed entries and
  // not what surrounds them.
  EXPECT_LT(protocol::EncodeResponse({.result = protocol::ToJson(*trash), .id = 1}).size(),
            protocol::kMaxLineBytes);
  EXPECT_EQ(field(server_.Requests().back().body, "since"), "") << "no duration: everything kept";
}

}  // namespace
}  // namespace session
