// The engine's start-up sync against the real service (and a scripted one for faults): both
// directions, changes at the next start, conflicts, selective sync, and the cases where a careless
// sync would delete: another account, another folder (a missing folder: engine_folder_test.cpp).

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>

#include "engine/conflict.h"
#include "engine/transfer.h"
#include "engine_fixture.h"
#include "state/time.h"

namespace engine {
namespace {

using protocol::SyncState;
using test::EngineTest;
using test::sha256Hex;
using ::testing::FaultReply;
using ::testing::FaultRequest;
using namespace std::chrono_literals;

// The conflict-copy time mark of the fake clock's calendar time.
constexpr const char* kMark = "conflict-2025-03-01T12-00-00";

// Sets a file's modification time `offset` away from now.
void touch(const std::filesystem::path& p, std::chrono::seconds offset) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class EngineReal : public EngineTest<test::RealService> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    makeEngine(manager_.get(), client_.get(), settings());
  }
  void put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(server_->PutFile(kEmail, path, content));
  }
  bool onServer(const std::string& path, const std::string& content, const std::string& email = kEmail) {
    return listing(email).find(serverLine(path, content)) != std::string::npos;
  }
};

// A first sync brings files, nested and empty folders both ways and keeps hidden names local; a
// second start finds nothing to do.
TEST_F(EngineReal, FirstSyncGoesBothWaysAndASecondStartChangesNothing) {
  put("/r/a.txt", "from the service");
  put("/r/deep/b.txt", "deep");
  ASSERT_TRUE(server_->MakeFolder(kEmail, "/r/empty"));
  write(root() / "l/c.txt", "from here");
  write(root() / "l/nest/d.txt", "nested");
  std::filesystem::create_directories(root() / "empty here");
  write(root() / ".hidden", "h");
  write(root() / "~lock", "l");
  write(root() / ".git/config", "g");

  const std::string out = startAndWait();
  EXPECT_NE(out.find("Starting full reconciliation...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" changes to sync\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2193 Downloaded: /r/a.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2191 Uploaded: /l/nest/d.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Full reconciliation complete\n"), std::string::npos) << out;
  EXPECT_EQ(read(root() / "r/a.txt"), "from the service");
  EXPECT_EQ(read(root() / "r/deep/b.txt"), "deep");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "r/empty"));
  const std::string ls = listing();
  EXPECT_TRUE(onServer("/l/c.txt", "from here")) << ls;
  EXPECT_TRUE(onServer("/l/nest/d.txt", "nested")) << ls;
  EXPECT_NE(ls.find("/empty here/\t"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("hidden"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("lock"), std::string::npos) << ls;
  EXPECT_EQ(ls.find(".git"), std::string::npos) << ls;
  auto snap = engine_->Snapshot();
  EXPECT_EQ(snap.lastSync, "2025-03-01T12:00:00Z");
  EXPECT_EQ(snap.pendingUploads + snap.pendingDownloads, 0);
  EXPECT_EQ(states(), (std::vector<SyncState>{SyncState::kSyncing, SyncState::kSynced}));

  engine_->Stop();
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
  const std::string again = startAndWait();
  EXPECT_NE(again.find("Found 0 changes to sync\n"), std::string::npos) << again;
  EXPECT_EQ(listing(), ls);
}

// "why" explains one path however it is named, and refuses a path that leads out of the folder;
// status counts what the look at both sides left out.
TEST_F(EngineReal, WhyExplainsAPathAndRefusesOneThatLeadsOut) {
  write(root() / "a.txt", "a");
  write(root() / ".hidden", "h");
  startAndWait();
  auto why = [&](const std::string& path) { return engine_->Why({.path = path}); };
  for (const std::string& path : {std::string("/a.txt"), std::string("a.txt"), (root() / "a.txt").string()}) {
    SCOPED_TRACE(path);
    auto r = why(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, "/a.txt");
    EXPECT_EQ(r->state, "synced");
    EXPECT_TRUE(r->text.starts_with("/a.txt is synced (as of ")) << r->text;
  }
  auto hidden = why("/.hidden");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->state, "not_synced");
  EXPECT_EQ(hidden->reason, "local_name");
  EXPECT_EQ(why("/nothing.txt")->state, "unknown");
  for (const std::string& path : {std::string("/../etc/passwd"), std::string("/a/../../x"),
                                  std::string("../x"), (root() / ".." / "x").string()}) {
    SCOPED_TRACE(path);
    auto r = why(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("leads out of the sync folder"), std::string::npos)
        << r.error().message();
  }
  const auto snap = engine_->Snapshot();
  ASSERT_EQ(snap.notSynced.size(), 1u);
  EXPECT_EQ(snap.notSynced[0].reason, "local_name");
  EXPECT_EQ(snap.notSynced[0].count, 1);  // the folder's marker is the sync's own
  EXPECT_EQ(snap.notSynced[0].text,
            "1 item has a name that stays on this device (it begins with \".\" or \"~\")");
}

// Edits and deletions made on either side while stopped reach the other side at the next start.
TEST_F(EngineReal, ChangesOnEitherSideAreCarriedAtTheNextStart) {
  put("/s-edit.txt", "v1");
  put("/s-del.txt", "doomed");
  write(root() / "l-edit.txt", "v1");
  write(root() / "l-del.txt", "doomed");
  startAndWait();
  engine_->Stop();

  put("/s-edit.txt", "v2 from the service");
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/s-del.txt"));
  write(root() / "l-edit.txt", "v2 from here");
  std::filesystem::remove(root() / "l-del.txt");
  const std::string out = startAndWait();
  EXPECT_NE(out.find("\u2715 Deleted locally: /s-del.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2715 Deleted remotely: /l-del.txt\n"), std::string::npos) << out;
  EXPECT_EQ(read(root() / "s-edit.txt"), "v2 from the service");
  EXPECT_FALSE(std::filesystem::exists(root() / "s-del.txt"));
  EXPECT_TRUE(onServer("/l-edit.txt", "v2 from here"));
  EXPECT_EQ(listing().find("/l-del.txt"), std::string::npos);
  EXPECT_EQ(names(root()), (std::vector<std::string>{".nimbrel-folder", "l-edit.txt", "s-edit.txt"}));
}

// The stored rows of the service's entries mirror its manifest after every start: rows of entries
// it no longer has go, rows that differ from it are written again, and matching rows stay.
TEST_F(EngineReal, TheServiceRowsFollowTheManifestAtEachStart) {
  put("/keep.txt", "kept");
  put("/edit.txt", "v1");
  put("/gone.txt", "doomed");
  startAndWait();
  engine_->Stop();

  put("/edit.txt", "v2");
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/gone.txt"));
  put("/new.txt", "new");
  // Rows that no longer tell the truth: one the service never had, and a matching path whose
  // time text differs.
  ASSERT_TRUE(store_->UpsertRemoteFile("/stale/row.txt", "00", 2, false, "2001-01-01T00:00:00Z"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/keep.txt", sha256Hex("kept"), 4, false, "2001-01-01T00:00:00Z"));
  startAndWait();

  auto line = [](const std::string& path, const std::string& sha, int64_t size, bool dir,
                 const std::string& at) {
    return path + " " + sha + " " + std::to_string(size) + (dir ? " folder " : " file ") + at;
  };
  auto manifest = client_->GetFullManifest();
  ASSERT_TRUE(manifest) << manifest.error().message();
  std::set<std::string> want;
  for (const auto& f : manifest->Files)
    want.insert(line(f.Path, f.SHA256, f.SizeBytes, f.IsDirectory, f.UpdatedAt));
  auto rows = store_->GetAllRemoteFiles();
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<std::string> have;
  for (const auto& r : *rows) have.insert(line(r.Path, r.SHA256, r.SizeBytes, r.IsDirectory, r.UpdatedAt));
  EXPECT_EQ(have, want);
  EXPECT_EQ(want.size(), 3u);
}

// A file changed on both sides keeps both versions, whichever wins: the loser becomes the
// conflict copy beside it.
TEST_F(EngineReal, ConflictsKeepBothVersions) {
  for (const char* name : {"close", "local-newer", "local-older"}) {
    put(std::string("/") + name + ".txt", "base");
    write(root() / (std::string(name) + ".txt"), "base");
  }
  startAndWait();
  engine_->Stop();
  for (const char* name : {"close", "local-newer", "local-older"}) {
    put(std::string("/") + name + ".txt", std::string("service ") + name);
    write(root() / (std::string(name) + ".txt"), std::string("local ") + name);
  }
  touch(root() / "local-newer.txt", 1h);
  touch(root() / "local-older.txt", -1h);

  const std::string out = startAndWait();
  EXPECT_NE(out.find(std::string("Conflict: created close.") + kMark + ".txt\n"), std::string::npos) << out;
  // Close in time or older here: the service wins, the local version is the copy.
  for (const char* name : {"close", "local-older"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(root() / (std::string(name) + ".txt")), std::string("service ") + name);
    EXPECT_EQ(read(root() / (std::string(name) + "." + kMark + ".txt")), std::string("local ") + name);
  }
  // Newer here: the local version wins, the service's version is fetched into the copy first.
  EXPECT_EQ(read(root() / "local-newer.txt"), "local local-newer");
  EXPECT_EQ(read(root() / (std::string("local-newer.") + kMark + ".txt")), "service local-newer");
  EXPECT_TRUE(onServer("/local-newer.txt", "local local-newer"));

  // The copies are ordinary files: the next start sends them up.
  engine_->Stop();
  startAndWait();
  EXPECT_TRUE(onServer(std::string("/close.") + kMark + ".txt", "local close"));
}

// A file on one side where the other has a folder of that name: the file makes way, kept whole as a
// conflict copy beside the folder, whichever side holds which; nothing is deleted on either side.
TEST_F(EngineReal, AFileAndAFolderOfOneNameKeepBoth) {
  put("/docs", "service docs");  // a file of the service, a folder here
  write(root() / "docs/a.txt", "local a");
  put("/pics/p.txt", "service p");  // a folder of the service, a file here
  write(root() / "pics", "local pics");

  startAndWait();
  const std::string docsCopy = std::string("docs.") + kMark, picsCopy = std::string("pics.") + kMark;
  EXPECT_EQ(read(root() / "docs/a.txt"), "local a");
  EXPECT_EQ(read(root() / docsCopy), "service docs");
  EXPECT_EQ(read(root() / "pics/p.txt"), "service p");
  EXPECT_EQ(read(root() / picsCopy), "local pics");
  EXPECT_TRUE(onServer("/docs/a.txt", "local a")) << listing();
  EXPECT_TRUE(onServer("/pics/p.txt", "service p")) << listing();

  // The copies are ordinary new files: they go up, and then both sides agree.
  engine_->Stop();
  const std::string out = startAndWait();
  EXPECT_TRUE(onServer("/" + docsCopy, "service docs")) << listing();
  EXPECT_TRUE(onServer("/" + picsCopy, "local pics")) << listing();
  engine_->Stop();
  EXPECT_NE(startAndWait().find("Found 0 changes"), std::string::npos);
}

// An operation that an earlier run queued and never carried out was decided on what was true then.
// Here that run queued the upload of a local edit and was killed; meanwhile another device changed
// the file on the service. The next start settles the conflict afresh and keeps both versions: the
// stale upload must not replace the service's version behind the conflict's back.
TEST_F(EngineReal, AnOperationLeftByAnEarlierRunIsDecidedAfresh) {
  put("/doc.txt", "base");
  write(root() / "doc.txt", "base");
  startAndWait();
  engine_->Stop();
  write(root() / "doc.txt", "mine");
  ASSERT_TRUE(store_->AddPendingOp(
      {.Path = "/doc.txt", .Kind = state::OpKind::kUpload, .SHA256 = sha256Hex("mine"), .SizeBytes = 4}));
  put("/doc.txt", "theirs");

  startAndWait();
  EXPECT_EQ(read(root() / "doc.txt"), "theirs");
  EXPECT_EQ(read(root() / (std::string("doc.") + kMark + ".txt")), "mine");
  EXPECT_TRUE(onServer("/doc.txt", "theirs")) << listing();
}

// A temporary download file found at start belongs to no download of this engine: one carried away
// with its folder while a download ran, or left by a kill. It is removed, and never uploaded. A
// user's file that merely ends in the suffix is not ours: it stays (and is not uploaded either).
TEST_F(EngineReal, LeftoverTemporaryFilesAreRemovedAtStart) {
  const std::string moved = fs::TempPathFor("/moved away/big.bin");
  write(root() / moved.substr(1), "partial");
  write(root() / "x.nimbrel-tmp", "the user's");
  write(root() / "kept.txt", "kept");
  // Names as downloads and conflict copies give their temporary files, also for the longest name.
  write(root() / fs::TempPathFor("/report.pdf").substr(1), "partial");
  write(root() / fs::TempPathFor(ConflictCopyPath("/kept.txt", clock_.Now())).substr(1), "partial");
  write(root() / fs::TempPathFor("/" + std::string(fs::kMaxNameBytes, 'n')).substr(1), "partial");
  const std::string out = startAndWait();
  EXPECT_NE(out.find("Removed a leftover temporary file: " + moved + "\n"), std::string::npos) << out;
  EXPECT_EQ(names(root()),
            (std::vector<std::string>{".nimbrel-folder", "kept.txt", "moved away", "x.nimbrel-tmp"}));
  EXPECT_EQ(read(root() / "x.nimbrel-tmp"), "the user's");
  EXPECT_TRUE(std::filesystem::is_empty(root() / "moved away"));
  EXPECT_EQ(listing().find("nimbrel-tmp"), std::string::npos) << listing();
}

// At a first sync, a file that differs from the service's keeps its local version as a conflict
// copy; when that copy cannot be made, the path is left alone.
TEST_F(EngineReal, AFirstSyncNeverReplacesADifferingFileWithoutACopy) {
  put("/kept.txt", "service");
  put("/blocked.txt", "service");
  write(root() / "kept.txt", "mine");
  write(root() / "blocked.txt", "mine too");
  faults_->FailCall("CreateFile", ENOSPC, 1, 1, "blocked.conflict-");
  const std::string out = startAndWait();
  EXPECT_EQ(read(root() / "kept.txt"), "service");
  EXPECT_EQ(read(root() / (std::string("kept.") + kMark + ".txt")), "mine");
  EXPECT_EQ(read(root() / "blocked.txt"), "mine too");
  EXPECT_NE(
      out.find("Conflict on /blocked.txt left alone this round: create conflict copy: write conflict copy: "),
      std::string::npos)
      << out;
  EXPECT_TRUE(onServer("/blocked.txt", "service"));
}

// When the local version of a conflict wins, the service's version is fetched into a conflict copy
// before the upload replaces it. When that copy cannot be made (its fetch fails, or writing or
// placing it fails), the path is left alone this round: the service keeps its version, the local
// file stays as it is and nothing is queued for it. The next start settles it, both versions kept.
TEST_F(EngineReal, AConflictWhoseServiceCopyCannotBeMadeIsLeftAlone) {
  const struct {
    std::string name;
    std::function<void(const std::string& stem)> fault;
  } kCases[] = {
      // Not tied to the path, so this one comes first, while no other conflict is open.
      {"its fetch fails",
       [&](const std::string&) { ASSERT_TRUE(server_->FailRequests("/api/v1/sync/download-url", 1, 500)); }},
      {"writing it fails", [&](const std::string& stem) { faults_->FailCall("Write", ENOSPC, 1, 1, stem); }},
      {"placing it fails",
       [&](const std::string& stem) { faults_->FailCall("RenameNoReplace", EIO, 1, 1, stem); }},
  };
  auto stemOf = [](size_t i) { return "doc" + std::to_string(i); };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    put("/" + stemOf(i) + ".txt", "base");
    write(root() / (stemOf(i) + ".txt"), "base");
  }
  startAndWait();
  engine_->Stop();
  auto copiesOf = [&](const std::string& stem) {
    std::vector<std::string> copies;
    for (const auto& name : names(root())) {
      if (name.starts_with(stem + ".conflict-")) copies.push_back(name);
    }
    return copies;
  };
  // Each round opens the conflict of one case and settles that of the case before it.
  for (size_t i = 0; i <= std::size(kCases); ++i) {
    if (i < std::size(kCases)) {
      SCOPED_TRACE(kCases[i].name);
      const std::string stem = stemOf(i);
      put("/" + stem + ".txt", "theirs");
      write(root() / (stem + ".txt"), "mine");
      touch(root() / (stem + ".txt"), 1h);  // the local version wins
      kCases[i].fault(stem);
      const std::string out = startAndWait();
      EXPECT_NE(out.find("Conflict on /" + stem + ".txt left alone this round: create conflict copy: "),
                std::string::npos)
          << out;
      EXPECT_EQ(read(root() / (stem + ".txt")), "mine");
      EXPECT_TRUE(onServer("/" + stem + ".txt", "theirs")) << listing();
      EXPECT_TRUE(copiesOf(stem).empty());
      EXPECT_TRUE(tempFiles().empty());
      EXPECT_EQ(opOf("/" + stem + ".txt", state::OpKind::kUpload).Path, "");
    } else {
      startAndWait();
    }
    engine_->Stop();
    if (i == 0) continue;
    SCOPED_TRACE("settled: " + kCases[i - 1].name);
    const std::string stem = stemOf(i - 1);
    const auto copies = copiesOf(stem);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(root() / copies[0]), "theirs");
    EXPECT_TRUE(onServer("/" + stem + ".txt", "mine")) << listing();
  }
}

// Only what the lists admit is synced; the include folders are made at start.
TEST_F(EngineReal, SelectiveSyncLimitsBothDirections) {
  config::Config c = settings();
  c.Selective.Include = std::vector<std::string>{"/Vault/", "/Made/"};
  c.Selective.Exclude = std::vector<std::string>{"/Vault/private"};
  makeEngine(manager_.get(), client_.get(), c);
  write(root() / "Vault/a.txt", "a");
  write(root() / "Vault/private/b.txt", "b");
  write(root() / "Other/c.txt", "c");
  put("/Vault/from-service.txt", "s");
  put("/Elsewhere/d.txt", "d");
  startAndWait();
  EXPECT_TRUE(std::filesystem::is_directory(root() / "Made"));
  EXPECT_TRUE(onServer("/Vault/a.txt", "a"));
  EXPECT_EQ(read(root() / "Vault/from-service.txt"), "s");
  const std::string ls = listing();
  EXPECT_EQ(ls.find("private"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("/Other"), std::string::npos) << ls;
  EXPECT_FALSE(std::filesystem::exists(root() / "Elsewhere/d.txt"));
}

// Ignored entries take no part in either direction: the folder's patterns and the built-in list
// keep local files off the service and the service's files off this device; and a pattern that
// appears later deletes nothing on either side, when the local copy goes, when the service's goes,
// or when both stay and change.
TEST_F(EngineReal, IgnoredEntriesAreNeitherSentNorFetchedAndANewPatternDeletesNothing) {
  write(root() / ".nimbrelignore", "# build output\n*.log\nbuild/\n!keep.log\n");
  write(root() / "a.txt", "a");
  write(root() / "run.log", "log");
  write(root() / "keep.log", "kept");
  write(root() / "build/out.o", "obj");
  write(root() / "notes/#draft.org#", "autosave");
  write(root() / "notes/draft.org~", "backup");
  write(root() / "mine.csv", "mine v1");
  write(root() / "theirs.csv", "theirs v1");
  write(root() / "both.csv", "both v1");
  write(root() / "proj/data.csv", "data");
  write(root() / "proj/notes.txt", "notes");
  write(root() / "gone/kept.csv", "kept");
  write(root() / "gone/other.txt", "other");
  put("/service.log", "from the service");
  startAndWait();
  const std::string first = listing();
  for (const char* name : {"run.log", "build", "#draft", "draft.org~", "nimbrelignore"}) {
    EXPECT_EQ(first.find(name), std::string::npos) << name << "\n" << first;
  }
  EXPECT_TRUE(onServer("/a.txt", "a"));
  EXPECT_TRUE(onServer("/keep.log", "kept"));
  EXPECT_TRUE(onServer("/mine.csv", "mine v1"));
  EXPECT_FALSE(std::filesystem::exists(root() / "service.log"));
  EXPECT_TRUE(onServer("/service.log", "from the service"));
  engine_->Stop();

  // A new pattern; then the local copy of one file goes, the service's of another, and both sides
  // of a third change.
  write(root() / ".nimbrelignore", "*.log\nbuild/\n!keep.log\n*.csv\n");
  std::filesystem::remove(root() / "mine.csv");
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/theirs.csv"));
  put("/both.csv", "both v2 there");
  write(root() / "both.csv", "both v2 here");
  std::filesystem::remove(root() / "run.log");
  // Folders that go on one side while they hold a newly ignored file: the file stays on the other.
  std::filesystem::remove_all(root() / "proj");
  ASSERT_TRUE(server_->RemoveFile(kEmail, "/gone"));
  startAndWait();
  EXPECT_TRUE(onServer("/proj/data.csv", "data")) << listing();
  EXPECT_EQ(listing().find("/proj/notes.txt"), std::string::npos) << listing();
  EXPECT_EQ(read(root() / "gone/kept.csv"), "kept");
  EXPECT_FALSE(std::filesystem::exists(root() / "gone/other.txt"));
  EXPECT_TRUE(onServer("/mine.csv", "mine v1")) << listing();
  EXPECT_EQ(read(root() / "theirs.csv"), "theirs v1");
  EXPECT_EQ(read(root() / "both.csv"), "both v2 here");
  EXPECT_TRUE(onServer("/both.csv", "both v2 there")) << listing();
  EXPECT_TRUE(onServer("/service.log", "from the service"));
  EXPECT_EQ(read(root() / "build/out.o"), "obj");
  EXPECT_EQ(read(root() / "notes/#draft.org#"), "autosave");
}

// Switched off in the configuration, the built-in list ignores nothing; the folder's patterns
// still hold.
TEST_F(EngineReal, TheBuiltInIgnoreListCanBeSwitchedOff) {
  config::Config c = settings();
  c.IgnoreDefaults = false;
  makeEngine(manager_.get(), client_.get(), c);
  write(root() / ".nimbrelignore", "*.log\n");
  write(root() / "draft.org~", "backup");
  write(root() / "run.log", "log");
  startAndWait();
  EXPECT_TRUE(onServer("/draft.org~", "backup")) << listing();
  EXPECT_EQ(listing().find("run.log"), std::string::npos) << listing();
}

// A folder deleted here while the engine was stopped, while the service holds below it what this
// device may not delete: a file it synced before its folder was excluded here, one that arrived
// there since in that folder, and a newer version from another device. Only the files synced here
// and unchanged there are deleted on the service; the rest stays, and the newer version comes back.
TEST_F(EngineReal, AFolderDeletedWhileStoppedDeletesOnlyWhatThisDeviceSyncedUnchanged) {
  write(root() / "d/a.txt", "a");
  write(root() / "d/b.txt", "b1");
  write(root() / "d/sub/s.txt", "s");
  write(root() / "d/x/f.txt", "synced, then excluded");
  startAndWait();
  engine_->Stop();
  ASSERT_TRUE(onServer("/d/a.txt", "a") && onServer("/d/b.txt", "b1") &&
              onServer("/d/x/f.txt", "synced, then excluded"))
      << listing();

  config::Config c = settings();
  c.Selective.Exclude = std::vector<std::string>{"/d/x"};
  makeEngine(manager_.get(), client_.get(), c);
  put("/d/x/e.txt", "excluded here");
  put("/d/b.txt", "b2");
  std::filesystem::remove_all(root() / "d");
  const std::string out = startAndWait();
  const std::string ls = listing();
  EXPECT_TRUE(onServer("/d/x/e.txt", "excluded here")) << ls << out;
  EXPECT_TRUE(onServer("/d/x/f.txt", "synced, then excluded")) << ls << out;
  EXPECT_TRUE(onServer("/d/b.txt", "b2")) << ls << out;
  EXPECT_EQ(ls.find("/d/a.txt"), std::string::npos) << ls << out;
  EXPECT_EQ(ls.find("/d/sub/s.txt"), std::string::npos) << ls << out;
  EXPECT_EQ(read(root() / "d/b.txt"), "b2");
  EXPECT_FALSE(std::filesystem::exists(root() / "d/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(root() / "d/x"));
}

// The stored state belongs to one account, server and folder: signing in as another account, or
// pointing the setting at an empty folder, syncs as a first sync and deletes nothing on either side.
TEST_F(EngineReal, AnotherAccountOrFolderDeletesNothing) {
  put("/ann.txt", "ann's");
  write(root() / "local.txt", "here");
  startAndWait();
  engine_->Stop();

  ASSERT_TRUE(server_->AddUser("bob@example.com", kPassword));
  auto bob = signIn("bob@example.com", kPassword);
  ASSERT_TRUE(bob);
  auto bobClient = remote::NewClient(bob.get());
  makeEngine(bob.get(), bobClient.get(), settings());
  const std::string out = startAndWait();
  EXPECT_NE(out.find("another account, server or folder"), std::string::npos) << out;
  EXPECT_EQ(read(root() / "ann.txt"), "ann's");
  EXPECT_EQ(read(root() / "local.txt"), "here");
  EXPECT_TRUE(onServer("/ann.txt", "ann's"));
  EXPECT_TRUE(onServer("/local.txt", "here", "bob@example.com"));
  engine_.reset();

  // Back as ann, on an empty folder.
  config::Config c = settings();
  c.SyncFolder = (base_ / "elsewhere").string();
  std::filesystem::create_directories(c.SyncFolder);
  makeEngine(manager_.get(), client_.get(), c);
  startAndWait();
  EXPECT_TRUE(onServer("/ann.txt", "ann's"));
  EXPECT_TRUE(onServer("/local.txt", "here"));
  EXPECT_EQ(read(base_ / "elsewhere/local.txt"), "here");
  EXPECT_EQ(read(root() / "local.txt"), "here");
}

// The lifecycle: signed out refuses to start; a second start while running adds nothing; a stopped
// engine starts again; pause and resume report their states.
TEST_F(EngineReal, LifecycleStartsOnceAndAgainAfterAStop) {
  write(root() / "a.txt", "a");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Starting full reconciliation"), out.rfind("Starting full reconciliation")) << out;

  engine_->Pause();
  EXPECT_EQ(engine_->GetState(), SyncState::kPaused);
  EXPECT_TRUE(engine_->IsPaused());
  engine_->Resume();
  EXPECT_FALSE(engine_->IsPaused());
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }));

  engine_->Stop();
  engine_->Stop();
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
  write(root() / "b.txt", "b");
  startAndWait();
  EXPECT_TRUE(onServer("/b.txt", "b"));
  engine_->Stop();

  // An empty or relative folder setting is refused: it would sync whatever folder the daemon was
  // started in.
  const std::string folder = cfg_->Get().SyncFolder;
  for (const char* bad : {"", "relative-sync-folder"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(cfg_->Update([&](config::Config& c) { c.SyncFolder = bad; }));
    auto refused = engine_->Start();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("create sync folder: the sync folder setting"))
        << refused.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists("relative-sync-folder"));
  ASSERT_TRUE(cfg_->Update([&](config::Config& c) { c.SyncFolder = folder; }));

  ASSERT_TRUE(manager_->Logout());
  std::filesystem::remove_all(root());
  auto s = engine_->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not logged in");
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
  EXPECT_FALSE(std::filesystem::exists(root()));
}

class EngineScripted : public EngineTest<test::ScriptedService> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    makeEngine(manager_.get(), client_.get(), settings());
  }
};

