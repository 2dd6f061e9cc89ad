#pragma once

// The three-way comparison of the full reconciliation: the scan of the folder, the stored local rows
// (what was last synced of each path) and the service's full manifest give the list of planned
// actions. The stored row tells which side changed since the last sync:
//
//   local folder, on the service (or implied there by an entry below it) ... nothing
//   local folder, not on the service ..................... upload the folder
//   local file, not on the service, stored:
//     unchanged since the last sync ...................... delete it locally
//     changed since (the edit beats the deletion) ........ upload it
//     unreadable (cannot tell) ........................... nothing
//   local file, not on the service, not stored ........... upload it
//   local file on the service, same content (or a hash is unknown, or the service's entry is a
//     folder) ............................................ nothing (same content with no or another
//                                                          stored row: noted as in sync, see InSync)
//   ... different content, not stored (a first sync) ..... download, keeping the local version as a
//                                                          conflict copy first
//   ... stored hash equals the service's (local edit) .... upload
//   ... stored hash equals the local one (remote edit) ... download
//   ... stored hash equals neither ....................... conflict
//   on the service only, stored:
//     unchanged there since the last sync ................ delete it on the service (a folder only
//                                                          when nothing below it stays)
//     changed there since (the edit beats the deletion) .. download it
//   on the service only, not stored ...................... download it (a folder is created)
//   on the service only, but the path or a folder above it exists locally and was left out of the
//     scan (hidden name, unreadable, FIFO, link, temporary file) ... nothing: what the scan could not
//     see is neither deleted on the service nor overwritten locally
//   a service path that is not a safe relative path ...... nothing, one note line
//
// Pure: no I/O, no clock; safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scanner.h"
#include "protocol/service.h"
#include "state/store.h"

namespace engine {

enum DeltaAction : int {
  ActionUpload = 0,        // send the local entry to the service
  ActionDownload = 1,      // fetch the service's entry into the folder
  ActionDeleteLocal = 2,   // deleted on the service: delete it locally
  ActionDeleteRemote = 3,  // deleted locally: delete it on the service
  ActionConflict = 4,      // both sides changed since the last sync
};

// "upload", "download", "delete_local", "delete_remote", "conflict".
std::string_view ToString(DeltaAction action);

struct DeltaEntry {
  std::string Path;
  DeltaAction Action = ActionUpload;
  // The local file's hash as compared: for uploads and conflicts, and for downloads that replace a
  // local file, which may be replaced only while it still has this hash. Empty otherwise.
  std::string LocalHash;
  // The service's hash: for downloads and conflicts, and for uploads and remote deletions of files
  // the version they replace (empty text for an upload where the service has no file).
  std::string RemoteHash;
  int64_t SizeBytes = 0;  // the local size for uploads, the service's size otherwise
  bool IsDir = false;
  // Set on a download that replaces a local file of different content when nothing stored tells
  // which side changed (a first sync): the local version is saved as a conflict copy first, and the
  // path is left alone if that copy cannot be made.
  bool KeepLocalCopy = false;
  // For conflicts and KeepLocalCopy downloads: the local modification time seen by the scan and the
  // service's update time as it sent it.
  fs::Time LocalModTime{};
  std::string RemoteUpdatedAt;

  bool operator==(const DeltaEntry&) const = default;
};

struct FullDelta {
  // The entries for scanned paths in scan order, then those for paths only on the service in
  // manifest order.
  std::vector<DeltaEntry> Entries;
  // Lines to print (without line end), one per service path that was refused as unsafe.
  std::vector<std::string> Notes;
  // Scanned files whose content equals the service's while their stored row is missing or holds
  // another hash: both sides agree, and recording that makes later edits read as edits.
  std::vector<LocalFileInfo> InSync;
  // Scanned files read in this scan whose content is still their stored row's while the row lacks
  // this reading's stamp: recording it spares reading them at the next scan.
  std::vector<LocalFileInfo> Restamp;
  // Temporary download files the scan found (filled by the overload that scans).
  std::vector<std::string> Temporaries;
};

// Compares the three tables. When a table holds a path twice, its later row wins.
FullDelta CalculateFullDelta(const ScanResult& scan, const std::vector<state::FileEntry>& stored,
                             const protocol::FullManifest& manifest);

// The local side of the comparison: the stored rows and the scan of the folder.
struct LocalSide {
  std::vector<state::FileEntry> stored;
  ScanResult scan;
};

// Reads the stored rows and scans `folder`, taking the stored hash of files whose stamp still
// holds. Needs nothing of the service, so it may run while the manifest is being fetched. Entries
// that `ignore` matches are left out of the scan (and so never read as deleted). Errors:
// "get local state: ..." and "scan local folder: ...". `threads` as in ScanOptions.
base::Result<LocalSide> ReadLocalSide(fs::FileSystem& folder, state::Store& store,
                                      const base::StopSignal* stop = nullptr,
                                      const fs::IgnoreRules* ignore = nullptr, unsigned threads = 0);

// Compares the local side with `manifest`; the scan's note lines come first in Notes, and its
// temporary files become Temporaries.
FullDelta CalculateFullDelta(LocalSide local, const protocol::FullManifest& manifest);

// ReadLocalSide, then the comparison with `manifest` (nothing is compared when it fails).
base::Result<FullDelta> CalculateFullDelta(fs::FileSystem& folder, state::Store& store,
                                           const protocol::FullManifest& manifest,
                                           const base::StopSignal* stop = nullptr);

}  // namespace engine
