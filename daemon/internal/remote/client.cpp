/*
 * Talks to the sync service in two ways: metadata calls go through the authentication manager, and
 * file contents move over pre-signed URLs on a separate transfer client. A metadata operation
 * encodes its body if it has one, sends it with authenticated(), turns a refused status into a
 * coded error with statusError, and decodes the answer. An upload takes two steps, GetUploadURL
 * and then UploadFile with the URL it returned; downloads pair up the same way. The transfer
 * client and the two rate budgets are shared by the whole process by default, while a client
 * itself changes only one atomic hint, set from upload-URL answers.
 */
#include "remote/client.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace remote {
namespace {

// Who answered: the service's API, which refuses an unknown or expired bearer token with 401, or
// its storage, whose pre-signed URLs carry no token (a 401 there refuses the URL, not the sign-in).
enum class Answerer { kService, kStorage };

// "<phrase> (HTTP %d): <body>", the body whole as the service sent it (as far as it was read). A 5xx
// or 429 is a passing outage (kUnavailable); a 401 of the service a refused sign-in (kUnauthorized);
// a 409 a conditional request whose version the path no longer holds (kConflict).
base::Error statusError(std::string_view phrase, const http::Response& response,
                        Answerer answerer = Answerer::kService) {
  std::string message(phrase);
  message += " (HTTP " + std::to_string(response.status) + "): ";
  message += response.body;
  base::ErrorCode code = base::ErrorCode::kOther;
  // Outages are tested first, whoever answered: a 503 from storage is kUnavailable just like one
  // from the service. A status that matches no branch, such as 403 or 404, keeps kOther.
  if (response.status >= 500 || response.status == 429) {
    code = base::ErrorCode::kUnavailable;
  } else if (response.status == 401 && answerer == Answerer::kService) {
    code = base::ErrorCode::kUnauthorized;
  } else if (response.status == 409) {
    code = base::ErrorCode::kConflict;
  } else if (response.status == 410) {
    code = base::ErrorCode::kNotFound;  // what was asked for is no longer kept
  }
  return base::Error(std::move(message), code);
}

// Pre-signed URLs come from the service; anything but http(s) is refused before any I/O.
base::Status checkTransferURL(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) return {};
  if (url.empty()) return base::Error("empty URL");
  return base::Error("unsupported URL scheme");
}

}  // namespace

std::string rewriteInternalHost(std::string_view url) {
  const std::string host(kInternalStorageHost);
  const std::string loopback(kLoopbackHost);
  const std::pair<std::string, std::string> kRules[] = {
      {"http://" + host + ":9000", "http://" + loopback + ":9000"},
      {"https://" + host + ":9000", "http://" + loopback + ":9000"},
      {"http://" + host + ":", "http://" + loopback + ":"},
  };
  std::string result(url);
  for (const auto& [pattern, replacement] : kRules) {
    if (auto at = result.find(pattern); at != std::string::npos) {
      result.replace(at, pattern.size(), replacement);
      // At most one replacement is made per URL; without this break a later rule could rewrite a
      // second occurrence, for example inside the query.
      break;
    }
  }
  return result;
}

std::shared_ptr<http::Client> TransferClient() {
  // A function-local static is built once even when several threads arrive together. Callers
  // receive their own shared reference, so the client lives on while anyone still holds it.
  static const std::shared_ptr<http::Client> client = http::NewCurlClient(http::TransferOptions());
  return client;
}

base::RateLimiter& UploadBudget() {
  // The limiter is deliberately not owned by a smart pointer: it is never deleted, so the
  // reference stays valid for transfers still running while the process tears down its statics.
  static base::RateLimiter* const budget = new base::RateLimiter();
  return *budget;
}

base::RateLimiter& DownloadBudget() {
  // A limiter of its own, so that heavy downloads do not use up the allowance of uploads. It has
  // the same lifetime as the upload limiter.
  static base::RateLimiter* const budget = new base::RateLimiter();
  return *budget;
}

// The budget pointers inside the caps are copied as plain pointers, so limiters passed in place of
// the default ones must outlive the client.
Client::Client(auth::Manager* auth, std::shared_ptr<http::Client> transfer, DeviceIDFn deviceID,
               TransferCaps caps)
    : auth_(auth), transfer_(std::move(transfer)), deviceID_(std::move(deviceID)), caps_(std::move(caps)) {}

std::unique_ptr<Client> NewClient(auth::Manager* auth, DeviceIDFn deviceID, TransferCaps caps) {
  return std::make_unique<Client>(auth, TransferClient(), std::move(deviceID), std::move(caps));
}

