#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 for an S3-compatible object store: pre-signed URLs (the signature in the
// query string) for devices, and signed headers for the service's own requests.
namespace server {

// An access key pair. The secret is never written anywhere but into signatures: no error text or log
// line holds it (nor the access key, which names the account).
struct SigV4Key {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region = "us-east-1";
  std::string service = "s3";
};

// A request as it will be sent. `path` is the URI path already percent-encoded as it goes on the wire
// (see SigV4Encode); query names and values are given decoded and are encoded here, in the order
// the signature needs, which is also the order the request must send them in.
struct SigV4Request {
  std::string method;
  std::string host;  // the Host header: the name, and ":port" unless it is the scheme's default
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // signed besides host; any case
};

// RFC 3986 percent-encoding as SigV4 wants it: unreserved characters stay, every other byte becomes
// %XY (upper case); "/" stays when `keep_slash` (object keys in paths).
std::string SigV4Encode(std::string_view s, bool keep_slash);

// The query string (without "?") of a pre-signed URL for `request`, valid `expires_seconds` from
// `now`: the request's own query and the X-Amz-* parameters with the signature, sorted and encoded.
// The body is not signed (UNSIGNED-PAYLOAD), as for any pre-signed URL.
std::string SigV4PresignQuery(const SigV4Request& request, const SigV4Key& key, std::time_t now,
                              std::int64_t expires_seconds);

// The headers to add to `request` for header signing: x-amz-date, x-amz-content-sha256 (the hex
// SHA-256 of the body, or "UNSIGNED-PAYLOAD") and Authorization. The request's query must be sent in
// the order CanonicalQuery gives.
std::vector<std::pair<std::string, std::string>> SigV4SignHeaders(const SigV4Request& request,
                                                                  const SigV4Key& key, std::time_t now,
                                                                  const std::string& payload_sha256);

// The query of `request` sorted and encoded as it is signed (and must be sent).
std::string SigV4CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace server
