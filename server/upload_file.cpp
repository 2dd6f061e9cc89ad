/*
 * Streams an upload into a newly created file while feeding the same bytes to a running SHA-256.
 * An open fd_ marks the upload as still accepting data; Finish sets it to -1, after which Append
 * and Finish return errors. The destructor releases whatever is left and removes the file unless
 * Finish got to its end.
 */
#include "upload_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto.h"

namespace server {
namespace {

constexpr std::int64_t kWritebackStep = 8 * 1024 * 1024;

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

base::Result<std::unique_ptr<UploadFile>> UploadFile::Create(std::string path) {
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  if (hash == nullptr || EVP_DigestInit_ex(hash, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(hash);
    return base::Error("start hashing an upload");
  }
  // O_EXCL makes an existing path fail here, so the destructor can only unlink a file this object
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The message is built before the context is freed, because that call could change errno.
    auto e = base::Error("create " + path + ": " + std::strerror(errno));
    EVP_MD_CTX_free(hash);
    return e;
  }
  return std::unique_ptr<UploadFile>(new UploadFile(std::move(path), fd, hash));
}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
  EVP_MD_CTX_free(ctx(hash_));
  if (!handed_over_) ::unlink(path_.c_str());
}

base::Status UploadFile::Append(const char* data, std::size_t n) {
  if (fd_ < 0) return base::Error("append to a finished upload");
  for (std::size_t done = 0; done < n;) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Error("write " + path_ + ": " + std::strerror(errno));
    if (w == 0) return base::Error("write " + path_ + ": no progress");
    done += static_cast<std::size_t>(w);
  }
  // Hash and size advance only after the whole piece is written. A write that fails midway can
  // leave bytes in the file that neither counts, so repeating the piece would duplicate them.
  if (EVP_DigestUpdate(ctx(hash_), data, n) != 1) return base::Error("hash an upload");
  size_ += static_cast<std::int64_t>(n);
  // With pieces of 1 MiB, the eighth brings the difference to 8388608 and starts writeback of that
  // range without waiting for it.
  if (size_ - written_back_ >= kWritebackStep) {
    ::sync_file_range(fd_, written_back_, size_ - written_back_, SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
  return {};
}

base::Result<std::string> UploadFile::Finish() {
  if (fd_ < 0) return base::Error("finish a finished upload");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx(hash_), digest, &len) != 1) return base::Error("hash an upload");
  int rc = ::close(fd_);
  // Cleared before rc is checked: Linux releases the descriptor even when close reports an error,
  // and a second close could hit a reused number.
  fd_ = -1;
  if (rc != 0) return base::Error("close " + path_ + ": " + std::strerror(errno));
  handed_over_ = true;
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace server