// The manifest of one file /f with content "x" at cursor 3.
FaultReply manifestOfF() {
  return FaultReply::Json(200,
                          R"({"type":"full","cursor":3,"files":[{"path":"/f","sha256":")" + sha256Hex("x") +
                              R"(","sizeBytes":1,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z"}]})");
}

// A failed start-up sync says why and is tried again by itself, after growing delays on the clock,
// and at once on Resume, until it completes; a Stop ends the waiting.
TEST_F(EngineScripted, AFailedStartUpSyncIsTriedAgainUntilItCompletes) {
  std::atomic<int> manifests{0};
  std::atomic<bool> back{false};
  setRoute([&](const FaultRequest& r) {
    if (r.target != "/api/v1/sync/manifest") return FaultReply::Status(404, "no route");
    ++manifests;
    return back ? FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[]})")
                : FaultReply::Status(500, "boom");
  });
  startAndWait(SyncState::kError);
  EXPECT_EQ(engine_->GetError(),
            "Initial sync failed: fetch manifest: manifest request failed (HTTP 500): boom");
  EXPECT_EQ(engine_->Snapshot().error, engine_->GetError());
  EXPECT_EQ(engine_->Snapshot().lastSync, "");

  // Tried again after 2 s, then 4 s, 8 s ...
  for (int attempt = 2; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    const auto delay = kFirstStartupRetry * (1 << (attempt - 2));
    EXPECT_EQ(clock_.NextDeadline(), clock_.SteadyNow() + delay);
    clock_.Advance(delay - 1ms);
    EXPECT_EQ(manifests.load(), attempt - 1) << "tried again before its delay";
    clock_.Advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return manifests.load() == attempt; }));
  }
  // ... up to the cap.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    const auto before = manifests.load();
    clock_.Advance(kMaxStartupRetry);
    ASSERT_TRUE(test::eventually([&] { return manifests.load() == before + 1; }));
  }
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(clock_.NextDeadline(),
            clock_.SteadyNow() + std::chrono::steady_clock::duration(kMaxStartupRetry));
  EXPECT_EQ(engine_->GetState(), SyncState::kError);

  // Resume tries at once; once the service answers, the sync completes.
  back = true;
  const auto before = manifests.load();
  engine_->Resume();
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }))
      << engine_->GetError();
  EXPECT_EQ(manifests.load(), before + 1);
  EXPECT_NE(engine_->Snapshot().lastSync, "");
  engine_->Stop();
  EXPECT_EQ(engine_->GetError(), "");

  // A Stop ends a start-up sync that waits to be tried again.
  back = false;
  startAndWait(SyncState::kError);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  engine_->Stop();
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
}

