#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "blob_store.h"
#include "change_feed.h"
#include "commit_queue.h"
#include "login_limits.h"
#include "metadata_store.h"

namespace server {

// A request as the HTTP layer hands it over, body read whole (JSON bodies only; uploads stream).
struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string host;
  std::string body;
  std::string remote;     // the peer's address, for the limit on failed sign-ins; may be empty
  std::string device_id;  // the X-Device-Id header as sent (the service uses it only when it is a UUID)
};

// An answer: a JSON body, or a stored object streamed from `file_path` or `object`.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string file_path;
  std::shared_ptr<const std::string> object;  // or a stored object held in memory, sent as a file is
  std::int64_t retry_after_seconds = 0;       // sent as Retry-After when positive (429, 503)
};

struct ServiceOptions {
  std::int64_t access_ttl_seconds = 3600;
  std::int64_t refresh_ttl_seconds = 30 * 24 * 3600;
  std::int64_t url_ttl_seconds = 15 * 60;
  std::int64_t max_upload_bytes = 5ll * 1024 * 1024 * 1024;
  std::size_t max_json_bytes = 1024 * 1024;
  // Base of the pre-signed URLs; when empty, the scheme and the Host header of the request.
  std::string public_url;
  bool tls = false;
  // Sign-ins: password checks run on `login_threads` threads of their own (0: on the calling thread) with at
  // most `login_queue` waiting (503 beyond); an account or an address with `max_login_failures` failed
  // attempts within `login_window_seconds` is refused with 429 until the oldest leaves the window.
  int login_threads = 1;
  std::size_t login_queue = 16;
  int max_login_failures = 10;
  std::int64_t login_window_seconds = 60;
  // How long replaced versions and deleted entries are kept (0: not at all), as answers report it;
  // the store itself keeps what its own setting says (MetadataStore::SetKeepSeconds).
  std::int64_t keep_days = 30;
  // How long an upload holds its content against collection between storing it and its commit.
  std::int64_t hold_seconds = 3600;
  // The password hash checked for unknown accounts (so that a sign-in takes as long either way);
  // empty: one is made at construction. A process that makes many services (a simulation) makes
  // one and hands it to each, since a memory-hard hash costs tens of milliseconds.
  std::string unknown_user_hash;
};

// Which uploads one call of Service::SettleDirectUploads looks at.
struct SettleLook {
  std::string user_id;        // "": every account's
  bool arrived_only = false;  // see DirectUploads::ListUploads
  // Asked before each upload is begun; once it answers true, the call returns what it has done.
  std::function<bool()> stop;
};

struct SettleReport {
  int committed = 0;
  bool stopped = false;  // the look ended early at `stop`
  int waiting = 0;       // uploads whose URL is still good and whose bytes have not arrived
  std::vector<std::pair<std::string, base::Error>> failed;  // by upload id
};

// Service answers the REST endpoints and checks pre-signed URLs. It knows nothing of sockets: the HTTP
// layer parses requests, hands them here and writes the answers.
//
// Threads: every method may be called from any thread at once.
// Ownership: borrows the stores and the feed, which outlive it.
class Service {
 public:
  Service(MetadataStore& store, BlobStore& blobs, ChangeFeed& feed, std::string signing_key,
          ServiceOptions options);

  // Every endpoint but the pre-signed PUT. Never fails: problems become 4xx or 5xx answers.
  HttpResponse Handle(const HttpRequest& request);

  // POST /api/v1/auth/login without holding the caller's thread: the request is checked at once, the
  // password on the service's own hashing threads. `done` gets the answer exactly once, on the calling
  // thread (429, 503 and malformed requests) or on a hashing thread.
  static bool IsLogin(const std::string& method, const std::string& target);
  void SubmitLogin(HttpRequest request, std::function<void(HttpResponse)> done);

  // The pre-signed PUT, in two steps: first the signature and the announced size are checked (before a
  // byte of the body is read), then the received file is checked against the announced size and hash
  // and committed. Every signed value (path, hash, size within the limit, content type) is checked
  // again at the first step, so that a URL is honoured only for what this service would sign now.
  // FinishUpload removes `temp_path` unless it became the stored object; `received_sha256`, when
  // given, is the SHA-256 of the bytes as they were written to it (otherwise the file is read).
  static bool IsUpload(const std::string& method, const std::string& target);
  std::optional<UploadTicket> CheckUpload(const std::string& target,
                                          std::optional<std::int64_t> content_length, HttpResponse& refusal);
  HttpResponse FinishUpload(const UploadTicket& ticket, const std::string& temp_path,
                            const std::optional<std::string>& received_sha256 = std::nullopt);
  std::int64_t maxUploadBytes() const { return options_.max_upload_bytes; }
  // Where an upload that passed CheckUpload is written (only for a store with a local side).
  std::string NewUploadTempPath();

