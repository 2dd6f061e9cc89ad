// The live sync against the real service: local changes debounced and carried up, remote changes
// carried down by the poll, the event stream and the catch-up, the daemon's own work causing no
// echo, no version lost to a live change, the cursor rules, pause, a lost stream, and a complete Stop.
// The folder watcher is a fake the test feeds, and time moves only when the test moves the clock.

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "engine/scanner.h"
#include "engine/transfer.h"
#include "engine_fixture.h"
#include "kernel_queue.h"
#include "state/time.h"

namespace engine {
namespace {

using protocol::SyncState;
using test::EngineTest;
using test::eventually;
using test::sha256Hex;
using watcher::EventType;
using namespace std::chrono_literals;

// The conflict-copy time mark after one poll: the fake clock has moved a minute.
constexpr const char* kMark = "conflict-2025-03-01T12-01-00";

// Runs SQL on the state database through a connection of its own, as another program would.
void execSql(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EngineLive : public EngineTest<test::RealService> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    makeEngine(manager_.get(), client_.get(), settings());
  }
  void TearDown() override {
    kernel_.Normal();  // a watcher held in its hook could not close
    engine_.reset();   // before the stream it reads from
    stream_.reset();
    if (capturing_) {
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (HasFailure()) std::cerr << out;  // the failures themselves were captured too
    }
    EngineTest::TearDown();
  }

