/*
 * Runs UploadFile on real files in a temporary folder, following both ways an upload can end. One
 * test finishes the upload and compares size, digest and stored bytes with the body; the other
 * drops it unfinished and expects the path to be gone. Failures of Create are checked along the
 * way.
 */
#include "upload_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "test_dir.h"

namespace server {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body arrives in pieces of every size (more than the writeback step in all), and the file holds
// exactly those bytes with the digest of the whole.
TEST(UploadFile, StoresAndHashesThePiecesInOrder) {
  TestDir dir;
  std::string body = RandomBytes(9 * 1024 * 1024 + 17);
  auto file = UploadFile::Create(dir.path() + "/a.part");
  ASSERT_TRUE(file) << file.error().message();
  std::size_t pos = 0;
  // These pieces add up to 4198401 bytes, and the zero-length one must change nothing. The
  // remaining 5238800 bytes go in one call, which takes the total past the 8388608-byte step.
  for (std::size_t piece : {0, 1, 4096, 1 << 20, 3 << 20}) {
    ASSERT_TRUE((*file)->Append(body.data() + pos, piece));
    pos += piece;
  }
  ASSERT_TRUE((*file)->Append(body.data() + pos, body.size() - pos));
  EXPECT_EQ((*file)->size(), static_cast<std::int64_t>(body.size()));
  auto sha = (*file)->Finish();
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, Sha256Hex(body));
  EXPECT_FALSE((*file)->Append("x", 1)) << "nothing is added once finished";
  // Destroying the object before reading proves that its destructor keeps a finished file.
  file->reset();
  EXPECT_EQ(readAll(dir.path() + "/a.part"), body) << "a finished file belongs to the caller";
}

TEST(UploadFile, AnUnfinishedUploadLeavesNoFile) {
  TestDir dir;
  const std::string path = dir.path() + "/b.part";
  {
    auto file = UploadFile::Create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Append("partial", 7));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(UploadFile::Create(path)) << "an existing file is never taken over";
  }
  // The inner scope has ended without Finish, so the destructor has already run.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Opening creates the file but not its parent folder, so this fails.
  EXPECT_FALSE(UploadFile::Create(dir.path() + "/missing/c.part"));
}

}  // namespace
}  // namespace server
