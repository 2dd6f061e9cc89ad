// The sync folder and its marker, with real folders and the real service: whatever takes the synced
// folder's place (an empty mount point, nothing at all, a link to another folder, at start or while
// running) changes nothing on either side and says so in the state, until the marked folder is back
// or Retry Sync adopts what is there; and the transfer queue's last check before a deletion.

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "engine/folder_marker.h"
#include "engine/transfer.h"
#include "engine_fixture.h"

namespace engine {
namespace {

using protocol::SyncState;
using test::EngineTest;
using test::eventually;
using test::sha256Hex;
using watcher::EventType;
namespace stdfs = std::filesystem;

class EngineFolder : public EngineTest<test::RealService> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    makeEngine(manager_.get(), client_.get(), settings());
  }
  void TearDown() override {
    engine_.reset();
    if (capturing_) {
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (HasFailure()) std::cerr << out;
    }
    EngineTest::TearDown();
  }

  // Syncs a.txt and d/b.txt both ways and stops; returns the service's listing then.
  std::string syncAndStop() {
    write(root() / "a.txt", "a");
    write(root() / "d/b.txt", "b");
    EXPECT_TRUE(server_->PutFile(kEmail, "/s.txt", "s"));
    startAndWait();
    engine_->Stop();
    return listing();
  }
  // Starts the engine, waits for the start-up sync, and captures what it prints from then on.
  void startLive() {
    startAndWait();
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  std::string printed() {
    capturing_ = false;
    std::string out = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cerr << out;  // the failures themselves were captured too
    return out;
  }
  // Waits until the engine holds the sync with an error that contains `cause`.
  void waitHeld(const std::string& cause) {
    ASSERT_TRUE(eventually([&] {
      return engine_->GetState() == SyncState::kError && engine_->GetError().find(cause) != std::string::npos;
    })) << engine_->GetError();
    const std::string error = engine_->GetError();
    EXPECT_NE(error.find("The sync folder " + root().string()), std::string::npos) << error;
    EXPECT_NE(error.find("nothing is changed until it is back or you choose Retry Sync"), std::string::npos)
        << error;
  }
  // Lets the minute pass after which a held folder is looked at again, until the engine is synced.
  void lookAgainUntilSynced() {
    ASSERT_TRUE(eventually([&] {
      clock_.Advance(kFolderLook);
      return engine_->GetState() == SyncState::kSynced;
    })) << engine_->GetError();
  }
  // Lets the minute pass after which a held folder is looked at again, until the error names `cause`.
  void lookAgainUntilHeld(const std::string& cause) {
    ASSERT_TRUE(eventually([&] {
      clock_.Advance(kFolderLook);
      return engine_->GetError().find(cause) != std::string::npos;
    })) << engine_->GetError();
    waitHeld(cause);
  }
  // Takes away what took the folder's place: a link, or a folder with what is in it.
  void removeReplacement() {
    std::error_code ec;
    if (stdfs::is_symlink(root())) {
      stdfs::remove(root(), ec);
    } else {
      stdfs::remove_all(root(), ec);
    }
    ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(root())));
  }
  void pushEvents(const std::vector<std::pair<std::string, EventType>>& evs) {
    for (const auto& [path, type] : evs) watcher().Push(path, type);
  }
  // Runs one statement on the state database, as an earlier version's database would differ.
  void runSql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((base_ / "state" / "sync-state.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  bool capturing_ = false;
};

// A first sync marks the folder with a hidden file naming this sync; the marker stays local.
TEST_F(EngineFolder, AFirstSyncMarksTheFolderAndTheMarkerStaysLocal) {
  write(root() / "a.txt", "a");
  startAndWait();
  auto mark = ReadMark(*local_);
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_EQ(mark->folder, root().string());
  EXPECT_EQ(mark->server, server_->baseUrl());
  EXPECT_FALSE(mark->account.empty());
  EXPECT_FALSE(mark->id.empty());
  EXPECT_EQ(listing().find("nimbrel-folder"), std::string::npos) << listing();
  EXPECT_EQ(names(root()), (std::vector<std::string>{".nimbrel-folder", "a.txt"}));  // no temporary left

  // A second start keeps the marker as it is.
  engine_->Stop();
  startAndWait();
  auto again = ReadMark(*local_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, mark->id);
}

// What an unmounted drive, a replaced folder or a link leaves at the folder's path at start changes
// nothing on either side; the state names the folder and the cause; once the marked folder is back
// the sync goes on by itself, and what changed meanwhile is synced.
TEST_F(EngineFolder, AnotherFolderInItsPlaceAtStartChangesNothingUntilTheMarkedOneIsBack) {
  const struct {
    const char* name;
    const char* cause;
    std::function<void(const stdfs::path& root, const stdfs::path& other)> replace;
  } kCases[] = {
      {"an empty folder (an unmounted drive's mount point)", "its marker is missing: is a drive unmounted?",
       [](const stdfs::path& root, const stdfs::path&) { stdfs::create_directory(root); }},
      {"a link to an empty folder", "its marker is missing",
       [](const stdfs::path& root, const stdfs::path& other) {
         stdfs::create_directory_symlink(other, root);
       }},
      {"a folder with the marker of another sync", "its marker names another sync",
       [](const stdfs::path& root, const stdfs::path&) {
         stdfs::create_directory(root);
         fs::LocalFileSystem folder(root.string());
         ASSERT_TRUE(WriteMark(folder, {.id = "someone-else", .account = "x", .server = "y", .folder = "z"}));
       }},
  };
  std::string before = syncAndStop();
  const stdfs::path away = base_ / "away";
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string made = "/while-away-" + std::to_string(++round) + ".txt";
    const stdfs::path other = base_ / "other";
    stdfs::create_directories(other);
    stdfs::rename(root(), away);
    c.replace(root(), other);
    const std::string out = startAndWait(SyncState::kError);
    waitHeld(c.cause);
    EXPECT_EQ(out.find("Deleted"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting full reconciliation"), std::string::npos) << out;
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(stdfs::exists(other / "a.txt") || stdfs::exists(root() / "s.txt"), false);

    // A minute later it is still held: it is looked at again, and still not the marked folder.
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(kFolderLook);
    waitHeld(c.cause);

    // The marked folder comes back, with a file made while it was away.
    removeReplacement();
    stdfs::rename(away, root());
    write(root() / made.substr(1), "w");
    lookAgainUntilSynced();
    EXPECT_TRUE(eventually([&] { return listing().find(serverLine(made, "w")) != std::string::npos; }))
        << listing();
    EXPECT_NE(listing().find(serverLine("/a.txt", "a")), std::string::npos);
    EXPECT_NE(listing().find(serverLine("/d/b.txt", "b")), std::string::npos);
    EXPECT_EQ(read(root() / "s.txt"), "s");
    engine_->Stop();
    stdfs::remove_all(other);
    before = listing();
  }
}

// A folder missing at start is not made again by itself: the state says so, and Retry Sync makes
// it and syncs it as a first sync, deleting nothing on either side.
TEST_F(EngineFolder, AMissingFolderAtStartWaitsForRetrySync) {
  const std::string before = syncAndStop();
  stdfs::remove_all(root());
  const std::string out = startAndWait(SyncState::kError);
  waitHeld("is missing");
  EXPECT_FALSE(stdfs::exists(root()));
  EXPECT_EQ(listing(), before);

  ::testing::internal::CaptureStdout();
  capturing_ = true;
  engine_->Resume();
  ASSERT_TRUE(eventually([&] { return engine_->GetState() == SyncState::kSynced; })) << engine_->GetError();
  const std::string retried = printed();
  EXPECT_NE(retried.find("as a first sync"), std::string::npos) << retried;
  EXPECT_EQ(retried.find("Deleted"), std::string::npos) << retried;
  EXPECT_EQ(read(root() / "a.txt"), "a");
  EXPECT_EQ(read(root() / "d/b.txt"), "b");
  EXPECT_EQ(read(root() / "s.txt"), "s");
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(ReadMark(*local_));
}

// Retry Sync on a folder that holds other files: both sides are kept; the files that differ keep
// both versions.
TEST_F(EngineFolder, RetrySyncOnAnotherFolderKeepsBothSides) {
  const std::string before = syncAndStop();
  stdfs::rename(root(), base_ / "away");
  write(root() / "a.txt", "another a");
  write(root() / "new.txt", "new");
  startAndWait(SyncState::kError);
  waitHeld("its marker is missing");
  engine_->Resume();
  ASSERT_TRUE(eventually([&] { return engine_->GetState() == SyncState::kSynced; })) << engine_->GetError();
  const std::string ls = listing();
  EXPECT_NE(ls.find(serverLine("/d/b.txt", "b")), std::string::npos) << ls;
  EXPECT_NE(ls.find(serverLine("/s.txt", "s")), std::string::npos) << ls;
  EXPECT_NE(ls.find(serverLine("/new.txt", "new")), std::string::npos) << ls;
  EXPECT_EQ(read(root() / "d/b.txt"), "b");
  // Both versions of a.txt are kept, one of them as a conflict copy.
  size_t versions = 0;
  for (const auto& name : names(root())) {
    if (name.starts_with("a")) versions += read(root() / name) == "a" || read(root() / name) == "another a";
  }
  EXPECT_EQ(versions, 2u) << ls;
}

// While running: the folder moved away (the watcher reports it gone), then a link to another folder
// in its place. Nothing is applied or carried out either way, no remote change lands anywhere, and
// the sync goes on with a full comparison once the marked folder is back.
TEST_F(EngineFolder, TheFolderMovedAwayOrSwappedForALinkWhileRunningChangesNothing) {
  const std::string before = syncAndStop();
  startLive();
  const stdfs::path away = base_ / "away";
  stdfs::rename(root(), away);
  // What the folder watcher reports when its folder goes away: a rescan of "/", then nothing more.
  pushEvents({{"/a.txt", EventType::kDelete}, {"/", EventType::kRescan}});
  ASSERT_TRUE(watcher().Close());
  waitHeld("is missing");

  // A remote change while held: fetched by the poll but not applied; no folder is made for it.
  ASSERT_TRUE(server_->PutFile(kEmail, "/remote-new.txt", "r"));
  const std::string withRemote = listing();
  const auto cursor = store_->ReadCursor();
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  waitHeld("is missing");
  EXPECT_FALSE(stdfs::exists(root()));
  EXPECT_EQ(*store_->ReadCursor(), *cursor);
  EXPECT_TRUE(idle());  // the poll is done with it
  EXPECT_EQ(*store_->ReadCursor(), *cursor);

  // A link to another folder holding one file takes its place.
  const stdfs::path other = base_ / "other";
  write(other / "other.txt", "o");
  stdfs::create_directory_symlink(other, root());
  pushEvents({{"/a.txt", EventType::kDelete}, {"/d", EventType::kDelete}});
  lookAgainUntilHeld("its marker is missing");
  clock_.Advance(Engine::kDebounce);
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  waitHeld("its marker is missing");
  EXPECT_EQ(listing(), withRemote);
  EXPECT_EQ(names(other), (std::vector<std::string>{"other.txt"}));

  // The marked folder is back: everything is compared afresh, the remote change comes in, nothing
  // is deleted on the service, and the new watcher's events are handled.
  removeReplacement();
  stdfs::rename(away, root());
  lookAgainUntilSynced();
  EXPECT_EQ(read(root() / "remote-new.txt"), "r");
  EXPECT_EQ(listing(), withRemote);
  write(root() / "after.txt", "after");
  pushEvents({{"/after.txt", EventType::kCreate}});
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(Engine::kDebounce);
    return listing().find(serverLine("/after.txt", "after")) != std::string::npos;
  })) << listing();
  const std::string out = printed();
  EXPECT_EQ(out.find("Deleted remotely"), std::string::npos) << out;
  EXPECT_NE(out.find("is back; syncing goes on"), std::string::npos) << out;
  EXPECT_NE(before, "");
}

