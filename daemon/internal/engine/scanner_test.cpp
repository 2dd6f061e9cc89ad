#include "engine/scanner.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/hash.h"
#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using ScannerTest = testing::TempFolder;

std::vector<std::string> paths(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.path);
  return out;
}

const LocalFileInfo* find(const ScanResult& r, std::string_view path) {
  for (const auto& e : r.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// One folder with every kind of entry the walk meets.
TEST_F(ScannerTest, RecordsFilesAndFoldersAndLeavesOutEverythingElse) {
  write(root() / "a.txt", "abc");
  write(root() / "docs" / "b.txt", "bb");
  stdfs::create_directories(root() / "docs" / "sub");
  write(root() / "docs" / "~lock", "x");
  write(root() / "docs" / ".DS_Store", "x");
  write(root() / ".hidden", "x");
  write(root() / ".git" / "config", "x");
  write(root() / "ok" / ".git" / "objects" / "o", "x");
  write(root() / "ok" / "x.nimbrel-tmp", "partial");
  write(root() / "ok" / "y.txt", "y");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  write(outside() / "target", "abc");
  stdfs::last_write_time(outside() / "target", stdfs::file_time_type::clock::now() - std::chrono::hours(24));
  stdfs::create_directories(outside() / "dir");
  write(outside() / "dir" / "inner", "x");
  stdfs::create_symlink(outside() / "target", root() / "linkfile");
  stdfs::create_directory_symlink(outside() / "dir", root() / "linkdir");
  stdfs::create_symlink(root() / "fifo", root() / "linkfifo");
  stdfs::create_symlink(base_ / "nothing", root() / "dangling");
  write(root() / "bad\xff.txt", "x");
  write(root() / "badfolder\xc3(" / "inside", "x");
  write(root() / "name with\nnewline", "nl");
  write(root() / "-leading dash", "d");

  fs::LocalFileSystem folder(root().string());
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan) << scan.error().message();

  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"/-leading dash", "/a.txt", "/docs", "/docs/b.txt",
                                                    "/docs/sub", "/linkfile", "/ok", "/ok/y.txt"}));
  const auto* a = find(*scan, "/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sha256, kAbc);
  EXPECT_EQ(a->size, 3);
  EXPECT_FALSE(a->isDir);
  EXPECT_TRUE(find(*scan, "/docs")->isDir);
  EXPECT_EQ(find(*scan, "/docs")->sha256, "");
  // A link to a file is the file: its content, size and time.
  const auto* link = find(*scan, "/linkfile");
  EXPECT_EQ(link->sha256, kAbc);
  EXPECT_EQ(link->size, 3);
  EXPECT_EQ(link->modTime, folder.Stat("/linkfile", fs::Follow::kLastLink)->modTime);
  EXPECT_NE(link->modTime, folder.Stat("/linkfile", fs::Follow::kNo)->modTime);

  std::vector<std::string> unscanned = scan->unscanned;
  std::sort(unscanned.begin(), unscanned.end());
  EXPECT_EQ(unscanned,
            (std::vector<std::string>{"/.git", "/.hidden", "/badfolder\xc3(", "/bad\xff.txt", "/dangling",
                                      "/docs/.DS_Store", "/docs/~lock", "/fifo", "/linkdir", "/linkfifo",
                                      "/name with\nnewline", "/ok/.git", "/ok/x.nimbrel-tmp"}));
  // In walk order, which is byte order: "f" (0x66) comes before 0xff.
  EXPECT_EQ(scan->notes, (std::vector<std::string>{
                             "Skipping a name that is not valid UTF-8: \"/badfolder\\xc3(\"",
                             "Skipping a name that is not valid UTF-8: \"/bad\\xff.txt\"",
                             "Skipping a name with a control character: \"/name with\\x0anewline\""}));
}

TEST_F(ScannerTest, TheFolderItselfIsExemptFromTheNameRule) {
  write(base_ / ".sync" / "a.txt", "abc");
  fs::LocalFileSystem folder((base_ / ".sync").string());
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), std::vector<std::string>{"/a.txt"});
}

// A folder whose content cannot be listed is recorded, and its content is marked as not seen; a
// file that cannot be read is recorded without a hash.
TEST_F(ScannerTest, UnreadableEntriesAreMarkedNotSeen) {
  write(root() / "locked" / "inner.txt", "x");
  write(root() / "open" / "f.txt", "abc");
  write(root() / "unreadable.txt", "abc");
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  folder.FailCall("List", EACCES, 1, -1, "/locked");
  folder.FailCall("OpenRead", EACCES, 1, -1, "/unreadable.txt");
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"/locked", "/open", "/open/f.txt", "/unreadable.txt"}));
  EXPECT_EQ(scan->unscanned, std::vector<std::string>{"/locked"});
  EXPECT_EQ(find(*scan, "/unreadable.txt")->sha256, "");
  EXPECT_EQ(find(*scan, "/unreadable.txt")->size, 3);
}

TEST_F(ScannerTest, FailsWhenTheFolderCannotBeListedOrWhenStopped) {
  fs::LocalFileSystem missing((base_ / "missing").string());
  auto scan = ScanFolder(missing);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "list /: no such file or directory");

  write(root() / "a", "a");
  fs::LocalFileSystem folder(root().string());
  base::StopSignal stop;
  stop.Stop();
  scan = ScanFolder(folder, &stop);
  ASSERT_FALSE(scan);
  EXPECT_TRUE(scan.error().Is(base::ErrorCode::kCancelled));
}

}  // namespace
}  // namespace engine
