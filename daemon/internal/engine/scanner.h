#pragma once

// The scan of the sync folder: one record per entry that takes part in sync, and the list of
// entries that exist but were left out, so that their absence from the records is never read as a
// deletion.
//
// The walk goes folder by folder, each folder's entries in byte order of their names, and never
// follows a link into a folder. An entry is left out, and everything below it with it, when:
//   - its name begins with "." or "~" (checked on every segment, so nothing inside ".git" is seen);
//   - its name is not valid UTF-8 (one note line each, as it could never be named to the service);
//   - it cannot be examined (it vanished, permission refused) or, for a folder, cannot be listed
//     (the folder itself is recorded, its content is left out);
//   - it is a FIFO, socket or device, also behind a link, or a link to a folder or to nothing;
//   - it is a temporary download file (its name ends in ".nimbrel-tmp");
//   - an ignore pattern matches it (ScanOptions::ignore).
// A link to a regular file is recorded as that file: its hash, size and time are the file's.
// A regular file that cannot be read is recorded with an empty hash.
//
// Reading again only what changed: a file whose stored row carries a stamp (state::FileStamp) that
// still holds (StampHolds) takes the stored hash and is not opened. Every other file is read and
// hashed; the results are those of hashing every file.
//
// Threads: the walk runs on the calling thread; the files to hash are then read by a few threads
// of the scan's own (one per core by default), each result in its walk-order place. The folder may
// change while the scan runs, and every such change is met as one of the cases above.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "fs/file_system.h"
#include "fs/sync_names.h"
#include "state/store.h"

namespace engine {

// One recorded entry of the scan.
struct LocalFileInfo {
  std::string path;    // relative path, "/docs/a.txt"
  std::string sha256;  // lower-case hex; empty for folders and files that could not be read
  int64_t size = 0;
  bool isDir = false;
  fs::Time modTime{};
  // The facts of the hashing that gave sha256; none when the file changed while it was read or
  // could not be read (and for folders).
  std::optional<state::FileStamp> stamp;
  // Whether sha256 was read from the file in this scan (false: taken from its stored row).
  bool hashed = false;

  bool operator==(const LocalFileInfo&) const = default;
};

// Why the scan left an entry out.
enum class LeftOutWhy : uint8_t {
  kHiddenName,        // a name beginning with "." or "~"
  kNotUtf8,           // a name that is not valid UTF-8
  kControlCharacter,  // a name with a control character
  kUnexaminable,      // the entry could not be examined
  kUnlistable,        // a folder whose content could not be listed (the folder itself is recorded)
  kSpecial,           // a FIFO, socket or device, also behind a link
  kLink,              // a link to a folder or to nothing
  kIgnored,           // an ignore pattern matches it
  kTemporary,         // a temporary download file
};

struct LeftOut {
  std::string path;
  LeftOutWhy why = LeftOutWhy::kHiddenName;
  bool operator==(const LeftOut&) const = default;
};

struct ScanResult {
  // The recorded entries in walk order (a folder before what it holds).
  std::vector<LocalFileInfo> entries;
  // Relative paths of entries that exist but were left out, and of folders whose content could not
  // be listed; each covers everything below it.
  std::vector<std::string> unscanned;
  // Lines to print (without line end), one per name that is not valid UTF-8.
  std::vector<std::string> notes;
  // Regular files named as temporary download files (also in `unscanned`).
  std::vector<std::string> temporaries;
  // The paths of `unscanned`, in the same order, each with why it was left out.
  std::vector<LeftOut> leftOut;
};

// The finest timestamp step of the file systems a sync folder may live on (FAT keeps modification
// times in steps of two seconds). A file whose times are not older than its hashing by more than
// this may have been written again within the same step, unseen by its times.
inline constexpr std::chrono::seconds kTimestampGranularity{2};

// The stamp of a hashing that began at `hashedAt` (wall-clock) of a file that showed `info`.
state::FileStamp StampOf(const fs::FileInfo& info, fs::Time hashedAt);

// Whether the hash that came with `stamp` is still the content of a file that shows `now`: its
// size, modification time, change time and inode are those of the stamp, and both times lie more
// than kTimestampGranularity before the moment the hashing began. The last condition (the racy
// timestamp rule) catches a write made within the same timestamp step as the hashing: such a write
// leaves the times unchanged, so a file that young is always read again.
bool StampHolds(const state::FileStamp& stamp, const fs::FileInfo& now);

// A file this daemon writes whole (a download) is stamped without being read back. Its writer sets
// its modification time to PinnedModTime(now) before moving it into place: further back than any
// write after the move can set it (a write sets the time to its own moment, at most
// kTimestampGranularity earlier on the coarsest file systems). So while the file still shows the
// pinned time, size and inode, nothing has written to it since it was placed, also within the
// timestamp step of the move, and its content is the one written.
fs::Time PinnedModTime(fs::Time now);

// The stamp of such a file for `sha256`'s content, from `placed` (the file examined at its place,
// after the move): none unless it still shows `pinned` (the time as the writer's own handle read it
// back) and the inode and size it was written with. Its HashedAtNs lies just past the timestamp step
// of the facts, the first moment the scan's rule lets them vouch for the content.
std::optional<state::FileStamp> PlacedStamp(const fs::FileInfo& placed, fs::Time pinned, uint64_t inode,
                                            int64_t size);

// A file's hash together with the facts of its reading.
struct StampedHash {
  std::string sha256;
  fs::FileInfo info;  // the opened file's facts before it was read
  // None when the file changed while it was read: the hash may describe neither version.
  std::optional<state::FileStamp> stamp;
};

// Hashes the open `file` to its end and stamps the result: `hashedAt` must be a wall-clock moment
// taken before the file was opened. `path` only names it in errors.
base::Result<StampedHash> HashStamped(fs::ReadFile& file, std::string_view path, fs::Time hashedAt);
// Opens the file at `path` (following a last link, as the scan does) and hashes it stamped.
base::Result<StampedHash> HashStamped(fs::FileSystem& folder, std::string_view path);

struct ScanOptions {
  // Ends the scan with ErrorCode::kCancelled once given.
  const base::StopSignal* stop = nullptr;
  // The stored local rows by path; a file whose row has a stamp that holds is not read.
  const std::unordered_map<std::string_view, const state::FileEntry*>* stored = nullptr;
  // Threads that read and hash files; 0: one per core.
  unsigned threads = 0;
  // The ignore patterns; none: nothing is ignored. Borrowed for the scan.
  const fs::IgnoreRules* ignore = nullptr;
  // Where the scanned folder lies in the sync folder ("/docs"; empty: it is the sync folder), for
  // the ignore patterns anchored at the sync folder's root.
  std::string_view under;
};

// Scans the whole folder. Fails only when the folder itself cannot be listed, or with
// ErrorCode::kCancelled ("scan stopped") once `stop` is given.
base::Result<ScanResult> ScanFolder(fs::FileSystem& folder, const ScanOptions& options);
inline base::Result<ScanResult> ScanFolder(fs::FileSystem& folder, const base::StopSignal* stop = nullptr) {
  return ScanFolder(folder, ScanOptions{.stop = stop});
}

}  // namespace engine
