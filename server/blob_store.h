#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "metadata_store.h"

namespace server {

// An upload that a pre-signed URL allows: what the body must be, where it goes, and (when the device
// named one) the version the path must still hold when the upload is committed.
struct UploadTicket {
  std::string user_id;
  std::string path;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string mime_type;
  ExpectedVersion base_sha256 = kAnyVersion;
  std::string device_id;  // the writer, when the device named itself
};

struct ObjectInfo {
  std::int64_t size_bytes = 0;
};

// The local side of a store whose objects are files of this machine: the service then receives the
// uploads and sends the downloads itself, through its own "/storage" URLs.
//
// Threads: every method may be called from any thread.
class LocalObjects {
 public:
  virtual ~LocalObjects() = default;

  // A fresh path where an upload may be written before Commit; the caller removes it on failure.
  virtual std::string NewTempPath() = 0;
  // Takes a fully written temporary file whose SHA-256 the caller has checked and stores it as the
  // object `sha256`. The temporary file is gone afterwards, whatever the outcome.
  virtual base::Status Commit(const std::string& temp_path, const std::string& sha256) = 0;
  // A local file holding the object, for streaming it out; kNotFound when the object is missing.
  virtual base::Result<std::string> LocalPath(const std::string& sha256) = 0;
};

// An upload a device sent straight to the object store, waiting there for the service to check it and
// commit it. `ticket` is what the service allowed when it handed out the URL.
struct ReceivedUpload {
  std::string id;
  UploadTicket ticket;
  std::int64_t expires = 0;      // the URL's end, seconds since the epoch
  std::int64_t size_bytes = -1;  // of the bytes received; -1 while nothing has arrived
};

// Received bytes frozen under a key that no device can write, with their size and SHA-256 as read back.
struct CheckedBytes {
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string key;  // the store's own name for the frozen copy
};

// The side of a store whose devices upload to it directly (pre-signed URLs of the object store). The
// device's PUT never passes the service, so the service looks for the bytes that arrived, proves them
// against the ticket and only then commits the record: no record ever names content the store lacks.
//
// Threads: every method may be called from any thread, also by several service instances at once
// (each step is harmless when done twice).
class DirectUploads {
 public:
  virtual ~DirectUploads() = default;

  // The uploads whose URL was handed out and that are not settled yet, with what has arrived; with a
  // `user_id`, only that account's. With `arrived_only`, the store lists only the uploads whose bytes
  // arrived (and adds those it knows of without asking, still awaited), so that the look costs what
  // came in rather than every ticket handed out: a whole look now and then finds the rest.
  struct Scope {
    std::string user_id;
    bool arrived_only = false;
  };
  virtual base::Result<std::vector<ReceivedUpload>> ListUploads(const Scope& scope) = 0;
  // Freezes the received bytes in a copy of this call's own (so that neither a device sending its URL
  // again nor another instance checking the same upload can change them afterwards), reads that copy
  // back and returns its size and lower-case hexadecimal SHA-256.
  virtual base::Result<CheckedBytes> HashReceived(const std::string& id) = 0;
  // Makes the checked bytes the object `checked.sha256` (which the caller has compared with the ticket).
  virtual base::Status StoreReceived(const CheckedBytes& checked) = 0;
  // Forgets an upload: its ticket and whatever bytes arrived for it.
  virtual base::Status DropUpload(const std::string& id) = 0;
};

// BlobStore keeps file contents by their SHA-256, so that equal contents are stored once and a stored
// object never changes. The service sees contents only through this interface: a local folder (the
// default) or an object store.
//
// Threads: every method may be called from any thread.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // The URL a device sends the bytes of `ticket` to with one PUT, good until `expires` (seconds since
  // the epoch). `own_url` is the service's own signed "/storage" URL for the same upload: a store
  // whose uploads the service receives itself hands that one out.
  virtual base::Result<std::string> PresignUpload(const UploadTicket& ticket, std::int64_t expires,
                                                  const std::string& own_url) = 0;
  // The URL that answers one GET with the object `sha256`, good until `expires`; `own_url` as above.
  virtual base::Result<std::string> PresignDownload(const std::string& sha256, std::int64_t expires,
                                                    const std::string& own_url) = 0;
  // The object's size; kNotFound when it is missing.
  virtual base::Result<ObjectInfo> Stat(const std::string& sha256) = 0;
  // Removes the object `sha256`; an object that is not there is not an error. Only the collection of
  // contents nothing refers to calls it (see MetadataStore::CollectContent).
  virtual base::Status Remove(const std::string& sha256) = 0;
  // Stores bytes held in memory and returns their SHA-256 (the administrative commands use it).
  virtual base::Result<std::string> PutBytes(const std::string& bytes) = 0;

  // The local side, when the service receives uploads and sends downloads itself; else null.
  virtual LocalObjects* Local() { return nullptr; }
  // The direct-upload side, when devices upload to the store itself; else null.
  virtual DirectUploads* Direct() { return nullptr; }
};

// Objects as files "objects/ab/abcdef..." below a data folder, written through a temporary file in
// "tmp/", flushed to disk and renamed into place. Devices reach them through the service's own URLs.
class FolderBlobStore : public BlobStore, public LocalObjects {
 public:
  static base::Result<std::unique_ptr<FolderBlobStore>> Open(const std::string& folder);

  base::Result<std::string> PresignUpload(const UploadTicket& ticket, std::int64_t expires,
                                          const std::string& own_url) override;
  base::Result<std::string> PresignDownload(const std::string& sha256, std::int64_t expires,
                                            const std::string& own_url) override;
  base::Result<ObjectInfo> Stat(const std::string& sha256) override;
  base::Status Remove(const std::string& sha256) override;
  base::Result<std::string> PutBytes(const std::string& bytes) override;
  LocalObjects* Local() override { return this; }

  std::string NewTempPath() override;
  base::Status Commit(const std::string& temp_path, const std::string& sha256) override;
  base::Result<std::string> LocalPath(const std::string& sha256) override;

  // Removes temporary files left by uploads that a crash cut off; only while no upload runs.
  void RemoveLeftovers();

 private:
  explicit FolderBlobStore(std::string folder) : folder_(std::move(folder)) {}
  std::string objectPath(const std::string& sha256) const;

  const std::string folder_;
};

// Writes `bytes` to `path` and flushes them to disk.
base::Status WriteFileSynced(const std::string& path, const std::string& bytes, int mode = 0600);

}  // namespace server
