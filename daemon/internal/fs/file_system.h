#pragma once

// FileSystem is the engine's one door to the files of the sync folder. Every call names an entry by
// its relative path ("/docs/a.txt": "/" as separator, one leading "/"), and every implementation
// keeps to the folder: a path that is empty, lacks the leading "/", has an empty, "." or ".."
// segment or holds a NUL byte is refused before anything is touched, and no call follows a symbolic
// link in any segment of a path. The one exception is reading: Stat and OpenRead with
// Follow::kLastLink look through a link in the last segment (a link to a regular file is read as the
// file it points to); nothing is ever created, written, moved or deleted through a link.
//
// The folder itself is named "/" and may be given only to Stat and List.
//
// Threads: implementations are safe to call from any thread at once; one ReadFile or WriteFile is
// used by one thread at a time.
// Errors: operating-system failures read "op path: reason" with the relative path ("open
// /docs/a.txt: permission denied"); a missing entry has ErrorCode::kNotFound. A refused path reads
// `invalid path "<path>": <why>`.
// Blocking: every call is a short system call or a few; none waits for other callers.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fs {

using Time = std::chrono::system_clock::time_point;

// The suffix of temporary files that the engine writes before a rename puts them in place. The
// scanner and the watcher never sync such files, and the start-up sync removes those it finds.
inline constexpr std::string_view kTempSuffix = ".nimbrel-tmp";

// The longest name of one entry that the file systems here take (NAME_MAX), in bytes.
inline constexpr size_t kMaxNameBytes = 255;

enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kOther,  // FIFO, socket, device
};

// What the file system reports for one entry.
struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;
  Time modTime{};
  // The last change of the entry's content or metadata (st_ctime). Unlike modTime it cannot be set
  // by a program, so it tells that a file was written even when its modification time was put back.
  Time changeTime{};
  uint64_t inode = 0;
  mode_t mode = 0;  // permission bits only

  bool isDir() const { return type == FileType::kDirectory; }
  bool isRegular() const { return type == FileType::kRegular; }
};

// One entry of a folder listing, examined without following a link. `info` holds the error when
// the entry could not be examined (it vanished, or permission was refused).
struct DirEntry {
  std::string name;
  base::Result<FileInfo> info;
};

// Whether the last segment of a path may be a symbolic link that is looked through.
enum class Follow { kNo, kLastLink };

// What CreateFile does with an entry of the same name.
enum class Create {
  kTruncate,   // empties an existing regular file (a link or non-file there is refused)
  kExclusive,  // fails when any entry of that name exists
};

// An open regular file, read from its start.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // The opened file's own information (size and time of what is being read).
  virtual base::Result<FileInfo> Stat() = 0;
};

// A regular file open for writing. Closing it without Close() (destruction) closes it quietly.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  // Writes a prefix of `data` and returns its length, which may be shorter than `data` (as
  // write(2) does); use WriteAll to write everything.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Forces the written bytes to the disk.
  virtual base::Status Sync() = 0;
  // The open file's own information (which file it is, whatever its name has become since).
  virtual base::Result<FileInfo> Stat() = 0;
  // Starts writing the bytes written so far to the disk without waiting for it, so that a later
  // Sync of a large file finds little left to do. A hint only: Sync still waits for every byte.
  virtual void StartWriteback() {}
  // Sets the open file's modification time (the file system may keep it coarser: Stat tells what it
  // kept). A later write to the file sets it again. Errors: the file system's own, or "not
  // supported" where the file cannot hold a time of the writer's choosing.
  virtual base::Status SetModTime(Time t) {
    (void)t;
    return base::Error("set modification time: not supported");
  }
  // Closes the file; a failure here can mean lost writes. Calls after Close() fail.
  virtual base::Status Close() = 0;
};

