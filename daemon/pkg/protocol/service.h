#pragma once

// The sync service's wire records: the manifests and changes the daemon reads, the small answers
// of the URL endpoints, the event stream's envelope, and the request bodies the daemon sends.
//
// Decoding is lenient about presence and strict about kind: keys a record does not name are
// ignored, a missing or null key leaves the field empty, zero, false or an empty list, but a value
// of the wrong JSON type (a text where a number belongs, a fraction or an out-of-range number where
// a 64-bit integer belongs, an object where a list belongs) fails the whole decode. A decode error's
// text names the offending key and never echoes the values, so no token or signature can leak
// through it.
//
// Encoding writes compact JSON objects with their keys in alphabetical order. A text that is not
// valid UTF-8 cannot be carried as a JSON string without changing it, so encoding fails instead of
// sending a different path than the one asked for.
//
// Memory follows the real content, not the text: the manifests' lists are decoded element by
// element while parsing, a null element is skipped (it carries no record), keys a record does not
// read are dropped as they are read, and a list longer than kMaxListEntries fails the decode
// ("\"files\": more than N entries").
//
// All functions are pure and thread-safe; none throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace protocol {

// The most entries a manifest's "files" or "changes" list may hold, nulls included: about what the
// largest answer the daemon reads (256 MiB) holds in real entries.
inline constexpr std::size_t kMaxListEntries = 1'000'000;

// One entry of the full manifest.
struct ManifestFile {
  std::string Path;          // "path": relative path with a leading "/"
  std::string SHA256;        // "sha256": lower-case hex content hash
  int64_t SizeBytes = 0;     // "sizeBytes"
  bool IsDirectory = false;  // "isDirectory"
  std::string MimeType;      // "mimeType", optional
  std::string UpdatedAt;     // "updatedAt": RFC 3339 text as the service sent it

  bool operator==(const ManifestFile&) const = default;
};

// One change of the service's change log; also the payload of a "file_change" event.
struct FileChange {
  int64_t Seq = 0;         // "seq": position in the change log
  std::string Path;        // "path"
  std::string ChangeType;  // "changeType": "create", "update", "delete" or "move"
  std::string OldPath;     // "oldPath", optional: the former path of a "move"
  std::string SHA256;      // "sha256", optional
  int64_t SizeBytes = 0;   // "sizeBytes", optional
  bool IsDir = false;      // "isDirectory"
  std::string CreatedAt;   // "createdAt": stored unparsed

  bool operator==(const FileChange&) const = default;
};

// Answer of GET /api/v1/sync/manifest.
struct FullManifest {
  std::string Type;                 // "type": a kind label, not inspected
  int64_t Cursor = 0;               // "cursor": the change-log position the manifest reflects
  std::vector<ManifestFile> Files;  // "files"

  bool operator==(const FullManifest&) const = default;
};

// Answer of GET /api/v1/sync/manifest?since=N.
struct IncrementalManifest {
  std::string Type;                 // "type": not inspected
  int64_t Cursor = 0;               // "cursor": the position after the listed changes
  std::vector<FileChange> Changes;  // "changes", in the service's order

  bool operator==(const IncrementalManifest&) const = default;
};

// One message of the event stream: "type" and the still undecoded "data" (compact JSON text;
// empty when the key is absent).
struct Envelope {
  std::string Type;
  std::string Data;
};

base::Result<FullManifest> DecodeFullManifest(std::string_view json);
base::Result<IncrementalManifest> DecodeIncrementalManifest(std::string_view json);
base::Result<FileChange> DecodeFileChange(std::string_view json);
base::Result<Envelope> DecodeEnvelope(std::string_view json);

// History and trash: the service keeps every version a file had and every entry deleted, for a
// number of days.

// One kept version of a path.
struct FileVersion {
  int64_t Version = 0;    // "version": the path's versions are numbered from 1 up
  std::string SHA256;     // "sha256"
  int64_t SizeBytes = 0;  // "sizeBytes"
  std::string CreatedAt;  // "createdAt": RFC 3339 text as the service sent it
  std::string DeviceID;   // "deviceId": empty when the writer is not known
  bool Current = false;   // "current": the version the path holds now

  bool operator==(const FileVersion&) const = default;
};

// Answer of POST /api/v1/history/versions: newest first.
struct VersionList {
  std::string Path;                   // "path"
  std::vector<FileVersion> Versions;  // "versions"

