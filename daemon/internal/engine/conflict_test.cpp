#include "engine/conflict.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "engine/hash.h"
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

// `text` with the random tag of every temporary file name written as "<tag>".
std::string untagged(const std::string& text) {
  static const std::regex kTag(R"(\.[0-9a-f]{16}\.nimbrel-tmp)");
  return std::regex_replace(text, kTag, ".<tag>.nimbrel-tmp");
}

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

// A copy's name reads back as the file it belongs to and the time it was made; other names do not.
TEST(ConflictCopyPath, ReadsBackTheFileAndTheTime) {
  const struct {
    std::string_view path;
    int attempt;
  } kMade[] = {{"/docs/report.pdf", 1}, {"/archive.tar.gz", 1},  {"/Makefile", 1},
               {"/a.b/notes", 1},       {"/docs/report.pdf", 3}, {"/x.conflict-2020-01-01T00-00-00.txt", 1}};
  for (const auto& c : kMade) {
    SCOPED_TRACE(c.path);
    auto name = ParseConflictCopyPath(ConflictCopyPath(c.path, kNow, c.attempt));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->original, c.path);
    EXPECT_EQ(name->madeAt, kNow);
  }
  const char* kNotCopies[] = {"/report.pdf",
                              "/report.conflict-.pdf",
                              "/report.conflict-2025-13-14T09-26-53.pdf",
                              "/report.conflict-2025-03-14T09-26-5x.pdf",
                              "/report.conflict-2025-03-14T09-26-53-.pdf",
                              "/report.conflict-2025-03-14T09-26-53.tar.gz",
                              "/.conflict-2025-03-14T09-26-53.txt",
                              "/report.conflict-2025-03-14T09-26-53x"};
  for (const char* p : kNotCopies) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(ParseConflictCopyPath(p));
  }
}

