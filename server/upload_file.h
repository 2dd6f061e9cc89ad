#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace server {

// The temporary file an upload's body is written to. Bytes are appended in order, hashed as they are
// written (so the body is never read back), and their writeback to the disk is started every few
// megabytes, so that the flush before the answer finds little left to do (it still waits for all of it).
//
// Threads: one thread at a time (the connection hands the file from thread to thread in order).
// Ownership: the file is removed when the object ends, unless Finish handed it over.
class UploadFile {
 public:
  // Creates `path` (which must not exist yet).
  static base::Result<std::unique_ptr<UploadFile>> Create(std::string path);
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Writes and hashes `n` bytes. After a failure (a full disk, say) the upload cannot go on.
  base::Status Append(const char* data, std::size_t n);

  // Closes the file and returns the lower-case hexadecimal SHA-256 of everything appended. From here on
  // the caller owns the file at path(); on failure it is still removed with this object.
  base::Result<std::string> Finish();

  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }

 private:
  UploadFile(std::string path, int fd, void* hash) : path_(std::move(path)), fd_(fd), hash_(hash) {}

  const std::string path_;
  int fd_;
  void* hash_;  // EVP_MD_CTX, kept out of this header
  std::int64_t size_ = 0;
  std::int64_t written_back_ = 0;  // bytes whose writeback has been started
  bool handed_over_ = false;
};

}  // namespace server
