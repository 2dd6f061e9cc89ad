#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "blob_store.h"
#include "change_feed.h"
#include "metadata_store.h"

namespace server {

// A request as the HTTP layer hands it over, body read whole (JSON bodies only; uploads stream).
struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string host;
  std::string body;
};

// An answer: a JSON body, or a stored object streamed from `file_path`.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string file_path;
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
};

// An upload that the pre-signed URL allows: what the body must be and where it goes.
struct UploadTicket {
  std::string user_id;
  std::string path;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string mime_type;
};

// Service answers the REST endpoints and checks pre-signed URLs. It knows nothing of sockets: the HTTP
// layer parses requests, hands them here and writes the answers.
//
// Threads: every method may be called from any thread at once.
// Ownership: borrows the stores and the feed, which outlive it.
class Service {
 public:
  Service(MetadataStore& store, BlobStore& blobs, ChangeFeed& feed, std::string signing_key, ServiceOptions options);

  // Every endpoint but the pre-signed PUT. Never fails: problems become 4xx or 5xx answers.
  HttpResponse Handle(const HttpRequest& request);

  // The pre-signed PUT, in two steps: first the signature and the announced size are checked (before a
  // byte of the body is read), then the received file is checked against the announced size and hash
  // and committed. FinishUpload removes `temp_path` unless it became the stored object.
  static bool IsUpload(const std::string& method, const std::string& target);
  std::optional<UploadTicket> CheckUpload(const std::string& target, std::optional<std::int64_t> content_length,
                                          HttpResponse& refusal);
  HttpResponse FinishUpload(const UploadTicket& ticket, const std::string& temp_path);
  std::int64_t maxUploadBytes() const { return options_.max_upload_bytes; }
  BlobStore& blobs() { return blobs_; }

  // The user of a bearer token given as an Authorization header value; kUnauthorized otherwise.
  base::Result<User> Authenticate(const std::string& authorization);

  // The signature of a pre-signed URL, exposed for tests of tampering.
  std::string Sign(const std::string& canonical) const;

 private:
  using Handler = HttpResponse (Service::*)(const HttpRequest&, const User&);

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
  HttpResponse withUser(const HttpRequest& r, Handler h);
  std::string baseUrl(const HttpRequest& r) const;
  std::int64_t now() const;

  MetadataStore& store_;
  BlobStore& blobs_;
  ChangeFeed& feed_;
  const std::string signing_key_;
  const ServiceOptions options_;
  const std::string dummy_hash_;  // verified for unknown users, so that a login takes as long either way
};

// Percent-encoding for query values (RFC 3986 unreserved characters stay as they are).
std::string UrlEncode(std::string_view s);
// Splits "a=1&b=2" into decoded keys and values; false on a malformed escape.
bool ParseQuery(std::string_view query, std::map<std::string, std::string>& out);

}  // namespace server
