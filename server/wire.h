#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records.h"

// The wire form of the service's answers and event-stream messages: compact JSON objects with
// lowerCamelCase keys. Keys that may be left out when empty are "mimeType" of a manifest entry and
// "oldPath", "sha256" and "sizeBytes" of a change.
namespace server::wire {

nlohmann::json ManifestFile(const FileEntry& f);
nlohmann::json FileChange(const Change& c);
nlohmann::json UserRecord(const User& u);

// {"type":"full","cursor":N,"files":[...]}
std::string FullManifest(const Manifest& m);
// The same text written entry by entry as the rows are read, so that no list of every entry is held
// beside it: Begin once, Add for each entry in order, then Finish.
class FullManifestWriter {
 public:
  void Begin(std::int64_t cursor);
  void Add(const FileEntry& f);
  std::string Finish();

 private:
  std::string out_;
  bool first_ = true;
};
// {"type":"incremental","cursor":N,"changes":[...]}
std::string IncrementalManifest(const ChangePage& p);
// {"user":{...},"accessToken":"...","refreshToken":"...","expiresIn":N}
std::string LoginAnswer(const User& u, const std::string& access, const std::string& refresh,
                        std::int64_t expires_in);
// {"accessToken":"...","refreshToken":"...","expiresIn":N}
std::string TokenPair(const std::string& access, const std::string& refresh, std::int64_t expires_in);

// Event-stream messages: {"type":"...","data":...}.
std::string FileChangeEvent(const Change& c);
std::string ConnectedEvent(const User& u);
std::string PongEvent();

// History: {"path":"...","versions":[...]}, {"entries":[...]} and the restore's answer
// {"path","isDirectory","sha256","sizeBytes","version","seq"}. "deviceId" is left out when not known.
std::string VersionsAnswer(const std::string& path, const std::vector<FileVersion>& versions);
std::string TrashAnswer(const std::vector<TrashEntry>& entries);
std::string RestoreAnswer(const std::string& path, bool is_directory, const std::string& sha256,
                          std::int64_t size_bytes, std::int64_t version, std::int64_t seq);

// {"error":"..."}
std::string ErrorBody(const std::string& message);

}  // namespace server::wire
