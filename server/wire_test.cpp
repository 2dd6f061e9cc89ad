#include "wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace server {
namespace {

using nlohmann::json;

const std::string kShaA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kShaB = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";
const User kAda{"5f0c2a8e9b1d4c3fa6e7b8d9c0a1f2e3", "ada@example.com", "ada", ""};

// A file that cannot be opened is reported by name first; parsing the empty text then throws,
// which ends the calling test.
json fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

Change change(std::int64_t seq, std::string type, std::string path, std::string sha, std::string at,
              std::string old_path = "", bool dir = false) {
  Change c;
  c.seq = seq;
  c.change_type = std::move(type);
  c.path = std::move(path);
  c.sha256 = std::move(sha);
  // The encoder leaves out both hash and size when the hash is empty, so deletions and folders
  // here carry neither key.
  c.size_bytes = c.sha256.empty() ? 0 : 5;
  c.created_at = std::move(at);
  c.old_path = std::move(old_path);
  c.is_directory = dir;
  return c;
}

// The encoders must write exactly the golden files that the clients' tests decode.
TEST(Wire, MatchesTheGoldenFiles) {
  Manifest full;
  full.cursor = 7;
  full.files = {{"/docs", true, "", 0, "", "2026-12-15T05:30:00Z", true},
                {"/docs/a.txt", false, kShaA, 5, "text/plain", "2026-12-15T05:31:00Z", true},
                {"/notes.md", false, kShaB, 5, "", "2026-12-15T05:32:00Z", true}};
  ChangePage page;
  page.cursor = 9;
  page.changes = {change(5, "create", "/docs/a.txt", kShaA, "2026-12-15T05:31:00Z"),
                  change(6, "update", "/docs/a.txt", kShaB, "2026-12-15T05:32:00Z"),
                  change(7, "move", "/docs/b.txt", kShaB, "2026-12-15T05:33:00Z", "/docs/a.txt"),
                  change(8, "delete", "/docs/b.txt", "", "2026-12-15T05:34:00Z"),
                  change(9, "create", "/photos", "", "2026-12-15T05:35:00Z", "", true)};
  const std::string kDevice = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";
  std::vector<FileVersion> versions = {{2, kShaA, 5, "text/plain", kDevice, "2026-12-15T05:31:00Z", true},
                                       {1, kShaB, 5, "text/plain", "", "2026-12-15T05:30:00Z", false}};
  std::vector<TrashEntry> trash = {{"/docs/old", true, "", 0, kDevice, "2026-12-15T05:40:00Z"},
                                   {"/docs/old/a.txt", false, kShaA, 5, kDevice, "2026-12-15T05:40:00Z"}};
  const struct {
    std::string file;
    std::string encoded;
  } kCases[] = {
      {"versions_response.json", wire::VersionsAnswer("/docs/a.txt", versions)},
      {"trash_response.json", wire::TrashAnswer(trash)},
      {"restore_response.json", wire::RestoreAnswer("/docs/a.txt", false, kShaB, 5, 3, 12)},
      {"manifest_full.json", wire::FullManifest(full)},
      {"manifest_empty.json", wire::FullManifest(Manifest{})},
      {"manifest_incremental.json", wire::IncrementalManifest(page)},
      {"login_response.json", wire::LoginAnswer(kAda, "T6o0Wq3Ff7nJmZr5PbXcUe9YhKdLs2Ai4Ng8Vt1OyGw",
                                                "R2m9Qx4Lp7Zk1Vb8Nc3Hd6Jf5Gs0Wa2Et4Yu7Io9Pq", 3600)},
      {"refresh_response.json", wire::TokenPair("A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8S9t0U1v",
                                                "Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2H1g0F9e", 3600)},
      {"event_file_change.json", wire::FileChangeEvent(page.changes[2])},
      {"event_connected.json", wire::ConnectedEvent(kAda)},
      {"event_pong.json", wire::PongEvent()},
      {"error_response.json", wire::ErrorBody("invalid or expired token")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(json::parse(c.encoded), fixture(c.file));
  }
}

// The manifest is written without a document; its text must be the one a document gives, byte for
// byte, for every kind of text an entry may hold.
TEST(Wire, FullManifestTextIsTheDocumentsText) {
  Manifest m;
  // The smallest 64-bit value, written as a subtraction because 9223372036854775808 does not fit
  // the type before the minus applies. Its 20 characters are the longest a number can take.
  m.cursor = -9223372036854775807 - 1;
  // The empty, plain and last texts are copied directly by the encoder; the others take the
  // library path. In the invalid one, \xff can never occur in UTF-8 and \xc3 lacks its second
  // byte, so both must come out as replacement characters.
  const std::string kTexts[] = {"",
                                "/plain/path.txt",
                                "/quote\"only",
                                "/back\\slash",
                                "/tab\tline\nreturn\rbell\x07\x1f del\x7f",
                                "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
                                "/bad \xff byte \xc3 cut",
                                "</script>&'"};
  std::int64_t size = 9223372036854775807;
  for (const std::string& t : kTexts) {
    // Each text is used once with a MIME type and once in a folder without one, covering both
    // forms of the optional key.
    m.files.push_back({t, false, t, size, t, t, true});
    m.files.push_back({t, true, "", -size, "", t, true});
    // Dividing by 7 varies the number of digits, from 19 for the first text to 14 for the eighth.
    // Negating is fine even at the maximum, since the negative range reaches one further.
    size /= 7;
  }
  // The library keeps object keys sorted, so the order in which they are listed here does not
  // affect the text.
  json files = json::array();
  for (const auto& f : m.files) files.push_back(wire::ManifestFile(f));
  const std::string document = json{{"type", "full"}, {"cursor", m.cursor}, {"files", std::move(files)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  EXPECT_EQ(wire::FullManifest(m), document);
  // A literal pins the empty form without relying on the library's dump.
  EXPECT_EQ(wire::FullManifest(Manifest{}), R"({"cursor":0,"files":[],"type":"full"})");
}

// With exceptions off, malformed text parses to a discarded value that is not an object, so a
// broken answer fails the expectation instead of throwing.
TEST(Wire, InvalidUtf8NeverBreaksAnAnswer) {
  // Error texts may quote what a client sent; the answer must still be JSON.
  EXPECT_TRUE(json::parse(wire::ErrorBody("bad \xff byte"), nullptr, /*allow_exceptions=*/false).is_object());
}

}  // namespace
}  // namespace server
