#include "engine/transfer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "engine/conflict.h"
#include "engine/delta.h"
#include "engine/whole_second_folder.h"
#include "fake_clock.h"
#include "service_fixture.h"

namespace engine {
namespace {

using test::sha256Hex;
using ::testing::FaultReply;
using ::testing::FaultRequest;
using namespace std::chrono_literals;

TEST(MediaTypeFor, UsesTheLastExtensionOfTheName) {
  const struct {
    std::string_view path, want;
  } kCases[] = {
      {"/report.pdf", "application/pdf"},         {"/a/NOTES.TXT", "text/plain"},
      {"/notes", "application/octet-stream"},     {"/a.b/notes", "application/octet-stream"},
      {"/x.tar.gz", "application/gzip"},          {"/x.unknownext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(MediaTypeFor(c.path), c.want);
  }
}

TEST(DeletionNotice, SaysHowManyAndHowToGetThemBack) {
  using namespace std::chrono_literals;
  const struct {
    int64_t entries, keptDays;
    std::chrono::steady_clock::duration elapsed;
    std::string line;
  } kCases[] = {
      {100, 30, 0s, ""},
      {101, 30, 0s,
       "Deleted 101 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)"},
      {3590, 30, 2s,
       "Deleted 3590 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)"},
      {3590, 30, 5min + 1s,
       "Deleted 3590 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 15m)"},
      {500, 1, 50min,
       "Deleted 500 files on the service (kept 1 day: nimbrel-sync restore --deleted --since 55m)"},
      {500, 7, 3h,
       "Deleted 500 files on the service (kept 7 days: nimbrel-sync restore --deleted --since 4h)"},
      {500, 7, 72h,
       "Deleted 500 files on the service (kept 7 days: nimbrel-sync restore --deleted --since 4d)"},
      {3590, 0, 0s, "Deleted 3590 files on the service (the service keeps no deleted files)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DeletionNotice(c.entries, c.keptDays, c.elapsed), c.line);
  }
}

class TransferReal : public test::RealService {
 protected:
  void SetUp() override {
    RealService::SetUp();
    if (HasFatalFailure()) return;
    queue_ = std::make_unique<TransferQueue>(client_.get(), store_.get(), faults_.get(), 4, &clock_);
  }
  void TearDown() override {
    queue_.reset();
    RealService::TearDown();
  }
  void queue(const std::string& path, state::OpKind type, const std::string& sha = "",
             std::optional<std::string> local = std::nullopt) {
    ASSERT_TRUE(store_->AddPendingOp({.Path = path, .Kind = type, .SHA256 = sha, .LocalSHA256 = local}));
  }
  // Runs `text` on the state database through a connection of its own, as another program would.
  void sql(const std::string& text) { sqlPath(store_->path(), text); }
  static void sqlPath(const std::string& path, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
    const std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  ::testing::FakeClock clock_;
  std::unique_ptr<TransferQueue> queue_;
};

// A service that moves 200,000 bytes a second each way, so that a transfer is seen half-way.
class TransferThrottled : public TransferReal {
 protected:
  ::testing::ServerProcess::Options serverOptions() const override {
    return {.extra_args = {"--transfer-rate", "200000"}};
  }
  // Waits (up to 20 s) until the table shows one transfer with some of its bytes, and with `part`
  // not yet all of them. An upload counts the bytes as it hands them to the connection, which
  // takes a file this small into its buffers at once while the service reads it slowly.
  std::optional<TransferInfo> midway(const TransferProgress& table, bool part) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto rows = table.Snapshot();
      if (rows.size() == 1 && rows[0].doneBytes > 0 && (!part || rows[0].doneBytes < rows[0].totalBytes)) {
        return rows[0];
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

// Each transfer's bytes are seen as they move, up and down, with a rate and the time left from the
// clock; the row goes when the transfer ends.
TEST_F(TransferThrottled, ProgressIsSeenWhileTheBytesMove) {
  TransferProgress table(&clock_);
  queue_->Progress = &table;
  const std::string content(600000, 'p');
  write(root() / "big.bin", content);
  for (const state::OpKind kind : {state::OpKind::kUpload, state::OpKind::kDownload}) {
    const bool up = kind == state::OpKind::kUpload;
    SCOPED_TRACE(up ? "upload" : "download");
    if (!up) std::filesystem::remove(root() / "big.bin");
    ASSERT_TRUE(store_->AddPendingOp({.Path = "/big.bin",
                                      .Kind = kind,
                                      .SHA256 = sha256Hex(content),
                                      .SizeBytes = 600000,
                                      .LocalSHA256 = ""}));
    base::Status ran;
    std::thread run([&] { ran = queue_->ProcessPending(); });
    auto seen = midway(table, !up);
    if (seen) {
      EXPECT_EQ(seen->path, "/big.bin");
      EXPECT_EQ(seen->direction, up ? "up" : "down");
      EXPECT_EQ(seen->totalBytes, 600000);
      EXPECT_EQ(seen->bytesPerSecond, 0) << "no rate before the transfer has run a while";
      EXPECT_EQ(seen->secondsLeft, -1);
      clock_.Advance(2s);
      const auto later = table.Snapshot();
      ASSERT_EQ(later.size(), 1u);
      EXPECT_GT(later[0].bytesPerSecond, 0);
      // The rate is the bytes moved over the two seconds the clock went on.
      EXPECT_EQ(later[0].bytesPerSecond, std::max<int64_t>(1, later[0].doneBytes / 2));
      if (!up) {
        EXPECT_GT(later[0].secondsLeft, 0);
      }
    }
    run.join();
    ASSERT_TRUE(seen) << "the transfer was never seen under way";
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(table.Snapshot().empty()) << "a finished transfer leaves the table";
    EXPECT_EQ(read(root() / "big.bin"), content);
  }
  queue_->Progress = nullptr;
}

// Names a user may give files, sent up and fetched back byte for byte, with the rows that record
// them, and no temporary file left anywhere.
TEST_F(TransferReal, FilesTravelBothWaysUnderAnyName) {
  const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"/plain.txt", "plain"},
      {"/with space.txt", "spaces"},
      {"/ünï cødé/ファイル.md", "unicode"},
      {"/-leading-dash", "dash"},
      {"/deep/er/still/file.bin", std::string(300000, 'x')},
      // The longest names a file may have: their temporary names are cut to fit.
      {"/" + std::string(fs::kMaxNameBytes, 'n'), "longest"},
      {"/deep/" + std::string(fs::kMaxNameBytes - 4, 'n') + ".txt", "longest with extension"},
  };
  for (const auto& [path, content] : kFiles) {
    write(root() / path.substr(1), content);
    queue(path, state::OpKind::kUpload, sha256Hex(content));
  }
  std::filesystem::create_directories(root() / "folder");
  queue("/folder", state::OpKind::kUpload);
  auto sent = queue_->ProcessPending();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  const std::string ls = listing();
  for (const auto& [path, content] : kFiles) {
    EXPECT_NE(ls.find(serverLine(path, content)), std::string::npos) << path << "\n" << ls;
    auto row = *store_->GetLocalFile(path);
    ASSERT_TRUE(row) << path;
    EXPECT_EQ(row->SHA256, sha256Hex(content));
    EXPECT_EQ(*store_->GetRemoteFileSHA256(path), sha256Hex(content));
  }
  EXPECT_NE(ls.find("/folder/\t"), std::string::npos) << ls;

  std::filesystem::remove_all(root());
  std::filesystem::create_directories(root());
  for (const auto& [path, content] : kFiles) queue(path, state::OpKind::kDownload, sha256Hex(content), "");
  ASSERT_TRUE(queue_->ProcessPending());
  for (const auto& [path, content] : kFiles) EXPECT_EQ(read(root() / path.substr(1)), content) << path;
  EXPECT_TRUE(tempFiles().empty());
}

// A download replaces a local file only with the announced content, and only while the local file
// is still the one that was compared. Otherwise the local file stays as it is, the download is
// dropped (tried again as it was, it would be refused for ever and the edit never sent), and the
// path is handed back to be decided again.
TEST_F(TransferReal, ADownloadReplacesOnlyWhatWasCompared) {
  ASSERT_TRUE(server_->PutFile(kEmail, "/f.txt", "service"));
  const struct {
    std::string name;
    std::string announced;
    std::optional<std::string> local;  // what the download may replace
    std::string before;                // the local file, if any
    bool replaced;
  } kCases[] = {
      {"compared file", sha256Hex("service"), sha256Hex("mine"), "mine", true},
      {"nothing checked", sha256Hex("service"), std::nullopt, "mine", true},
      {"no file expected, none there", sha256Hex("service"), "", "", true},
      {"no announced hash", "", sha256Hex("mine"), "mine", true},
      {"edited since it was compared", sha256Hex("service"), sha256Hex("old"), "mine", false},
      {"a file appeared where none was", sha256Hex("service"), "", "mine", false},
  };
  std::vector<std::string> kept;
  queue_->OnEditKept = [&](const std::string& path) {
    // Handed back only once the download is gone, so the new look does not meet it.
    EXPECT_FALSE(store_->GetPendingOp(path, state::OpKind::kDownload).value());
    kept.push_back(path);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kept.clear();
    std::filesystem::remove(root() / "f.txt");
    if (!c.before.empty()) write(root() / "f.txt", c.before);
    queue("/f.txt", state::OpKind::kDownload, c.announced, c.local);
    auto s = queue_->ProcessPending();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(store_->GetPendingOps()->empty());
    EXPECT_EQ(read(root() / "f.txt"), c.replaced ? "service" : c.before);
    EXPECT_EQ(kept, c.replaced ? std::vector<std::string>{} : std::vector<std::string>{"/f.txt"});
    if (!c.replaced) {
      EXPECT_FALSE(store_->GetLocalFile("/f.txt").value()) << "nothing recorded as synced";
    }
    EXPECT_TRUE(tempFiles().empty());
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ForgetSyncedState(); }));
  }
  queue_->OnEditKept = nullptr;
}

// A downloaded file keeps a stamp, so the next scan takes its hash without reading it again. An
// edit right after the download, within the same second and at the same size, is still read: on
// a file system that keeps whole seconds of its times, only the pinned time tells it.
TEST_F(TransferReal, ADownloadIsStampedAndAnEditRightAfterItIsStillRead) {
  test::WholeSecondFolder coarse(*local_);
  TransferQueue coarseQueue(client_.get(), store_.get(), &coarse, 4, &clock_);
  ASSERT_TRUE(server_->PutFile(kEmail, "/f.txt", "service"));
  auto scanned = [&]() -> LocalFileInfo {
    auto local = ReadLocalSide(coarse, *store_);
    EXPECT_TRUE(local) << local.error().message();
    if (!local) return {};
    for (const auto& l : local->scan.entries) {
      if (l.path == "/f.txt") return l;
    }
    ADD_FAILURE() << "/f.txt not scanned";
    return {};
  };
  auto second = [] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); };
  // The download and the edit must fall in one second; a run that crosses a second is done again.
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, 5) << "no run fell within one second";
    std::filesystem::remove(root() / "f.txt");
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ForgetSyncedState(); }));
    queue("/f.txt", state::OpKind::kDownload, sha256Hex("service"), "");
    const auto began = second();
    ASSERT_TRUE(coarseQueue.ProcessPending());
    ASSERT_EQ(read(root() / "f.txt"), "service");
    auto row = store_->GetLocalFile("/f.txt");
    ASSERT_TRUE(row && *row && (*row)->Stamp);
    const LocalFileInfo idle = scanned();
    EXPECT_FALSE(idle.hashed);
    EXPECT_EQ(idle.sha256, sha256Hex("service"));

    write(root() / "f.txt", "SERVICE");  // in place: same inode, same size
    if (second() != began) continue;
    const LocalFileInfo edited = scanned();
    EXPECT_TRUE(edited.hashed);
    EXPECT_EQ(edited.sha256, sha256Hex("SERVICE"));
    break;
  }
}