// Writes all of `data`, going on after short writes. A write that makes no progress fails with
// "write <path>: no space left on device", since that is what a file system that takes nothing
// means. `path` only names the file in errors.
base::Status WriteAll(WriteFile& file, std::string_view path, std::string_view data);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The entry's information; with Follow::kNo a link is reported as kSymlink.
  virtual base::Result<FileInfo> Stat(std::string_view path, Follow follow) = 0;
  // The folder's entries without "." and "..", sorted by name byte by byte.
  virtual base::Result<std::vector<DirEntry>> List(std::string_view path) = 0;
  // Opens a regular file for reading. Anything else (a folder, FIFO, socket, device, also behind
  // a followed link) is refused without blocking and without reading it.
  virtual base::Result<std::unique_ptr<ReadFile>> OpenRead(std::string_view path, Follow follow) = 0;
  // Creates a regular file with permission bits `mode` (less the process's umask). The parent
  // folder must exist.
  virtual base::Result<std::unique_ptr<WriteFile>> CreateFile(std::string_view path, mode_t mode,
                                                              Create create) = 0;
  // Creates the folder and every missing parent, each new one with `mode` (less the umask). An
  // existing folder is success; an existing entry of another kind, or a link, in the chain fails.
  virtual base::Status MakeDirs(std::string_view path, mode_t mode) = 0;
  // Removes a file, a link (not what it points to) or another non-folder entry.
  virtual base::Status Remove(std::string_view path) = 0;
  // Removes an empty folder.
  virtual base::Status RemoveDir(std::string_view path) = 0;
  // Moves an entry, replacing a non-folder entry or an empty folder at `to`. When it returns, the
  // move is on the disk (the folders concerned are synced), so a record written afterwards never
  // describes a rename that a power loss could undo.
  virtual base::Status Rename(std::string_view from, std::string_view to) = 0;
  // Moves an entry unless something exists at `to`: true when moved (and on the disk, as for
  // Rename), false (and nothing changed) when `to` exists.
  virtual base::Result<bool> RenameNoReplace(std::string_view from, std::string_view to) = 0;
};

// What a writer knows of the file it wrote itself: which file it is and how many bytes it wrote.
struct Written {
  uint64_t inode = 0;
  int64_t size = 0;
};

// Success while the entry at `path` is still the regular file described by `written`, at the size
// it was written: a writer calls it right before it moves its temporary file into place, so that a
// file another program replaced, truncated or added to since is never put there. Errors: "<path>
// was changed by another program after it was written" (or the failure to examine it).
base::Status CheckWritten(FileSystem& folder, std::string_view path, const Written& written);

// A new path for a temporary file beside `path`, unique to this call: the name of `path` (cut to
// fit), a random tag and kTempSuffix, for example "/docs/report.pdf.3f9c0a1b2d4e5f60.nimbrel-tmp".
// Its name never exceeds kMaxNameBytes. Create it with Create::kExclusive, so that no two writers
// ever share one.
std::string TempPathFor(std::string_view path);

// Whether the last name of `path` is one TempPathFor gives: a name, "." and sixteen lower-case hex
// digits, then kTempSuffix. A user's own file that merely ends in the suffix is not.
bool IsTempPathName(std::string_view path);

// The longest start of the name `name` that takes at most `maxBytes` bytes and does not end inside
// a UTF-8 sequence.
std::string_view FitName(std::string_view name, size_t maxBytes);

// Success when `path` is a relative path that names an entry inside the folder: one leading "/",
// no empty, "." or ".." segment, no NUL byte. The folder itself ("/") is not such a path.
base::Status ValidateRelativePath(std::string_view path);

// `path` with bytes that would garble a printed line (control characters, bytes that are not part
// of valid UTF-8, backslash, double quote) written as escapes, in double quotes.
std::string QuotePath(std::string_view path);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// mkdir -p for an absolute or working-directory path outside any sync folder (the per-user folder,
// the sync folder itself): creates `dir` and missing parents, each new one with `mode` (less the
// umask). Links in the chain are followed. Success when `dir` ends up a folder; "mkdir <dir>: ..."
// otherwise.
base::Status MakeAllDirs(const std::string& dir, mode_t mode);

}  // namespace fs
