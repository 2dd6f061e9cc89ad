#include "protocol/service.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace protocol {
namespace {

TEST(ServiceRecords, DecodesFullManifest) {
  auto m = DecodeFullManifest(R"({"type":"full","cursor":42,"extra":{"ignored":[1,2]},"files":[
      {"path":"/docs/a.txt","sha256":"ab","sizeBytes":9007199254740993,"isDirectory":false,
       "mimeType":"text/plain","updatedAt":"2026-01-02T03:04:05Z"},
      {"path":"/docs","isDirectory":true,"updatedAt":"2026-01-02T03:04:05.123456Z","unknown":null}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Type, "full");
  EXPECT_EQ(m->Cursor, 42);
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0], (ManifestFile{"/docs/a.txt", "ab", 9007199254740993, false, "text/plain",
                                       "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(m->Files[1], (ManifestFile{"/docs", "", 0, true, "", "2026-01-02T03:04:05.123456Z"}));
}

TEST(ServiceRecords, MissingOrNullKeysLeaveFieldsEmpty) {
  for (std::string_view body : {R"({"files":null})", R"({})", "null", R"({"type":null,"cursor":null})"}) {
    SCOPED_TRACE(body);
    auto full = DecodeFullManifest(body);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, FullManifest{});
    auto changes = DecodeIncrementalManifest(body);
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, IncrementalManifest{});
  }
  auto c = DecodeFileChange(R"({"seq":7,"path":"/a","changeType":"create","isDirectory":false,"createdAt":"t"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (FileChange{7, "/a", "create", "", "", 0, false, "t"}));
}

TEST(ServiceRecords, DecodesIncrementalChangesInOrder) {
  auto m = DecodeIncrementalManifest(R"({"type":"incremental","cursor":-3,"changes":[
      {"seq":5,"path":"/b","changeType":"move","oldPath":"/a","sha256":"ff","sizeBytes":3,"isDirectory":false,"createdAt":"t1"},
      {"seq":6,"path":"/b","changeType":"delete","isDirectory":false,"createdAt":"t2"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Cursor, -3);
  ASSERT_EQ(m->Changes.size(), 2u);
  EXPECT_EQ(m->Changes[0], (FileChange{5, "/b", "move", "/a", "ff", 3, false, "t1"}));
  EXPECT_EQ(m->Changes[1].ChangeType, "delete");
  EXPECT_EQ(m->Changes[1].Seq, 6);
}

TEST(ServiceRecords, IntegerLimitsDecodeExactly) {
  const struct { std::string_view body; int64_t cursor; } kCases[] = {
      {R"({"cursor":9223372036854775807})", INT64_MAX},
      {R"({"cursor":-9223372036854775808})", INT64_MIN},
      {R"({"cursor":0})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto m = DecodeFullManifest(c.body);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Cursor, c.cursor);
  }
}

// A wrong kind fails the decode instead of being truncated, wrapped or coerced; the error names
// the key but never repeats the service's values.
TEST(ServiceRecords, RefusesWrongKindsWithoutEchoingValues) {
  const struct { std::string_view body; std::string_view error; } kCases[] = {
      {R"({"cursor":"SECRET"})", R"("cursor": expected a 64-bit integer)"},
      {R"({"cursor":1.5})", R"("cursor": expected a 64-bit integer)"},
      {R"({"cursor":1e3})", R"("cursor": expected a 64-bit integer)"},
      {R"({"cursor":9223372036854775808})", R"("cursor": expected a 64-bit integer)"},
      {R"({"cursor":-9223372036854775809})", R"("cursor": expected a 64-bit integer)"},
      {R"({"cursor":true})", R"("cursor": expected a 64-bit integer)"},
      {R"({"type":["SECRET"]})", R"("type": expected text)"},
      {R"({"files":{"path":"/SECRET"}})", R"("files": expected a list)"},
      {R"({"files":"SECRET"})", R"("files": expected a list)"},
      {R"({"files":[{"path":"/a"},7]})", R"("files[1]": expected an object)"},
      {R"({"files":[{"path":"/a","sizeBytes":"12"}]})", R"("files[0].sizeBytes": expected a 64-bit integer)"},
      {R"({"files":[{"path":"/a","isDirectory":"true"}]})", R"("files[0].isDirectory": expected a boolean)"},
      {R"({"files":[{"path":{"SECRET":1}}]})", R"("files[0].path": expected text)"},
      {R"(["SECRET"])", "expected a JSON object"},
      {R"("SECRET")", "expected a JSON object"},
      {"SECRET", "invalid JSON at byte 1"},
      {R"({"type":"SECRET")", "invalid JSON at byte 17"},
      {"", "invalid JSON at byte 1"},
      {"{\"type\":\"\xff SECRET\"}", "invalid JSON at byte 10"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto m = DecodeFullManifest(c.body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    EXPECT_EQ(m.error().message().find("SECRET"), std::string::npos);
  }
  auto change = DecodeIncrementalManifest(R"({"changes":[{"seq":1},{"seq":2,"oldPath":5}]})");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), R"("changes[1].oldPath": expected text)");
}

TEST(ServiceRecords, RefusesDeepNestingWithoutRecursing) {
  std::string deep = R"({"type":"file_change","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto e = DecodeEnvelope(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "JSON nested deeper than 64 levels");
  // Brackets inside strings do not count.
  auto m = DecodeFullManifest(R"({"type":")" + std::string(1000, '[') + R"(\"{"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Type, std::string(1000, '[') + "\"{");
}

TEST(ServiceRecords, DecodesEnvelopes) {
  const struct { std::string_view body; bool ok; std::string_view type; std::string_view data; } kCases[] = {
      {R"({"type":"file_change","data":{"seq":1, "path":"/a"}})", true, "file_change", R"({"path":"/a","seq":1})"},
      {R"({"type":"connected"})", true, "connected", ""},
      {R"({"type":"pong","data":null})", true, "pong", "null"},
      {R"({"data":[1,2]})", true, "", "[1,2]"},
      {R"({"type":7,"data":{}})", false, "", ""},
      {R"(["file_change"])", false, "", ""},
      {"null", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto e = DecodeEnvelope(c.body);
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(e->Data, c.data);
  }
}

TEST(ServiceRecords, DecodesURLAnswers) {
  auto up = DecodeUploadURL(R"({"uploadUrl":"http://nimbrel-storage:9000/b/k?sig=1","expiresIn":900})");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, "http://nimbrel-storage:9000/b/k?sig=1");
  auto down = DecodeDownloadURL(R"({"downloadUrl":"https://h/x"})");
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, "https://h/x");

  auto missing = DecodeDownloadURL(R"({"uploadUrl":"https://h/x"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  EXPECT_FALSE(DecodeUploadURL(R"({"uploadUrl":42})"));
  EXPECT_FALSE(DecodeUploadURL("<html>"));
  EXPECT_FALSE(DecodeUploadURL("[]"));
}

TEST(ServiceRecords, EncodesRequestBodiesCompactAndSorted) {
  const struct { base::Result<std::string> got; std::string_view want; } kCases[] = {
      {EncodeUploadURLRequest("/a b.txt", "text/plain", "00ff", 12),
       R"({"contentType":"text/plain","path":"/a b.txt","sha256":"00ff","sizeBytes":12})"},
      {EncodeDownloadURLRequest("/q\"uote\\\n"), R"({"path":"/q\"uote\\\n"})"},
      {EncodeCursorUpdate("dev-1", -5), R"({"cursor":-5,"deviceId":"dev-1"})"},
      {EncodeCursorUpdate("d", INT64_MAX), R"({"cursor":9223372036854775807,"deviceId":"d"})"},
      {EncodeFileRecord("/dir", true, ""), R"({"isDirectory":true,"mimeType":"","path":"/dir"})"},
      {EncodeDeleteRequest("/ünï/文件"), R"({"path":"/ünï/文件"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
  EXPECT_EQ(EncodeHeartbeat(), R"({"type":"ping"})");
}

TEST(ServiceRecords, RefusesToEncodeInvalidUTF8) {
  // Replacing the bad byte would name a different file on the service.
  auto bad = EncodeDeleteRequest("/latin1-\xe9.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a text of the request is not valid UTF-8");
  EXPECT_FALSE(EncodeUploadURLRequest("/ok", "text/plain", "\xff", 1));
}

}  // namespace
}  // namespace protocol