// Only a failure to get an answer becomes an error here. The status is not looked at, so a 404 or
// 500 comes back as a successful result and each caller must check it before decoding.
base::Result<http::Response> Client::authenticated(const char* phrase, const char* method,
                                                   const std::string& path,
                                                   const std::optional<std::string>& body,
                                                   size_t maxAnswerBytes, bool namesDevice) const {
  http::Headers headers;
  if (namesDevice && deviceID_) {
    // The function object is tested before this call because calling an empty std::function
    // throws. The ID is fetched anew for each request, and an empty one sends no header at all.
    if (std::string id = deviceID_(); !id.empty()) headers.emplace_back(std::string(kDeviceIDHeader), id);
  }
  auto response = auth_->AuthenticatedRequest(method, path, body, maxAnswerBytes, headers);
  if (!response) return response.error().Wrap(phrase);
  return response;
}

base::Result<protocol::FullManifest> Client::GetFullManifest() const {
  auto response =
      authenticated("fetch manifest", "GET", "/api/v1/sync/manifest", std::nullopt, kMaxManifestAnswerBytes);
  if (!response) return response.error();
  if (response->bodyError) return response->bodyError->Wrap("read manifest response");
  // The body error was ruled out above, so the error text built here holds the answer's complete
  // body.
  if (response->status != 200) return statusError("manifest request failed", *response);
  auto manifest = protocol::DecodeFullManifest(response->body);
  if (!manifest) return manifest.error().Wrap("parse manifest");
  return manifest;
}

base::Result<protocol::IncrementalManifest> Client::GetIncrementalChanges(int64_t since) const {
  auto response =
      authenticated("fetch changes", "GET", "/api/v1/sync/manifest?since=" + std::to_string(since),
                    std::nullopt, kMaxManifestAnswerBytes);
  if (!response) return response.error();
  if (response->bodyError) return response->bodyError->Wrap("read changes response");
  // A 410 leaves statusError as kNotFound, which tells the caller to fall back on GetFullManifest
  // instead of asking again with the same position.
  if (response->status != 200) return statusError("changes request failed", *response);
  auto changes = protocol::DecodeIncrementalManifest(response->body);
  if (!changes) return changes.error().Wrap("parse changes");
  return changes;
}

base::Result<std::string> Client::GetUploadURL(std::string_view path, std::string_view contentType,
                                               std::string_view sha256, int64_t sizeBytes,
                                               std::optional<std::string_view> baseSHA256,
                                               bool* createsRecord) const {
  // Cleared before anything can fail, so an early return never leaves the caller with a stale true
  // that would make it skip EnsureFileRecord.
  if (createsRecord != nullptr) *createsRecord = false;
  auto body = protocol::EncodeUploadURLRequest(path, contentType, sha256, sizeBytes, baseSHA256);
  if (!body) return body.error().Wrap("get upload url");
  auto response = authenticated("get upload url", "POST", "/api/v1/sync/upload-url", *body,
                                kMaxSmallAnswerBytes, /*namesDevice=*/true);
  if (!response) return response.error();
  // The status is checked ahead of the body error, so a refusal resets the hint even if its body
  // broke off. Failures to encode, send, read or parse leave the hint as it was.
  if (response->status != 200) {
    // A refusal may mean a record is wanted after all: the next upload makes it first again.
    uploadsCreateRecords_.store(false, std::memory_order_relaxed);
    return statusError("upload url request failed", *response);
  }
  if (response->bodyError) return response->bodyError->Wrap("read upload url response");
  auto target = protocol::DecodeUploadTarget(response->body);
  if (!target) return target.error().Wrap("parse upload url");
  // Relaxed order is enough because the flag guards no other data. With parallel uploads the last
  // store wins, so a caller that needs the promise for its own upload must use createsRecord.
  uploadsCreateRecords_.store(target->CreatesRecord, std::memory_order_relaxed);
  if (createsRecord != nullptr) *createsRecord = target->CreatesRecord;
  // The explicit move is needed to avoid a copy, since a member of a local object is not moved
  // implicitly on return.
  return std::move(target->URL);
}

base::Result<std::string> Client::GetDownloadURL(std::string_view path, std::string_view sha256) const {
  auto body = protocol::EncodeDownloadURLRequest(path, sha256);
  if (!body) return body.error().Wrap("get download url");
  auto response = authenticated("get download url", "POST", "/api/v1/sync/download-url", *body);
  if (!response) return response.error();
  // statusError maps 410 but not 404 to kNotFound, so a 404 would come out as kOther. The error is
  // rebuilt with the same message and the code callers test for.
  if (response->status == 404) {
    auto e = statusError("download url request failed", *response);
    return base::Error(e.message(), base::ErrorCode::kNotFound);
  }
  if (response->status != 200) return statusError("download url request failed", *response);
  if (response->bodyError) return response->bodyError->Wrap("read download url response");
  auto url = protocol::DecodeDownloadURL(response->body);
  if (!url) return url.error().Wrap("parse download url");
  return url;
}

