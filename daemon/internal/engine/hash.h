#pragma once

// Content hashes: the lower-case hexadecimal SHA-256 (64 characters) of a file's bytes, read in
// pieces so that a file of any size takes a fixed amount of memory.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fs/file_system.h"

namespace engine {

// Hashes the regular file at the relative path `path`, looking through a link in its last segment
// (a link to a file hashes as that file). Errors are those of opening or reading it; a FIFO,
// socket or device is refused without being read.
base::Result<std::string> HashFile(fs::FileSystem& folder, std::string_view path);

// Hashes what is left to read of `file`; `path` only names it in errors.
base::Result<std::string> HashOpenFile(fs::ReadFile& file, std::string_view path);

// A SHA-256 digest fed piece by piece, for content that is hashed while it streams past.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far, as 64 lower-case hexadecimal characters; ends the digest.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engine
