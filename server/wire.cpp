/*
 * Turns the service's records into the JSON text of answers and event-stream messages. Small
 * answers are built as JSON documents and dumped compactly, with shared helpers for the parts that
 * several of them nest, such as a change or a user. The full manifest is instead appended to a
 * string entry by entry, with escaping left to the library when a text needs it. Both routes must
 * keep the same format: sorted keys, no spaces, non-ASCII text kept and invalid UTF-8 replaced.
 */
#include "wire.h"

#include <algorithm>
#include <charconv>

namespace server::wire {

using nlohmann::json;

// Same keys and same mimeType condition as FullManifestWriter::Add, which writes the text by hand;
// a key changed in one has to be changed in the other for the two forms to agree.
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
  // The hash decides for both keys: a change with a hash and size 0 still carries "sizeBytes":0,
  // while one without a hash drops its size whatever it holds.
  if (!c.sha256.empty()) {
    j["sha256"] = c.sha256;
    j["sizeBytes"] = c.size_bytes;
  }
  return j;
}

namespace {

// The replace handler matters because dump throws by default on invalid UTF-8, so a single badly
// encoded path would otherwise cost the whole answer.
std::string dumpSafe(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string VersionsAnswer(const std::string& path, const std::vector<FileVersion>& versions) {
  // Made an array explicitly, since a default json value is null and an empty list would be
  // written as null instead of [].
  json list = json::array();
  for (const FileVersion& v : versions) {
    json e = {{"version", v.version},
              {"sha256", v.sha256},
              {"sizeBytes", v.size_bytes},
              {"createdAt", v.created_at},
              {"current", v.current}};
    if (!v.device_id.empty()) e["deviceId"] = v.device_id;
    list.push_back(std::move(e));
  }
  return dumpSafe(json{{"path", path}, {"versions", std::move(list)}});
}

std::string TrashAnswer(const std::vector<TrashEntry>& entries) {
  json list = json::array();
  for (const TrashEntry& t : entries) {
    json e = {{"path", t.path},
              {"isDirectory", t.is_directory},
              {"sha256", t.sha256},
              {"sizeBytes", t.size_bytes},
              {"deletedAt", t.deleted_at}};
    if (!t.device_id.empty()) e["deviceId"] = t.device_id;
    list.push_back(std::move(e));
  }
  return dumpSafe(json{{"entries", std::move(list)}});
}

std::string RestoreAnswer(const std::string& path, bool is_directory, const std::string& sha256,
                          std::int64_t size_bytes, std::int64_t version, std::int64_t seq) {
  return dumpSafe(json{{"path", path},
                       {"isDirectory", is_directory},
                       {"sha256", sha256},
                       {"sizeBytes", size_bytes},
                       {"version", version},
                       {"seq", seq}});
}

json UserRecord(const User& u) {
  json j = {{"id", u.id}, {"email", u.email}};
  if (!u.handle.empty()) j["handle"] = u.handle;
  return j;
}

namespace {

// Appends `s` as a JSON string exactly as the JSON library's compact dump writes it (non-ASCII kept,
// invalid UTF-8 replaced): texts of printable ASCII without quote or backslash, which is nearly
// every path, hash and time, are copied as they are; any other goes through the library.
void appendString(std::string& out, const std::string& s) {
  // An empty text counts as plain and becomes "". Bytes of 0x80 and up fail the test, so "é" (0xC3
  // 0xA9) takes the library route, as do control characters and 0x7f.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void appendInt(std::string& out, std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check. It writes no terminating zero, hence the append by
  // range.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace

// Written straight into the answer's text rather than through a document: a manifest of many
// entries is the service's largest answer. Keys in the order a document would write them (sorted).
std::string FullManifest(const Manifest& m) {
  FullManifestWriter w;
  w.Begin(m.cursor);
  for (const FileEntry& f : m.files) w.Add(f);
  return w.Finish();
}

// Replaces any earlier text and resets the comma state, so a writer can be used again after
// Finish.
void FullManifestWriter::Begin(std::int64_t cursor) {
  out_ = "{\"cursor\":";
  appendInt(out_, cursor);
  out_ += ",\"files\":[";
  first_ = true;
}

void FullManifestWriter::Add(const FileEntry& f) {
  if (!first_) out_ += ',';
  first_ = false;
  // isDirectory sorts first and is always present, so every later key, the optional mimeType
  // included, can bring its own leading comma.
  out_ += f.is_directory ? "{\"isDirectory\":true" : "{\"isDirectory\":false";
  if (!f.mime_type.empty()) {
    out_ += ",\"mimeType\":";
    appendString(out_, f.mime_type);
  }
  out_ += ",\"path\":";
  appendString(out_, f.path);
  out_ += ",\"sha256\":";
  appendString(out_, f.sha256);
  out_ += ",\"sizeBytes\":";
  appendInt(out_, f.size_bytes);
  out_ += ",\"updatedAt\":";
  appendString(out_, f.updated_at);
  out_ += '}';
}

std::string FullManifestWriter::Finish() {
  out_ += "],\"type\":\"full\"}";
  // The move hands over the buffer without copying what may be a very large text; out_ is then
  // unspecified until the next Begin.
  return std::move(out_);
}

std::string IncrementalManifest(const ChangePage& p) {
  json changes = json::array();
  for (const auto& c : p.changes) changes.push_back(FileChange(c));
  // The document sorts its keys, so the text reads
  // {"changes":[...],"cursor":N,"type":"incremental"} whatever the order here.
  return json{{"type", "incremental"}, {"cursor", p.cursor}, {"changes", std::move(changes)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string LoginAnswer(const User& u, const std::string& access, const std::string& refresh,
                        std::int64_t expires_in) {
  return json{
      {"user", UserRecord(u)}, {"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires_in}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TokenPair(const std::string& access, const std::string& refresh, std::int64_t expires_in) {
  return json{{"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires_in}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string FileChangeEvent(const Change& c) {
  return json{{"type", "file_change"}, {"data", FileChange(c)}}.dump(-1, ' ', false,
                                                                     json::error_handler_t::replace);
}

std::string ConnectedEvent(const User& u) {
  return json{{"type", "connected"}, {"data", {{"userId", u.id}}}}.dump(-1, ' ', false,
                                                                        json::error_handler_t::replace);
}

std::string PongEvent() {
  return json{{"type", "pong"}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ErrorBody(const std::string& message) {
  return json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace server::wire
