/*
 * Runs HashFile on real files in a temporary folder: known digests, content that spans several
 * reads, a link, a FIFO, a missing path and a failing read. Expected digests are constants or come
 * from a single EVP_Digest call, so they do not depend on the chunked reading under test.
 */
#include "engine/hash.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {
namespace {

std::string oneShotSha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

using HashTest = testing::TempFolder;

TEST_F(HashTest, KnownDigestsAndFilesLargerThanOneRead) {
  fs::LocalFileSystem folder(root().string());
  std::string big(1'000'003, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 131,072-byte chunk, so
  // neighbouring chunks differ and a lost or repeated one changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write(root() / "empty", "");
  write(root() / "abc", "abc");
  write(root() / "big", big);
  EXPECT_EQ(*HashFile(folder, "/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*HashFile(folder, "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*HashFile(folder, "/big"), oneShotSha256(big));
}

TEST_F(HashTest, LinksHashAsTheirFileAndNonFilesAreRefused) {
  fs::LocalFileSystem folder(root().string());
  write(outside() / "t", "abc");
  std::filesystem::create_symlink(outside() / "t", root() / "link");
  EXPECT_EQ(*HashFile(folder, "/link"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  auto h = HashFile(folder, "/fifo");
  ASSERT_FALSE(h);
  // The error comes from the open step, before a read could block on a FIFO without a writer.
  EXPECT_EQ(h.error().message(), "open /fifo: not a regular file");
  EXPECT_FALSE(HashFile(folder, "/missing"));
}

TEST_F(HashTest, AReadErrorMidwayIsAnError) {
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  // At 131,072 bytes a chunk this needs at least three reads, so a failure can come after part is
  // hashed; no partial digest may be returned.
  write(root() / "big", std::string(300'000, 'x'));
  folder.FailCall("Read", EIO, 2);
  auto h = HashFile(folder, "/big");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "read /big: input/output error");
}

}  // namespace
}  // namespace engine
