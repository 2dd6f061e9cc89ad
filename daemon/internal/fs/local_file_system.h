#pragma once

// LocalFileSystem is the FileSystem of a real folder on this machine.
//
// Every call opens the folder afresh (so a folder that is removed and made again is found again)
// and then walks the path below it without following links: in one openat2() call with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel has it, else one openat() with
// O_NOFOLLOW per segment. The folder's own path may itself pass through links (a sync folder on
// another drive, reached through a link, is fine). The last segment is then handled relative to its
// parent's descriptor (fstatat, unlinkat, renameat2 ... without following), so a link put in place
// of an entry between two calls is never looked through either.
//
// Threads, errors and blocking as FileSystem says. Holds no descriptor between calls.

#include <string>

#include "fs/file_system.h"

namespace fs {

class LocalFileSystem final : public FileSystem {
 public:
  // How a path below the folder is walked. kAuto uses openat2() and falls back to the walk by
  // segments when the kernel does not know it (ENOSYS); kPerSegment always walks by segments.
  enum class Resolve { kAuto, kPerSegment };

  // `root` is the sync folder's expanded path; it need not exist yet.
  explicit LocalFileSystem(std::string root, Resolve resolve = Resolve::kAuto);

  const std::string& root() const { return root_; }

  base::Result<FileInfo> Stat(std::string_view path, Follow follow) override;
  base::Result<std::vector<DirEntry>> List(std::string_view path) override;
  base::Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path, Follow follow) override;
  base::Result<std::unique_ptr<WriteFile>> CreateFile(std::string_view path, mode_t mode,
                                                      Create create) override;
  base::Status MakeDirs(std::string_view path, mode_t mode) override;
  base::Status Remove(std::string_view path) override;
  base::Status RemoveDir(std::string_view path) override;
  base::Status Rename(std::string_view from, std::string_view to) override;
  base::Result<bool> RenameNoReplace(std::string_view from, std::string_view to) override;

 private:
  class Parent;
  base::Result<Parent> openParent(std::string_view path, std::string_view op);

  const std::string root_;
  const Resolve resolve_;
};

}  // namespace fs