// A copy's name fits the longest name a file may have: the name is cut before the mark (between
// characters), and an extension too long to keep room for the name stays in place.
TEST(ConflictCopyPath, FitsTheLongestName) {
  const std::string mark = ".conflict-2025-03-14T09-26-53";
  std::string wide;  // three-byte characters
  while (wide.size() < 249) wide += "\xe3\x83\x95";
  const std::string longExt = "a." + std::string(250, 'x');
  const struct {
    std::string path;
    int attempt;
    std::string want;
  } kCases[] = {
      {"/d/" + std::string(251, 'n') + ".pdf", 1, "/d/" + std::string(255 - 29 - 4, 'n') + mark + ".pdf"},
      {"/d/" + std::string(251, 'n') + ".pdf", 12, "/d/" + std::string(255 - 32 - 4, 'n') + mark + "-12.pdf"},
      {"/" + wide + ".txt", 1, "/" + wide.substr(0, 222) + mark + ".txt"},
      {"/" + longExt, 1, "/" + longExt.substr(0, 255 - 29) + mark},
      {"/" + std::string(226, 'n'), 1, "/" + std::string(226, 'n') + mark},  // fits exactly
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, 20));
    const std::string got = ConflictCopyPath(c.path, kNow, c.attempt);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size() - got.rfind('/') - 1, fs::kMaxNameBytes);
    EXPECT_TRUE(fs::IsValidUtf8(got));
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
  const std::string content(400'000, 'c');
  const struct {
    std::string name;
    std::function<void(testing::FaultFileSystem&)> fault;
    std::string error;
  } kCases[] = {
      {"disk full", [](auto& f) { f.SetFreeSpace(100'000); },
       "create conflict copy: write conflict copy: write "
       "/big.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp: no "
       "space left on device"},
      {"read error midway", [](auto& f) { f.FailCall("Read", EIO, 2); },
       "create conflict copy: read original file: read /big.bin: input/output error"},
      {"short writes, then a sync failure",
       [](auto& f) {
         f.ShortWrite(1, 10);
         f.FailCall("Sync", EIO);
       },
       "create conflict copy: write conflict copy: sync "
       "/big.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp: "
       "input/output error"},
      {"close fails", [](auto& f) { f.FailCall("Close", ENOSPC); },
       "create conflict copy: write conflict copy: close "
       "/big.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp: no "
       "space left on device"},
      {"rename fails", [](auto& f) { f.FailCall("RenameNoReplace", EIO); },
       "create conflict copy: write conflict copy: rename "
       "/big.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp to "
       "/big.conflict-2025-03-14T09-26-53.bin: input/output error"},
      {"cannot create", [](auto& f) { f.FailCall("CreateFile", EACCES); },
       "create conflict copy: write conflict copy: create "
       "/big.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp: "
       "permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    write(root() / "big.bin", content);
    fs::LocalFileSystem real(root().string());
    testing::FaultFileSystem folder(real);
    c.fault(folder);
    auto r = ResolveConflict(folder, "/big.bin", kNow, "2025-03-14T09:26:53Z", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(untagged(r.error().message()), c.error);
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

std::string sha256Of(std::string_view data) {
  Sha256 digest;
  digest.Update(data);
  return digest.HexDigest();
}

// The copy holds the version the caller compared, whole: a file edited since it was compared, or
// while it is copied, is not copied (the caller leaves the path alone and looks again next round),
// and nothing is left behind.
TEST_F(ConflictTest, CopiesOnlyTheVersionThatWasCompared) {
  const std::string content(400'000, 'v');
  const struct {
    std::string name;
    std::string compared;  // the hash the caller compared; empty: none
    bool editWhileCopied;
    std::string error;
  } kCases[] = {
      {"as compared", sha256Of(content), false, ""},
      {"nothing compared", "", false, ""},
      {"edited since it was compared", sha256Of("the version compared"), false,
       "create conflict copy: /f.bin changed since it was compared"},
      {"edited while it is copied", "", true, "create conflict copy: /f.bin changed while it was copied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    write(root() / "f.bin", content);
    fs::LocalFileSystem real(root().string());
    testing::FaultFileSystem folder(real);
    if (c.editWhileCopied) {
      folder.OnCall("Read", "/f.bin",
                    [&](std::string_view) { std::ofstream(root() / "f.bin", std::ios::app) << "+"; });
    }
    auto r = ResolveConflict(folder, "/f.bin", kNow, "2025-03-14T09:26:53Z", kNow, c.compared);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(read(root() / "f.conflict-2025-03-14T09-26-53.bin"), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(names(root()), std::vector<std::string>{"f.bin"});
    }
  }
}

// No other writer ever mixes into a copy: a file at the temporary file's name is never opened (let
// alone emptied), and a temporary file another program changed after it was written is not put in
// place. Either way no copy appears and what the other writer has stays as it was.
TEST_F(ConflictTest, AnotherWriterNeverMixesIntoACopy) {
  const std::string content(300'000, 'c');
  const struct {
    std::string name;
    std::string call;  // the call on the temporary file before which the other writer acts
    std::function<void(const stdfs::path&)> other;
    std::string error;
    std::vector<std::string> left;  // what is in the folder afterwards, besides f.bin
    std::string otherContent;       // what the other writer's file holds afterwards
  } kCases[] = {
      {"a file already at the temporary name",
       "CreateFile",
       [](const stdfs::path& p) { write(p, "the other writer's"); },
       "write conflict copy: create "
       "/f.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp: file "
       "exists",
       {"<temp>"},
       "the other writer's"},
      {"appended to once written",
       "Close",
       [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "+"; },
       "write conflict copy: /f.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp was "
       "changed by another program after it was written",
       {},
       ""},
      {"replaced once written",
       "Close",
       [](const stdfs::path& p) {
         write(p.string() + ".x", std::string(300'000, 'x'));
         stdfs::rename(p.string() + ".x", p);
       },
       "write conflict copy: /f.conflict-2025-03-14T09-26-53.bin.<tag>.nimbrel-tmp was "
       "changed by another program after it was written",
       {},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root());
    write(root() / "f.bin", content);
    fs::LocalFileSystem real(root().string());
    testing::FaultFileSystem folder(real);
    std::string temp;
    folder.OnCall(c.call, ".nimbrel-tmp", [&](std::string_view p) {
      temp = std::string(p);
      c.other(root() / temp.substr(1));
    });
    auto r = createConflictCopy(folder, "/f.bin", kNow, sha256Of(content));
    ASSERT_FALSE(r);
    EXPECT_EQ(untagged(r.error().message()), c.error);
    std::vector<std::string> want = {"f.bin"};
    for (const auto& l : c.left) want.push_back(l == "<temp>" ? temp.substr(1) : l);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(root()), want);
    if (!c.otherContent.empty()) {
      EXPECT_EQ(read(root() / temp.substr(1)), c.otherContent);
    }
    EXPECT_EQ(read(root() / "f.bin"), content);
  }
}

// A file whose name is as long as names may be gets its copy, under a name cut to fit.
TEST_F(ConflictTest, TheLongestNameGetsACopy) {
  fs::LocalFileSystem folder(root().string());
  const std::string name = std::string(251, 'n') + ".txt";
  write(root() / name, "long");
  auto copy = createConflictCopy(folder, "/" + name, kNow);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->value(), ConflictCopyPath("/" + name, kNow));
  EXPECT_EQ(read(root() / copy->value().substr(1)), "long");
  EXPECT_EQ(names(root()).size(), 2u);
}

}  // namespace
}  // namespace engine