  // Settles the uploads devices sent straight to the object store (a store with a direct-upload side;
  // otherwise nothing to do): each whose bytes arrived is read back, and committed when its size and
  // SHA-256 are the ticket's; bytes that differ are dropped, and a ticket whose URL ended long ago with
  // nothing received is forgotten. Fails only when the uploads cannot be listed; an upload that could
  // not be settled is reported and tried again at the next call. Uploads are settled a few at a time
  // (the store's answers take most of the time); uploads of one path one after the other, in the order
  // their URLs were handed out. An upload another call of this service is settling is waited for, not
  // settled twice.
  base::Result<SettleReport> SettleDirectUploads(const SettleLook& look = {});
  // Called after each upload URL of a direct-upload store is handed out (set before serving).
  void SetUploadUrlListener(std::function<void()> listener) { upload_url_listener_ = std::move(listener); }

  // The user of a bearer token given as an Authorization header value; kUnauthorized otherwise.
  base::Result<User> Authenticate(const std::string& authorization);

  // The signature of a pre-signed URL, exposed for tests of tampering.
  std::string Sign(const std::string& canonical) const;

 private:
  using Handler = HttpResponse (Service::*)(const HttpRequest&, const User&);

  struct LoginAttempt {
    std::string email, password;
    std::vector<std::string> limit_keys;  // the account's, then the address's
  };
  // Parses a sign-in and reserves its place under the failure limits; an answer when it goes no further.
  std::optional<HttpResponse> beginLogin(const HttpRequest& r, LoginAttempt& attempt);
  HttpResponse finishLogin(const LoginAttempt& attempt);
  HttpResponse login(const HttpRequest& r);
  HttpResponse refresh(const HttpRequest& r);
  HttpResponse logout(const HttpRequest& r);
  HttpResponse download(const HttpRequest& r, const std::map<std::string, std::string>& query);
  HttpResponse manifest(const HttpRequest& r, const User& u);
  HttpResponse createFile(const HttpRequest& r, const User& u);
  HttpResponse uploadUrl(const HttpRequest& r, const User& u);
  HttpResponse downloadUrl(const HttpRequest& r, const User& u);
  HttpResponse cursor(const HttpRequest& r, const User& u);
  HttpResponse deletePath(const HttpRequest& r, const User& u);
  HttpResponse versions(const HttpRequest& r, const User& u);
  HttpResponse trash(const HttpRequest& r, const User& u);
  HttpResponse restore(const HttpRequest& r, const User& u);
  HttpResponse withUser(const HttpRequest& r, Handler h);
  // True when the upload was committed (or kept as a conflict copy).
  // The answer to a pre-signed PUT once its commit has ended.
  HttpResponse answerCommit(const base::Result<CommitResult>& result);
  base::Result<bool> settleUpload(DirectUploads& direct, const ReceivedUpload& upload);
  // settleUpload once at a time for each upload within this service; a call that finds another
  // settling the upload waits for its end and takes over its result.
  base::Result<bool> settleOnce(DirectUploads& direct, const ReceivedUpload& upload);
  std::string baseUrl(const HttpRequest& r) const;
  std::int64_t now() const;

  MetadataStore& store_;
  BlobStore& blobs_;
  ChangeFeed& feed_;
  const std::string signing_key_;
  const ServiceOptions options_;
  const std::string dummy_hash_;  // verified for unknown users, so that a login takes as long either way
  const std::unique_ptr<SignInLimits> login_failures_;  // the store's when it keeps them, else our own
  std::function<void()> upload_url_listener_;
  struct Settling {
    bool done = false;
    base::Result<bool> result = false;
  };
  std::mutex settling_mu_;
  std::condition_variable settling_cv_;
  std::map<std::string, std::shared_ptr<Settling>> settling_;  // guarded by settling_mu_, by upload id
  CommitQueue commits_;  // the pre-signed PUTs' commits, which share flushes
  HashWorkers hashers_;  // last: its threads end before the rest of the service goes
};

// The texts that pre-signed URLs sign: every field as its length in bytes, ":" and its bytes, so that
// no two different sets of values (whatever bytes they hold) give the same text. An upload's expected
// version is a field of its own at the end, present only when one was named: a URL without it signs
// as before, and neither kind of URL can be turned into the other. The writer's device follows the
// same way, marked with the word "device" so that it never reads as an expected version.
std::string UploadSignedText(const UploadTicket& ticket, std::int64_t expires);
std::string DownloadSignedText(const std::string& user_id, const std::string& sha256, std::int64_t expires);

// The device ID of an X-Device-Id header in lower case when it is a UUID (8-4-4-4-12 hexadecimal
// digits), otherwise "" (the writer is then not known).
std::string DeviceIdFromHeader(std::string_view header);

// The path a conflict copy of `path` gets at `when` (seconds since the epoch), as devices name theirs:
// "/a/report.conflict-2025-03-14T09-26-53.pdf"; a further `attempt` adds "-N" to the mark.
std::string ConflictCopyPath(const std::string& path, std::int64_t when, int attempt = 0);

// Percent-encoding for query values (RFC 3986 unreserved characters stay as they are).
std::string UrlEncode(std::string_view s);
// Splits "a=1&b=2" into decoded keys and values; false on a malformed escape.
bool ParseQuery(std::string_view query, std::map<std::string, std::string>& out);

}  // namespace server