// What the queue did is recorded in the activity: each operation done, with its direction and
// size; a failure with its cause and attempt; a conflict copy with its name and why.
TEST_F(TransferReal, TheActivityRecordsWhatWasDoneFailedAndKeptAsACopy) {
  write(root() / "a.txt", "hello");
  queue("/a.txt", state::OpKind::kUpload, sha256Hex("hello"));
  ASSERT_TRUE(queue_->ProcessPending());
  ASSERT_TRUE(server_->PutFile(kEmail, "/b.txt", "from the service"));
  faults_->FailCall("CreateFile", EACCES);
  queue("/b.txt", state::OpKind::kDownload, sha256Hex("from the service"), "");
  ASSERT_FALSE(queue_->ProcessPending());
  auto copy = queue_->FetchConflictCopy("/a.txt", sha256Hex("hello"));
  ASSERT_TRUE(copy) << copy.error().message();

  auto log = store_->GetActivity(0, 10);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 3u);
  const state::ActivityEntry& up = (*log)[0];
  EXPECT_EQ(up.Path, "/a.txt");
  EXPECT_EQ(up.Action, "upload");
  EXPECT_EQ(up.Direction, "up");
  EXPECT_EQ(up.Outcome, "done");
  EXPECT_EQ(up.At, clock_.Now());
  const state::ActivityEntry& failed = (*log)[1];
  EXPECT_EQ(failed.Path, "/b.txt");
  EXPECT_EQ(failed.Action, "download");
  EXPECT_EQ(failed.Direction, "down");
  EXPECT_EQ(failed.Outcome, "failed");
  EXPECT_TRUE(failed.Cause.starts_with("create temp file: ")) << failed.Cause;
  EXPECT_TRUE(failed.Cause.ends_with(" (attempt 1 of 5)")) << failed.Cause;
  const state::ActivityEntry& conflict = (*log)[2];
  EXPECT_EQ(conflict.Action, "conflict");
  EXPECT_EQ(conflict.Path, "/a.txt");
  EXPECT_EQ(conflict.CopyPath, *copy);
  EXPECT_EQ(conflict.SizeBytes, 5);
}

// A full disk, a failing rename and a failing folder creation each fail the download with their
// step's phrase, and leave the old file whole and no temporary file.
TEST_F(TransferReal, ADownloadThatCannotBeWrittenLeavesTheOldFile) {
  ASSERT_TRUE(server_->PutFile(kEmail, "/d/f.txt", std::string(200000, 's')));
  write(root() / "d/f.txt", "old");
  const struct {
    std::string name;
    std::function<void()> fault;
    std::string wantPrefix;
  } kCases[] = {
      {"full disk", [&] { faults_->SetFreeSpace(1000); },
       "write file: write /d/f.txt.<tag>.nimbrel-tmp: no space left"},
      {"sync fails", [&] { faults_->FailCall("Sync", EIO); }, "write file: "},
      {"rename fails", [&] { faults_->FailCall("Rename", EIO); }, "rename temp file: "},
      {"temp file refused", [&] { faults_->FailCall("CreateFile", EACCES); }, "create temp file: "},
      {"parent refused", [&] { faults_->FailCall("MakeDirs", EACCES); }, "create parent dir: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    queue("/d/f.txt", state::OpKind::kDownload, sha256Hex(std::string(200000, 's')));
    c.fault();
    auto s = queue_->ProcessPending();
    faults_->SetFreeSpace(-1);
    ASSERT_FALSE(s);
    EXPECT_TRUE(test::untagged(s.error().message())
                    .starts_with("1 operations failed; first: download /d/f.txt: " + c.wantPrefix))
        << s.error().message();
    EXPECT_TRUE(
        test::untagged(opOf("/d/f.txt", state::OpKind::kDownload).LastError).starts_with(c.wantPrefix));
    EXPECT_EQ(read(root() / "d/f.txt"), "old");
    EXPECT_TRUE(tempFiles().empty());
  }
}

// A downloaded file and a conflict copy fetched from the service are on the disk before they take
// their names: after its last write, each file is flushed before the rename that puts it in place,
// so a power loss never leaves a file of the folder empty or half written.
TEST_F(TransferReal, DownloadsAreFlushedBeforeTheyTakeTheirNames) {
  const std::string big(300000, 's');
  ASSERT_TRUE(server_->PutFile(kEmail, "/d/f.txt", big));
  ASSERT_TRUE(server_->PutFile(kEmail, "/g.txt", "service g"));
  write(root() / "d/f.txt", "old");
  queue("/d/f.txt", state::OpKind::kDownload, sha256Hex(big));
  ASSERT_TRUE(queue_->ProcessPending());
  auto copy = queue_->FetchConflictCopy("/g.txt", sha256Hex("service g"));
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(read(root() / "d/f.txt"), big);

  const auto log = faults_->CallLog();
  std::set<std::string> placed;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!log[i].op.starts_with("Rename")) continue;
    // Back from the rename to the last call that wrote to the file it moves, or flushed it: that
    // must be its flush.
    std::optional<std::string> last;
    for (size_t j = i; j-- > 0 && !last;) {
      const std::string& op = log[j].op;
      if (log[j].path == log[i].from && (op == "Sync" || op == "Write" || op == "CreateFile")) last = op;
    }
    EXPECT_EQ(last.value_or("nothing"), "Sync") << log[i].from << " renamed to " << log[i].path;
    placed.insert(log[i].path);
  }
  EXPECT_EQ(placed, (std::set<std::string>{"/d/f.txt", *copy}));
}

// Failures are counted on their own rows and summed up, naming the first; the rest succeed.
TEST_F(TransferReal, FailuresAreRecordedAndSummedUp) {
  queue_ = std::make_unique<TransferQueue>(client_.get(), store_.get(), faults_.get(), 1, &clock_);
  write(root() / "a.txt", "a");
  queue("/a.txt", state::OpKind::kUpload);
  queue("x", state::OpKind::kDownload);
  queue("/b.txt", state::OpKind::kUpload);  // gone already: nothing to send, a success
  queue("/moved", state::OpKind::kMoveLocal);
  queue("/nothing-there", state::OpKind::kDownload,
        "");  // the service has no such file: nothing to fetch, dropped
  auto s = queue_->ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "2 operations failed; first: download x: download: invalid path \"x\": must begin with \"/\"");
  auto ops = *store_->GetPendingOps();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].LastError, "download: invalid path \"x\": must begin with \"/\"");
  EXPECT_EQ(ops[1].LastError, "move_local: missing old path");
  for (const auto& op : ops) EXPECT_EQ(op.Retries, 1);
  EXPECT_NE(listing().find(serverLine("/a.txt", "a")), std::string::npos);
}

