#pragma once

// Conflict copies: when a file changed on both sides since the last sync, one version wins and the
// other is kept beside the file under a name that marks it as a conflict copy, for example
// /docs/report.conflict-2025-03-14T09-26-53.pdf (the time in UTC, with "-" in place of colons;
// only the last extension moves behind the mark: archive.tar.gz gives
// archive.tar.conflict-...gz; Makefile gives Makefile.conflict-...). Should that name be taken, a
// counter goes before the extension: report.conflict-2025-03-14T09-26-53-2.pdf, -3 and so on. A
// name that would not fit kMaxNameBytes is cut before the mark (an extension too long to leave room
// for some of the name stays in place, and the mark goes last).
//
// A copy is written in full by one writer to a temporary file of its own (fs::TempPathFor, created
// exclusively), hashed as it is written, and then moved to its name in one step that never replaces
// an existing entry; what is moved is the file that writer wrote, at the size it wrote. So a copy
// is one whole version or absent, and no file of the folder is ever overwritten by one. Everything
// goes through the file-system seam.
//
// Threads: any thread; copies of the same file made at the same second, by the same or by different
// writers (the local copy, the service's version fetched into a copy, a download of another device's
// copy of that name), never share a temporary file and get different names.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fs/file_system.h"

namespace engine {

// The relative path of the `attempt`-th candidate name (1: the plain name) of a conflict copy of
// `path` made at `now`.
std::string ConflictCopyPath(std::string_view path, fs::Time now, int attempt = 1);

// What a conflict copy's name says: the file it belongs to (the name without the mark) and when it
// was made (the mark's time, UTC).
struct ConflictCopyName {
  std::string original;
  fs::Time madeAt{};
};

// The reading of `path` as a conflict copy's name ("/d/report.conflict-2025-03-14T09-26-53.pdf" or
// with a counter, "...-53-2.pdf"); none for any other name. A name cut to fit before its mark gives
// the cut name as its original.
std::optional<ConflictCopyName> ParseConflictCopyPath(std::string_view path);

// Whether the service's version wins over the local one. The service's time is RFC 3339 text
// (any zone offset); when it cannot be read, or when the two times are at most 2 seconds apart, the
// service wins; otherwise the later one does.
bool RemoteWins(fs::Time localTime, std::string_view serviceTime);

struct ConflictOutcome {
  bool RemoteWins = true;
  // The conflict copy of the local version that was made, or empty (the local version won, or the
  // local file was already gone).
  std::string LocalCopy;
};

// Settles a conflict on `path`. When the service's version wins, the local version (with SHA-256
// `localSha256`, the content the caller compared; empty: unchecked) is first saved as a conflict
// copy (the caller then queues the download); when the local version wins, nothing is written here,
// and the caller keeps the service's version by fetching it into a conflict copy (PlaceConflictCopy)
// before the upload replaces it. Errors: "create conflict copy: ..." when the copy could not be
// made; the caller must then leave the path alone, since replacing the file would lose the only
// copy of the local version.
base::Result<ConflictOutcome> ResolveConflict(fs::FileSystem& folder, std::string_view path,
                                              fs::Time localTime, std::string_view serviceTime, fs::Time now,
                                              std::string_view localSha256 = "");

// Saves the file at `path` (a link to a file: the file's content) as a conflict copy beside it and
// prints "Conflict: created <name>". When `sha256` is not empty the copy must have that content:
// a file edited since the caller compared it is not copied. The copy's relative path, or none when
// there is no file at `path`. Errors: "read original file: ...", "write conflict copy: ...",
// "<path> changed since it was compared", "<path> changed while it was copied"; nothing is left
// behind.
base::Result<std::optional<std::string>> createConflictCopy(fs::FileSystem& folder, std::string_view path,
                                                            fs::Time now, std::string_view sha256 = "");

// Moves the finished temporary file `tempPath`, which its writer describes as `written`, to the
// first free conflict-copy name of `path` and returns that name; a temporary file that is no longer
// what was written (fs::CheckWritten) is not placed. On failure the temporary file is removed.
base::Result<std::string> PlaceConflictCopy(fs::FileSystem& folder, std::string_view tempPath,
                                            const fs::Written& written, std::string_view path, fs::Time now);

}  // namespace engine
