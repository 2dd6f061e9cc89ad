#include "data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store_backends.h"
#include "test_dir.h"

namespace server {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DataDir, RestrictsOnlyAFolderItMadeAndWarnsAboutAnOpenOne) {
  TestDir dir;
  // A folder made here is private whatever the umask.
  std::string made = dir.path() + "/new/data";
  mode_t old = ::umask(0022);
  auto fresh = DataDir::Open(made);
  ::umask(old);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_TRUE(fresh->warning.empty()) << fresh->warning;

  // An existing folder (a home folder, a shared one) keeps its mode; an open one gets a warning.
  std::string shared = dir.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  auto open = DataDir::Open(shared);
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_NE(open->warning.find("open to other users"), std::string::npos) << open->warning;
  EXPECT_NE(open->warning.find(shared), std::string::npos);

  std::string closed = dir.path() + "/closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  auto quiet = DataDir::Open(closed);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->warning.empty());
  EXPECT_EQ(modeOf(closed), 0700u);

  std::string file = dir.path() + "/file";
  ASSERT_TRUE(WriteFileSynced(file, "x").has_value());
  EXPECT_FALSE(DataDir::Open(file).has_value());
}

// Keeping the metadata in PostgreSQL leaves the folder's own database unused: the operator is told.
TEST(DataDir, WarnsWhenTheFoldersOwnDatabaseIsLeftUnused) {
  if (std::string why = PostgresBackend::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  PostgresBackend backend;
  ASSERT_TRUE(backend.Prepare().has_value());
  std::string folder = backend.dir.path() + "/data";
  auto fresh = DataDir::Open(folder, backend.uri);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->warning, "");
  ASSERT_TRUE(DataDir::Open(folder).has_value());  // makes metadata.db
  auto moved = DataDir::Open(folder, backend.uri);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_NE(moved->warning.find("holds a metadata.db that is not used"), std::string::npos) << moved->warning;
}

}  // namespace
}  // namespace server
