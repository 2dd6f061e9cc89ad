/*
 * Checks conflict handling from the pure functions up to whole copies on disk. Names and the
 * winner rule are tested with tables around one fixed instant, kNow, so expected file names can be
 * written out literally. The disk tests work in a temporary folder through LocalFileSystem, and
 * the failure tests wrap that in FaultFileSystem to make chosen calls fail. After each operation
 * they look at the folder's listing as well as the result, since a stray temporary file would show
 * up only there.
 */
#include "engine/conflict.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "engine/scanner.h"
#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "state/time.h"
#include "temp_folder.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2025-03-14T09:26:53Z
const fs::Time kNow = *state::ParseTime("2025-03-14T09:26:53Z");

// Covers a dot in a folder name (/a.b/notes), which must not be taken for an extension, and a
// second attempt, whose counter stands before the extension.
TEST(ConflictCopyPath, MovesOnlyTheLastExtensionBehindTheMark) {
  const struct {
    std::string_view path;
    int attempt;
    std::string_view want;
  } kCases[] = {
      {"/docs/report.pdf", 1, "/docs/report.conflict-2025-03-14T09-26-53.pdf"},
      {"/archive.tar.gz", 1, "/archive.tar.conflict-2025-03-14T09-26-53.gz"},
      {"/Makefile", 1, "/Makefile.conflict-2025-03-14T09-26-53"},
      {"/a.b/notes", 1, "/a.b/notes.conflict-2025-03-14T09-26-53"},
      {"/docs/report.pdf", 2, "/docs/report.conflict-2025-03-14T09-26-53-2.pdf"},
      {"/name with space.txt", 1, "/name with space.conflict-2025-03-14T09-26-53.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // The added 999 ms must not show: the mark is rounded down, so it stays at 53 and does not
    // become 54.
    EXPECT_EQ(ConflictCopyPath(c.path, kNow + milliseconds(999), c.attempt), c.want);
  }
}

// Pins both edges of the window: exactly 2 s either way goes to the service, while one nanosecond
// more on the local side lets the local version win.
TEST(RemoteWins, CloseTimesGoToTheServiceOtherwiseTheLaterWins) {
  // The +02:00 rows name the same instant as 09:26:53Z, so they fail if the offset is ignored. In
  // the fraction row the gap is 3 s less 0.5 s, that is 2.5 s, still outside the window.
  // Unreadable times go to the service even though the local time is 100 s later.
  const struct {
    std::string_view name;
    fs::Time local;
    std::string_view service;
    bool remoteWins;
  } kCases[] = {
      {"local 1.5 s later", kNow + milliseconds(1500), "2025-03-14T09:26:53Z", true},
      {"local exactly 2 s earlier", kNow - seconds(2), "2025-03-14T09:26:53Z", true},
      {"local exactly 2 s later", kNow + seconds(2), "2025-03-14T09:26:53Z", true},
      {"local just over 2 s later", kNow + seconds(2) + std::chrono::nanoseconds(1), "2025-03-14T09:26:53Z",
       false},
      {"local 10 s later", kNow + seconds(10), "2025-03-14T09:26:53Z", false},
      {"local 10 s earlier", kNow - seconds(10), "2025-03-14T09:26:53Z", true},
      {"offset: same instant, local 10 s later", kNow + seconds(10), "2025-03-14T11:26:53+02:00", false},
      {"offset: local 10 s earlier", kNow - seconds(10), "2025-03-14T11:26:53+02:00", true},
      {"fraction of a second", kNow + seconds(3), "2025-03-14T09:26:53.5Z", false},
      {"empty service time", kNow + seconds(100), "", true},
      {"unreadable service time", kNow + seconds(100), "yesterday", true},
      {"local time unknown (zero)", fs::Time{}, "2025-03-14T09:26:53Z", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoteWins(c.local, c.service), c.remoteWins);
  }
}

using ConflictTest = testing::TempFolder;

// Runs three conflicts in a row on the same file, each with its own time for the copy, so that
// every copy made adds a separate name to the folder.
TEST_F(ConflictTest, TheLosingLocalVersionIsKeptBesideTheFile) {
  fs::LocalFileSystem folder(root().string());
  write(root() / "docs" / "report.pdf", "local version");

  // The service wins (close times): the local version is copied, the file itself is left for the download.
  auto won = ResolveConflict(folder, "/docs/report.pdf", kNow + seconds(1), "2025-03-14T09:26:53Z", kNow);
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_TRUE(won->RemoteWins);
  EXPECT_EQ(won->LocalCopy, "/docs/report.conflict-2025-03-14T09-26-53.pdf");
  EXPECT_EQ(names(root() / "docs"),
            (std::vector<std::string>{"report.conflict-2025-03-14T09-26-53.pdf", "report.pdf"}));
  EXPECT_EQ(read(root() / "docs" / "report.conflict-2025-03-14T09-26-53.pdf"), "local version");
  // The original must still be there: ResolveConflict copies and does not move, leaving the
  // replacement to the caller.
  EXPECT_EQ(read(root() / "docs" / "report.pdf"), "local version");

  // The service wins because it is later: a copy all the same, so the local version is never lost.
  auto later = ResolveConflict(folder, "/docs/report.pdf", kNow - seconds(60), "2025-03-14T09:26:53Z",
                               kNow + seconds(5));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->RemoteWins);
  // The mark comes from the time of the conflict, kNow plus 5 s, and not from either version's
  // modification time, hence 58.
  EXPECT_EQ(later->LocalCopy, "/docs/report.conflict-2025-03-14T09-26-58.pdf");

  // The local version wins: nothing is written here.
  auto lost = ResolveConflict(folder, "/docs/report.pdf", kNow + seconds(60), "2025-03-14T09:26:53Z",
                              kNow + seconds(9));
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->RemoteWins);
  EXPECT_EQ(lost->LocalCopy, "");
  // The original and the two copies from before; a copy made by the third call would bring this to
  // four.
  EXPECT_EQ(names(root() / "docs").size(), 3u);

  // The copies are ordinary files to the next scan.
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan);
  // The docs folder itself plus the three files in it.
  EXPECT_EQ(scan->entries.size(), 4u);
  EXPECT_TRUE(scan->unscanned.empty());
}

