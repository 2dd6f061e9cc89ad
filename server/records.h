#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The service's own records, as its stores hold them. Their wire form lives in wire.h.
namespace server {

struct User {
  std::string id;
  std::string email;
  std::string handle;
  std::string password_hash;
};

// One entry of a user's store. A file record made by POST /api/v1/files stays uncommitted (and out of
// manifests) until its first content arrives, so devices never see a file that has no bytes.
struct FileEntry {
  std::string path;
  bool is_directory = false;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string mime_type;
  std::string updated_at;  // RFC 3339, UTC, whole seconds
  bool committed = false;
};

// One entry of a user's change log. `seq` counts 1, 2, 3 ... per user without gaps; `id` orders the
// changes of all users and is not sent to devices.
struct Change {
  std::int64_t id = 0;
  std::string user_id;
  std::int64_t seq = 0;
  std::string path;
  std::string change_type;  // "create", "update", "delete" or "move"
  std::string old_path;     // for "move"
  std::string sha256;
  std::int64_t size_bytes = 0;
  bool is_directory = false;
  std::string created_at;
};

struct Manifest {
  std::int64_t cursor = 0;
  std::vector<FileEntry> files;
};

struct ChangePage {
  std::int64_t cursor = 0;
  std::vector<Change> changes;
  // Set when changes after the position asked for were trimmed from the log: `changes` is then empty,
  // and the reader must read the whole manifest instead. `trimmed_to` is the newest change trimmed.
  bool trimmed = false;
  std::int64_t trimmed_to = 0;
};

// One kept version of a file. `version` numbers a path's versions 1, 2, 3 ... (a path deleted and made
// again goes on counting); `current` marks the one the path holds now.
struct FileVersion {
  std::int64_t version = 0;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string mime_type;
  std::string device_id;   // the writer, when known
  std::string created_at;  // RFC 3339, UTC, whole seconds
  bool current = false;
};

// A deleted file or folder kept in the trash.
struct TrashEntry {
  std::string path;
  bool is_directory = false;
  std::string sha256;  // a file's last content; empty for a folder
  std::int64_t size_bytes = 0;
  std::string device_id;  // who deleted it, when known
  std::string deleted_at;
};

}  // namespace server