  // Starts the engine, waits for the start-up sync, and captures what it prints from then on.
  void startLive() {
    startAndWait();
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  std::string printed() {
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }

  // Feeds the watcher's events and waits until the engine has taken them all.
  void events(const std::vector<std::pair<std::string, EventType>>& evs) {
    for (const auto& [path, type] : evs) {
      watcher().Push(path, type);
      ++pushed_;
    }
    ASSERT_TRUE(eventually([&] { return engine_->LocalEventsTakenForTest() >= pushed_; }));
  }
  // Lets every path settle: the debounce delay passes.
  void settle() { clock_.Advance(Engine::kDebounce); }
  // Waits until the engine is idle, then lets the poll fire.
  void poll() {
    ASSERT_TRUE(idle());
    clock_.Advance(kPoll);
  }
  // Waits until no operation is left and the engine reports "synced".
  void quiet() {
    ASSERT_TRUE(eventually([&] {
      auto ops = store_->GetPendingOps();
      return ops && ops->empty() && engine_->GetState() == SyncState::kSynced;
    })) << engine_->GetError();
  }

  // Waits until every change the service has logged so far is applied here (the service's reports
  // of the start-up sync's own uploads among them).
  void caughtUp() {
    auto list = client_->GetIncrementalChanges(store_->GetCursor());
    ASSERT_TRUE(list) << list.error().message();
    if (list->Changes.empty()) return;
    if (events_ == nullptr) poll();
    ASSERT_TRUE(eventually([&] { return store_->GetCursor() >= list->Changes.back().Seq; }));
    quiet();
  }
  void put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(server_->PutFile(kEmail, path, content));
  }
  bool onServer(const std::string& path, const std::string& content) {
    return listing().find(serverLine(path, content)) != std::string::npos;
  }
  bool onServer(const std::string& path) { return listing().find(path + "\t") != std::string::npos; }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool capturing_ = false;
  uint64_t pushed_ = 0;
  std::unique_ptr<remote::WSClient> stream_;
  ::testing::KernelQueue kernel_;
};

// Live handling can miss a change. The whole folder is checked against the service at the interval
// of the setting, what differs is repaired with one printed line each, and no unchanged file whose
// stamp vouches for it is read again; a check that finds nothing prints nothing.
TEST_F(EngineLive, TheWholeFolderIsVerifiedAtIntervals) {
  put("/a.txt", "same");
  put("/c.txt", "synced");
  startLive();
  // Old enough that its stamp vouches for it.
  auto info = local_->Stat("/a.txt", fs::Follow::kNo);
  ASSERT_TRUE(info);
  ASSERT_TRUE(store_->SetLocalFileStamp("/a.txt", sha256Hex("same"),
                                        StampOf(*info, std::chrono::system_clock::now() + 1h)));
  std::atomic<bool> readA{false};
  faults_->OnCall("OpenRead", "/a.txt", [&](std::string_view) { readA = true; });
  // Changes the watcher never reported.
  write(root() / "b.txt", "new here");
  std::filesystem::remove(root() / "c.txt");

  const auto interval = std::chrono::seconds(config::kDefaultVerifyIntervalSeconds);
  ASSERT_TRUE(idle());
  clock_.Advance(interval - 1s);
  ASSERT_TRUE(idle());
  EXPECT_FALSE(onServer("/b.txt")) << "checked before its interval";
  clock_.Advance(1s);
  ASSERT_TRUE(eventually([&] { return onServer("/b.txt", "new here") && !onServer("/c.txt"); })) << listing();
  quiet();

  // The poll brings the echoes of the repairs; the next check finds nothing to do.
  poll();
  quiet();
  ASSERT_TRUE(idle());
  clock_.Advance(interval - kPoll);
  ASSERT_TRUE(eventually([&] { return engine_->Snapshot().lastSync == state::FormatTime(clock_.Now()); }))
      << engine_->Snapshot().lastSync;
  const std::string out = printed();
  EXPECT_EQ(count(out, "Verification repairs "), 2u) << out;
  EXPECT_EQ(count(out, "Verification repairs /b.txt: the local version is uploaded\n"), 1u) << out;
  EXPECT_EQ(count(out, "Verification repairs /c.txt: deleted here, so deleted on the service\n"), 1u) << out;
  EXPECT_FALSE(readA) << "an unchanged file was read again";
  EXPECT_EQ(engine_->GetState(), SyncState::kSynced);
}

// Three saves within 300 ms are one upload of the last content, half a second after the last save;
// an edit of a synced file is uploaded too.
// An idle synced engine waits on the clock in one place (its loop) and only until its next deadline,
// the poll: nothing wakes it to look for work. After the poll it waits for the next one, and a local
// event brings its debounce deadline forward.
TEST_F(EngineLive, AnIdleLoopWaitsForItsNextDeadlineAlone) {
  startLive();
  ASSERT_TRUE(idle());
  EXPECT_EQ(clock_.Waiters(), 1u);
  EXPECT_EQ(clock_.NextDeadline(), clock_.SteadyNow() + kPoll);
  poll();
  quiet();
  ASSERT_TRUE(idle());
  EXPECT_EQ(clock_.NextDeadline(), clock_.SteadyNow() + kPoll);

  write(root() / "e.txt", "e");
  events({{"/e.txt", EventType::kCreate}});
  ASSERT_TRUE(idle());
  EXPECT_EQ(clock_.NextDeadline(), clock_.SteadyNow() + Engine::kDebounce);
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/e.txt", "e"); })) << listing();
  quiet();
  ASSERT_TRUE(idle());
  EXPECT_EQ(clock_.NextDeadline(), clock_.SteadyNow() + kPoll - Engine::kDebounce);
}

TEST_F(EngineLive, LocalEditsAreDebouncedAndUploaded) {
  write(root() / "synced.txt", "v1");
  startLive();

  for (const char* content : {"one", "two", "three"}) {
    write(root() / "a.txt", content);
    events({{"/a.txt", EventType::kCreate}});
    clock_.Advance(100ms);
  }
  write(root() / "synced.txt", "v2");
  events({{"/synced.txt", EventType::kModify}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/a.txt", "three") && onServer("/synced.txt", "v2"); }))
      << listing();
  quiet();
  const std::string out = printed();
  EXPECT_EQ(count(out, "Uploaded: /a.txt"), 1u) << out;
  EXPECT_EQ(count(out, "Uploaded: /synced.txt"), 1u) << out;
}

// A local change is not synced while it waits in the debounce: the state says "syncing" from its
// first event until it is handled and its upload done. Events that plainly change nothing (a name
// kept local, a synced file whose stamp still holds) leave "synced" as it is.
TEST_F(EngineLive, ALocalChangeWaitingInTheDebounceIsNotSynced) {
  write(root() / "synced.txt", "v1");
  startLive();
  quiet();
  const size_t before = states().size();
  write(root() / ".notes.swp", "kept local");
  events({{"/.notes.swp", EventType::kCreate}, {"/synced.txt", EventType::kModify}});
  ASSERT_TRUE(idle());
  EXPECT_EQ(engine_->GetState(), SyncState::kSynced);
  settle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(states().size(), before) << "the state moved for events that change nothing";

  write(root() / "synced.txt", "v2");
  events({{"/synced.txt", EventType::kModify}});
  ASSERT_TRUE(idle());
  EXPECT_EQ(engine_->GetState(), SyncState::kSyncing);
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/synced.txt", "v2"); })) << listing();
  quiet();
}

// A folder that appears with files in it (a tree moved in) is synced whole, names that are never
// synced excepted; a folder renamed inside the folder moves on the service; a deleted file and a
// deleted folder are deleted there; a rescan request brings in what no event reported.
TEST_F(EngineLive, FoldersTreesRenamesDeletionsAndRescans) {
  write(root() / "old/keep.txt", "keep");
  write(root() / "gone.txt", "gone");
  write(root() / "dir/x.txt", "x");
  startLive();

  write(root() / "tree/a.txt", "a");
  write(root() / "tree/deep/b.txt", "b");
  std::filesystem::create_directories(root() / "tree/empty");
  write(root() / "tree/.git/config", "hidden");
  write(root() / "tree/~lock", "lock");
  write(root() / "tree/c.txt.nimbrel-tmp", "temp");
  std::filesystem::rename(root() / "old", root() / "new");
  std::filesystem::remove(root() / "gone.txt");
  std::filesystem::remove_all(root() / "dir");
  events({{"/tree", EventType::kCreate},
          {"/old", EventType::kRename},
          {"/new", EventType::kCreate},
          {"/gone.txt", EventType::kDelete},
          {"/dir", EventType::kDelete}});
  settle();
  ASSERT_TRUE(eventually([&] {
    return onServer("/tree/a.txt", "a") && onServer("/tree/deep/b.txt", "b") && onServer("/tree/empty/") &&
           onServer("/new/keep.txt", "keep") && !onServer("/old/keep.txt") && !onServer("/gone.txt") &&
           !onServer("/dir/x.txt");
  })) << listing();
  quiet();
  const std::string ls = listing();
  EXPECT_EQ(ls.find(".git"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("~lock"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("nimbrel-tmp"), std::string::npos) << ls;

  // No event at all: a rescan of the folder (an overflow, or a folder the watcher could not watch).
  write(root() / "tree/unseen.txt", "unseen");
  events({{"/tree", EventType::kRescan}});
  ASSERT_TRUE(eventually([&] { return onServer("/tree/unseen.txt", "unseen"); })) << listing();
  write(root() / "tree/deep/unwatched.txt", "u");
  watcher().SetUnwatched({"/tree/deep"});
  poll();
  ASSERT_TRUE(eventually([&] { return onServer("/tree/deep/unwatched.txt", "u"); })) << listing();
}

// Changes made on the service arrive by the poll: creation, update, deletion and move, of files and
// folders; the daemon's own downloads, moves and deletions (and the echo of its own uploads) then
// cause no upload and no deletion on the service.
TEST_F(EngineLive, RemoteChangesAreAppliedAndCauseNoEcho) {
  put("/m/moved.txt", "m");
  put("/del.txt", "d");
  put("/upd.txt", "u1");
  write(root() / "mine.txt", "mine");
  startLive();

  put("/new.txt", "new");
  put("/upd.txt", "u2");
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/del.txt"));
  ASSERT_TRUE(server_->MoveFile(kEmail, "/m", "/n"));
  ASSERT_TRUE(server_->MakeFolder(kEmail, "/folder"));
  poll();
  ASSERT_TRUE(eventually([&] {
    return read(root() / "new.txt") == "new" && read(root() / "upd.txt") == "u2" &&
           !std::filesystem::exists(root() / "del.txt") && read(root() / "n/moved.txt") == "m" &&
           !std::filesystem::exists(root() / "m") && std::filesystem::is_directory(root() / "folder");
  }));
  quiet();
  // What the watcher reports of the daemon's own work.
  events({{"/new.txt", EventType::kCreate},
          {"/upd.txt", EventType::kCreate},
          {"/del.txt", EventType::kDelete},
          {"/m", EventType::kRename},
          {"/n", EventType::kCreate},
          {"/folder", EventType::kCreate}});
  settle();
  // Its own upload comes back from the service as a change.
  write(root() / "mine.txt", "mine 2");
  events({{"/mine.txt", EventType::kModify}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/mine.txt", "mine 2"); }));
  poll();
  quiet();
  const std::string out = printed();
  EXPECT_EQ(count(out, "Uploaded:"), 1u) << out;  // mine.txt alone
  EXPECT_EQ(count(out, "Deleted remotely"), 0u) << out;
  EXPECT_EQ(count(out, "Downloaded: /mine.txt"), 0u) << out;
  EXPECT_TRUE(onServer("/n/moved.txt", "m") && onServer("/new.txt", "new")) << listing();
}

// A live remote change never costs a local version: an update of a file with edits not yet uploaded
// keeps them as a conflict copy; a move never replaces a different local file at its destination; a
// move of a file with edits not yet uploaded takes the edits along and uploads them there.
TEST_F(EngineLive, LiveRemoteChangesKeepEveryLocalVersion) {
  put("/doc.txt", "base");
  put("/a.txt", "A");
  put("/c.txt", "c1");
  startLive();

  write(root() / "doc.txt", "my edit");  // not reported yet: still settling, say
  write(root() / "b.txt", "local b");    // never synced
  write(root() / "c.txt", "c2");
  put("/doc.txt", "their edit");
  ASSERT_TRUE(server_->MoveFile(kEmail, "/a.txt", "/b.txt"));
  ASSERT_TRUE(server_->MoveFile(kEmail, "/c.txt", "/d.txt"));
  poll();
  const auto docCopy = root() / (std::string("doc.") + kMark + ".txt");
  const auto bCopy = root() / (std::string("b.") + kMark + ".txt");
  ASSERT_TRUE(eventually([&] {
    return read(root() / "doc.txt") == "their edit" && read(docCopy) == "my edit" && read(bCopy) == "A" &&
           read(root() / "d.txt") == "c2";
  }));
  EXPECT_EQ(read(root() / "b.txt"), "local b");
  EXPECT_FALSE(std::filesystem::exists(root() / "c.txt"));

  // The watcher's reports of all that: the copies and the edits reach the service, nothing is lost.
  events({{"/doc.txt", EventType::kModify},
          {"/" + docCopy.filename().string(), EventType::kCreate},
          {"/" + bCopy.filename().string(), EventType::kCreate},
          {"/b.txt", EventType::kCreate},
          {"/a.txt", EventType::kRename},
          {"/c.txt", EventType::kRename},
          {"/d.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] {
    return onServer("/doc.txt", "their edit") && onServer("/" + docCopy.filename().string(), "my edit") &&
           onServer("/b.txt", "local b") && onServer("/" + bCopy.filename().string(), "A") &&
           onServer("/d.txt", "c2") && !onServer("/c.txt") && !onServer("/a.txt");
  })) << listing();
}

// A file on one side where the other has a folder of that name, met live: a download into a folder
// where a file is here keeps the file as a conflict copy; an upload into a folder where the service
// has a file fetches the service's file into a conflict copy and takes it off the way there.
TEST_F(EngineLive, AFileAndAFolderOfOneNameMetLiveKeepBoth) {
  startLive();
  // The service's file comes first; the local folder's upload meets it.
  put("/box", "service box");
  write(root() / "box/b.txt", "local b");
  events({{"/box", EventType::kCreate}, {"/box/b.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/box/b.txt", "local b"); })) << listing();
  auto copyOf = [&](const std::string& name) {
    for (const auto& e : std::filesystem::directory_iterator(root())) {
      if (e.path().filename().string().starts_with(name + ".conflict-")) return e.path();
    }
    return std::filesystem::path();
  };
  ASSERT_FALSE(copyOf("box").empty());
  EXPECT_EQ(read(copyOf("box")), "service box");

  // A local file not sent yet; the service's folder of that name comes down.
  write(root() / "notes", "local notes");
  put("/notes/n.txt", "service n");
  poll();
  ASSERT_TRUE(eventually([&] { return read(root() / "notes/n.txt") == "service n"; }));
  ASSERT_FALSE(copyOf("notes").empty());
  EXPECT_EQ(read(copyOf("notes")), "local notes");

  // The copies are new files to the watcher, and go up.
  events({{"/" + copyOf("box").filename().string(), EventType::kCreate},
          {"/" + copyOf("notes").filename().string(), EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] {
    return onServer("/" + copyOf("box").filename().string(), "service box") &&
           onServer("/" + copyOf("notes").filename().string(), "local notes");
  })) << listing();
  EXPECT_TRUE(onServer("/notes/n.txt", "service n") && onServer("/box/b.txt", "local b")) << listing();
}

// A file edited while its download is under way (after the download was decided on, before it
// replaces the file): the download is dropped, the edit stays, and the path is decided again at
// once against the service's current version, without waiting for the watcher's report: the edit
// wins as in any conflict, the service's version is kept as a copy, and the device says "synced".
TEST_F(EngineLive, AnEditMadeDuringItsDownloadIsUploadedAndTheServiceVersionKept) {
  put("/doc.txt", "base");
  startLive();
  put("/doc.txt", "their edit");
  // The user saves while the service's version is being fetched into its temporary file.
  faults_->OnCall("CreateFile", "/doc.txt.", [&](std::string_view) { write(root() / "doc.txt", "my edit"); });
  poll();
  const auto copy = root() / (std::string("doc.") + kMark + ".txt");
  ASSERT_TRUE(eventually([&] { return onServer("/doc.txt", "my edit"); })) << listing();
  EXPECT_EQ(read(root() / "doc.txt"), "my edit");
  EXPECT_EQ(read(copy), "their edit");
  quiet();
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/doc.txt"), sha256Hex("my edit"));
  const std::string out = printed();
  EXPECT_NE(out.find("Kept a local edit of /doc.txt: its download is dropped"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Download failed"), 0u) << out;
}

// A conflict whose service version could not be kept as a copy is left alone that round, and
// looked at again at the next poll: the edit is not held back for good behind a download that
// keeps failing.
TEST_F(EngineLive, AConflictLeftAloneIsLookedAtAgain) {
  put("/doc.txt", "base");
  startLive();
  put("/doc.txt", "their edit");
  faults_->FailCall("CreateFile", EACCES, 1, -1, "/doc.txt.");  // the download never gets its file
  poll();
  ASSERT_TRUE(eventually([&] { return opOf("/doc.txt", state::OpKind::kDownload).Retries >= 1; }));
  faults_->FailCall("CreateFile", ENOSPC, 1, 1, "/doc.conflict-");  // nor does the first copy
  write(root() / "doc.txt", "my edit");
  events({{"/doc.txt", EventType::kModify}});
  settle();
  ASSERT_TRUE(idle());
  EXPECT_NE(engine_->GetState(), SyncState::kSynced);
  poll();
  ASSERT_TRUE(eventually([&] { return onServer("/doc.txt", "my edit"); })) << listing();
  quiet();
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(root())) {
    if (e.path().filename().string().starts_with("doc.conflict-")) copies.push_back(read(e.path()));
  }
  EXPECT_EQ(copies, std::vector<std::string>{"their edit"});
  EXPECT_EQ(read(root() / "doc.txt"), "my edit");
  const std::string out = printed();
  EXPECT_EQ(count(out, "Conflict on /doc.txt left alone this round"), 1u) << out;
}

// Conflict copies are listed with the file they belong to and when they were made, and settled
// without losing a version: the one that goes stays in the service's trash or history; "both"
// keeps the copy and drops it from the list; a file changed after its conflict is refused.
TEST_F(EngineLive, ConflictsAreListedAndSettledThroughTheService) {
  // Uploads name this device, so that the service records which versions are this device's.
  constexpr const char* kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto named = remote::NewClient(manager_.get(), [] { return std::string(kDevice); });
  config::Config c = settings();
  c.DeviceID = kDevice;
  makeEngine(manager_.get(), named.get(), c);
  const std::vector<std::string> kDocs = {"doc1", "doc2", "doc3", "doc4"};
  for (const auto& d : kDocs) put("/" + d + ".txt", "base");
  startLive();
  for (const auto& d : kDocs) {
    write(root() / (d + ".txt"), "mine " + d);  // not reported yet
    put("/" + d + ".txt", "theirs " + d);
  }
  poll();
  auto copyOf = [](const std::string& d) { return "/" + d + "." + kMark + ".txt"; };
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : kDocs) {
      if (read(root() / (d + ".txt")) != "theirs " + d || read(root() / copyOf(d).substr(1)) != "mine " + d)
        return false;
    }
    return true;
  }));
  std::vector<std::pair<std::string, EventType>> created;
  for (const auto& d : kDocs) created.push_back({copyOf(d), EventType::kCreate});
  events(created);
  settle();
  ASSERT_TRUE(eventually([&] { return onServer(copyOf("doc4"), "mine doc4"); })) << listing();
  quiet();

  // The activity names each copy of this device's version, made before the download replaced it.
  auto log = store_->GetActivity(0, 100);
  ASSERT_TRUE(log) << log.error().message();
  std::set<std::string> copies;
  for (const auto& e : *log) {
    if (e.Action == "conflict") copies.insert(e.Path + " " + e.CopyPath);
  }
  for (const auto& d : kDocs) EXPECT_TRUE(copies.contains("/" + d + ".txt " + copyOf(d))) << d;

  auto listed = engine_->Conflicts();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->total, 4);
  EXPECT_EQ(listed->entries[0].path, copyOf("doc1"));
  EXPECT_EQ(listed->entries[0].original, "/doc1.txt");
  EXPECT_EQ(listed->entries[0].madeAt, "2025-03-01T12:01:00Z");
  EXPECT_TRUE(listed->entries[0].originalExists);

  // A file edited after its conflict: neither version may go while that edit is not on the service.
  write(root() / "doc4.txt", "later edit");
  for (const char* keep : {"mine", "theirs"}) {
    auto refused = engine_->Resolve({.path = "/doc4.txt", .keep = keep});
    ASSERT_FALSE(refused) << keep;
    EXPECT_NE(refused.error().message().find("/doc4.txt has changes that are not synced yet"),
              std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(read(root() / "doc4.txt"), "later edit");
  EXPECT_EQ(read(root() / copyOf("doc4").substr(1)), "mine doc4");

  // Theirs kept: the copy (mine) goes to the trash. Mine kept, named by the file: the copy takes the
  // file's place, and theirs stays in the file's history. Both kept: the copy stays, unlisted.
  auto theirs = engine_->Resolve({.path = copyOf("doc1"), .keep = "theirs"});
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->removed, copyOf("doc1"));
  EXPECT_FALSE(theirs->replacedOriginal);
  auto mine = engine_->Resolve({.path = "/doc2.txt", .keep = "mine"});
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_TRUE(mine->replacedOriginal);
  auto both = engine_->Resolve({.path = copyOf("doc3"), .keep = "both"});
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_TRUE(eventually([&] { return onServer("/doc2.txt", "mine doc2") && !onServer(copyOf("doc1")); }))
      << listing();
  quiet();
  EXPECT_EQ(read(root() / "doc1.txt"), "theirs doc1");
  EXPECT_FALSE(std::filesystem::exists(root() / copyOf("doc1").substr(1)));
  EXPECT_EQ(read(root() / "doc2.txt"), "mine doc2");
  EXPECT_FALSE(std::filesystem::exists(root() / copyOf("doc2").substr(1)));
  EXPECT_FALSE(onServer(copyOf("doc2")));
  EXPECT_TRUE(onServer(copyOf("doc3"), "mine doc3"));
  EXPECT_EQ(read(root() / copyOf("doc3").substr(1)), "mine doc3");
  auto trash = named->GetTrash("/", "");
  ASSERT_TRUE(trash) << trash.error().message();
  std::set<std::string> trashed;
  for (const auto& e : trash->Entries) trashed.insert(e.Path + " " + e.SHA256);
  EXPECT_TRUE(trashed.contains(copyOf("doc1") + " " + test::sha256Hex("mine doc1")));
  EXPECT_TRUE(trashed.contains(copyOf("doc2") + " " + test::sha256Hex("mine doc2")));
  auto history = named->GetVersions("/doc2.txt");
  ASSERT_TRUE(history) << history.error().message();
  bool theirsKept = false;
  for (const auto& v : history->Versions)
    theirsKept = theirsKept || v.SHA256 == test::sha256Hex("theirs doc2");
  EXPECT_TRUE(theirsKept);

  listed = engine_->Conflicts();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->total, 1);
  EXPECT_EQ(listed->entries[0].path, copyOf("doc4"));
  EXPECT_FALSE(engine_->Resolve({.path = "/doc1.txt", .keep = "mine"}));  // nothing listed for it now
}

// The cursor: a change at or below it is skipped; a jump in the sequence numbers fetches the
// missed changes and applies them in order; while paused nothing is applied and the cursor stays,
// and resume brings the change in. The stream here is one the test feeds (its dial fails).
TEST_F(EngineLive, CursorRules) {
  stream_ = std::make_unique<remote::WSClient>("http://127.0.0.1:1",
                                               [] { return base::Result<std::string>("token"); });
  auto& stream = *stream_;
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  put("/old.txt", "old");
  startLive();
  const int64_t start = store_->GetCursor();
  ASSERT_GT(start, 0);
  auto change = [&](int64_t seq, const std::string& path, const std::string& content) {
    return protocol::FileChange{.Seq = seq,
                                .Path = path,
                                .ChangeType = "update",
                                .SHA256 = sha256Hex(content),
                                .SizeBytes = static_cast<int64_t>(content.size()),
                                .CreatedAt = "2025-03-01T12:00:00Z"};
  };

  // At the cursor: skipped (it would replace old.txt with content the service does not hold).
  ASSERT_TRUE(stream.DeliverForTest(change(start, "/old.txt", "stale")));
  put("/s1.txt", "1");
  put("/s2.txt", "2");
  put("/s3.txt", "3");
  // Only the last of three arrives: the two before it are fetched.
  ASSERT_TRUE(stream.DeliverForTest(change(start + 3, "/s3.txt", "3")));
  ASSERT_TRUE(eventually([&] {
    return read(root() / "s1.txt") == "1" && read(root() / "s2.txt") == "2" && read(root() / "s3.txt") == "3";
  }));
  EXPECT_EQ(store_->GetCursor(), start + 3);
  EXPECT_EQ(read(root() / "old.txt"), "old");
  EXPECT_EQ(printed().find("Downloaded: /old.txt"), std::string::npos);

  engine_->Pause();
  put("/s4.txt", "4");
  ASSERT_TRUE(stream.DeliverForTest(change(start + 4, "/s4.txt", "4")));
  poll();
  // Whatever ran meanwhile, the cursor has not moved and nothing came in.
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->GetCursor(), start + 3);
  EXPECT_FALSE(std::filesystem::exists(root() / "s4.txt"));
  engine_->Resume();
  ASSERT_TRUE(eventually([&] { return read(root() / "s4.txt") == "4"; }));
  EXPECT_EQ(store_->GetCursor(), start + 4);
}

// A live remote change that cannot be recorded (the database refuses its write while the rest of
// the database works) is not passed by: the cursor stays before it and nothing after it is applied
// first; the next catch-up brings both in once the database takes the write.
TEST_F(EngineLive, AChangeThatCannotBeRecordedComesAtTheNextCatchUp) {
  startLive();
  const int64_t start = store_->GetCursor();
  put("/f.txt", "f");
  put("/g.txt", "g");
  execSql(store_->path(),
          "CREATE TRIGGER refuse_f BEFORE INSERT ON remote_files WHEN NEW.path = '/f.txt' "
          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  poll();
  ASSERT_TRUE(idle());  // the poll's catch-up has ended
  EXPECT_EQ(store_->GetCursor(), start);
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_FALSE(std::filesystem::exists(root() / "f.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "g.txt"));

  execSql(store_->path(), "DROP TRIGGER refuse_f");
  poll();
  ASSERT_TRUE(eventually([&] { return read(root() / "f.txt") == "f" && read(root() / "g.txt") == "g"; }));
  EXPECT_EQ(store_->GetCursor(), start + 2);
  quiet();
  const std::string out = printed();
  EXPECT_NE(out.find("Could not apply the change of /f.txt: record change: "), std::string::npos) << out;
}

// While paused, local edits are kept, not dropped: resume uploads them. A file deleted here while
// paused, that the service changed meanwhile, is not deleted there: the newer version comes back.
TEST_F(EngineLive, PauseKeepsLocalEditsForResume) {
  write(root() / "x.txt", "x1");
  startLive();
  engine_->Pause();
  write(root() / "p.txt", "while paused");
  put("/x.txt", "x2");
  std::filesystem::remove(root() / "x.txt");
  events({{"/p.txt", EventType::kCreate}, {"/x.txt", EventType::kDelete}});
  settle();
  EXPECT_FALSE(eventually([&] { return !store_->GetPendingOps()->empty(); }, 300ms));
  EXPECT_EQ(engine_->GetState(), SyncState::kPaused);

  // The first downloads of the new version fail (a 5xx while the service answers: the operation
  // waits and is tried again on the clock), so the deletion is judged while the file is gone.
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/download-url", 3, 503));
  engine_->Resume();
  ASSERT_TRUE(eventually([&] {
    if (clock_.Waiters() >= 1) clock_.Advance(kFirstRetryDelay);
    return onServer("/p.txt", "while paused");
  })) << listing();
  ASSERT_TRUE(eventually([&] {
    if (clock_.Waiters() >= 1) clock_.Advance(kPoll);  // failed operations are tried again at each poll
    return read(root() / "x.txt") == "x2";
  }));
  EXPECT_TRUE(onServer("/x.txt", "x2")) << listing();
  quiet();
}

// The stream carries a change at once; a stream the service closes is dialled again, and a change
// made while it was down is fetched right after, without waiting for the poll.
TEST_F(EngineLive, EventStreamIsReconnectedAndCatchesUp) {
  stream_ =
      std::make_unique<remote::WSClient>(server_->baseUrl(), [this] { return manager_->GetAccessToken(); });
  auto& stream = *stream_;
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  startLive();
  ASSERT_TRUE(eventually([&] { return stream.IsConnected(); }));
  put("/pushed.txt", "pushed");
  ASSERT_TRUE(eventually([&] { return read(root() / "pushed.txt") == "pushed"; }));

  ASSERT_TRUE(server_->CloseEventStreams(kEmail));
  ASSERT_TRUE(eventually([&] { return !stream.IsConnected(); }));
  put("/meanwhile.txt", "meanwhile");
  // Only the redial's delay passes, far less than the poll's.
  ASSERT_TRUE(eventually([&] {
    if (!stream.IsConnected() && clock_.Waiters() >= 1) clock_.Advance(1s);
    return read(root() / "meanwhile.txt") == "meanwhile";
  }));
  EXPECT_TRUE(stream.IsConnected());
  const std::string out = printed();
  EXPECT_NE(out.find("Event stream reconnected"), std::string::npos) << out;
}

// A watcher that cannot start leaves the state "error" with the reason; remote changes still come.
TEST_F(EngineLive, AWatcherThatCannotStartIsAnErrorButRemoteChangesStillCome) {
  {
    std::lock_guard lock(mu_);
    watchFailure_ = "walk directory tree: permission denied";
  }
  startAndWait(SyncState::kError);
  EXPECT_EQ(engine_->GetError(), "start filesystem watcher: walk directory tree: permission denied");
  put("/r.txt", "r");
  poll();
  ASSERT_TRUE(eventually([&] { return read(root() / "r.txt") == "r"; }));
  EXPECT_EQ(engine_->GetState(), SyncState::kError);
}

// Local changes under selective sync, while the daemon runs: a file created or edited in an
// excluded folder, a folder made there with files in it, files outside the include list, and a
// rescan of the excluded folder upload nothing; what the lists admit still goes up.
TEST_F(EngineLive, SelectiveSyncHoldsForLiveLocalChanges) {
  config::Config c = settings();
  c.Selective.Include = std::vector<std::string>{"/Vault/"};
  c.Selective.Exclude = std::vector<std::string>{"/Vault/private"};
  makeEngine(manager_.get(), client_.get(), c);
  write(root() / "Vault/private/old.txt", "old");
  write(root() / "Vault/a.txt", "a");
  startLive();
  ASSERT_TRUE(onServer("/Vault/a.txt", "a")) << listing();

  write(root() / "Vault/private/old.txt", "edited");
  write(root() / "Vault/private/new.txt", "new");
  write(root() / "Vault/private/dir/deep.txt", "deep");
  write(root() / "Other/x.txt", "x");
  write(root() / "Other2/sub/y.txt", "y");
  write(root() / "Loose.txt", "loose");
  // Settled paths are handled one after another in byte order, so the new file that sorts last, and
  // which the lists admit, is handled after all the others: once it is on the service and nothing is
  // pending, every other change has been judged.
  write(root() / "Vault/zz-last.txt", "last");
  events({{"/Vault/private/old.txt", EventType::kModify},
          {"/Vault/private/new.txt", EventType::kCreate},
          {"/Vault/private/dir", EventType::kCreate},
          {"/Other/x.txt", EventType::kCreate},
          {"/Other2", EventType::kCreate},
          {"/Loose.txt", EventType::kCreate},
          {"/Vault/private", EventType::kRescan},
          {"/Vault/zz-last.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/Vault/zz-last.txt", "last"); })) << listing();
  quiet();
  const std::string ls = listing();
  EXPECT_EQ(ls.find("private"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("/Other"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("/Loose.txt"), std::string::npos) << ls;
}

// Live handling asks the same ignore patterns as the start-up sync, read again when the file
// changes: ignored local files and folders (also inside a folder made with files in it) are not
// uploaded, an ignored file's deletion here deletes nothing there, and the service's ignored files
// are not fetched.
TEST_F(EngineLive, IgnorePatternsHoldForLiveChanges) {
  write(root() / ".nimbrelignore", "*.tmp\n");
  write(root() / "old.dat", "synced before");
  write(root() / "logs/a.dat", "kept here");
  write(root() / "logs/b.txt", "goes");
  startLive();
  ASSERT_TRUE(onServer("/old.dat", "synced before")) << listing();

  // A new pattern, taken in without a restart.
  write(root() / ".nimbrelignore", "*.tmp\n*.dat\ncache/\n");
  write(root() / "a.tmp", "tmp");
  write(root() / "proj/src/x.tmp", "tmp");
  write(root() / "proj/cache/blob", "cached");
  write(root() / "proj/src/main.c", "code");
  write(root() / "proj/#main.c#", "autosave");
  std::filesystem::remove(root() / "old.dat");
  put("/service.tmp", "from the service");
  // The service deletes a folder that holds a newly ignored file: the file stays here.
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/logs"));
  write(root() / "zz-last.txt", "last");
  events({{"/a.tmp", EventType::kCreate},
          {"/proj", EventType::kCreate},
          {"/old.dat", EventType::kDelete},
          {"/zz-last.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] {
    return onServer("/zz-last.txt", "last") && onServer("/proj/src/main.c", "code");
  })) << listing();
  poll();
  quiet();
  const std::string ls = listing();
  for (const char* name : {"a.tmp", "x.tmp", "cache", "#main.c#"})
    EXPECT_EQ(ls.find(name), std::string::npos) << name;
  EXPECT_TRUE(onServer("/old.dat", "synced before")) << ls;
  EXPECT_FALSE(std::filesystem::exists(root() / "service.tmp"));
  EXPECT_TRUE(onServer("/service.tmp", "from the service"));
  EXPECT_EQ(read(root() / "logs/a.dat"), "kept here");
  EXPECT_FALSE(std::filesystem::exists(root() / "logs/b.txt"));
}

// A folder deleted here while the service holds, below it, what this device never synced: a file
// in a folder excluded here, a newer version from another device that this device has heard of
// (its download still to come), and one it has not heard of yet. Only the file synced here and
// unchanged there is deleted on the service; the rest stays there, and the newer versions come back.
TEST_F(EngineLive, AFolderDeletedHereDeletesOnlyWhatThisDeviceSyncedUnchanged) {
  config::Config c = settings();
  c.Selective.Exclude = std::vector<std::string>{"/d/x"};
  makeEngine(manager_.get(), client_.get(), c);
  put("/d/x/e.txt", "excluded here");
  write(root() / "d/a.txt", "a");
  write(root() / "d/b.txt", "b1");
  write(root() / "d/c.txt", "c1");
  startLive();
  ASSERT_TRUE(onServer("/d/a.txt", "a") && onServer("/d/b.txt", "b1") && onServer("/d/c.txt", "c1"))
      << listing();

  // Another device changes b; this device hears of it, but its download fails for now.
  put("/d/b.txt", "b2");
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/download-url", 1, 403));
  poll();
  ASSERT_TRUE(eventually([&] { return opOf("/d/b.txt", state::OpKind::kDownload).Retries == 1; }));
  // And c, which this device has not heard of when the deletion is judged.
  put("/d/c.txt", "c2");

  std::filesystem::remove_all(root() / "d");
  events({{"/d", EventType::kDelete}});
  settle();
  ASSERT_TRUE(eventually([&] { return !onServer("/d/a.txt") && read(root() / "d/c.txt") == "c2"; }))
      << listing();
  ASSERT_TRUE(eventually([&] {
    if (clock_.Waiters() >= 1) clock_.Advance(kFirstRetryDelay);
    return read(root() / "d/b.txt") == "b2";
  }));
  quiet();
  EXPECT_TRUE(onServer("/d/x/e.txt", "excluded here")) << listing();
  EXPECT_TRUE(onServer("/d/b.txt", "b2")) << listing();
  EXPECT_TRUE(onServer("/d/c.txt", "c2")) << listing();
  EXPECT_FALSE(std::filesystem::exists(root() / "d/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "d/x"));
}

// A folder deleted here while another device put a file in it that this device has not heard of:
// the service refuses to delete the folder whole, the files synced here go one by one, and the new
// file stays there and comes here.
TEST_F(EngineLive, AFolderDeletedHereKeepsWhatAnotherDevicePutInItMeanwhile) {
  write(root() / "d/a.txt", "a");
  write(root() / "d/sub/b.txt", "b");
  startLive();
  ASSERT_TRUE(onServer("/d/a.txt", "a") && onServer("/d/sub/b.txt", "b")) << listing();
  caughtUp();
  put("/d/new.txt", "new");

  std::filesystem::remove_all(root() / "d");
  events({{"/d", EventType::kDelete}});
  settle();
  ASSERT_TRUE(eventually([&] { return !onServer("/d/a.txt") && !onServer("/d/sub/b.txt"); })) << listing();
  EXPECT_TRUE(onServer("/d/new.txt", "new")) << listing();
  poll();
  ASSERT_TRUE(eventually([&] { return read(root() / "d/new.txt") == "new"; })) << listing();
  quiet();
  EXPECT_TRUE(onServer("/d/new.txt", "new")) << listing();
  EXPECT_FALSE(std::filesystem::exists(root() / "d/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "d/sub/b.txt"));
}

// A tree deleted at once brings an event for every entry in it, those below first. It is handled
// once, as one deletion of its top folder on the service, and reads the stored rows of that tree
// alone: not every row of the folder for each of its events.
TEST_F(EngineLive, ADeletedTreeIsOneDeletionThatReadsOnlyItsOwnRows) {
  constexpr int kOthers = 150;
  constexpr int kFolders = 4;
  constexpr int kFiles = 12;
  for (int i = 0; i < kOthers; ++i) write(root() / ("keep/f" + std::to_string(i)), "k" + std::to_string(i));
  std::vector<std::pair<std::string, EventType>> gone;
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = "/t/d" + std::to_string(d);
    for (int f = 0; f < kFiles; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      write(root() / file.substr(1), file);
      gone.emplace_back(file, EventType::kDelete);
    }
    gone.emplace_back(dir, EventType::kDelete);
  }
  gone.emplace_back("/t", EventType::kDelete);
  startLive();
  ASSERT_TRUE(onServer("/t/d3/f11", "/t/d3/f11") && onServer("/keep/f0", "k0")) << listing();
  // The start-up's own uploads are heard back first: the count is of the deletion's handling alone.
  caughtUp();

  std::filesystem::remove_all(root() / "t");
  // The children's events settle first, the folder's last (its deletion comes after theirs).
  const int64_t before = store_->RowsRead();
  events({gone.begin(), gone.end() - 1});
  clock_.Advance(Engine::kDebounce / 2);
  events({gone.back()});
  clock_.Advance(Engine::kDebounce / 2);  // the children have settled, the folder not yet
  ASSERT_TRUE(idle());
  settle();
  ASSERT_TRUE(eventually([&] { return !onServer("/t/d0/f0") && !onServer("/t/d3/f11"); })) << listing();
  quiet();
  const int64_t read = store_->RowsRead() - before;
  caughtUp();
  const std::string out = printed();
  EXPECT_EQ(count(out, "Deleted remotely"), 1u) << out;
  EXPECT_NE(out.find("Deleted remotely: /t\n"), std::string::npos) << out;
  const int64_t tree = 1 + kFolders * (kFiles + 1);
  // Each of its rows, local and remote, once, and what the transfer reads: far below a reading of
  // every row of the folder.
  EXPECT_LT(read, 3 * tree) << read << " rows read";
  EXPECT_TRUE(onServer("/keep/f0", "k0") && onServer("/keep/f149", "k149")) << listing();
}

// The event stream skips exactly one change (the next one is two above the cursor): the missing one
// is fetched and applied before the one that arrived, and the cursor follows both.
TEST_F(EngineLive, ASingleMissingChangeInTheStreamIsFetched) {
  stream_ = std::make_unique<remote::WSClient>("http://127.0.0.1:1",
                                               [] { return base::Result<std::string>("token"); });
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  put("/kept.txt", "v1");
  put("/doomed.txt", "doomed");
  startLive();
  const int64_t start = store_->GetCursor();
  ASSERT_GT(start, 0);

  const struct {
    const char* what;
    std::function<void()> missed;  // the change the stream leaves out
    std::function<bool()> applied;
  } kCases[] = {
      {"an update", [&] { put("/kept.txt", "v2"); }, [&] { return read(root() / "kept.txt") == "v2"; }},
      {"a deletion", [&] { ASSERT_TRUE(server_->RemoveFile(kEmail, "/doomed.txt")); },
       [&] { return !std::filesystem::exists(root() / "doomed.txt"); }},
  };
  int64_t seq = start;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.missed();
    const std::string name = "/next-" + std::to_string(n++) + ".txt";
    put(name, "next");
    seq += 2;
    ASSERT_TRUE(stream_->DeliverForTest({.Seq = seq,
                                         .Path = name,
                                         .ChangeType = "create",
                                         .SHA256 = sha256Hex("next"),
                                         .SizeBytes = 4,
                                         .CreatedAt = "2025-03-01T12:00:00Z"}));
    ASSERT_TRUE(eventually([&] { return read(root() / name.substr(1)) == "next"; }));
    quiet();
    EXPECT_TRUE(c.applied());
    EXPECT_EQ(store_->GetCursor(), seq);
  }
}

// The kernel's queue of the real folder watcher overflows while files are edited, made and deleted:
// none of their events arrives, and the rescan of the whole folder that the overflow asks for
// carries every change to the service.
TEST_F(EngineLive, AWatcherOverflowRescansTheWholeFolder) {
  realWatcher_ = [this] { return watcher::New({.overflowForTest = kernel_.Hook()}); };
  makeEngine(manager_.get(), client_.get(), settings());
  write(root() / "seen.txt", "v1");
  write(root() / "sub/old.txt", "old");
  startLive();
  ASSERT_TRUE(onServer("/seen.txt", "v1") && onServer("/sub/old.txt", "old")) << listing();

  kernel_.Hold();
  write(root() / "seen.txt", "v2");
  write(root() / "sub/new.txt", "new");
  write(root() / "made/deep.txt", "deep");
  std::filesystem::remove(root() / "sub/old.txt");
  kernel_.Overflow();
  ASSERT_TRUE(eventually([&] {
    return onServer("/seen.txt", "v2") && onServer("/sub/new.txt", "new") &&
           onServer("/made/deep.txt", "deep") && !onServer("/sub/old.txt");
  })) << listing();
  kernel_.Normal();
  quiet();
}

// A folder deleted here and there again before its events settled, made again by the user or by a
// download into it: what this device synced in the deleted one and is unchanged on the service is
// deleted there too, what is in the new one is synced, and both sides end alike.
TEST_F(EngineLive, AFolderDeletedAndMadeAgainWhileSettlingDeletesWhatWent) {
  write(root() / "u/a.txt", "a");
  write(root() / "u/b.txt", "b");
  write(root() / "w/a.txt", "a");
  startLive();
  caughtUp();
  ASSERT_TRUE(onServer("/u/a.txt", "a") && onServer("/w/a.txt", "a")) << listing();

  const struct {
    const char* what;
    std::string folder;
    std::function<void()> remake;
  } kCases[] = {
      {"by the user", "/u", [&] { write(root() / "u/new.txt", "new"); }},
      {"by a download into it", "/w",
       [&] {
         put("/w/new.txt", "new");
         poll();
         ASSERT_TRUE(eventually([&] { return read(root() / "w/new.txt") == "new"; }));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root() / c.folder.substr(1));
    c.remake();
    // What the watcher reports of it, all within the settle delay.
    events({{c.folder, EventType::kDelete},
            {c.folder, EventType::kCreate},
            {c.folder + "/new.txt", EventType::kCreate}});
    settle();
    ASSERT_TRUE(eventually([&] {
      return !onServer(c.folder + "/a.txt") && !onServer(c.folder + "/b.txt") &&
             onServer(c.folder + "/new.txt", "new");
    })) << listing();
    quiet();
    EXPECT_FALSE(std::filesystem::exists(root() / c.folder.substr(1) / "a.txt"));
  }
}

// The service moves a folder while a file in it has just been moved out, or deleted, here (its
// events still settling): the file does not stay on the service in the moved folder, what was moved
// out arrives at its new path, and both sides end alike.
TEST_F(EngineLive, AFolderMovedThereWhileAFileInItWentHere) {
  stream_ =
      std::make_unique<remote::WSClient>(server_->baseUrl(), [this] { return manager_->GetAccessToken(); });
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  write(root() / "f1/x.txt", "x1");
  write(root() / "f1/y.txt", "y1");
  write(root() / "f2/x.txt", "x2");
  write(root() / "f2/y.txt", "y2");
  startLive();
  ASSERT_TRUE(eventually([&] { return stream_->IsConnected(); }));
  caughtUp();

  const struct {
    const char* what;
    std::string from, to;
    std::function<void()> local;
    std::vector<std::pair<std::string, EventType>> reported;
    std::string out;  // where the file went here, if anywhere
  } kCases[] = {
      {"moved out",
       "/f1",
       "/g1",
       [&] { std::filesystem::rename(root() / "f1/x.txt", root() / "h.txt"); },
       {{"/f1/x.txt", EventType::kRename}, {"/h.txt", EventType::kCreate}},
       "/h.txt"},
      {"deleted",
       "/f2",
       "/g2",
       [&] { std::filesystem::remove(root() / "f2/x.txt"); },
       {{"/f2/x.txt", EventType::kDelete}},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.local();
    events(c.reported);
    ASSERT_TRUE(server_->MoveFile(kEmail, c.from, c.to));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root() / c.to.substr(1) / "y.txt"); }));
    settle();
    ASSERT_TRUE(eventually([&] {
      return !onServer(c.to + "/x.txt") && !onServer(c.from + "/x.txt") && onServer(c.to + "/y.txt") &&
             (c.out.empty() || onServer(c.out));
    })) << listing();
    quiet();
    EXPECT_FALSE(std::filesystem::exists(root() / c.to.substr(1) / "x.txt"));
  }
  EXPECT_EQ(read(root() / "h.txt"), "x1");
}

// The service moved a folder, and this device's upload of an edit inside it reached the service
// after the move but before this device heard of it: the edit landed at the old path (made again
// there), and the move here carried the edited file and its rows along, so that the moved file
// differs from the service's without a sign. A move of a folder is followed by a verification soon,
// which brings the service's version to the new path; the edit stays at the old one.
TEST_F(EngineLive, AFolderMovedThereAfterAnEditInItWentUpIsVerifiedSoon) {
  stream_ = std::make_unique<remote::WSClient>("http://127.0.0.1:1",
                                               [] { return base::Result<std::string>("token"); });
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  write(root() / "docs/deep/big.bin", "first");
  startLive();
  auto deliverAll = [&] {
    auto news = client_->GetIncrementalChanges(store_->GetCursor());
    ASSERT_TRUE(news) << news.error().message();
    for (const auto& change : news->Changes) ASSERT_TRUE(stream_->DeliverForTest(change));
    if (!news->Changes.empty()) {
      ASSERT_TRUE(eventually([&] { return store_->GetCursor() >= news->Changes.back().Seq; }));
    }
  };
  deliverAll();
  quiet();

  ASSERT_TRUE(server_->MoveFile(kEmail, "/docs", "/docs moved"));
  write(root() / "docs/deep/big.bin", "edited here");
  events({{"/docs/deep/big.bin", EventType::kModify}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/docs/deep/big.bin", "edited here"); })) << listing();
  quiet();
  deliverAll();  // the move, then the upload at the old path
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root() / "docs moved/deep/big.bin"); }));
  quiet();
  ASSERT_TRUE(idle());
  clock_.Advance(Engine::kVerifyAfterFolderMove);
  ASSERT_TRUE(eventually([&] { return read(root() / "docs moved/deep/big.bin") == "first"; }))
      << read(root() / "docs moved/deep/big.bin");
  quiet();
  EXPECT_TRUE(onServer("/docs moved/deep/big.bin", "first")) << listing();
  EXPECT_TRUE(onServer("/docs/deep/big.bin", "edited here")) << listing();
  EXPECT_EQ(read(root() / "docs/deep/big.bin"), "edited here");
  EXPECT_NE(printed().find("Verification repairs /docs moved/deep/big.bin"), std::string::npos);
}

// The daemon's own upload comes back from the service while a newer save of the same file (a
// second save, a truncation) waits in the settle delay: it is known as this device's own, so the
// newer version is uploaded on top of it, with no conflict copy and no older version put back.
TEST_F(EngineLive, TheEchoOfItsOwnUploadIsTheBaseOfTheNextSave) {
  stream_ = std::make_unique<remote::WSClient>("http://127.0.0.1:1",
                                               [] { return base::Result<std::string>("token"); });
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  startLive();

  const struct {
    const char* what;
    std::string newer;
  } kCases[] = {{"a second save", "second save"}, {"a truncation", ""}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = "/f" + std::to_string(n++) + ".txt";
    const auto file = root() / name.substr(1);
    write(file, "first save");
    events({{name, EventType::kModify}});
    settle();
    ASSERT_TRUE(eventually([&] { return onServer(name, "first save"); })) << listing();
    quiet();

    write(file, c.newer);
    events({{name, EventType::kModify}});
    // The service's report of the first upload arrives by the stream before the newer save settles.
    auto echo = client_->GetIncrementalChanges(store_->GetCursor());
    ASSERT_TRUE(echo) << echo.error().message();
    ASSERT_FALSE(echo->Changes.empty());
    for (const auto& change : echo->Changes) ASSERT_TRUE(stream_->DeliverForTest(change));
    ASSERT_TRUE(eventually([&] { return store_->GetCursor() == echo->Changes.back().Seq; }));
    settle();
    ASSERT_TRUE(eventually([&] { return onServer(name, c.newer); })) << listing();
    quiet();
    EXPECT_EQ(read(file), c.newer);
  }

  // The report comes while the upload is still under way, before its rows are recorded; the newer
  // save was made after the upload had read what it sends.
  auto behind = client_->GetIncrementalChanges(store_->GetCursor());
  ASSERT_TRUE(behind);
  for (const auto& change : behind->Changes) ASSERT_TRUE(stream_->DeliverForTest(change));
  ASSERT_TRUE(eventually([&] { return store_->GetCursor() == behind->Cursor; }));
  const int64_t seq = behind->Cursor + 1;  // the service numbers the upload's change next
  std::atomic<bool> reported{false};       // set on the upload's thread
  // The third opening of the file: the local handling hashes it, the upload hashes it, then the
  // upload opens it to send it.
  faults_->OnCall(
      "OpenRead", "/g.txt",
      [&](std::string_view) {
        {
          std::ofstream out(root() / "g.txt", std::ios::binary | std::ios::app);
          out << " and more";
        }
        watcher().Push("/g.txt", EventType::kModify);
        ASSERT_TRUE(stream_->DeliverForTest({.Seq = seq,
                                             .Path = "/g.txt",
                                             .ChangeType = "create",
                                             .SHA256 = sha256Hex("first save"),
                                             .SizeBytes = 10,
                                             .CreatedAt = "2025-03-01T12:00:00Z"}));
        reported = eventually([&] { return store_->GetCursor() == seq; });
      },
      3);
  write(root() / "g.txt", "first save");
  events({{"/g.txt", EventType::kModify}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/g.txt", "first save"); })) << listing();
  ASSERT_TRUE(reported);
  ++pushed_;
  ASSERT_TRUE(eventually([&] { return engine_->LocalEventsTakenForTest() >= pushed_; }));
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/g.txt", "first save and more"); })) << listing();
  quiet();
  EXPECT_EQ(read(root() / "g.txt"), "first save and more");

  const std::string out = printed();
  EXPECT_EQ(count(out, "Conflict"), 0u) << out;
  EXPECT_EQ(count(out, "Downloaded"), 0u) << out;
  // No copy of any version beside the three files (the folder's hidden marker aside).
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root()))
    entries += e.path().filename().string().starts_with('.') ? 0 : 1;
  EXPECT_EQ(entries, 3u);
}

// The service's report of the daemon's own upload comes back: a file whose stored stamp still vouches
// for it is not read again, and one that is read keeps the stamp of that reading, so that the next
// scan need not read it either.
TEST_F(EngineLive, TheEchoOfItsOwnUploadKeepsTheFileStamped) {
  stream_ = std::make_unique<remote::WSClient>("http://127.0.0.1:1",
                                               [] { return base::Result<std::string>("token"); });
  events_ = stream_.get();
  makeEngine(manager_.get(), client_.get(), settings());
  startLive();

  for (const bool vouched : {true, false}) {
    SCOPED_TRACE(vouched ? "a stamp that holds" : "a stamp too young to hold");
    const std::string name = vouched ? "/old.txt" : "/young.txt";
    write(root() / name.substr(1), "uploaded");
    events({{name, EventType::kModify}});
    settle();
    ASSERT_TRUE(eventually([&] { return onServer(name, "uploaded"); })) << listing();
    quiet();
    if (vouched) {
      auto info = local_->Stat(name, fs::Follow::kNo);
      ASSERT_TRUE(info);
      ASSERT_TRUE(store_->SetLocalFileStamp(name, sha256Hex("uploaded"),
                                            StampOf(*info, std::chrono::system_clock::now() + 1h)));
    }
    const auto before = store_->GetLocalFile(name);
    ASSERT_TRUE(before && *before);
    int reads = 0;
    faults_->OnCall("OpenRead", name, [&](std::string_view) { ++reads; });

    auto echo = client_->GetIncrementalChanges(store_->GetCursor());
    ASSERT_TRUE(echo) << echo.error().message();
    ASSERT_FALSE(echo->Changes.empty());
    for (const auto& change : echo->Changes) ASSERT_TRUE(stream_->DeliverForTest(change));
    ASSERT_TRUE(eventually([&] { return store_->GetCursor() == echo->Changes.back().Seq; }));
    quiet();

    const auto after = store_->GetLocalFile(name);
    ASSERT_TRUE(after && *after);
    ASSERT_TRUE((*after)->Stamp.has_value()) << "the echo dropped the file's stamp";
    if (vouched) {
      EXPECT_EQ(reads, 0) << "read again although its stamp vouches for it";
      EXPECT_EQ((*after)->Stamp, (*before)->Stamp);
    } else {
      EXPECT_EQ(reads, 1);
    }
  }
  const std::string out = printed();
  EXPECT_EQ(count(out, "Downloaded"), 0u) << out;
}

// A file appended to every 100 ms never goes quiet for the settle delay, yet a version of it is
// uploaded at least every 10 seconds while the writes go on, each one a whole version it had.
TEST_F(EngineLive, AFileWrittenWithoutPauseIsUploadedWhileTheWritesGoOn) {
  startLive();
  const auto file = root() / "log.txt";
  std::set<std::string> versions;  // the hash of every version the file had
  std::string content;
  auto serverHash = [&]() -> std::string {
    const std::string ls = listing();
    const auto at = ls.find("/log.txt\t");
    if (at == std::string::npos) return "";
    const auto hashAt = ls.find('\t', ls.find('\t', at) + 1) + 1;
    return ls.substr(hashAt, 64);
  };
  std::string last;
  for (int step = 1; step <= 200; ++step) {
    const std::string line = "line " + std::to_string(step) + "\n";
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << line;
    }
    content += line;
    versions.insert(sha256Hex(content));
    events({{"/log.txt", EventType::kModify}});
    clock_.Advance(100ms);
    if (step % 100 == 0) {
      // Ten seconds of writes: a version newer than the last one seen is on the service by now.
      std::string now;
      // Time goes on meanwhile: an upload that met a write while it read the file is tried again
      // after its wait.
      ASSERT_TRUE(eventually(
          [&] {
            now = serverHash();
            if (!now.empty() && now != last) return true;
            clock_.Advance(50ms);
            return false;
          },
          10s))
          << "after " << step / 10 << " s of writes: " << listing();
      EXPECT_TRUE(versions.contains(now)) << now;
      last = now;
    }
  }
}

// A relay in front of the real service that can hold a request until the test lets it through, so
// that a transfer is under way for as long as the test needs. Requests are forwarded whole with the
// relay's own Host, so the service's pre-signed URLs point back at the relay.
class HoldingRelay {
 public:
  explicit HoldingRelay(std::string service) : service_(std::move(service)) {}
  ~HoldingRelay() {
    std::lock_guard lock(mu_);
    for (auto& gate : gates_) gate->Open();  // nothing stays held once the test is over
  }

  std::string BaseURL() const { return server_.BaseURL(); }
  // The next request whose target begins with `prefix` waits at the returned gate, its body read in
  // full, before it is forwarded.
  std::shared_ptr<test::Gate> HoldNext(std::string prefix) {
    std::lock_guard lock(mu_);
    holdPrefix_ = std::move(prefix);
    gates_.push_back(std::make_shared<test::Gate>());
    return gates_.back();
  }

 private:
  ::testing::FaultReply forward(const ::testing::FaultRequest& r) {
    std::shared_ptr<test::Gate> gate;
    {
      std::lock_guard lock(mu_);
      if (!holdPrefix_.empty() && r.target.starts_with(holdPrefix_)) {
        holdPrefix_.clear();
        gate = gates_.back();
      }
    }
    if (gate) gate->Pass();
    http::Request req{.method = r.method, .url = service_ + r.target};
    for (const auto& [name, value] : r.headers) {
      if (name != "host" && name != "content-length" && name != "connection")
        req.headers.emplace_back(name, value);
    }
    req.headers.emplace_back("Host", BaseURL().substr(std::string_view("http://").size()));
    if (r.method != "GET") req.body = r.body;
    auto resp = http_->Do(req);
    ::testing::FaultReply reply;
    if (!resp || resp->bodyError) {
      reply.drop = true;
      return reply;
    }
    reply.status = static_cast<int>(resp->status);
    reply.body = resp->body;
    for (const auto& [name, value] : resp->headers) {
      if (name != "content-length" && name != "connection" && name != "transfer-encoding")
        reply.headers.emplace_back(name, value);
    }
    return reply;
  }

  const std::string service_;
  const std::unique_ptr<http::Client> http_ = http::NewCurlClient(http::ServiceOptions());
  std::mutex mu_;
  std::string holdPrefix_;                          // guarded by mu_
  std::vector<std::shared_ptr<test::Gate>> gates_;  // guarded by mu_
  ::testing::FaultHttpServer server_{[this](const ::testing::FaultRequest& r) { return forward(r); }};
};

// The live sync through a HoldingRelay.
class EngineLiveHeld : public EngineLive {
 protected:
  void SetUp() override {
    EngineLive::SetUp();
    if (HasFatalFailure()) return;
    relay_ = std::make_unique<HoldingRelay>(server_->baseUrl());
    relayed_ = std::make_unique<auth::Manager>(relay_->BaseURL(), http::NewCurlClient(http::ServiceOptions()),
                                               std::make_unique<::testing::MemorySecrets>());
    ASSERT_TRUE(relayed_->Login(kEmail, kPassword));
    relayedClient_ = remote::NewClient(relayed_.get());
    makeEngine(relayed_.get(), relayedClient_.get(), settings());
  }
  void TearDown() override {
    engine_.reset();
    EngineLive::TearDown();
  }

  std::unique_ptr<HoldingRelay> relay_;
  std::unique_ptr<auth::Manager> relayed_;
  std::unique_ptr<remote::Client> relayedClient_;
};

// A file saved again while its upload runs, with the same size but other content: the second upload
// stays queued when the first completes, and the service ends with the newer version.
TEST_F(EngineLiveHeld, ASaveDuringAnUploadIsUploadedAfterIt) {
  startLive();
  write(root() / "a.txt", "first");
  auto held = relay_->HoldNext("/storage/upload");
  events({{"/a.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(held->WaitForHeld(1));  // the first content is on its way
  write(root() / "a.txt", "later");
  events({{"/a.txt", EventType::kModify}});
  settle();
  ASSERT_TRUE(
      eventually([&] { return opOf("/a.txt", state::OpKind::kUpload).SHA256 == sha256Hex("later"); }));
  held->Open();
  ASSERT_TRUE(eventually([&] { return onServer("/a.txt", "later"); })) << listing();
  quiet();
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/a.txt"), sha256Hex("later"));
  EXPECT_EQ((*store_->GetLocalFile("/a.txt"))->SHA256, sha256Hex("later"));
}

// A tree made inside a new folder: a file's own event queued its upload, and the folder's scan runs
// while that upload ends. The scan finds the content on the service by then and sends nothing more:
// every version goes up once.
TEST_F(EngineLiveHeld, AFolderScanDuringAnUploadOfAFileInItSendsItOnce) {
  startLive();
  write(root() / "x/a.txt", "archive member");
  write(root() / "x/b.txt", "another");
  auto held = relay_->HoldNext("/storage/upload");
  events({{"/x/a.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(held->WaitForHeld(1));  // a's upload is on its way
  // The upload ends while the folder's scan reads the file, after the scan read the service's rows.
  faults_->OnCall("OpenRead", "/x/a.txt", [&](std::string_view) {
    held->Open();
    EXPECT_TRUE(eventually([&] {
      auto remote = store_->GetRemoteFileSHA256("/x/a.txt");
      return remote && *remote == sha256Hex("archive member") &&
             opOf("/x/a.txt", state::OpKind::kUpload).Path.empty();
    }));
  });
  events({{"/x", EventType::kCreate}, {"/x/b.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/x/b.txt", "another"); })) << listing();
  caughtUp();
  const std::string out = printed();
  EXPECT_EQ(count(out, "Uploaded: /x/a.txt"), 1u) << out;
  EXPECT_EQ(count(out, "Uploaded: /x/b.txt"), 1u) << out;
  EXPECT_TRUE(onServer("/x/a.txt", "archive member")) << listing();
}

// A file the service changes again while its download runs, with the same size but other content:
// the second download stays queued when the first completes, and the folder ends with the newer
// version.
TEST_F(EngineLiveHeld, AChangeDuringADownloadIsDownloadedAfterIt) {
  put("/d.txt", "first");
  startLive();
  put("/d.txt", "again");
  auto held = relay_->HoldNext("/storage/download");
  poll();
  ASSERT_TRUE(held->WaitForHeld(1));  // the second version is on its way
  put("/d.txt", "later");
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the loop (the transfer is held)
  clock_.Advance(kPoll);
  ASSERT_TRUE(
      eventually([&] { return opOf("/d.txt", state::OpKind::kDownload).SHA256 == sha256Hex("later"); }));
  held->Open();
  ASSERT_TRUE(eventually([&] { return read(root() / "d.txt") == "later"; })) << read(root() / "d.txt");
  quiet();
  EXPECT_TRUE(onServer("/d.txt", "later")) << listing();
  EXPECT_EQ((*store_->GetLocalFile("/d.txt"))->SHA256, sha256Hex("later"));
}

// The service makes a file in a synced folder and then moves the folder, while a transfer run holds
// the download back: the download follows the folder to its new path instead of being dropped as
// outdated at the old one (where the file would come only with the next verification).
TEST_F(EngineLiveHeld, ADownloadQueuedInAFolderTheServiceMovedFollowsIt) {
  put("/d/old.txt", "o");
  startLive();
  write(root() / "u.txt", "u");
  auto held = relay_->HoldNext("/storage/upload");
  events({{"/u.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(held->WaitForHeld(1));  // a transfer run is under way
  put("/d/y.txt", "y");
  ASSERT_TRUE(server_->MoveFile(kEmail, "/d", "/a/c"));
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the loop (the transfer is held)
  clock_.Advance(kPoll);
  ASSERT_TRUE(eventually([&] { return !opOf("/a/c", state::OpKind::kMoveLocal).Path.empty(); }));
  held->Open();
  ASSERT_TRUE(eventually([&] { return read(root() / "a/c/y.txt") == "y"; })) << listing();
  quiet();
  EXPECT_EQ(read(root() / "a/c/old.txt"), "o");
  EXPECT_FALSE(std::filesystem::exists(root() / "d"));
  EXPECT_EQ(printed().find("Skipped an outdated download"), std::string::npos);
}

// A file made here whose upload waits while the service gets a file of that name: the local version
// is kept as a conflict copy, and the download that is to replace it is queued instead of the upload.
// The service then moves its file away before the download runs, which is skipped as outdated: what
// is left at the path is a version found only here, and it is uploaded there.
TEST_F(EngineLiveHeld, WhatASkippedDownloadLeavesIsUploaded) {
  startLive();
  write(root() / "u.txt", "u");
  auto held = relay_->HoldNext("/storage/upload");
  events({{"/u.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(held->WaitForHeld(1));  // a transfer run is under way
  write(root() / "x.txt", "mine");
  events({{"/x.txt", EventType::kCreate}});
  settle();
  ASSERT_TRUE(eventually([&] { return !opOf("/x.txt", state::OpKind::kUpload).Path.empty(); }));
  put("/x.txt", "theirs");
  ASSERT_TRUE(server_->MoveFile(kEmail, "/x.txt", "/y.txt"));
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(kPoll);
  ASSERT_TRUE(eventually([&] { return !opOf("/y.txt", state::OpKind::kDownload).Path.empty(); }));
  held->Open();
  ASSERT_TRUE(eventually([&] { return read(root() / "y.txt") == "theirs"; }));
  ASSERT_TRUE(idle());
  settle();
  ASSERT_TRUE(eventually([&] { return onServer("/x.txt", "mine"); })) << listing();
  quiet();
  EXPECT_EQ(read(root() / "x.txt"), "mine");
  EXPECT_TRUE(onServer("/y.txt", "theirs")) << listing();
}

// A temporary download file that no download writes any more (carried away with its folder while
// the download ran, or left by a kill) goes when a folder's scan or the verification finds it. The
// file of a download still running stays, and so does a user's file that merely ends in the suffix.
TEST_F(EngineLiveHeld, LeftoverTemporaryFilesGoButNotTheOnesInUse) {
  put("/m/d.txt", "first");
  startLive();
  put("/m/d.txt", "again");
  auto held = relay_->HoldNext("/storage/download");
  poll();
  ASSERT_TRUE(held->WaitForHeld(1));  // its temporary file is made, its body on its way
  ASSERT_EQ(tempFiles().size(), 1u);
  const std::string running = tempFiles().front();

  const std::string tag = ".0123456789abcdef.nimbrel-tmp";
  write(root() / ("moved/c/x.txt" + tag), "partial");
  write(root() / "moved/notes.nimbrel-tmp", "the user's");
  // A file of such a name that was synced (the service held it) is a user's too.
  write(root() / ("moved/synced" + tag), "synced");
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/moved/synced" + tag, .SHA256 = sha256Hex("synced")}));
  events({{"/moved", EventType::kCreate}, {"/m", EventType::kModify}});
  settle();
  // "/m" settles before "/moved": its scan is over once the leftover is gone.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / ("moved/c/x.txt" + tag)); }));
  EXPECT_TRUE(std::filesystem::exists(running)) << "the file of a running download was removed";
  held->Open();
  ASSERT_TRUE(eventually([&] { return read(root() / "m/d.txt") == "again"; })) << read(root() / "m/d.txt");
  quiet();

  write(root() / ("y.txt" + tag), "partial");  // no event: the verification finds it
  ASSERT_TRUE(idle());
  clock_.Advance(std::chrono::seconds(config::kDefaultVerifyIntervalSeconds));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(root() / ("y.txt" + tag)); }));
  quiet();
  EXPECT_EQ(read(root() / "moved/notes.nimbrel-tmp"), "the user's");
  EXPECT_EQ(read(root() / ("moved/synced" + tag)), "synced");
  EXPECT_EQ(tempFiles().size(), 2u);
  EXPECT_TRUE(onServer("/moved/c/")) << listing();
  EXPECT_EQ(listing().find("nimbrel-tmp"), std::string::npos) << listing();
  const std::string out = printed();
  EXPECT_EQ(count(out, "Removed a leftover temporary file: "), 2u) << out;
  EXPECT_EQ(count(out, "Removed a leftover temporary file: /moved/c/x.txt" + tag + "\n"), 1u) << out;
}

// A folder deleted here while the service gets a folder inside it: that folder is not made here
// while the deletion is on its way, or it would stay behind once the deletion forgot the rows below,
// and go up again as a new folder.
TEST_F(EngineLiveHeld, AFolderMadeThereInsideOneDeletedHereIsNotMadeHere) {
  put("/a/x.txt", "x");
  startLive();
  std::filesystem::remove_all(root() / "a");
  auto held = relay_->HoldNext("/api/v1/sync/delete");
  events({{"/a", EventType::kDelete}});
  settle();
  ASSERT_TRUE(held->WaitForHeld(1));  // the deletion is on its way
  ASSERT_TRUE(server_->MakeFolder(kEmail, "/a/c"));
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the loop (the transfer is held)
  clock_.Advance(kPoll);
  ASSERT_TRUE(eventually([&] {
    auto row = store_->GetRemoteFile("/a/c");
    return row && row->has_value();
  }));
  EXPECT_FALSE(std::filesystem::exists(root() / "a")) << "made again while its deletion was on its way";
  held->Open();
  ASSERT_TRUE(eventually([&] { return !onServer("/a/"); })) << listing();
  caughtUp();
  EXPECT_FALSE(std::filesystem::exists(root() / "a"));
  EXPECT_FALSE(onServer("/a/c/")) << listing();
}

class EngineLiveScripted : public EngineTest<test::ScriptedService> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    makeEngine(manager_.get(), client_.get(), settings());
  }
};

// A body whose SHA-256 differs from the hash the service announced (a storage fault, a proxy that
// garbles it) never takes a file's place, at start-up and live alike: the download fails and is
// tried again later, the file that was there stays as it was, none appears where there was none, no
// temporary file is left, and no stored row claims the content arrived.
TEST_F(EngineLiveScripted, ADownloadThatIsNotTheAnnouncedContentChangesNothing) {
  std::mutex mu;
  std::map<std::string, std::string> files = {{"/f", "old"}};  // the service's files; guarded by mu
  std::atomic<bool> garbled{false};
  std::atomic<bool> liveChange{false};
  auto entry = [](const std::string& path, const std::string& content) {
    return R"({"path":")" + path + R"(","sha256":")" + sha256Hex(content) + R"(","sizeBytes":)" +
           std::to_string(content.size()) + R"(,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z")";
  };
  setRoute([&](const ::testing::FaultRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/api/v1/sync/manifest") {
      std::string list;
      for (const auto& [path, content] : files)
        list += (list.empty() ? "" : ",") + entry(path, content) + "}";
      return ::testing::FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[)" + list + "]}");
    }
    if (r.target == "/api/v1/sync/manifest?since=3") {
      const std::string changes =
          liveChange ? R"({"seq":4,"changeType":"update",)" + entry("/f", files["/f"]).substr(1) + "}" : "";
      return ::testing::FaultReply::Json(200, R"({"type":"incremental","cursor":)" +
                                                  std::string(liveChange ? "4" : "3") + R"(,"changes":[)" +
                                                  changes + "]}");
    }
    if (r.target == "/api/v1/sync/download-url") {
      return ::testing::FaultReply::Json(200, R"({"downloadUrl":")" + blobURL(pathOf(r).substr(1)) + R"("})");
    }
    if (r.target.starts_with("/blob/")) {
      const std::string content = files["/" + r.target.substr(6)];
      // Garbled: the same length, other bytes.
      return ::testing::FaultReply::Status(200, garbled ? std::string(content.size(), '?') : content);
    }
    return ::testing::FaultReply::Json(200, "{}");
  });
  write(root() / "f", "old");
  startAndWait();
  engine_->Stop();

  // Each of `failed` failed once for its content; /f still holds `before`, by its content and its
  // row; /n is there only when `withN`; no temporary file is left.
  auto expectNothingChanged = [&](const std::vector<std::string>& failed, const std::string& before,
                                  bool withN) {
    for (const auto& path : failed) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(eventually([&] { return opOf(path, state::OpKind::kDownload).Retries == 1; }))
          << opOf(path, state::OpKind::kDownload).LastError;
      EXPECT_TRUE(opOf(path, state::OpKind::kDownload).LastError.starts_with("verify download: "))
          << opOf(path, state::OpKind::kDownload).LastError;
    }
    EXPECT_EQ(read(root() / "f"), before);
    EXPECT_EQ((*store_->GetLocalFile("/f"))->SHA256, sha256Hex(before));
    EXPECT_EQ(std::filesystem::exists(root() / "n"), withN);
    EXPECT_TRUE(tempFiles().empty());
  };

  // At start-up: /f changed on the service, /n is new there; both bodies come garbled.
  {
    std::lock_guard lock(mu);
    files = {{"/f", "new"}, {"/n", "n1"}};
  }
  garbled = true;
  ASSERT_TRUE(engine_->Start());
  expectNothingChanged({"/f", "/n"}, "old", false);
  EXPECT_FALSE(*store_->GetLocalFile("/n"));
  // Tried again once the failure's wait has passed, with the right bodies this time.
  garbled = false;
  ASSERT_TRUE(eventually([&] {
    if (clock_.Waiters() >= 1) clock_.Advance(kFirstRetryDelay);
    return engine_->GetState() == SyncState::kSynced;
  })) << engine_->GetError();
  EXPECT_EQ(read(root() / "f"), "new");
  EXPECT_EQ(read(root() / "n"), "n1");

  // Live: a change of /f arrives by the poll, its body garbled.
  {
    std::lock_guard lock(mu);
    files = {{"/f", "newer"}, {"/n", "n1"}};
  }
  garbled = true;
  liveChange = true;
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  expectNothingChanged({"/f"}, "new", true);
}

// A service whose change log no longer keeps the changes since the device's cursor answers 410: the
// device neither skips them nor waits for its next verification (here: never), but compares the whole
// folder with the manifest at once, and goes on from the manifest's cursor.
TEST_F(EngineLiveScripted, ChangesTheServiceNoLongerKeepsAreBroughtInFromTheWholeManifest) {
  config::Config c = settings();
  c.VerifyIntervalSeconds = 0;
  makeEngine(manager_.get(), client_.get(), c);
  std::mutex mu;
  std::string content = "old";  // guarded by mu
  int cursor = 3;               // guarded by mu
  std::atomic<bool> trimmed{false};
  std::atomic<int> wholeReads{0};
  setRoute([&](const ::testing::FaultRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/api/v1/sync/manifest") {
      ++wholeReads;
      return ::testing::FaultReply::Json(
          200, R"({"type":"full","cursor":)" + std::to_string(cursor) +
                   R"(,"files":[{"path":"/f","sha256":")" + sha256Hex(content) + R"(","sizeBytes":)" +
                   std::to_string(content.size()) +
                   R"(,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z"}]})");
    }
    if (r.target.starts_with("/api/v1/sync/manifest?since=")) {
      if (trimmed) return ::testing::FaultReply::Json(410, R"({"error":"read the whole manifest"})");
      return ::testing::FaultReply::Json(
          200, R"({"type":"incremental","cursor":)" + std::to_string(cursor) + R"(,"changes":[]})");
    }
    if (r.target == "/api/v1/sync/download-url") {
      return ::testing::FaultReply::Json(200, R"({"downloadUrl":")" + blobURL(pathOf(r).substr(1)) + R"("})");
    }
    if (r.target.starts_with("/blob/")) return ::testing::FaultReply::Status(200, content);
    return ::testing::FaultReply::Json(200, "{}");
  });
  write(root() / "f", "old");
  startAndWait();
  ASSERT_EQ(wholeReads, 1);
  {
    std::lock_guard lock(mu);
    content = "new";
    cursor = 10;
  }
  trimmed = true;
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  ASSERT_TRUE(eventually([&] { return read(root() / "f") == "new"; })) << engine_->GetError();
  EXPECT_EQ(wholeReads, 2);
  ASSERT_TRUE(eventually([&] { return store_->GetCursor() == 10; }));
  ASSERT_TRUE(eventually([&] { return engine_->GetState() == SyncState::kSynced; })) << engine_->GetError();
}