// Operations that meet an outage during the start-up sync cost no attempts: the sync itself is
// complete, the state says what it waits for, and once the service is back they are carried out
// by themselves.
TEST_F(EngineScripted, AnOutageDuringTheStartUpSyncIsWaitedOut) {
  std::atomic<bool> back{false};
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") return manifestOfF();
    if (!back) return FaultReply::Status(503, "later");
    if (r.target == "/api/v1/sync/download-url")
      return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("f") + R"("})");
    if (r.target == "/blob/f") return FaultReply::Status(200, "x");
    return FaultReply::Json(200, "{}");
  });
  startAndWait(SyncState::kError);
  EXPECT_EQ(engine_->GetError(),
            "Waiting for the service: download /f: get download url: download url request failed (HTTP 503): "
            "later");
  EXPECT_EQ(engine_->Snapshot().pendingDownloads, 1);
  EXPECT_EQ(opOf("/f", state::OpKind::kDownload).Retries, 0);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(kMaxOutageDelay);
  }
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(opOf("/f", state::OpKind::kDownload).Retries, 0);
  EXPECT_EQ(engine_->Snapshot().lastSync, "");

  back = true;
  // The transfer task may still be on its way to its next wait (other engine tasks wait on the clock
  // too, so a count of waiters does not show it): time goes on until the queue is through.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine_->GetState() != SyncState::kSynced) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << engine_->GetError();
    clock_.Advance(kMaxOutageDelay);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(read(root() / "f"), "x");
  EXPECT_NE(engine_->Snapshot().lastSync, "");
}