// A write to the state database that fails is the operation's failure: the operation stays queued
// with the failure counted, and none of its rows is recorded without its completion, nor its
// completion without its rows. The database refuses through a trigger, as a full disk would.
TEST_F(TransferReal, AFailedRecordLeavesTheOperationQueued) {
  // Puts `content` on the service at `path` and forgets it here, as if another device had sent it.
  auto onService = [&](const std::string& path, const std::string& content) {
    write(root() / path.substr(1), content);
    queue(path, state::OpKind::kUpload);
    ASSERT_TRUE(queue_->ProcessPending());
  };
  const struct {
    std::string name;
    std::string path;
    state::OpKind kind;
    std::string refused;  // the statement the database refuses: "INSERT ON local_files", ...
    std::function<void()> prepare;
    std::function<void()> check;  // what the rows say afterwards
  } kCases[] = {
      {"an upload's rows", "/up.txt", state::OpKind::kUpload, "INSERT ON local_files",
       [&] {
         write(root() / "up.txt", "up");
         queue("/up.txt", state::OpKind::kUpload);
       },
       [&] {
         EXPECT_FALSE(*store_->GetLocalFile("/up.txt"));
         EXPECT_EQ(*store_->GetRemoteFileSHA256("/up.txt"), "");
       }},
      {"an upload's completion", "/done.txt", state::OpKind::kUpload, "DELETE ON pending_ops",
       [&] {
         write(root() / "done.txt", "done");
         queue("/done.txt", state::OpKind::kUpload);
       },
       [&] { EXPECT_FALSE(*store_->GetLocalFile("/done.txt")) << "recorded apart from its completion"; }},
      {"a folder's upload", "/dir", state::OpKind::kUpload, "INSERT ON remote_files",
       [&] {
         std::filesystem::create_directories(root() / "dir");
         queue("/dir", state::OpKind::kUpload);
       },
       [&] { EXPECT_FALSE(*store_->GetRemoteFile("/dir")); }},
      {"nothing to record but the completion", "/gone.txt", state::OpKind::kUpload, "DELETE ON pending_ops",
       [&] { queue("/gone.txt", state::OpKind::kUpload); }, [] {}},
      {"a download", "/down.txt", state::OpKind::kDownload, "INSERT ON local_files",
       [&] {
         onService("/down.txt", "down");
         std::filesystem::remove(root() / "down.txt");
         ASSERT_TRUE(store_->DeleteLocalFile("/down.txt"));
         queue("/down.txt", state::OpKind::kDownload, sha256Hex("down"), "");
       },
       [&] { EXPECT_FALSE(*store_->GetLocalFile("/down.txt")); }},
      {"a download's completion", "/late.txt", state::OpKind::kDownload, "DELETE ON pending_ops",
       [&] {
         onService("/late.txt", "late");
         std::filesystem::remove(root() / "late.txt");
         ASSERT_TRUE(store_->DeleteLocalFile("/late.txt"));
         queue("/late.txt", state::OpKind::kDownload, sha256Hex("late"), "");
       },
       [&] { EXPECT_FALSE(*store_->GetLocalFile("/late.txt")) << "recorded apart from its completion"; }},
      {"a local deletion", "/old.txt", state::OpKind::kDeleteLocal, "DELETE ON local_files",
       [&] {
         write(root() / "old.txt", "old");
         ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/old.txt", .SHA256 = sha256Hex("old")}));
         queue("/old.txt", state::OpKind::kDeleteLocal);
       },
       [&] { EXPECT_TRUE(*store_->GetLocalFile("/old.txt")); }},
      {"a local deletion of a folder", "/tree", state::OpKind::kDeleteLocal, "DELETE ON local_files",
       [&] {
         write(root() / "tree/same.txt", "same");
         write(root() / "tree/edited.txt", "edited here");
         ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/tree/same.txt", .SHA256 = sha256Hex("same")}));
         ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/tree/edited.txt", .SHA256 = sha256Hex("edited")}));
         queue("/tree", state::OpKind::kDeleteLocal);
       },
       [&] {
         EXPECT_TRUE(*store_->GetLocalFile("/tree/same.txt"));
         const auto ops = *store_->GetPendingOps();
         EXPECT_TRUE(std::none_of(ops.begin(), ops.end(), [](const auto& op) {
           return op.Path == "/tree/edited.txt";
         })) << "a follow-up queued apart from its operation's completion";
       }},
      {"a deletion on the service", "/far.txt", state::OpKind::kDeleteRemote, "DELETE ON remote_files",
       [&] {
         onService("/far.txt", "far");
         queue("/far.txt", state::OpKind::kDeleteRemote);
       },
       [&] { EXPECT_EQ(*store_->GetRemoteFileSHA256("/far.txt"), sha256Hex("far")); }},
      {"a local move", "/to.txt", state::OpKind::kMoveLocal, "INSERT ON local_files",
       [&] {
         write(root() / "from.txt", "moving");
         ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/from.txt", .SHA256 = sha256Hex("moving")}));
         ASSERT_TRUE(store_->AddPendingOp(
             {.Path = "/to.txt", .Kind = state::OpKind::kMoveLocal, .FromPath = "/from.txt"}));
       },
       [&] {
         EXPECT_TRUE(*store_->GetLocalFile("/from.txt"));
         EXPECT_FALSE(*store_->GetLocalFile("/to.txt"));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (HasFatalFailure()) return;
    sql("CREATE TRIGGER refuse BEFORE " + c.refused + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto s = queue_->ProcessPending();
    sql("DROP TRIGGER refuse");
    ASSERT_FALSE(s) << "a failed write reported as success";
    EXPECT_NE(s.error().message().find("disk full"), std::string::npos) << s.error().message();
    const auto op = opOf(c.path, c.kind);
    EXPECT_EQ(op.Path, c.path) << "completed although its record failed";
    EXPECT_EQ(op.Retries, 1);
    c.check();
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ClearPendingOps(); }));
    queue_->RetryNow();
  }
}

// A file that grows while it is hashed is not sent with a hash that does not describe it; once it
// is still, it is sent whole.
TEST_F(TransferReal, AFileChangingWhileHashedIsSentOnlyOnceStill) {
  write(root() / "grow.log", std::string(400000, 'a'));
  // Appends to the file after the first piece of it was read.
  struct GrowingRead final : fs::ReadFile {
    std::unique_ptr<fs::ReadFile> in;
    std::filesystem::path file;
    bool grown = false;
    base::Result<size_t> Read(std::span<char> buf) override {
      auto n = in->Read(buf);
      if (!grown) {
        grown = true;
        std::ofstream(file, std::ios::app) << "more";
      }
      return n;
    }
    base::Result<fs::FileInfo> Stat() override { return in->Stat(); }
  };
  struct Growing final : fs::FileSystem {
    fs::FileSystem& real;
    std::filesystem::path file;
    bool grown = false;
    Growing(fs::FileSystem& r, std::filesystem::path f) : real(r), file(std::move(f)) {}
    base::Result<fs::FileInfo> Stat(std::string_view p, fs::Follow f) override { return real.Stat(p, f); }
    base::Result<std::vector<fs::DirEntry>> List(std::string_view p) override { return real.List(p); }
    base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view p, fs::Follow f) override {
      auto in = real.OpenRead(p, f);
      if (!in || grown) return in;
      grown = true;
      auto g = std::make_unique<GrowingRead>();
      g->in = std::move(*in);
      g->file = file;
      return std::unique_ptr<fs::ReadFile>(std::move(g));
    }
    base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view p, mode_t m,
                                                            fs::Create c) override {
      return real.CreateFile(p, m, c);
    }
    base::Status MakeDirs(std::string_view p, mode_t m) override { return real.MakeDirs(p, m); }
    base::Status Remove(std::string_view p) override { return real.Remove(p); }
    base::Status RemoveDir(std::string_view p) override { return real.RemoveDir(p); }
    base::Status Rename(std::string_view a, std::string_view b) override { return real.Rename(a, b); }
    base::Result<bool> RenameNoReplace(std::string_view a, std::string_view b) override {
      return real.RenameNoReplace(a, b);
    }
  } growing(*local_, root() / "grow.log");
  TransferQueue q(client_.get(), store_.get(), &growing, 4, &clock_);
  queue("/grow.log", state::OpKind::kUpload);
  auto s = q.ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "1 operations failed; first: upload /grow.log: hash file: /grow.log changed while it was read");
  EXPECT_EQ(listing().find("/grow.log"), std::string::npos);
  clock_.Advance(kFirstRetryDelay);  // the failure's wait before the next attempt
  ASSERT_TRUE(q.ProcessPending());
  EXPECT_NE(listing().find(serverLine("/grow.log", std::string(400000, 'a') + "more")), std::string::npos);
}

// What must never be sent: a FIFO (never opened, so nothing blocks) and a temporary download file.
TEST_F(TransferReal, UnsendableEntriesCompleteWithoutBeingSent) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  write(root() / "half.bin.nimbrel-tmp", "partial");
  queue("/pipe", state::OpKind::kUpload);
  queue("/half.bin.nimbrel-tmp", state::OpKind::kUpload);
  ASSERT_TRUE(queue_->ProcessPending());
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_EQ(listing(), "");
}