// With equal times the service wins, so the copy step is reached and finds no file. That is a
// normal outcome with an empty LocalCopy, not an error.
TEST_F(ConflictTest, AVanishedFileGivesNoCopyAndNoError) {
  fs::LocalFileSystem folder(root().string());
  auto r = ResolveConflict(folder, "/gone.txt", kNow, "2025-03-14T09:26:53Z", kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->RemoteWins);
  EXPECT_EQ(r->LocalCopy, "");
  EXPECT_TRUE(names(root()).empty());
}

// The plain name and -2 are both taken beforehand, so two renames are turned down and the third
// attempt, -3, succeeds.
TEST_F(ConflictTest, NeverReplacesAnExistingFile) {
  fs::LocalFileSystem folder(root().string());
  write(root() / "a.txt", "mine");
  write(root() / "a.conflict-2025-03-14T09-26-53.txt", "older copy");
  write(root() / "a.conflict-2025-03-14T09-26-53-2.txt", "another");
  auto copy = createConflictCopy(folder, "/a.txt", kNow);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->value(), "/a.conflict-2025-03-14T09-26-53-3.txt");
  EXPECT_EQ(read(root() / "a.conflict-2025-03-14T09-26-53.txt"), "older copy");
  EXPECT_EQ(read(root() / "a.conflict-2025-03-14T09-26-53-2.txt"), "another");
  EXPECT_EQ(read(root() / "a.conflict-2025-03-14T09-26-53-3.txt"), "mine");
  // The three files written above and the new copy.
  EXPECT_EQ(names(root()).size(), 4u);  // no temporary file left
}