// Stop while a live download is under way: it returns, no engine task waits any more, the download
// is neither failed nor half written, the cursor holds the change, and the state is "logged_out".
TEST_F(EngineLiveScripted, StopEndsLiveWork) {
  const std::string hash = sha256Hex("big");
  setRoute([&](const ::testing::FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") {
      return ::testing::FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[]})");
    }
    if (r.target == "/api/v1/sync/manifest?since=3") {
      return ::testing::FaultReply::Json(200, R"({"type":"incremental","cursor":4,"changes":[{"seq":4,)"
                                              R"("path":"/big","changeType":"create","sha256":")" +
                                                  hash +
                                                  R"(","sizeBytes":3,"isDirectory":false,)"
                                                  R"("createdAt":"2025-01-01T00:00:00Z"}]})");
    }
    if (r.target == "/api/v1/sync/download-url") {
      return ::testing::FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("big") + R"("})");
    }
    if (r.target == "/api/v1/sync/cursor") return ::testing::FaultReply::Json(200, "{}");
    ::testing::FaultReply held = ::testing::FaultReply::Status(200, "b");
    held.declaredLength = 3;
    held.stall = true;
    return held;
  });
  startAndWait();
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  ASSERT_TRUE(eventually([&] { return !tempFiles().empty(); }));
  engine_->Stop();
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_EQ(opOf("/big", state::OpKind::kDownload).Retries, 0);
  EXPECT_EQ(store_->GetCursor(), 4);
}

}  // namespace
}  // namespace engine