// A local deletion takes only what is still as it was synced and what the service has not listed
// again since; edited and unsynced entries stay.
TEST_F(TransferReal, DeleteLocalTakesOnlyWhatWasSynced) {
  auto synced = [&](const std::string& path, const std::string& content) {
    write(root() / path.substr(1), content);
    ASSERT_TRUE(store_->UpsertLocalFile({.Path = path, .SHA256 = sha256Hex(content)}));
  };
  // Recorded by a change that came after the deletion: the service holds the file again, such as
  // this device's own upload into the folder that the service took after deleting the folder.
  auto listedAgain = [&](const std::string& path, const std::string& content) {
    synced(path, content);
    ASSERT_TRUE(store_->UpsertRemoteFile(path, sha256Hex(content), 1, false, "t"));
  };
  synced("/same.txt", "same");
  synced("/edited.txt", "before");
  write(root() / "edited.txt", "after");
  synced("/all/a", "a");
  synced("/all/sub/b", "b");
  synced("/mixed/a", "a");
  write(root() / "mixed/new.txt", "never synced");
  write(root() / "mixed/.hidden", "hidden");
  listedAgain("/again.txt", "made again");
  synced("/uploaded/gone.txt", "deleted there");
  listedAgain("/uploaded/new.txt", "uploaded after the deletion");
  for (const auto* p : {"/same.txt", "/edited.txt", "/all", "/mixed", "/gone", "/again.txt", "/uploaded"})
    queue(p, state::OpKind::kDeleteLocal);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(queue_->ProcessPending());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(std::filesystem::exists(root() / "same.txt"));
  EXPECT_EQ(read(root() / "edited.txt"), "after");
  EXPECT_FALSE(std::filesystem::exists(root() / "all"));
  EXPECT_EQ(names(root() / "mixed"), (std::vector<std::string>{".hidden", "new.txt"}));
  EXPECT_EQ(read(root() / "again.txt"), "made again");
  EXPECT_EQ(names(root() / "uploaded"), (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(*store_->GetLocalFile("/uploaded/new.txt"));
  EXPECT_TRUE(*store_->GetRemoteFile("/again.txt"));
  EXPECT_EQ(out.find("Kept locally, holds changes not synced: /uploaded"), std::string::npos) << out;
  EXPECT_FALSE(*store_->GetLocalFile("/same.txt"));
  EXPECT_FALSE(*store_->GetLocalFile("/mixed/a"));
  // The edit beats the deletion elsewhere: it goes back to the service as a new file.
  EXPECT_NE(listing().find(serverLine("/edited.txt", "after")), std::string::npos) << listing();
  EXPECT_EQ(*store_->GetRemoteFileSHA256("/edited.txt"), sha256Hex("after"));
  EXPECT_TRUE(store_->GetPendingOps()->empty());
}

// Uploads and deletions name the version they replace. When another device changed or deleted the
// path since this device last saw it, no version is lost: a refused upload keeps the service's
// version as a conflict copy and then takes the path; a refused deletion gives way to the edit.
TEST_F(TransferReal, WritesNeverReplaceAVersionNotSeenHere) {
  const struct {
    std::string name;
    std::optional<std::string> seen;    // what this device last synced (rows), if anything
    std::optional<std::string> theirs;  // what the service holds now, if anything
    bool copy;                          // whether a conflict copy of theirs is expected
  } kCases[] = {
      {"changed elsewhere since", "v1", "theirs", true},
      {"deleted elsewhere since", "v1", std::nullopt, false},
      {"made elsewhere meanwhile", std::nullopt, "theirs", true},
      {"unchanged elsewhere", "v1", "v1", false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/f" + std::to_string(++n) + ".txt";
    if (c.seen) {
      ASSERT_TRUE(server_->PutFile(kEmail, path, *c.seen));
      ASSERT_TRUE(store_->UpsertLocalFile({.Path = path, .SHA256 = sha256Hex(*c.seen)}));
      ASSERT_TRUE(store_->UpsertRemoteFile(path, sha256Hex(*c.seen), 2, false, "t"));
    }
    if (c.theirs) {
      ASSERT_TRUE(server_->PutFile(kEmail, path, *c.theirs));
    } else {
      ASSERT_TRUE(server_->RemoveFile(kEmail, path));
    }
    write(root() / path.substr(1), "mine");
    queue(path, state::OpKind::kUpload);
    auto s = queue_->ProcessPending();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE(listing().find(serverLine(path, "mine")), std::string::npos) << listing();
    EXPECT_EQ(*store_->GetRemoteFileSHA256(path), sha256Hex("mine"));
    std::vector<std::string> copies;
    for (const auto& name : names(root())) {
      if (name.starts_with("f" + std::to_string(n) + ".conflict-")) copies.push_back(name);
    }
    if (c.copy) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read(root() / copies[0]), *c.theirs);
    } else {
      EXPECT_TRUE(copies.empty());
    }
  }

  // An upload decided before another device's version reached this device: the change that brought
  // it took the path in hand (kept this content as a conflict copy and queued the download), so the
  // upload gives way, although the stored service row names that version by now.
  ASSERT_TRUE(server_->PutFile(kEmail, "/late.txt", "theirs"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/late.txt", sha256Hex("theirs"), 6, false, "t"));
  write(root() / "late.txt", "mine");
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/late.txt", .Kind = state::OpKind::kUpload, .BaseSHA256 = ""}));
  ASSERT_TRUE(queue_->ProcessPending());
  EXPECT_NE(listing().find(serverLine("/late.txt", "theirs")), std::string::npos) << listing();
  EXPECT_EQ(read(root() / "late.txt"), "mine");

  // A deletion of a file another device edited since: the edit stays on the service and comes back.
  ASSERT_TRUE(server_->PutFile(kEmail, "/gone.txt", "v1"));
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/gone.txt", .SHA256 = sha256Hex("v1")}));
  ASSERT_TRUE(store_->UpsertRemoteFile("/gone.txt", sha256Hex("v1"), 2, false, "t"));
  ASSERT_TRUE(server_->PutFile(kEmail, "/gone.txt", "edited elsewhere"));
  queue("/gone.txt", state::OpKind::kDeleteRemote);
  // And one nobody changed goes.
  ASSERT_TRUE(server_->PutFile(kEmail, "/old.txt", "v1"));
  ASSERT_TRUE(store_->UpsertRemoteFile("/old.txt", sha256Hex("v1"), 2, false, "t"));
  queue("/old.txt", state::OpKind::kDeleteRemote);
  ASSERT_TRUE(queue_->ProcessPending());
  EXPECT_NE(listing().find(serverLine("/gone.txt", "edited elsewhere")), std::string::npos) << listing();
  EXPECT_EQ(read(root() / "gone.txt"), "edited elsewhere");
  EXPECT_EQ(listing().find("/old.txt"), std::string::npos) << listing();
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_TRUE(tempFiles().empty());
}

// A download whose version the service has moved past, or whose file it deleted, is dropped: the
// later change brings what is there now. It is neither a failure nor a reason to touch the file.
TEST_F(TransferReal, AnOutdatedDownloadIsDropped) {
  ASSERT_TRUE(server_->PutFile(kEmail, "/f.txt", "newer"));
  write(root() / "f.txt", "mine");
  queue("/f.txt", state::OpKind::kDownload, sha256Hex("older"), sha256Hex("mine"));
  queue("/deleted.txt", state::OpKind::kDownload, sha256Hex("older"), "");
  auto s = queue_->ProcessPending();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(read(root() / "f.txt"), "mine");
  EXPECT_FALSE(std::filesystem::exists(root() / "deleted.txt"));
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_TRUE(queue_->Stuck()->empty());
  EXPECT_TRUE(tempFiles().empty());
}

// The writers of one conflict copy's name at one second: the local version copied, the service's
// version fetched into a copy, and a download of another device's copy of that name. However their
// writes interleave, every file holds one whole version, and no copy replaces what is there.
TEST_F(TransferReal, WritersOfOneCopyNameNeverMix) {
  const std::string local(200'000, 'L'), service(300'000, 'S'), other(250'000, 'O');
  const std::string copyName = ConflictCopyPath("/r.txt", clock_.Now());
  ASSERT_TRUE(server_->PutFile(kEmail, "/r.txt", service));
  ASSERT_TRUE(server_->PutFile(kEmail, copyName, other));
  auto copyLocal = [&] { (void)createConflictCopy(*faults_, "/r.txt", clock_.Now(), sha256Hex(local)); };
  auto fetchService = [&] { (void)queue_->FetchConflictCopy("/r.txt", sha256Hex(service)); };
  auto downloadOther = [&] {
    queue(copyName, state::OpKind::kDownload, sha256Hex(other), "");
    (void)queue_->ProcessPending();
  };
  const struct {
    std::string name;
    std::function<void()> first, second;  // second runs before first's first write
    std::string existing;                 // at the copy's name beforehand
    std::multiset<std::string> want;      // what the files beside /r.txt hold afterwards
  } kCases[] = {
      {"the fetch amid the local copy",
       copyLocal,
       fetchService,
       "older copy",
       {"older copy", local, service}},
      {"the local copy amid the fetch",
       fetchService,
       copyLocal,
       "older copy",
       {"older copy", local, service}},
      {"another device's copy downloaded amid the local copy", copyLocal, downloadOther, "", {local, other}},
      // The download finds a file where it expected none, so it leaves it and is tried again later.
      {"the local copy amid that download", downloadOther, copyLocal, "", {local}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ForgetSyncedState(); }));
    std::filesystem::remove_all(root());
    write(root() / "r.txt", local);
    if (!c.existing.empty()) write(root() / copyName.substr(1), c.existing);
    faults_->OnCall("Write", ".nimbrel-tmp", [&](std::string_view) { c.second(); });
    c.first();
    std::multiset<std::string> got;
    std::string seen;  // each file as runs of one byte, "200000 x L, 100000 x S", to show a mix
    for (const auto& name : names(root())) {
      if (name == "r.txt") continue;
      const std::string content = read(root() / name);
      got.insert(content);
      seen += "\n" + name + ":";
      for (size_t i = 0; i < content.size();) {
        const size_t end = std::min(content.find_first_not_of(content[i], i), content.size());
        seen += " " + std::to_string(end - i) + " x " + content[i];
        i = end;
      }
    }
    EXPECT_TRUE(got == c.want) << seen;
    EXPECT_EQ(read(root() / "r.txt"), local);
    EXPECT_TRUE(tempFiles().empty());
  }
}

// A download lands only as the bytes that were checked: a temporary file that another program
// changed after it was written, or a file another writer has at the temporary name, is never put in
// place. The file there stays as it was, and the download is tried again later.
TEST_F(TransferReal, ADownloadChangedAfterItsCheckNeverLands) {
  const std::string content(300'000, 's');
  ASSERT_TRUE(server_->PutFile(kEmail, "/f.txt", content));
  const std::string changed =
      "verify download: /f.txt.<tag>.nimbrel-tmp was changed by another program after it was written";
  const struct {
    std::string name;
    std::string call;  // the call on the temporary file before which the other program acts
    std::function<void(const std::filesystem::path&)> other;
    std::string error;
    bool otherFileStays;
  } kCases[] = {
      {"appended to once written", "Close", [](const auto& p) { std::ofstream(p, std::ios::app) << "+"; },
       changed, false},
      {"replaced by the same amount of other bytes", "Close",
       [](const auto& p) {
         write(p.string() + ".x", std::string(300'000, 'x'));
         std::filesystem::rename(p.string() + ".x", p);
       },
       changed, false},
      {"removed once written", "Close", [](const auto& p) { std::filesystem::remove(p); },
       "verify download: stat /f.txt.<tag>.nimbrel-tmp: no such file or directory", false},
      {"another writer's file at the temporary name", "CreateFile",
       [](const auto& p) { write(p, "the other writer's"); },
       "create temp file: create /f.txt.<tag>.nimbrel-tmp: file exists", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(root() / "f.txt", "mine");
    queue("/f.txt", state::OpKind::kDownload, sha256Hex(content), sha256Hex("mine"));
    std::string temp;
    faults_->OnCall(c.call, ".nimbrel-tmp", [&](std::string_view p) {
      temp = std::string(p);
      c.other(root() / temp.substr(1));
    });
    auto s = queue_->ProcessPending();
    ASSERT_FALSE(s);
    EXPECT_EQ(test::untagged(s.error().message()), "1 operations failed; first: download /f.txt: " + c.error);
    EXPECT_EQ(read(root() / "f.txt"), "mine");
    EXPECT_EQ(opOf("/f.txt", state::OpKind::kDownload).Retries, 1);
    if (c.otherFileStays) {
      EXPECT_EQ(read(root() / temp.substr(1)), "the other writer's");
      std::filesystem::remove(root() / temp.substr(1));
    }
    EXPECT_TRUE(tempFiles().empty());
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ForgetSyncedState(); }));
  }
}

// A move queued by the earlier version, which kept the old path in the hash column, still runs once
// the database is brought up to date.
TEST_F(TransferReal, AMoveQueuedByTheEarlierVersionStillRuns) {
  write(root() / "a/one.txt", "one");
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/a/one.txt", .SHA256 = sha256Hex("one")}));
  queue_.reset();
  const std::string db = store_->path();
  store_.reset();
  sqlPath(db,
          "DROP TRIGGER pending_totals_insert; DROP TRIGGER pending_totals_delete;"
          "DROP TRIGGER pending_totals_update_old; DROP TRIGGER pending_totals_update_new;"
          "DROP TABLE pending_totals;"
          "ALTER TABLE pending_ops DROP COLUMN from_path; DROP TABLE activity; PRAGMA user_version = 4;"
          "INSERT INTO pending_ops (path, op_type, sha256, size_bytes, last_error, queue_seq) "
          "VALUES ('/b/one.txt', 'move_local', '/a/one.txt', 3, '', 1)");
  auto reopened = state::Store::Open(db);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  queue_ = std::make_unique<TransferQueue>(client_.get(), store_.get(), faults_.get(), 4, &clock_);
  auto s = queue_->ProcessPending();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(read(root() / "b/one.txt"), "one");
  EXPECT_FALSE(std::filesystem::exists(root() / "a/one.txt"));
  EXPECT_TRUE(*store_->GetLocalFile("/b/one.txt"));
  EXPECT_FALSE(*store_->GetLocalFile("/a/one.txt"));
  EXPECT_TRUE(store_->GetPendingOps()->empty());
}

// A local move never replaces what is at the destination and carries the rows along.
TEST_F(TransferReal, MoveLocalKeepsWhatIsThere) {
  write(root() / "a/one.txt", "one");
  ASSERT_TRUE(store_->UpsertLocalFile({.Path = "/a/one.txt", .SHA256 = "synced-hash"}));
  ASSERT_TRUE(store_->AddPendingOp(
      {.Path = "/b/one.txt", .Kind = state::OpKind::kMoveLocal, .FromPath = "/a/one.txt"}));
  write(root() / "c.txt", "incoming");
  write(root() / "d.txt", "already here");
  ASSERT_TRUE(
      store_->AddPendingOp({.Path = "/d.txt", .Kind = state::OpKind::kMoveLocal, .FromPath = "/c.txt"}));
  ASSERT_TRUE(
      store_->AddPendingOp({.Path = "/e.txt", .Kind = state::OpKind::kMoveLocal, .FromPath = "/missing"}));
  ASSERT_TRUE(queue_->ProcessPending());
  EXPECT_EQ(read(root() / "b/one.txt"), "one");
  EXPECT_FALSE(*store_->GetLocalFile("/a/one.txt"));
  EXPECT_EQ((*store_->GetLocalFile("/b/one.txt"))->SHA256, "synced-hash");
  EXPECT_EQ(read(root() / "d.txt"), "already here");
  EXPECT_EQ(read(root() / "d.conflict-2025-03-01T12-00-00.txt"), "incoming");
  EXPECT_FALSE(std::filesystem::exists(root() / "e.txt"));
}

// A moved folder takes its children's rows along, and only theirs: siblings whose names begin
// alike stay where they are, and the move reads its own rows, not every row of the folder.
TEST_F(TransferReal, AMovedFolderCarriesOnlyItsOwnRows) {
  const std::vector<std::string> moved = {"/a", "/a/x", "/a/y/z"};
  const std::vector<std::string> siblings = {"/a b", "/a.txt", "/a0", "/a_/q", "/a%/q"};
  write(root() / "a/x", "x");
  write(root() / "a/y/z", "z");
  for (const auto& p : moved) {
    ASSERT_TRUE(store_->UpsertLocalFile({.Path = p, .SHA256 = "h" + p, .IsDirectory = p == "/a"}));
    ASSERT_TRUE(store_->UpsertRemoteFile(p, "h" + p, 1, p == "/a", "t"));
  }
  for (const auto& p : siblings) {
    ASSERT_TRUE(store_->UpsertLocalFile({.Path = p, .SHA256 = "h" + p}));
    ASSERT_TRUE(store_->UpsertRemoteFile(p, "h" + p, 1, false, "t"));
  }
  for (int i = 0; i < 500; ++i) {
    const std::string p = "/m/" + std::to_string(i);
    ASSERT_TRUE(store_->UpsertLocalFile({.Path = p, .SHA256 = "h"}));
    ASSERT_TRUE(store_->UpsertRemoteFile(p, "h", 1, false, "t"));
  }
  ASSERT_TRUE(store_->AddPendingOp({.Path = "/b", .Kind = state::OpKind::kMoveLocal, .FromPath = "/a"}));
  const int64_t rows = store_->RowsRead();
  const int64_t scans = store_->FullScanSteps();
  ASSERT_TRUE(queue_->ProcessPending());
  EXPECT_LT(store_->RowsRead() - rows, 30);
  EXPECT_EQ(store_->FullScanSteps() - scans, 0);
  EXPECT_EQ(read(root() / "b/y/z"), "z");
  for (const auto& p : moved) {
    SCOPED_TRACE(p);
    const std::string to = "/b" + p.substr(2);
    EXPECT_FALSE(*store_->GetLocalFile(p));
    EXPECT_FALSE(*store_->GetRemoteFile(p));
    auto local = store_->GetLocalFile(to);
    auto remote = store_->GetRemoteFile(to);
    ASSERT_TRUE(local && *local && remote && *remote);
    EXPECT_EQ((*local)->SHA256, "h" + p);
    EXPECT_EQ((*remote)->SHA256, "h" + p);
  }
  for (const auto& p : siblings) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(*store_->GetLocalFile(p));
    EXPECT_TRUE(*store_->GetRemoteFile(p));
  }
}

TEST_F(TransferReal, AStoppedQueueRunsNothing) {
  write(root() / "a.txt", "a");
  queue("/a.txt", state::OpKind::kUpload);
  queue_->Stop();
  auto s = queue_->ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "transfer queue stopped");
  EXPECT_EQ(opOf("/a.txt", state::OpKind::kUpload).Retries, 0);
  EXPECT_EQ(listing(), "");
}

// The transfer caps hold for all transfers together, measured loosely: four uploads at once under
// one cap take at least about as long as their sum allows (four budgets would let them through in
// a quarter of it). A changed cap counts for the bytes still to come: a download that would need
// minutes at the first cap ends soon once the cap is lifted.
TEST_F(TransferReal, TheCapsHoldForAllTransfersTogetherAndAChangeCountsAtOnce) {
  std::atomic<int64_t> upCap{256 << 10};
  std::atomic<int64_t> downCap{0};
  base::RateLimiter upBudget;
  base::RateLimiter downBudget;
  remote::Client capped(manager_.get(), remote::TransferClient(), {},
                        remote::TransferCaps{.upload = [&] { return upCap.load(); },
                                             .download = [&] { return downCap.load(); },
                                             .uploadBudget = &upBudget,
                                             .downloadBudget = &downBudget});
  TransferQueue q(&capped, store_.get(), faults_.get(), 4, &clock_);
  const std::string body(192 << 10, 'u');
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/up" + std::to_string(i) + ".bin";
    write(root() / path.substr(1), body);
    queue(path, state::OpKind::kUpload, sha256Hex(body));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(q.ProcessPending());
  const auto took = std::chrono::steady_clock::now() - start;
  // 768 KiB at 256 KiB/s: 3 seconds, less what passes before anything is owed.
  EXPECT_GE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string ls = listing();
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(ls.find(serverLine("/up" + std::to_string(i) + ".bin", body)), std::string::npos) << ls;

  // A megabyte at 8 KiB/s would take two minutes.
  const std::string big(1 << 20, 'd');
  ASSERT_TRUE(server_->PutFile(kEmail, "/big.bin", big));
  downCap = 8 << 10;
  queue("/big.bin", state::OpKind::kDownload, sha256Hex(big), "");
  std::atomic<bool> done{false};
  std::jthread run([&] {
    EXPECT_TRUE(q.ProcessPending());
    done = true;
  });
  // Some bytes have come under the first cap.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& t : tempFiles()) {
      std::error_code ec;
      if (std::filesystem::file_size(t, ec) > 0 && !ec) return true;
    }
    return false;
  }));
  downCap = 0;
  const bool ended = test::eventually([&] { return done.load(); }, 30s);
  if (!ended) q.Stop();
  run.join();
  EXPECT_TRUE(ended) << "the lifted cap did not count for the download under way";
  EXPECT_EQ(read(root() / "big.bin"), big);
}

