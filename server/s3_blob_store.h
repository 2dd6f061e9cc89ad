#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blob_store.h"
#include "sigv4.h"

namespace server {

// Where an S3 store is and how to reach it, from
// "s3://BUCKET?endpoint=URL[&region=R][&public_endpoint=URL]" (path-style requests to the endpoint;
// the region defaults to us-east-1). Devices get URLs of `public_endpoint` (default: the endpoint),
// for a store that the service reaches at another address than devices do. Credentials never come in
// the URL.
struct S3Location {
  std::string endpoint;  // "http://127.0.0.1:9000": scheme, host and port, no path
  std::string host;      // the Host header for it
  std::string public_endpoint;
  std::string public_host;
  std::string bucket;
  std::string region = "us-east-1";

  static base::Result<S3Location> Parse(const std::string& url);
};

// The access key from a file (lines "access_key_id = ..." and "secret_access_key = ..."), or, with an
// empty `file`, from the environment (NIMBREL_S3_ACCESS_KEY_ID and NIMBREL_S3_SECRET_ACCESS_KEY, or
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY). Errors name the file or the variables, never a value.
base::Result<SigV4Key> LoadS3Key(const std::string& file);

// Contents in an S3-compatible object store: objects by content hash ("objects/<sha256>"), which
// devices reach through pre-signed URLs of the store itself, so that the service carries no file bytes.
//
// An upload goes to a key of its own ("uploads/<id>"), never to the content's key: a device can write
// only there, and only the number of bytes the service announced (the URL signs Content-Length). Before
// the URL is handed out, the upload's ticket is stored beside it ("tickets/<id>"), so that any instance
// of the service, also after a restart, can settle it. Settling copies the received bytes to a key no
// device can write ("checked/<id>/<nonce>", one for each check), hashes that copy as it reads it back, and
// copies it to the content's key only when its size and SHA-256 are the ticket's. Reading back is the proof:
// the store's own ETag is an MD5, and a pre-signed PUT cannot make the store check a SHA-256 of the body.
// An upload's id begins with a name of its account ("<account>/<nonce>"), so that one account's
// arrived uploads are listed without the others'. Tickets are kept in memory once read.
//
// Threads: every method may be called from any thread; each request has its own connection.
// Errors: "s3 VERB KEY: cause" with the store's error code; no error text holds a credential.
class S3BlobStore : public BlobStore, public DirectUploads {
 public:
  // The largest object one PUT (and one copy) makes.
  static constexpr std::int64_t kMaxObjectBytes = 5ll * 1024 * 1024 * 1024;

  // Checks that the bucket answers (and makes it when it does not exist yet).
  static base::Result<std::unique_ptr<S3BlobStore>> Open(S3Location location, SigV4Key key);

  base::Result<std::string> PresignUpload(const UploadTicket& ticket, std::int64_t expires,
                                          const std::string& own_url) override;
  base::Result<std::string> PresignDownload(const std::string& sha256, std::int64_t expires,
                                            const std::string& own_url) override;
  base::Result<ObjectInfo> Stat(const std::string& sha256) override;
  base::Status Remove(const std::string& sha256) override;
  base::Result<std::string> PutBytes(const std::string& bytes) override;
  DirectUploads* Direct() override { return this; }

  base::Result<std::vector<ReceivedUpload>> ListUploads(const Scope& scope) override;
  base::Result<CheckedBytes> HashReceived(const std::string& id) override;
  base::Status StoreReceived(const CheckedBytes& checked) override;
  base::Status DropUpload(const std::string& id) override;

  // One request signed in headers, for tests that look at the store directly.
  struct Response {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  base::Result<Response> RequestForTest(const std::string& method, const std::string& key,
                                        const std::string& body = "") {
    return request(method, key, {}, {}, body, nullptr);
  }

 private:
  S3BlobStore(S3Location location, SigV4Key key) : location_(std::move(location)), key_(std::move(key)) {}

  // Sends one request for `key` ("" for the bucket itself). `sink`, when set, takes the body in pieces
  // instead of Response::body.
  base::Result<Response> request(const std::string& method, const std::string& key,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body, const std::function<bool(std::string_view)>* sink);
  // The keys below `prefix` with their sizes, through every page of the listing.
  base::Result<std::map<std::string, std::int64_t>> list(const std::string& prefix);
  base::Result<std::int64_t> head(const std::string& key);  // -1 when missing
  base::Status copy(const std::string& from, const std::string& to);
  base::Status remove(const std::string& key);
  std::string objectPath(const std::string& key) const;
  // The prefix, below "uploads/", "tickets/" and "checked/", of an account's uploads.
  static std::string accountPart(const std::string& user_id);
  // An upload's ticket, read once; nullopt when it is gone (settled).
  base::Result<std::optional<ReceivedUpload>> ticket(const std::string& id);

  const S3Location location_;
  const SigV4Key key_;
  std::mutex mu_;
  std::map<std::string, ReceivedUpload> tickets_;  // guarded by mu_: tickets read once, by upload id
};

}  // namespace server
