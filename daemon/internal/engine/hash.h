#pragma once

// Content hashes: the lower-case hexadecimal SHA-256 (64 characters) of a file's bytes, read in
// pieces so that a file of any size takes a fixed amount of memory.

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

}  // namespace engine