class TransferScripted : public test::ScriptedService {
 protected:
  std::unique_ptr<TransferQueue> newQueue(int concurrency = 4) {
    return std::make_unique<TransferQueue>(client_.get(), store_.get(), faults_.get(), concurrency, &clock_);
  }
  void queue(const std::string& path, state::OpKind type, const std::string& sha = "") {
    ASSERT_TRUE(store_->AddPendingOp({.Path = path, .Kind = type, .SHA256 = sha}));
  }
  // Routes download-url for every path to the blob of the same name, answered by `blob`.
  void serveDownloads(std::function<FaultReply(const FaultRequest&)> blob) {
    setRoute([this, blob](const FaultRequest& r) {
      if (r.target == "/api/v1/sync/download-url") {
        return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("x") + R"("})");
      }
      if (r.target.starts_with("/blob/")) return blob(r);
      return FaultReply::Status(404, "no route");
    });
  }
  ::testing::FakeClock clock_;
};

// The service's own count decides: many single deletions in one run, or one folder deletion that
// took many entries, print one line; a run of at most 100 prints none. The --since covers the time
// the deletions took (here a folder deletion of 50 minutes).
TEST_F(TransferScripted, ALargeDeletionPrintsHowToUndoIt) {
  std::atomic<int> folderEntries{0};
  setRoute([&](const FaultRequest& r) {
    if (r.target != "/api/v1/sync/delete") return FaultReply::Status(404, "no route");
    if (pathOf(r) == "/big") {
      clock_.Advance(std::chrono::minutes(50));
      return FaultReply::Json(200,
                              R"({"deleted":)" + std::to_string(folderEntries.load()) + R"(,"keptDays":30})");
    }
    return FaultReply::Json(200, R"({"deleted":1,"keptDays":30})");
  });
  auto q = newQueue();
  const std::string kNotice = "files on the service (";
  auto noticesOf = [&](const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      if (line.find(kNotice) != std::string::npos) lines.push_back(line);
    }
    return lines;
  };

  for (int i = 0; i < 100; ++i) queue("/f" + std::to_string(i), state::OpKind::kDeleteRemote);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(q->ProcessPending());
  EXPECT_TRUE(noticesOf(::testing::internal::GetCapturedStdout()).empty());

  for (int i = 0; i < 101; ++i) queue("/g" + std::to_string(i), state::OpKind::kDeleteRemote);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(q->ProcessPending());
  EXPECT_EQ(
      noticesOf(::testing::internal::GetCapturedStdout()),
      std::vector<std::string>{
          "Deleted 101 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)"});

  folderEntries = 3590;
  queue("/big", state::OpKind::kDeleteRemote);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(q->ProcessPending());
  EXPECT_EQ(
      noticesOf(::testing::internal::GetCapturedStdout()),
      std::vector<std::string>{
          "Deleted 3590 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 55m)"});
  EXPECT_TRUE(store_->GetPendingOps()->empty());

  // Each line is also an activity entry of its own, so the tray app can offer to undo it.
  auto log = store_->GetActivity(0, state::kMaxActivityEntries);
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::string> causes;
  for (const auto& e : *log) {
    if (e.Action != "large_deletion") continue;
    EXPECT_EQ(e.Path, "/");
    EXPECT_EQ(e.Outcome, "done");
    causes.push_back(e.Cause);
  }
  EXPECT_EQ(
      causes,
      (std::vector<std::string>{
          "Deleted 101 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)",
          "Deleted 3590 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 55m)"}));
}