// The link is followed for reading, so the copy is a regular file with the target's content, while
// the link and its target stay as they were.
TEST_F(ConflictTest, CopiesWhatALinkPointsToAndRefusesNonFiles) {
  fs::LocalFileSystem folder(root().string());
  write(outside() / "target", "through the link");
  stdfs::create_symlink(outside() / "target", root() / "link.txt");
  auto copy = createConflictCopy(folder, "/link.txt", kNow);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_FALSE(stdfs::is_symlink(root() / "link.conflict-2025-03-14T09-26-53.txt"));
  EXPECT_EQ(read(root() / "link.conflict-2025-03-14T09-26-53.txt"), "through the link");
  EXPECT_TRUE(stdfs::is_symlink(root() / "link.txt"));
  EXPECT_EQ(read(outside() / "target"), "through the link");

  // A FIFO exists, so Stat does not report it as missing, and the refusal comes from opening it.
  // The empty service time makes the service win, without which no copy would be tried.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  auto fifo = ResolveConflict(folder, "/fifo", kNow, "", kNow);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "create conflict copy: read original file: open /fifo: not a regular file");
}

// A copy that fails part way leaves nothing at the copy's name and no temporary file, and the
// original is untouched; the error tells the caller to leave the path alone.
TEST_F(ConflictTest, AFailedCopyLeavesNothingBehind) {
  // Larger than the 131,072-byte copy buffer, so the copy takes several rounds. The disk-full case
  // allows 100,000 bytes, less than the first full block, and the read error is set for the second
  // read, after output has already been written.
  const std::string content(400'000, 'c');
  const struct {
    std::string name;
    std::function<void(testing::FaultFileSystem&)> fault;
    // The full message, including each layer's prefix, which shows the step that failed: reading
    // the original or writing the copy.
    std::string error;
  } kCases[] = {
      {"disk full", [](auto& f) { f.SetFreeSpace(100'000); },
       "create conflict copy: write conflict copy: write "
       "/big.conflict-2025-03-14T09-26-53.bin.nimbrel-tmp: no "
       "space left on device"},
      {"read error midway", [](auto& f) { f.FailCall("Read", EIO, 2); },
       "create conflict copy: read original file: read /big.bin: input/output error"},
      {"short writes, then a sync failure",
       [](auto& f) {
         // The short write has to be absorbed, because the expected error is the one from the
         // later sync.
         f.ShortWrite(1, 10);
         f.FailCall("Sync", EIO);
       },
       "create conflict copy: write conflict copy: sync "
       "/big.conflict-2025-03-14T09-26-53.bin.nimbrel-tmp: "
       "input/output error"},
      {"close fails", [](auto& f) { f.FailCall("Close", ENOSPC); },
       "create conflict copy: write conflict copy: close "
       "/big.conflict-2025-03-14T09-26-53.bin.nimbrel-tmp: no "
       "space left on device"},
      {"rename fails", [](auto& f) { f.FailCall("RenameNoReplace", EIO); },
       "create conflict copy: write conflict copy: rename "
       "/big.conflict-2025-03-14T09-26-53.bin.nimbrel-tmp to "
       "/big.conflict-2025-03-14T09-26-53.bin: input/output error"},
      {"cannot create", [](auto& f) { f.FailCall("CreateFile", EACCES); },
       "create conflict copy: write conflict copy: create /big.conflict-2025-03-14T09-26-53.bin.nimbrel-tmp: "
       "permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a folder holding only big.bin, so leftovers of one case cannot affect
    // the listing checked in the next.
    stdfs::remove_all(root());
    write(root() / "big.bin", content);
    fs::LocalFileSystem real(root().string());
    testing::FaultFileSystem folder(real);
    c.fault(folder);
    auto r = ResolveConflict(folder, "/big.bin", kNow, "2025-03-14T09:26:53Z", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Neither the copy nor its temporary file may remain, whichever step failed.
    EXPECT_EQ(names(root()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(read(root() / "big.bin"), content);
  }
}

// A write that accepts fewer bytes than offered must be continued from where it stopped. Comparing
// the whole 300,000 bytes, which take more than two buffers, would reveal a gap or a repeated
// part.
TEST_F(ConflictTest, ShortWritesStillGiveAWholeCopy) {
  const std::string content(300'000, 's');
  write(root() / "f", content);
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  folder.ShortWrite(1, 1);
  auto copy = createConflictCopy(folder, "/f", kNow);
  ASSERT_TRUE(copy) << copy.error().message();
  // The name has no extension, so it ends with the time mark.
  EXPECT_EQ(read(root() / "f.conflict-2025-03-14T09-26-53"), content);
}

}  // namespace
}  // namespace engine