// An operation that cannot succeed shows as "error" naming its path and cause from its first
// failure, never as "synced", while it is tried a few times with growing delays and once it is
// stuck; Resume re-arms it, and once the cause is gone it completes.
TEST_F(EngineScripted, AStuckOperationIsAnErrorUntilResumeCarriesItOut) {
  std::atomic<bool> allowed{false};
  std::atomic<int> tries{0};
  std::atomic<int> manifests{0};
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") {
      ++manifests;
      return manifestOfF();
    }
    if (r.target == "/api/v1/sync/download-url") {
      ++tries;
      if (!allowed) return FaultReply::Json(403, R"({"error":"forbidden"})");
      return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("f") + R"("})");
    }
    if (r.target == "/blob/f") return FaultReply::Status(200, "x");
    return FaultReply::Json(200, "{}");
  });
  const std::string want =
      R"(Download failed for /f: get download url: download url request failed (HTTP 403): {"error":"forbidden"})";
  ASSERT_TRUE(engine_->Start());
  for (int attempt = 1; attempt < state::kMaxRetries; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(test::eventually([&] { return tries.load() == attempt; }));
    // The failure is recorded and the transfer task sleeps until the retry is due (other engine
    // tasks wait on the clock too, so the count of waiters alone says nothing).
    const auto delay = kFirstRetryDelay * (1 << (attempt - 1));
    ASSERT_TRUE(test::eventually([&] { return clock_.NextDeadline() == clock_.SteadyNow() + delay; }));
    EXPECT_EQ(engine_->GetState(), SyncState::kError);
    EXPECT_EQ(engine_->GetError(), want);
    EXPECT_EQ(engine_->Snapshot().pendingDownloads, 1) << "a failing operation is still pending";
    clock_.Advance(delay);
  }
  ASSERT_TRUE(test::eventually([&] { return store_->GetStuckOps()->size() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kError; }));
  EXPECT_EQ(tries.load(), state::kMaxRetries);
  EXPECT_EQ(engine_->GetError(), want);
  EXPECT_EQ(engine_->Snapshot().pendingDownloads, 0) << "stuck operations are not counted as pending";
  // Not tried again by itself, nor queued again by the periodic check of the folder, and the
  // error stays.
  ASSERT_TRUE(idle());
  clock_.Advance(std::chrono::hours(2));
  ASSERT_TRUE(test::eventually([&] { return manifests.load() == 2; }));
  ASSERT_TRUE(idle());  // once the check is over
  EXPECT_EQ(tries.load(), state::kMaxRetries);
  EXPECT_EQ(engine_->GetError(), want);
  const auto seen = states();
  const auto errors = std::count(seen.begin(), seen.end(), SyncState::kError);

  // With the cause gone, Resume brings it in.
  allowed = true;
  engine_->Resume();
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }))
      << engine_->GetError();
  EXPECT_EQ(read(root() / "f"), "x");
  EXPECT_TRUE(store_->GetStuckOps()->empty());
  EXPECT_EQ(errors, 1) << "the same error is reported once";
}