// The service failing in the middle: a 5xx of the storage while the service answers (the
// operation's own failure), a body that breaks off, a refused connection (outages to wait for).
// Each ends the run with its step's phrase and leaves no partial file.
TEST_F(TransferScripted, ServiceFaultsFailTheOperationCleanly) {
  const struct {
    std::string name;
    std::function<FaultReply(const FaultRequest&)> blob;
    std::string wantPrefix;
  } kCases[] = {
      {"5xx", [](const FaultRequest&) { return FaultReply::Status(503, "busy"); },
       "1 operations failed; first: download /f.bin: download: download failed (HTTP 503): busy"},
      {"cut off",
       [](const FaultRequest&) {
         FaultReply r = FaultReply::Status(200, std::string(5000, 'p'));
         r.declaredLength = 100000;
         return r;
       },
       "waiting for the service: download /f.bin: write file: "},
  };
  write(root() / "f.bin", "old");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    serveDownloads(c.blob);
    queue("/f.bin", state::OpKind::kDownload, sha256Hex("new"));
    auto s = newQueue()->ProcessPending();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(c.wantPrefix)) << s.error().message();
    EXPECT_EQ(read(root() / "f.bin"), "old");
    EXPECT_TRUE(tempFiles().empty());
  }
  // A service that went away after the sign-in refuses the connection.
  auto gone =
      std::make_unique<::testing::FaultHttpServer>([this](const FaultRequest& r) { return handle(r); });
  auth::Manager manager(gone->BaseURL(), http::NewCurlClient(http::ServiceOptions()),
                        std::make_unique<::testing::MemorySecrets>());
  ASSERT_TRUE(manager.Login("ann@example.com", "pw"));
  gone.reset();
  remote::Client client(&manager);
  TransferQueue q(&client, store_.get(), faults_.get(), 4, &clock_);
  queue("/f.bin", state::OpKind::kDownload, sha256Hex("new"));
  auto s = q.ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("waiting for the service: download /f.bin: get download url: "))
      << s.error().message();
  EXPECT_EQ(read(root() / "f.bin"), "old");
  EXPECT_TRUE(tempFiles().empty());
}

// A stop ends a transfer the service holds: the run reports the stop, the operation is not counted
// as failed, and no temporary file stays.
TEST_F(TransferScripted, AStopCutsATransferShortWithoutFailingIt) {
  serveDownloads([](const FaultRequest&) {
    FaultReply r = FaultReply::Status(200, std::string(1000, 'p'));
    r.declaredLength = 1 << 20;
    r.stall = true;
    return r;
  });
  queue("/big.bin", state::OpKind::kDownload);
  auto q = newQueue();
  std::optional<base::Status> result;
  std::thread run([&] { result = q->ProcessPending(); });
  ASSERT_TRUE(test::eventually([&] { return !tempFiles().empty(); }));
  q->Stop();
  run.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "transfer queue stopped");
  auto op = opOf("/big.bin", state::OpKind::kDownload);
  EXPECT_EQ(op.Retries, 0);
  EXPECT_EQ(op.LastError, "");
  EXPECT_TRUE(tempFiles().empty());
}

