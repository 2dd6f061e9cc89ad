#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace server {

// BlobStore keeps file contents by their SHA-256, so that equal contents are stored once and a stored
// object never changes. The service sees it only through this interface, so that an object store can
// replace the local folder.
//
// Threads: every method may be called from any thread.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // A fresh path where an upload may be written before Commit; the caller removes it on failure.
  virtual std::string NewTempPath() = 0;
  // Takes a fully written temporary file whose SHA-256 the caller has checked and stores it as the
  // object `sha256`. The temporary file is gone afterwards, whatever the outcome.
  virtual base::Status Commit(const std::string& temp_path, const std::string& sha256) = 0;
  // A local file holding the object, for streaming it out; kNotFound when the object is missing.
  virtual base::Result<std::string> LocalPath(const std::string& sha256) = 0;
  // Removes the object `sha256`; an object that is not there is not an error. Only the collection of
  // contents nothing refers to calls it (see MetadataStore::CollectContent).
  virtual base::Status Remove(const std::string& sha256) = 0;
};

// Objects as files "objects/ab/abcdef..." below a data folder, written through a temporary file in
// "tmp/", flushed to disk and renamed into place.
class FolderBlobStore : public BlobStore {
 public:
  static base::Result<std::unique_ptr<FolderBlobStore>> Open(const std::string& folder);

  std::string NewTempPath() override;
  base::Status Commit(const std::string& temp_path, const std::string& sha256) override;
  base::Result<std::string> LocalPath(const std::string& sha256) override;
  base::Status Remove(const std::string& sha256) override;

  // Removes temporary files left by uploads that a crash cut off; only while no upload runs.
  void RemoveLeftovers();

  // Stores bytes held in memory (the administrative commands use it).
  base::Result<std::string> PutBytes(const std::string& bytes);

 private:
  explicit FolderBlobStore(std::string folder) : folder_(std::move(folder)) {}
  std::string objectPath(const std::string& sha256) const;

  const std::string folder_;
};

// Writes `bytes` to `path` and flushes them to disk.
base::Status WriteFileSynced(const std::string& path, const std::string& bytes, int mode = 0600);

}  // namespace server