// A database of an earlier version never marked its folder: the folder is marked when it plainly is
// the synced one, and is held when it holds none of the synced files.
TEST_F(EngineFolder, AnEarlierDatabaseHasItsFolderMarkedOnlyWhenItHoldsTheSyncedFiles) {
  const std::string before = syncAndStop();
  const struct {
    const char* name;
    bool emptied;
    SyncState want;
  } kCases[] = {
      {"the synced folder", false, SyncState::kSynced},
      {"an empty folder", true, SyncState::kError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runSql("DELETE FROM sync_meta WHERE key = 'sync_marker'");
    if (c.emptied) {
      stdfs::remove_all(root());
      stdfs::create_directory(root());
    } else {
      stdfs::remove(root() / ".nimbrel-folder");
    }
    const std::string out = startAndWait(c.want);
    if (c.emptied) {
      waitHeld("its marker is missing");
      EXPECT_FALSE(stdfs::exists(root() / ".nimbrel-folder"));
    } else {
      EXPECT_NE(out.find("Marked the sync folder"), std::string::npos) << out;
      EXPECT_TRUE(ReadMark(*local_));
    }
    EXPECT_EQ(out.find("Deleted"), std::string::npos) << out;
    EXPECT_EQ(listing(), before);
    engine_->Stop();
  }
}

// The transfer queue's last line of defence: right before a deletion on the service it checks the
// folder; one that is not the marked one (or was swapped for a copy with the same marker) leaves the
// deletion queued and untouched, and it is carried out once the folder is back.
TEST_F(EngineFolder, ADeletionOnTheServiceWaitsWhileTheFolderIsNotTheMarkedOne) {
  ASSERT_TRUE(server_->PutFile(kEmail, "/a.txt", "a"));
  const FolderMark mark{.id = "m1", .account = "ann", .server = "s", .folder = root().string()};
  ASSERT_TRUE(WriteMark(*local_, mark));
  FolderGuard guard(root().string(), local_.get());
  guard.Accept(mark, LookAtFolder(root().string(), *local_, mark));
  ASSERT_TRUE(guard.Verify());
  TransferQueue queue(client_.get(), store_.get(), local_.get(), 2, &clock_);
  queue.SetFolderCheck([&] { return guard.Verify(); });
  ASSERT_TRUE(store_->AddPendingOp(
      {.Path = "/a.txt", .Kind = state::OpKind::kDeleteRemote, .BaseSHA256 = sha256Hex("a")}));

  const stdfs::path away = base_ / "away";
  const struct {
    const char* name;
    const char* cause;
    std::function<void()> replace;
  } kCases[] = {
      {"an empty folder", "its marker is missing", [&] { stdfs::create_directory(root()); }},
      {"a link to a copy with the same marker", "was replaced by another folder",
       [&] {
         stdfs::copy(away, base_ / "copy", stdfs::copy_options::recursive);
         stdfs::create_directory_symlink(base_ / "copy", root());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stdfs::rename(root(), away);
    c.replace();
    auto s = queue.ProcessPending();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.cause), std::string::npos) << s.error().message();
    EXPECT_NE(listing().find(serverLine("/a.txt", "a")), std::string::npos);
    const auto op = opOf("/a.txt", state::OpKind::kDeleteRemote);
    EXPECT_EQ(op.Retries, 0);
    EXPECT_EQ(op.Path, "/a.txt");
    removeReplacement();
    stdfs::rename(away, root());
  }
  ASSERT_TRUE(queue.ProcessPending());
  EXPECT_EQ(listing().find("/a.txt"), std::string::npos) << listing();
}

}  // namespace
}  // namespace engine