// A failed operation waits a growing delay before a run tries it again; runs meanwhile leave it
// queued (and what follows it on its path) while others go on. After the last attempt it is stuck,
// not tried again, until it is re-armed; queued anew it is tried at once.
TEST_F(TransferScripted, AFailedOperationWaitsAGrowingDelay) {
  std::mutex mu;
  std::map<std::string, int> tries;
  setRoute([&](const FaultRequest& r) {
    const std::string path = pathOf(r);
    {
      std::lock_guard lock(mu);
      ++tries[path];
    }
    return path == "/bad" ? FaultReply::Json(400, "refused") : FaultReply::Json(200, "{}");
  });
  auto triesOf = [&](const std::string& path) {
    std::lock_guard lock(mu);
    return tries[path];
  };
  auto q = newQueue(1);
  write(root() / "bad", "content");
  queue("/bad", state::OpKind::kUpload);
  EXPECT_FALSE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), 1);
  EXPECT_EQ(opOf("/bad", state::OpKind::kUpload).Retries, 1);
  ASSERT_EQ(q->NextAttemptAt(), clock_.SteadyNow() + kFirstRetryDelay);

  // Within the delay nothing of /bad is tried again, nor what follows it on its path, but other
  // operations run.
  queue("/bad/x", state::OpKind::kDeleteRemote);
  queue("/other", state::OpKind::kDeleteRemote);
  clock_.Advance(kFirstRetryDelay - 1ms);
  EXPECT_TRUE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), 1);
  EXPECT_EQ(triesOf("/bad/x"), 0);
  EXPECT_EQ(triesOf("/other"), 1);
  EXPECT_EQ(store_->GetPendingOps()->size(), 2u) << "waiting operations stay queued";
  EXPECT_EQ(store_->PendingUploadCount(), 1) << "and counted";

  // Each further failure doubles the delay.
  for (int retries = 2; retries < state::kMaxRetries; ++retries) {
    SCOPED_TRACE(retries);
    clock_.Advance(1ms);
    EXPECT_FALSE(q->ProcessPending());
    EXPECT_EQ(opOf("/bad", state::OpKind::kUpload).Retries, retries);
    EXPECT_EQ(q->NextAttemptAt(), clock_.SteadyNow() + kFirstRetryDelay * (1 << (retries - 1)));
    clock_.Advance(kFirstRetryDelay * (1 << (retries - 1)) - 1ms);
    EXPECT_TRUE(q->ProcessPending());
    EXPECT_EQ(opOf("/bad", state::OpKind::kUpload).Retries, retries);
  }
  // The last attempt: now it is stuck, shown with its cause, and waits for nothing.
  clock_.Advance(1ms);
  EXPECT_FALSE(q->ProcessPending());
  auto stuck = q->Stuck();
  ASSERT_TRUE(stuck);
  ASSERT_EQ(stuck->size(), 1u);
  EXPECT_EQ((*stuck)[0].Path, "/bad");
  EXPECT_EQ((*stuck)[0].LastError, "ensure file record: ensure file record failed (HTTP 400): refused");
  EXPECT_FALSE(q->NextAttemptAt());
  const int before = triesOf("/bad");
  clock_.Advance(std::chrono::hours(1));
  EXPECT_TRUE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), before) << "a stuck operation is not tried again by itself";

  // Re-armed, it is tried at once and has its attempts again.
  ASSERT_TRUE(q->Rearm());
  EXPECT_TRUE(q->Stuck()->empty());
  EXPECT_FALSE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), before + 1);
  EXPECT_EQ(opOf("/bad", state::OpKind::kUpload).Retries, 1);
  // Queued anew, it does not wait either; RetryNow ends every wait.
  queue("/bad", state::OpKind::kUpload);
  EXPECT_FALSE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), before + 2);
  q->RetryNow();
  EXPECT_FALSE(q->NextAttemptAt());
  EXPECT_FALSE(q->ProcessPending());
  EXPECT_EQ(triesOf("/bad"), before + 3);
}

// An outage is not the operation's failure: no attempt is counted, the run stops at the first one
// instead of meeting it again for every operation, the queue waits a growing delay, and when the
// service is back everything completes.
TEST_F(TransferScripted, OutagesCostNoAttempts) {
  auto expectNoAttemptCounted = [&] {
    const auto ops = store_->GetPendingOps();
    ASSERT_TRUE(ops);
    EXPECT_EQ(ops->size(), 3u);
    for (const auto& op : *ops) EXPECT_EQ(op.Retries, 0) << op.Path;
  };
  const struct {
    std::string name;
    std::function<FaultReply()> reply;  // none: the user is signed out
  } kCases[] = {
      {"503", [] { return FaultReply::Status(503, "maintenance"); }},
      {"502", [] { return FaultReply::Status(502, "bad gateway"); }},
      {"429", [] { return FaultReply::Status(429, "slow down"); }},
      {"dropped connection",
       [] {
         FaultReply r;
         r.drop = true;
         return r;
       }},
      {"signed out", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setRoute(nullptr);
    if (!c.reply) {
      ASSERT_TRUE(manager_->Logout());
    }
    std::atomic<bool> back{false};
    std::atomic<int> requests{0};
    std::atomic<int> others{0};  // requests for /b and /c
    setRoute([&](const FaultRequest& r) {
      ++requests;
      if (pathOf(r) == "/b" || pathOf(r) == "/c") ++others;
      return back || !c.reply ? FaultReply::Json(200, "{}") : c.reply();
    });
    for (const char* p : {"/a", "/b", "/c"}) queue(p, state::OpKind::kDeleteRemote);
    auto q = newQueue(1);

    auto s = q->ProcessPending();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(base::ErrorCode::kUnavailable)) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("waiting for the service: delete_remote /a: delete "))
        << s.error().message();
    EXPECT_EQ(others.load(), 0) << "the run went on against a service that is down";
    expectNoAttemptCounted();
    EXPECT_FALSE(opOf("/a", state::OpKind::kDeleteRemote).LastError.empty())
        << "the cause is kept on the row";
    ASSERT_TRUE(q->Outage());
    EXPECT_EQ(q->NextAttemptAt(), clock_.SteadyNow() + kFirstRetryDelay);

    // Within the wait no run reaches the service; each further outage doubles the wait.
    const int seen = requests.load();
    EXPECT_FALSE(q->ProcessPending());
    EXPECT_EQ(requests.load(), seen);
    clock_.Advance(kFirstRetryDelay);
    EXPECT_FALSE(q->ProcessPending());
    EXPECT_EQ(q->NextAttemptAt(), clock_.SteadyNow() + 2 * kFirstRetryDelay);
    for (int i = 0; i < 8; ++i) {
      clock_.Advance(kMaxOutageDelay);
      EXPECT_FALSE(q->ProcessPending());
    }
    EXPECT_EQ(q->NextAttemptAt(), clock_.SteadyNow() + std::chrono::steady_clock::duration(kMaxOutageDelay));
    expectNoAttemptCounted();

    // The service is back (or the user signed in again): everything completes.
    back = true;
    if (!c.reply) {
      ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
    }
    clock_.Advance(kMaxOutageDelay);
    auto done = q->ProcessPending();
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_TRUE(store_->GetPendingOps()->empty());
    EXPECT_FALSE(q->Outage());
    EXPECT_FALSE(q->NextAttemptAt());
  }
  setRoute(nullptr);
}

// A service that stops answering is an outage like one that answers 5xx: a transfer whose request
// runs into the client's time limit costs no attempt, whether the service's API keeps silent or its
// storage does (before the answer, or in the middle of a body), and the local file stays whole.
TEST_F(TransferScripted, ARequestThatGetsNoAnswerInTimeCostsNoAttempt) {
  // The daemon's limits, made short: an exchange with the service's API, and a transfer that moves
  // nothing.
  http::Options api = http::ServiceOptions();
  api.timeout = 300ms;
  auth::Manager manager(server_.BaseURL(), http::NewCurlClient(api),
                        std::make_unique<::testing::MemorySecrets>());
  ASSERT_TRUE(manager.Login("ann@example.com", "pw"));
  http::Options transfer = http::TransferOptions();
  transfer.stallTimeout = 1s;
  remote::Client client(&manager, http::NewCurlClient(transfer));

  auto silent = [] {
    FaultReply r;
    r.silent = true;
    return r;
  };
  const struct {
    std::string name;
    state::OpKind op;
    std::string silentAt;  // the request that gets no answer
    bool midBody;          // the storage sends part of the body, then nothing
  } kCases[] = {
      {"API silent before a download", state::OpKind::kDownload, "/api/v1/sync/download-url", false},
      {"storage silent before a download", state::OpKind::kDownload, "/blob/x", false},
      {"storage silent in a download's body", state::OpKind::kDownload, "/blob/x", true},
      {"API silent before an upload", state::OpKind::kUpload, "/api/v1/sync/upload-url", false},
      {"storage silent after an upload's body", state::OpKind::kUpload, "/blob/x", false},
      {"API silent at a deletion", state::OpKind::kDeleteRemote, "/api/v1/sync/delete", false},
  };
  write(root() / "f.bin", "o");  // one byte to upload, for the same reason
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case is copied: the service's thread may still answer a request the client gave up on
    // after the case, and the test, have ended.
    setRoute([this, c, silent](const FaultRequest& r) {
      if (r.target == c.silentAt) {
        if (!c.midBody) return silent();
        // One byte: the client's measure of the rate then falls below its floor soon.
        FaultReply part = FaultReply::Status(200, "p");
        part.declaredLength = 100;
        part.stall = true;
        return part;
      }
      if (r.target == "/api/v1/sync/download-url")
        return FaultReply::Json(200, R"({"downloadUrl":")" + blobURL("x") + R"("})");
      if (r.target == "/api/v1/sync/upload-url")
        return FaultReply::Json(200, R"({"uploadUrl":")" + blobURL("x") + R"("})");
      return FaultReply::Json(200, "{}");
    });
    queue("/f.bin", c.op, c.op == state::OpKind::kDownload ? sha256Hex("new") : "");
    TransferQueue q(&client, store_.get(), faults_.get(), 4, &clock_);
    auto s = q.ProcessPending();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(base::ErrorCode::kUnavailable)) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with(
        "waiting for the service: " + std::string(state::OpKindText(c.op)) + " /f.bin: "))
        << s.error().message();
    const auto op = opOf("/f.bin", c.op);
    EXPECT_EQ(op.Retries, 0) << op.LastError;
    EXPECT_FALSE(op.LastError.empty());
    EXPECT_TRUE(q.Outage());
    EXPECT_EQ(read(root() / "f.bin"), "o");
    EXPECT_TRUE(tempFiles().empty());
    ASSERT_TRUE(store_->InTransaction([](state::Tx& tx) { return tx.ClearPendingOps(); }));
  }
  setRoute(nullptr);
}

