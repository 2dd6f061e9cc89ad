#pragma once

// Client is the daemon's REST client of the sync service: one operation per endpoint, each of
// which builds the request, checks the status and decodes the answer. Metadata calls, deletion
// included, go to "/api/v1/..." on the manager's server through the authentication manager (bearer
// token, one refresh and resend on 401, 30 seconds per exchange). File contents never pass through them: they
// go straight to and from the service's storage through pre-signed URLs, without a bearer token, on the
// process-wide transfer client (no overall time limit, but a transfer that moves no data for 60
// seconds fails, and a refused answer's body is read up to 1 MiB).
//
// Threads: holds no mutable state; every operation may run from several threads at once.
// Ownership: borrows the manager, which outlives the client; shares the transfer client.
// Errors: each operation wraps its cause in its own phrase ("fetch manifest: ...") and reports an
// unexpected status as "<phrase> failed (HTTP %d): <answer body>". Nothing is retried here apart
// from the manager's refresh on 401; nothing is printed. No error text carries a token or a
// pre-signed URL.
// Blocking: each call blocks its thread until the exchange ends. UploadFile and DownloadFile take
// an optional stop signal that ends them within about 50 ms, failing with base::ErrorCode::kCancelled
// ("upload file: stopped"), which callers treat as a stop, not as a failed transfer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/manager.h"
#include "base/rate_limiter.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "http/client.h"
#include "protocol/service.h"

namespace remote {

// Pre-signed storage URLs may name the object store by its host name inside the service's own
// network; rewriteInternalHost points them at the loopback host instead.
inline constexpr std::string_view kInternalStorageHost = "nimbrel-storage";
inline constexpr std::string_view kLoopbackHost = "localhost";

// Applies the first of these rules whose pattern occurs in `url` (plain, case-sensitive), to its
// first occurrence only, and leaves everything else (path, query, signature) as it is:
//   "http://nimbrel-storage:9000"  -> "http://localhost:9000"
//   "https://nimbrel-storage:9000" -> "http://localhost:9000"
//   "http://nimbrel-storage:"      -> "http://localhost:"
std::string rewriteInternalHost(std::string_view url);

// Caps on the answer bodies read into memory, by kind: a manifest or a list of changes may be large,
// every other answer (a pre-signed URL, an acknowledgement, a refusal) is small. A larger answer
// fails its call with "response body exceeds N bytes".
inline constexpr size_t kMaxManifestAnswerBytes = size_t{256} << 20;
inline constexpr size_t kMaxSmallAnswerBytes = size_t{64} << 10;

// The process-wide transfer client, made on first use.
std::shared_ptr<http::Client> TransferClient();

// The transfer caps, one budget per direction for the whole process: every client's uploads draw
// from one limiter and its downloads from another, so all transfers together stay under the caps.
base::RateLimiter& UploadBudget();
base::RateLimiter& DownloadBudget();

// The caps in bytes per second, read for every piece of a transfer (a change counts for the next
// bytes); none or 0: no cap.
struct TransferCaps {
  base::RateLimiter::RateFn upload;
  base::RateLimiter::RateFn download;
  // The budgets drawn from; the process-wide ones by default.
  base::RateLimiter* uploadBudget = &UploadBudget();
  base::RateLimiter* downloadBudget = &DownloadBudget();
};

// The configured device ID, read at each call that names the device (it may change while the
// daemon runs); empty: the device is not named.
using DeviceIDFn = std::function<std::string()>;

// The header a device names itself with on upload-URL and delete requests, so that the service's
// history records it as the writer of a version or a deletion.
inline constexpr std::string_view kDeviceIDHeader = "X-Device-Id";

class Client {
 public:
  // Metadata calls go to the manager's server; contents through `transfer`. Upload-URL and delete
  // requests carry the X-Device-Id header when `deviceID` gives a non-empty ID.
  // Uploads and downloads keep to `caps`.
  explicit Client(auth::Manager* auth, std::shared_ptr<http::Client> transfer = TransferClient(),
                  DeviceIDFn deviceID = {}, TransferCaps caps = {});

  // GET /api/v1/sync/manifest. Errors: "fetch manifest: %w", "read manifest response: %w",
  // "parse manifest: %w", "manifest request failed (HTTP %d): %s".
  base::Result<protocol::FullManifest> GetFullManifest() const;

  // GET /api/v1/sync/manifest?since=<since>. Errors: "fetch changes: %w", "read changes response: %w",
  // "parse changes: %w", "changes request failed (HTTP %d): %s" (code kNotFound when the service no
  // longer keeps the changes since then: only the whole manifest brings the device up to date).
  base::Result<protocol::IncrementalManifest> GetIncrementalChanges(int64_t since) const;

  // Conditional calls: a call naming the version it expects (`baseSHA256` of an upload or deletion,
  // the empty text for "no file there"; `sha256` of a download URL) fails with code kConflict when
  // the service answers 409 because the path holds something else now. A 409 of the storage PUT
  // (another upload committed first) is kConflict too.

  // POST /api/v1/sync/upload-url; the URL as the service gave it (empty when the answer has none).
  // `createsRecord`, when given, is set to whether this answer promised that the PUT makes the file's
  // record itself (so that EnsureFileRecord may be left out). Errors: "get upload url: %w",
  // "read upload url response: %w", "parse upload url: %w", "upload url request failed (HTTP %d): %s".
  base::Result<std::string> GetUploadURL(std::string_view path, std::string_view contentType,
                                         std::string_view sha256, int64_t sizeBytes,
                                         std::optional<std::string_view> baseSHA256 = std::nullopt,
                                         bool* createsRecord = nullptr) const;

