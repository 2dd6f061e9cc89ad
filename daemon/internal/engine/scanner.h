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
//   - it is a temporary download file (its name ends in ".nimbrel-tmp").
// A link to a regular file is recorded as that file: its hash, size and time are the file's.
// A regular file that cannot be read is recorded with an empty hash.
//
// Threads: one scan runs on the calling thread; the folder may change while it runs, and every
// such change is met as one of the cases above.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"
#include "fs/file_system.h"

namespace engine {

// One recorded entry of the scan.
struct LocalFileInfo {
  std::string path;    // relative path, "/docs/a.txt"
  std::string sha256;  // lower-case hex; empty for folders and files that could not be read
  int64_t size = 0;
  bool isDir = false;
  fs::Time modTime{};

  bool operator==(const LocalFileInfo&) const = default;
};

struct ScanResult {
  // The recorded entries in walk order (a folder before what it holds).
  std::vector<LocalFileInfo> entries;
  // Relative paths of entries that exist but were left out, and of folders whose content could not
  // be listed; each covers everything below it.
  std::vector<std::string> unscanned;
  // Lines to print (without line end), one per name that is not valid UTF-8.
  std::vector<std::string> notes;
};

// Scans the whole folder. Fails only when the folder itself cannot be listed, or with
// ErrorCode::kCancelled ("scan stopped") once `stop` is given.
base::Result<ScanResult> ScanFolder(fs::FileSystem& folder, const base::StopSignal* stop = nullptr);

}  // namespace engine