// A 5xx that keeps coming for one operation while the service answers other requests is that
// operation's failure: it counts toward the limit and the run goes on, so it holds back neither
// other paths nor the deletion of its folder queued after it.
TEST_F(TransferScripted, AServerErrorForOnePathIsThatOperationsFailure) {
  std::mutex mu;
  std::vector<std::string> seen;  // target and path of every request
  setRoute([&](const FaultRequest& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.target + " " + pathOf(r));
    }
    if (r.target == "/api/v1/sync/upload-url" && pathOf(r) == "/d/f")
      return FaultReply::Status(500, "broken");
    return FaultReply::Json(200, "{}");
  });
  auto requested = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::count(seen.begin(), seen.end(), what);
  };
  std::filesystem::create_directories(root() / "d");
  write(root() / "d" / "f", "content");
  queue("/d/f", state::OpKind::kUpload);
  queue("/d", state::OpKind::kDeleteRemote);
  queue("/e", state::OpKind::kDeleteRemote);
  auto q = newQueue(1);

  auto s = q->ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(base::ErrorCode::kUnavailable)) << s.error().message();
  EXPECT_EQ(s.error().message(),
            "1 operations failed; first: upload /d/f: get upload url: upload url request failed (HTTP 500): "
            "broken");
  EXPECT_FALSE(q->Outage());
  EXPECT_EQ(opOf("/d/f", state::OpKind::kUpload).Retries, 1);
  EXPECT_EQ(requested("/api/v1/sync/delete /e"), 1) << "another path waited behind the failing one";
  EXPECT_EQ(requested("/api/v1/sync/delete /d"), 1) << "the folder's deletion waited behind it";

  // Tried again after its delays until the limit, then stuck with its cause.
  for (int attempt = 2; attempt <= state::kMaxRetries; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(q->NextAttemptAt());
    clock_.Advance(*q->NextAttemptAt() - clock_.SteadyNow());
    EXPECT_FALSE(q->ProcessPending());
  }
  auto stuck = q->Stuck();
  ASSERT_TRUE(stuck);
  ASSERT_EQ(stuck->size(), 1u);
  EXPECT_EQ((*stuck)[0].LastError, "get upload url: upload url request failed (HTTP 500): broken");
  EXPECT_EQ(requested("/api/v1/sync/upload-url /d/f"), state::kMaxRetries);
  EXPECT_TRUE(store_->GetPendingOps()->empty());
}

// The record request before an upload is left out only while the service's upload-URL answers say
// that the upload makes the record: never for a service that does not say so, and not for an upload
// whose own answer no longer says so (the record is then made before the bytes go).
TEST_F(TransferScripted, TheRecordRequestIsLeftOutOnlyOnTheServicesWord) {
  const struct {
    std::string name;
    std::vector<bool> promises;  // what the upload-URL answer says, upload by upload
    std::vector<std::string> want;
  } kCases[] = {
      {"an older service",
       {false, false, false},
       {"files /a", "url /a", "put", "files /b", "url /b", "put", "files /c", "url /c", "put"}},
      {"a service that makes records",
       {true, true, true},
       {"files /a", "url /a", "put", "url /b", "put", "url /c", "put"}},
      {"a service that stops making them",
       {true, false, false},
       {"files /a", "url /a", "put", "url /b", "files /b", "put", "files /c", "url /c", "put"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> seen;
    size_t answered = 0;
    client_ = std::make_unique<remote::Client>(manager_.get(), http::NewCurlClient(http::TransferOptions()));
    setRoute([&](const FaultRequest& r) {
      std::lock_guard lock(mu);
      if (r.target == "/api/v1/files") {
        seen.push_back("files " + pathOf(r));
        return FaultReply::Json(201, "{}");
      }
      if (r.target == "/api/v1/sync/upload-url") {
        seen.push_back("url " + pathOf(r));
        bool promise = c.promises[std::min(answered++, c.promises.size() - 1)];
        return FaultReply::Json(200, std::string("{") + (promise ? R"("createsRecord":true,)" : "") +
                                         R"("uploadUrl":")" + blobURL("x") + R"("})");
      }
      if (r.target.starts_with("/blob/") && r.method == "PUT") {
        seen.push_back("put");
        return FaultReply::Json(200, "{}");
      }
      return FaultReply::Status(404, "no route");
    });
    for (const char* name : {"a", "b", "c"}) {
      write(root() / name, std::string("content of ") + name + c.name);
      queue(std::string("/") + name, state::OpKind::kUpload);
      auto s = newQueue(1)->ProcessPending();
      ASSERT_TRUE(s) << s.error().message();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want);
  }
}

// A download refused with 404 while the service still lists the file is a failure, tried again
// (not dropped, or the file would never arrive); once the service no longer lists it, it is
// dropped. When the listing cannot be read, nothing is dropped either.
TEST_F(TransferScripted, ADownloadRefusedWhileListedIsTriedAgain) {
  std::atomic<bool> listed{true};
  std::atomic<bool> listingDown{false};
  setRoute([&](const FaultRequest& r) {
    if (listingDown) return FaultReply::Status(503, "later");
    if (r.target == "/api/v1/sync/manifest") {
      const std::string files =
          listed ? R"([{"path":"/f","sha256":")" + sha256Hex("x") +
                       R"(","sizeBytes":1,"isDirectory":false,"updatedAt":"2025-01-01T00:00:00Z"}])"
                 : "[]";
      return FaultReply::Json(200, R"({"type":"full","cursor":3,"files":)" + files + "}");
    }
    if (r.target == "/api/v1/sync/download-url") return FaultReply::Status(404, "gone");
    return FaultReply::Status(404, "no route");
  });
  queue("/f", state::OpKind::kDownload, sha256Hex("x"));
  auto q = newQueue();
  auto s = q->ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "1 operations failed; first: download /f: get download url: download url request failed (HTTP "
            "404): gone");
  EXPECT_EQ(opOf("/f", state::OpKind::kDownload).Retries, 1);

  listingDown = true;
  q->RetryNow();
  s = q->ProcessPending();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrorCode::kUnavailable)) << s.error().message();
  EXPECT_EQ(store_->PendingDownloadCount(), 1);

  listingDown = false;
  listed = false;
  q->RetryNow();
  ::testing::internal::CaptureStdout();
  s = q->ProcessPending();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(out, "Skipped an outdated download: /f\n");
  EXPECT_TRUE(store_->GetPendingOps()->empty());
  EXPECT_FALSE(std::filesystem::exists(root() / "f"));
}

// Operations on one path, or on a folder and a path below it, run in queue order; others go on
// beside them.
TEST_F(TransferScripted, OperationsOnOnePathRunInQueueOrder) {
  test::Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  setRoute([&](const FaultRequest& r) {
    const std::string path = pathOf(r);
    {
      std::lock_guard lock(mu);
      seen.push_back(path);
    }
    if (path == "/d") gate.Pass();
    return FaultReply::Json(200, "{}");
  });
  queue("/d", state::OpKind::kDeleteRemote);
  queue("/d/x", state::OpKind::kDeleteRemote);
  queue("/d", state::OpKind::kUpload);  // a folder record once the deletion is through
  queue("/e", state::OpKind::kDeleteRemote);
  std::filesystem::create_directories(root() / "d");
  auto q = newQueue();
  std::thread run([&] { EXPECT_TRUE(q->ProcessPending()); });
  ASSERT_TRUE(gate.WaitForHeld(1));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), "/e") != seen.end();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/d/x"), 0) << "ran beside the deletion of its folder";
  }
  gate.Open();
  run.join();
  std::lock_guard lock(mu);
  const auto x = std::find(seen.begin(), seen.end(), "/d/x");
  ASSERT_NE(x, seen.end());
  EXPECT_NE(std::find(x, seen.end(), "/d"), seen.end()) << "the folder record comes after /d/x";
}

// A move concerns its old path as well as its new one: a move out of a folder whose deletion on the
// service runs waits for it, as the deletion of a folder queued after a move out of it would.
TEST_F(TransferScripted, AMoveWaitsForOperationsOnItsOldPath) {
  test::Gate gate;
  std::mutex mu;
  std::vector<std::string> seen;
  setRoute([&](const FaultRequest& r) {
    const std::string path = pathOf(r);
    {
      std::lock_guard lock(mu);
      seen.push_back(path);
    }
    if (path == "/a") gate.Pass();
    return FaultReply::Json(200, "{}");
  });
  write(root() / "a/x.txt", "x");
  queue("/a", state::OpKind::kDeleteRemote);
  ASSERT_TRUE(
      store_->AddPendingOp({.Path = "/b/x.txt", .Kind = state::OpKind::kMoveLocal, .FromPath = "/a/x.txt"}));
  queue("/e", state::OpKind::kDeleteRemote);
  auto q = newQueue();
  std::thread run([&] { EXPECT_TRUE(q->ProcessPending()); });
  ASSERT_TRUE(gate.WaitForHeld(1));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), "/e") != seen.end();
  }));
  EXPECT_FALSE(std::filesystem::exists(root() / "b/x.txt")) << "moved beside the deletion of its old folder";
  gate.Open();
  run.join();
  EXPECT_EQ(read(root() / "b/x.txt"), "x");
}

// Two runs at once never carry out one operation twice.
TEST_F(TransferScripted, OverlappingRunsCarryOutEachOperationOnce) {
  test::Gate gate;
  std::mutex mu;
  std::map<std::string, int> count;
  setRoute([&](const FaultRequest& r) {
    {
      std::lock_guard lock(mu);
      ++count[pathOf(r)];
    }
    gate.Pass();
    return FaultReply::Json(200, "{}");
  });
  for (int i = 0; i < 6; ++i) queue("/f" + std::to_string(i), state::OpKind::kDeleteRemote);
  auto q = newQueue(8);
  std::thread first([&] { EXPECT_TRUE(q->ProcessPending()); });
  ASSERT_TRUE(gate.WaitForHeld(6));
  std::thread second([&] { EXPECT_TRUE(q->ProcessPending()); });
  second.join();  // every operation is held by the first run: nothing for this one
  gate.Open();
  first.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(count["/f" + std::to_string(i)], 1);
  EXPECT_TRUE(store_->GetPendingOps()->empty());
}

}  // namespace
}  // namespace engine
