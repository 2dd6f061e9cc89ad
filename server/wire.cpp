#include "wire.h"

namespace server::wire {

using nlohmann::json;

json ManifestFile(const FileEntry& f) {
  json j = {{"path", f.path},
            {"sha256", f.sha256},
            {"sizeBytes", f.size_bytes},
            {"isDirectory", f.is_directory},
            {"updatedAt", f.updated_at}};
  if (!f.mime_type.empty()) j["mimeType"] = f.mime_type;
  return j;
}

json FileChange(const Change& c) {
  json j = {{"seq", c.seq},
            {"path", c.path},
            {"changeType", c.change_type},
            {"isDirectory", c.is_directory},
            {"createdAt", c.created_at}};
  if (!c.old_path.empty()) j["oldPath"] = c.old_path;
  if (!c.sha256.empty()) {
    j["sha256"] = c.sha256;
    j["sizeBytes"] = c.size_bytes;
  }
  return j;
}

json UserRecord(const User& u) {
  json j = {{"id", u.id}, {"email", u.email}};
  if (!u.handle.empty()) j["handle"] = u.handle;
  return j;
}

std::string FullManifest(const Manifest& m) {
  json files = json::array();
  for (const auto& f : m.files) files.push_back(ManifestFile(f));
  return json{{"type", "full"}, {"cursor", m.cursor}, {"files", std::move(files)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string IncrementalManifest(const ChangePage& p) {
  json changes = json::array();
  for (const auto& c : p.changes) changes.push_back(FileChange(c));
  return json{{"type", "incremental"}, {"cursor", p.cursor}, {"changes", std::move(changes)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string LoginAnswer(const User& u, const std::string& access, const std::string& refresh,
                        std::int64_t expires_in) {
  return json{{"user", UserRecord(u)}, {"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires_in}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TokenPair(const std::string& access, const std::string& refresh, std::int64_t expires_in) {
  return json{{"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires_in}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string FileChangeEvent(const Change& c) { return json{{"type", "file_change"}, {"data", FileChange(c)}}.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ConnectedEvent(const User& u) {
  return json{{"type", "connected"}, {"data", {{"userId", u.id}}}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string PongEvent() { return json{{"type", "pong"}}.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ErrorBody(const std::string& message) {
  return json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace server::wire