  // Whether the service's last upload-URL answer promised that uploads make their own file records:
  // learned from the answers (false until the first), so that only the first uploads of a run, and
  // every upload to a service that never says so, ensure the record beforehand.
  bool UploadsCreateRecords() const { return uploadsCreateRecords_.load(std::memory_order_relaxed); }

  // POST /api/v1/sync/download-url. Errors: "get download url: %w", "read download url response: %w",
  // "parse download url: %w", "download url request failed (HTTP %d): %s" (code kNotFound for 404,
  // the path holds no file).
  base::Result<std::string> GetDownloadURL(std::string_view path, std::string_view sha256 = {}) const;

  // POST /api/v1/sync/cursor. Errors: "update cursor: %w", "cursor update failed (HTTP %d): %s".
  base::Status UpdateCursor(std::string_view deviceID, int64_t cursor) const;

  // POST /api/v1/files; 200, 201 and 409 (the record exists) all succeed; `existed`, when given,
  // says whether the answer was 409 (a record of either kind is at the path, or a file lies on the
  // way to it). Errors: "ensure file record: %w", "ensure file record failed (HTTP %d): %s".
  base::Status EnsureFileRecord(std::string_view path, bool isDirectory, std::string_view mimeType,
                                bool* existed = nullptr) const;

  // DELETE /api/v1/sync/delete: how many entries went and how long the service keeps them. The
  // deletion happened once the service said 200, so an answer that cannot be read counts as one
  // entry deleted and kept for 0 days rather than as a failure that would be tried again. Errors:
  // "create delete request: %w", "delete file: %w", "delete failed (HTTP %d): %s".
  // With `unchangedSince`, the service deletes only while nothing at or below the path changed after
  // that change-log position, and answers 409 (kConflict) otherwise.
  base::Result<protocol::DeleteResult> DeleteFile(std::string_view path,
                                                  std::optional<std::string_view> baseSHA256 = std::nullopt,
                                                  std::optional<int64_t> unchangedSince = std::nullopt) const;

  // History and trash. The answers of the listings may be large (kMaxManifestAnswerBytes).

  // POST /api/v1/history/versions: the kept versions of `path`, newest first. Errors: "get versions:
  // %w", "read versions response: %w", "parse versions: %w", "versions request failed (HTTP %d): %s"
  // (code kNotFound for 404: the service keeps nothing of the path).
  base::Result<protocol::VersionList> GetVersions(std::string_view path) const;

  // POST /api/v1/history/trash: what was deleted at or below `folder` at or after `since` (RFC 3339;
  // empty: everything kept) and is still deleted, newest deletion first. Errors: "get trash: %w",
  // "read trash response: %w", "parse trash: %w", "trash request failed (HTTP %d): %s".
  base::Result<protocol::TrashList> GetTrash(std::string_view folder, std::string_view since) const;

  // POST /api/v1/history/restore: makes `version` (none: the newest kept one) of `path` its current
  // one, provided the path holds `baseSHA256` now (empty: nothing). Errors: "restore: %w", "read
  // restore response: %w", "parse restore: %w", "restore failed (HTTP %d): %s" (code kConflict for
  // 409: the path holds something else; kNotFound for 404: no such version is kept).
  base::Result<protocol::RestoredEntry> Restore(std::string_view path, std::optional<int64_t> version,
                                                std::string_view baseSHA256) const;

  // PUT of exactly `size` bytes read from `content` to the (rewritten) pre-signed URL, streamed
  // with that Content-Length; any 2xx succeeds. Content shorter or longer than `size` fails the
  // upload rather than sending a wrong body. The caller owns the content source. Errors:
  // "create upload request: %w", "upload file: %w", "upload failed (HTTP %d): %s".
  base::Status UploadFile(std::string_view uploadURL, const http::ReadFn& content,
                          std::string_view contentType, int64_t size,
                          const base::StopSignal* stop = nullptr) const;

  // GET of the (rewritten) pre-signed URL. Only a 200 answer's body is streamed to `sink`, in
  // order; the status is checked before the first byte is handed over, so a refused answer writes
  // nothing. A body that breaks off fails the call (the caller discards what it received).
  // Errors: "download file: %w", "download failed (HTTP %d): %s".
  base::Status DownloadFile(std::string_view downloadURL, const http::SinkFn& sink,
                            const base::StopSignal* stop = nullptr) const;

 private:
  // Sends through the manager; a failure comes back wrapped in `phrase`.
  base::Result<http::Response> authenticated(const char* phrase, const char* method, const std::string& path,
                                             const std::optional<std::string>& body,
                                             size_t maxAnswerBytes = kMaxSmallAnswerBytes,
                                             bool namesDevice = false) const;

  // Constant after construction.
  auth::Manager* const auth_;
  const std::shared_ptr<http::Client> transfer_;
  const DeviceIDFn deviceID_;
  const TransferCaps caps_;

  // What the service's answers said last; a hint, so no lock: each upload checks its own answer.
  mutable std::atomic<bool> uploadsCreateRecords_{false};
};

// The engine's client: borrows `auth`, shares the process-wide transfer client, names the device
// `deviceID` gives.
std::unique_ptr<Client> NewClient(auth::Manager* auth, DeviceIDFn deviceID = {}, TransferCaps caps = {});

}  // namespace remote