// A failing operation is an error from its first failure, naming its path and cause and how many
// fail, while it still counts as pending; one that succeeds at its next attempt leaves nothing
// behind. A download the service refuses with 404 while its manifest lists the file is one of them,
// not dropped.
TEST_F(EngineScripted, FailingOperationsShowFromTheirFirstFailure) {
  std::atomic<int> fTries{0};
  std::atomic<bool> gServed{false};
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") {
      std::string files;
      for (const auto& [path, content] : {std::pair{"/f", "x"}, std::pair{"/g", "y"}}) {
        if (!files.empty()) files += ",";
        files += R"({"path":")" + std::string(path) + R"(","sha256":")" + sha256Hex(content) +
                 R"(","sizeBytes":1,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z"})";
      }
      return FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[)" + files + "]}");
    }
    if (r.target == "/api/v1/sync/download-url") {
      const std::string path = pathOf(r);
      if (path == "/f" && ++fTries == 1) return FaultReply::Json(403, "forbidden");
      if (path == "/g" && !gServed) return FaultReply::Json(404, "missing");
      return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL(path.substr(1)) + R"("})");
    }
    if (r.target == "/blob/f") return FaultReply::Status(200, "x");
    if (r.target == "/blob/g") return FaultReply::Status(200, "y");
    return FaultReply::Json(200, "{}");
  });
  ASSERT_TRUE(engine_->Start());
  const std::string fFails =
      "Download failed for /f: get download url: download url request failed (HTTP 403): forbidden";
  const std::string gFails =
      "Download failed for /g: get download url: download url request failed (HTTP 404): missing";
  ASSERT_TRUE(test::eventually([&] { return engine_->GetError() == fFails + " (and 1 more)"; }))
      << engine_->GetError();
  EXPECT_EQ(engine_->GetState(), SyncState::kError);
  EXPECT_EQ(engine_->Snapshot().pendingDownloads, 2);

  // /f goes through at its next attempt and leaves nothing behind; /g is still refused.
  clock_.Advance(kFirstRetryDelay);
  ASSERT_TRUE(test::eventually([&] { return engine_->GetError() == gFails; })) << engine_->GetError();
  EXPECT_EQ(read(root() / "f"), "x");
  EXPECT_EQ(engine_->Snapshot().pendingDownloads, 1);
  EXPECT_EQ(opOf("/g", state::OpKind::kDownload).Retries, 2);

  gServed = true;
  clock_.Advance(2 * kFirstRetryDelay);
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }))
      << engine_->GetError();
  EXPECT_EQ(engine_->GetError(), "");
  EXPECT_EQ(read(root() / "g"), "y");
}