base::Status Client::UpdateCursor(std::string_view deviceID, int64_t cursor) const {
  auto body = protocol::EncodeCursorUpdate(deviceID, cursor);
  if (!body) return body.error().Wrap("update cursor");
  auto response = authenticated("update cursor", "POST", "/api/v1/sync/cursor", *body);
  if (!response) return response.error();
  // The status alone decides: the body of a 200 is not decoded, so a body that broke off does not
  // fail the update.
  if (response->status != 200) return statusError("cursor update failed", *response);
  return {};
}

base::Status Client::EnsureFileRecord(std::string_view path, bool isDirectory, std::string_view mimeType,
                                      bool* existed) const {
  auto body = protocol::EncodeFileRecord(path, isDirectory, mimeType);
  if (!body) return body.error().Wrap("ensure file record");
  auto response = authenticated("ensure file record", "POST", "/api/v1/files", *body);
  if (!response) return response.error();
  long status = response->status;
  // 409 is accepted here before statusError can see it, so this call does not report kConflict for
  // a record that is already there.
  if (status != 200 && status != 201 && status != 409)
    return statusError("ensure file record failed", *response);
  // Written on success only; after an error the caller's variable keeps its earlier value.
  if (existed != nullptr) *existed = status == 409;
  return {};
}

base::Result<protocol::DeleteResult> Client::DeleteFile(std::string_view path,
                                                        std::optional<std::string_view> baseSHA256,
                                                        std::optional<int64_t> unchangedSince) const {
  auto body = protocol::EncodeDeleteRequest(path, baseSHA256, unchangedSince);
  if (!body) return body.error().Wrap("create delete request");
  auto response =
      authenticated("delete file", "DELETE", "/api/v1/sync/delete", *body, kMaxSmallAnswerBytes, true);
  if (!response) return response.error();
  // Checked before the body error, so a 409 whose body cannot be read is still reported as
  // kConflict and is not counted as a deletion by the fallback below.
  if (response->status != 200) return statusError("delete failed", *response);
  if (response->bodyError) return protocol::DeleteResult{.Deleted = 1};
  auto result = protocol::DecodeDeleteResult(response->body);
  if (!result) return protocol::DeleteResult{.Deleted = 1};
  return result;
}

base::Result<protocol::VersionList> Client::GetVersions(std::string_view path) const {
  auto body = protocol::EncodeVersionsRequest(path);
  if (!body) return body.error().Wrap("get versions");
  auto response =
      authenticated("get versions", "POST", "/api/v1/history/versions", *body, kMaxManifestAnswerBytes);
  if (!response) return response.error();
  if (response->status == 404) {
    auto e = statusError("versions request failed", *response);
    return base::Error(e.message(), base::ErrorCode::kNotFound);
  }
  if (response->status != 200) return statusError("versions request failed", *response);
  if (response->bodyError) return response->bodyError->Wrap("read versions response");
  auto versions = protocol::DecodeVersionList(response->body);
  if (!versions) return versions.error().Wrap("parse versions");
  return versions;
}

base::Result<protocol::TrashList> Client::GetTrash(std::string_view folder, std::string_view since) const {
  auto body = protocol::EncodeTrashRequest(folder, since);
  if (!body) return body.error().Wrap("get trash");
  auto response = authenticated("get trash", "POST", "/api/v1/history/trash", *body, kMaxManifestAnswerBytes);
  if (!response) return response.error();
  // There is no special case for 404 here, unlike in GetVersions and Restore: it keeps the code
  // kOther.
  if (response->status != 200) return statusError("trash request failed", *response);
  if (response->bodyError) return response->bodyError->Wrap("read trash response");
  auto trash = protocol::DecodeTrashList(response->body);
  if (!trash) return trash.error().Wrap("parse trash");
  return trash;
}

