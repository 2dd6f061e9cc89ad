#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "blob_store.h"
#include "metadata_store.h"

namespace server {

// The service's data folder: "metadata.db" (SQLite, unless the metadata live in PostgreSQL), "objects/"
// and "tmp/" (file contents) and
// "signing.key" (the key of the pre-signed URLs, made on first use, mode 0600). The folder is made
// with mode 0700 when missing; an existing folder keeps its mode, with a warning when others may read it.
struct DataDir {
  std::string path;
  std::unique_ptr<MetadataStore> store;
  std::unique_ptr<FolderBlobStore> blobs;
  std::string warning;  // for the operator, when not empty

  // `metadata`: "" for the SQLite file in the folder, or a PostgreSQL URI (see PostgresStore::Open).
  static base::Result<DataDir> Open(const std::string& path, const std::string& metadata = "");
  // The signing key, made with 32 random bytes when the folder has none yet.
  base::Result<std::string> SigningKey() const;
};

}  // namespace server
