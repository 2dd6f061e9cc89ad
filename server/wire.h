#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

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
// {"type":"incremental","cursor":N,"changes":[...]}
std::string IncrementalManifest(const ChangePage& p);
// {"user":{...},"accessToken":"...","refreshToken":"...","expiresIn":N}
std::string LoginAnswer(const User& u, const std::string& access, const std::string& refresh, std::int64_t expires_in);
// {"accessToken":"...","refreshToken":"...","expiresIn":N}
std::string TokenPair(const std::string& access, const std::string& refresh, std::int64_t expires_in);

// Event-stream messages: {"type":"...","data":...}.
std::string FileChangeEvent(const Change& c);
std::string ConnectedEvent(const User& u);
std::string PongEvent();

// {"error":"..."}
std::string ErrorBody(const std::string& message);

}  // namespace server::wire