// An idle daemon whose service went away says so once it has not been reachable for a minute, and
// since when; once the service answers again it is "synced" again.
TEST_F(EngineScripted, AServiceUnreachableForAMinuteIsAnError) {
  std::atomic<bool> down{false};
  std::atomic<int> polls{0};
  setRoute([&](const FaultRequest& r) {
    if (r.target.starts_with("/api/v1/sync/manifest?since=")) ++polls;
    if (down) {
      FaultReply dropped;
      dropped.drop = true;
      return dropped;
    }
    if (r.target == "/api/v1/sync/manifest")
      return FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[]})");
    if (r.target.starts_with("/api/v1/sync/manifest?since="))
      return FaultReply::Json(200, R"({"type":"incremental","cursor":3,"changes":[]})");
    return FaultReply::Json(200, "{}");
  });
  startAndWait();
  down = true;
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  const std::string since = state::FormatTime(clock_.Now());
  ASSERT_TRUE(test::eventually([&] { return polls.load() >= 1; }));
  // Not yet a minute: the state stays.
  ASSERT_TRUE(
      test::eventually([&] { return clock_.NextDeadline() == clock_.SteadyNow() + kUnreachableGrace; }));
  EXPECT_EQ(engine_->GetState(), SyncState::kSynced);

  clock_.Advance(kUnreachableGrace);
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kError; }));
  const std::string error = engine_->GetError();
  EXPECT_TRUE(error.starts_with("The service has not been reachable since " + since + ": fetch changes: "))
      << error;
  EXPECT_TRUE(error.ends_with("; local changes are kept and sent once it is back")) << error;

  down = false;
  ASSERT_TRUE(idle());
  clock_.Advance(kPoll);
  ASSERT_TRUE(test::eventually([&] { return engine_->GetState() == SyncState::kSynced; }))
      << engine_->GetError();
  EXPECT_EQ(engine_->GetError(), "");
}