base::Result<protocol::RestoredEntry> Client::Restore(std::string_view path, std::optional<int64_t> version,
                                                      std::string_view baseSHA256) const {
  auto body = protocol::EncodeRestoreRequest(path, version, baseSHA256);
  if (!body) return body.error().Wrap("restore");
  auto response =
      authenticated("restore", "POST", "/api/v1/history/restore", *body, kMaxSmallAnswerBytes, true);
  if (!response) return response.error();
  // Separates the two refusals a caller has to tell apart: 404 becomes kNotFound here, while 409
  // goes on to statusError below and becomes kConflict.
  if (response->status == 404) {
    auto e = statusError("restore failed", *response);
    return base::Error(e.message(), base::ErrorCode::kNotFound);
  }
  if (response->status != 200) return statusError("restore failed", *response);
  // Unlike DeleteFile, there is no substitute result to return, so an unreadable 200 answer fails
  // the call even though the service reported success.
  if (response->bodyError) return response->bodyError->Wrap("read restore response");
  auto restored = protocol::DecodeRestoredEntry(response->body);
  if (!restored) return restored.error().Wrap("parse restore");
  return restored;
}

base::Status Client::UploadFile(std::string_view uploadURL, const http::ReadFn& content,
                                std::string_view contentType, int64_t size,
                                const base::StopSignal* stop) const {
  http::Request request;
  request.stop = stop;
  request.method = "PUT";
  request.url = rewriteInternalHost(uploadURL);
  // The check runs on the rewritten URL, the one that is really sent, and before any content is
  // read.
  if (auto valid = checkTransferURL(request.url); !valid) return valid.error().Wrap("create upload request");
  if (size < 0) return base::Error("negative content length").Wrap("create upload request");
  request.headers.emplace_back("Content-Type", std::string(contentType));
  // Each piece waits for the budget before it is handed on to be sent.
  const base::StopSignal never;
  // Take needs a signal to watch, so a local one that nobody raises stands in when the caller gave
  // none.
  const base::StopSignal& stopped = stop != nullptr ? *stop : never;
  // Captures the locals by reference, which holds because Upload blocks until the exchange ends
  // and the reader is not used afterwards.
  const http::ReadFn capped = [&](std::span<char> buffer) -> base::Result<size_t> {
    // Pieces of about a quarter second under the cap, so that no wait for the budget looks like a
    // stalled transfer.
    const int64_t cap = caps_.upload();
    // At a cap of 400000 bytes per second a piece is at most 100000 bytes. At 2000 the quarter
    // would be 500, so the floor of 1024 applies, about half a second's worth. The outer min keeps
    // the piece within the buffer, and a cap of 0 leaves the buffer whole.
    if (cap > 0)
      buffer = buffer.first(std::min(buffer.size(), std::max<size_t>(static_cast<size_t>(cap / 4), 1024)));
    auto n = content(buffer);
    // The budget is charged for the bytes actually read, not for the room in the buffer. End of
    // content and read errors skip the wait and pass through unchanged. Take returning false means
    // the stop signal ended the wait.
    if (n && *n > 0 && !caps_.uploadBudget->Take(*n, caps_.upload, stopped))
      return base::Error("stopped", base::ErrorCode::kCancelled);
    return n;
  };
  // Without a cap function the caller's reader is used directly; the capped one would call an
  // empty std::function and throw.
  auto response = transfer_->Upload(request, caps_.upload ? capped : content, size);
  if (!response) return response.error().Wrap("upload file");
  // Naming storage as the answerer keeps a 401 at kOther, so a refused URL does not look like a
  // lost sign-in. A 409 still becomes kConflict.
  if (response->status < 200 || response->status > 299)
    return statusError("upload failed", *response, Answerer::kStorage);
  return {};
}

base::Status Client::DownloadFile(std::string_view downloadURL, const http::SinkFn& sink,
                                  const base::StopSignal* stop) const {
  http::Request request;
  request.stop = stop;
  request.method = "GET";
  request.url = rewriteInternalHost(downloadURL);
  if (auto valid = checkTransferURL(request.url); !valid) return valid.error().Wrap("download file");
  // Each piece waits for the budget after it arrived; the socket's buffers hold back the rest.
  const base::StopSignal never;
  const base::StopSignal& stopped = stop != nullptr ? *stop : never;
  const http::SinkFn capped = [&](std::string_view chunk) -> base::Status {
    // The chunk has already arrived, so it is charged whole instead of being cut up as in
    // UploadFile. A stop during the wait returns before the sink is called, so that chunk is not
    // written.
    if (!chunk.empty() && !caps_.downloadBudget->Take(chunk.size(), caps_.download, stopped))
      return base::Error("stopped", base::ErrorCode::kCancelled);
    return sink(chunk);
  };
  auto response = transfer_->Download(request, 200, caps_.download ? capped : sink);
  if (!response) return response.error().Wrap("download file");
  // Stricter than UploadFile, which takes any 2xx: a 206, for example, is an error here, since it
  // would carry only part of the file.
  if (response->status != 200) return statusError("download failed", *response, Answerer::kStorage);
  return {};
}

}  // namespace remote