  bool operator==(const VersionList&) const = default;
};

// One deleted entry that is still deleted.
struct TrashEntry {
  std::string Path;          // "path"
  bool IsDirectory = false;  // "isDirectory"
  std::string SHA256;        // "sha256": empty for a folder
  int64_t SizeBytes = 0;     // "sizeBytes"
  std::string DeletedAt;     // "deletedAt": RFC 3339 text as the service sent it
  std::string DeviceID;      // "deviceId": empty when the deleting device is not known

  bool operator==(const TrashEntry&) const = default;
};

// Answer of POST /api/v1/history/trash: newest deletion first.
struct TrashList {
  std::vector<TrashEntry> Entries;  // "entries"

  bool operator==(const TrashList&) const = default;
};

// Answer of POST /api/v1/history/restore: the new current version of the path.
struct RestoredEntry {
  std::string Path;          // "path"
  bool IsDirectory = false;  // "isDirectory"
  int64_t Seq = 0;           // "seq": the change-log position of the restore
  std::string SHA256;        // "sha256"
  int64_t SizeBytes = 0;     // "sizeBytes"
  int64_t Version = 0;       // "version": the number of the new version

  bool operator==(const RestoredEntry&) const = default;
};

// Answer of DELETE /api/v1/sync/delete.
struct DeleteResult {
  int64_t Deleted = 0;   // "deleted": the entries removed, files and folders
  int64_t KeptDays = 0;  // "keptDays": how long the service keeps them in its trash (0: not at all)

  bool operator==(const DeleteResult&) const = default;
};

base::Result<VersionList> DecodeVersionList(std::string_view json);
base::Result<TrashList> DecodeTrashList(std::string_view json);
base::Result<RestoredEntry> DecodeRestoredEntry(std::string_view json);
base::Result<DeleteResult> DecodeDeleteResult(std::string_view json);

// The "uploadUrl" / "downloadUrl" of the URL endpoints' answers; empty when the key is absent.
base::Result<std::string> DecodeUploadURL(std::string_view json);
base::Result<std::string> DecodeDownloadURL(std::string_view json);

// The upload-URL answer whole. A service that makes the file's record with its content says so with
// "createsRecord": true, and a device may then leave out POST /api/v1/files before an upload; an
// answer without the key (any older service) promises nothing of the kind.
struct UploadTarget {
  std::string URL;
  bool CreatesRecord = false;
};
base::Result<UploadTarget> DecodeUploadTarget(std::string_view json);

// Request bodies, keys in alphabetical order.
//
// Conditional writes: an upload or deletion may name the version of the path it replaces,
// "baseSha256": the content hash the path's file must have now, or an empty text for "no file is
// there". The service refuses the request with 409 when the path holds anything else, so a device
// whose view is out of date never replaces or deletes a version it has not seen. Without a base
// the request is unconditional. Likewise a download-URL request may name the content it expects
// ("sha256"); the service answers 409 when the path has moved on to other content.
base::Result<std::string> EncodeUploadURLRequest(std::string_view path, std::string_view contentType,
                                                 std::string_view sha256, int64_t sizeBytes,
                                                 std::optional<std::string_view> baseSHA256 = std::nullopt);
base::Result<std::string> EncodeDownloadURLRequest(std::string_view path, std::string_view sha256 = {});
base::Result<std::string> EncodeCursorUpdate(std::string_view deviceID, int64_t cursor);
base::Result<std::string> EncodeFileRecord(std::string_view path, bool isDirectory,
                                           std::string_view mimeType);
base::Result<std::string> EncodeDeleteRequest(std::string_view path,
                                              std::optional<std::string_view> baseSHA256 = std::nullopt);

// History requests. `since` is an RFC 3339 time (empty: everything kept). A restore names the
// version to make current (none: the newest kept one) and, as a conditional write does, what the
// restoring side believes the path holds now (`baseSHA256`; empty: nothing).
base::Result<std::string> EncodeVersionsRequest(std::string_view path);
base::Result<std::string> EncodeTrashRequest(std::string_view folder, std::string_view since);
base::Result<std::string> EncodeRestoreRequest(std::string_view path, std::optional<int64_t> version,
                                               std::string_view baseSHA256);

// The event stream's heartbeat: {"type":"ping"}.
std::string EncodeHeartbeat();

}  // namespace protocol