// The check of the whole folder asks the service for its manifest once per interval of the
// setting, and never once the setting is 0.
TEST_F(EngineScripted, TheFolderCheckFollowsItsSetting) {
  std::atomic<int> manifests{0};
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") {
      ++manifests;
      return FaultReply::Json(200, R"({"type":"full","cursor":3,"files":[]})");
    }
    if (r.target.starts_with("/api/v1/sync/manifest?since="))
      return FaultReply::Json(200, R"({"type":"incremental","cursor":3,"changes":[]})");
    return FaultReply::Json(200, "{}");
  });
  startAndWait();
  const auto interval = std::chrono::seconds(config::kDefaultVerifyIntervalSeconds);
  ASSERT_TRUE(idle());
  clock_.Advance(interval - 1s);
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifests.load(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(test::eventually([&] { return manifests.load() == 2; }));

  ASSERT_TRUE(cfg_->Update([](config::Config& c) { c.VerifyIntervalSeconds = 0; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(idle());
    clock_.Advance(interval);
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(manifests.load(), 2);
  EXPECT_EQ(engine_->GetState(), SyncState::kSynced);
}

// Stop in the middle of a download: it returns, nothing runs afterwards, the download is neither
// failed nor half written, and the state is "logged_out".
TEST_F(EngineScripted, StopEndsAStartUpSyncMidTransfer) {
  const std::string hash = sha256Hex("big");
  setRoute([&](const FaultRequest& r) {
    if (r.target == "/api/v1/sync/manifest") {
      return FaultReply::Json(
          200, R"({"type":"full","cursor":3,"files":[{"path":"/big","sha256":")" + hash +
                   R"(","sizeBytes":3,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z"}]})");
    }
    if (r.target == "/api/v1/sync/download-url") {
      return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("big") + R"("})");
    }
    FaultReply held = FaultReply::Status(200, "b");
    held.declaredLength = 3;
    held.stall = true;
    return held;
  });
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(test::eventually([&] { return !tempFiles().empty(); }));
  engine_->Stop();
  EXPECT_EQ(engine_->GetState(), SyncState::kLoggedOut);
  EXPECT_TRUE(tempFiles().empty());
  auto op = opOf("/big", state::OpKind::kDownload);
  EXPECT_EQ(op.Retries, 0);
  const size_t seen = states().size();
  EXPECT_EQ(states().back(), SyncState::kLoggedOut);
  EXPECT_EQ(states().size(), seen);
}

}  // namespace
}  // namespace engine
