#include "engine/ignore_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "engine/scanner.h"
#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {
namespace {

using IgnoreFileTest = testing::TempFolder;

// The file is read again once it changes, the built-in list follows the setting of each call, and
// a file that cannot be read keeps the patterns in force: an ignored file is never let through by a
// passing read failure.
TEST_F(IgnoreFileTest, FollowsTheFileAndKeepsItsPatternsWhenItCannotBeRead) {
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  IgnoreFile file;
  EXPECT_FALSE(file.Current(folder, true)->Ignored("/a.log", false));
  EXPECT_TRUE(file.Current(folder, true)->Ignored("/a~", false));
  EXPECT_FALSE(file.Current(folder, false)->Ignored("/a~", false));

  write(root() / ".nimbrelignore", "*.log\n");
  EXPECT_TRUE(file.Current(folder, true)->Ignored("/a.log", false));
  const auto same = file.Current(folder, true);
  EXPECT_EQ(file.Current(folder, true), same);  // unchanged: not read again

  write(root() / ".nimbrelignore", "*.log\n*.tmp\n");
  ::testing::internal::CaptureStdout();
  folder.FailCall("OpenRead", EIO, 1, 2, ".nimbrelignore");
  EXPECT_TRUE(file.Current(folder, true)->Ignored("/a.log", false));
  EXPECT_TRUE(file.Current(folder, false)->Ignored("/a.log", false));
  folder.FailCall("Stat", EACCES, 1, 1, ".nimbrelignore");
  EXPECT_TRUE(file.Current(folder, true)->Ignored("/a.log", false));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Could not read /.nimbrelignore, keeping its earlier patterns: "), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line for the whole failure
  // Readable again: the new patterns count.
  EXPECT_TRUE(file.Current(folder, true)->Ignored("/a.tmp", false));

  std::filesystem::remove(root() / ".nimbrelignore");
  EXPECT_FALSE(file.Current(folder, true)->Ignored("/a.log", false));
}

// A scan of a folder below the sync folder anchors the patterns at the sync folder's root.
TEST_F(IgnoreFileTest, AScanOfASubfolderAnchorsAtTheRoot) {
  write(root() / "docs/top.txt", "t");
  write(root() / "docs/sub/deep.txt", "d");
  write(root() / "docs/a.log", "l");
  fs::LocalFileSystem docs((root() / "docs").string());
  const fs::IgnoreRules rules = fs::IgnoreRules::Parse("/docs/top.txt\n/sub/\n*.log\n", false);
  auto scan = ScanFolder(docs, ScanOptions{.ignore = &rules, .under = "/docs"});
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> paths;
  for (const auto& e : scan->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/sub", "/sub/deep.txt"}));
  EXPECT_EQ(scan->unscanned, (std::vector<std::string>{"/a.log", "/top.txt"}));
}

}  // namespace
}  // namespace engine
