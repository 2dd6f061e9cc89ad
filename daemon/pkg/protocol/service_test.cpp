/*
 * Pins the wire format from two sides: inline JSON drives the decoders and encoders through
 * integer limits, wrong kinds, nesting and list caps, while the fixture tests compare them with
 * recorded service messages. Many tests walk a table of inputs and expected results, with
 * SCOPED_TRACE naming the row that failed. A result is asserted before its value is read, because
 * a failed ASSERT leaves the test while a failed EXPECT carries on. Error texts are compared word
 * for word, so rewording a message in the decoder means changing it here too. The build must
 * define NIMBREL_FIXTURES as the fixtures' root directory; the tests share no mutable state.
 */
#include "protocol/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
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
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. A decoder that
  // passed sizes through a double would give 9007199254740992 and fail here. The expected records
  // are filled by position, so reordering fields in the struct silently changes what these braces
  // mean.
  EXPECT_EQ(m->Files[0], (ManifestFile{"/docs/a.txt", "ab", 9007199254740993, false, "text/plain",
                                       "2026-01-02T03:04:05Z"}));
  // This entry has no "sha256", "sizeBytes" or "mimeType", so those fields keep their defaults.
  // The fraction of a second survives because the time is kept as text.
  EXPECT_EQ(m->Files[1], (ManifestFile{"/docs", "", 0, true, "", "2026-01-02T03:04:05.123456Z"}));
}

TEST(ServiceRecords, MissingOrNullKeysLeaveFieldsEmpty) {
  // The bare text null counts as an empty record for both manifests, just like {}. The envelope
  // decoder is stricter and refuses it, as its own table shows.
  for (std::string_view body : {R"({"files":null})", R"({})", "null", R"({"type":null,"cursor":null})"}) {
    SCOPED_TRACE(body);
    auto full = DecodeFullManifest(body);
    ASSERT_TRUE(full) << full.error().message();
    // Comparing with a default-built record covers every field at once, including any added later,
    // since the struct's equality is defaulted.
    EXPECT_EQ(*full, FullManifest{});
    auto changes = DecodeIncrementalManifest(body);
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, IncrementalManifest{});
  }
  auto c =
      DecodeFileChange(R"({"seq":7,"path":"/a","changeType":"create","isDirectory":false,"createdAt":"t"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (FileChange{7, "/a", "create", "", "", 0, false, "t"}));
}

TEST(ServiceRecords, DecodesIncrementalChangesInOrder) {
  // The negative cursor is deliberate input: the decoder checks that a number fits 64 bits, not
  // that it makes sense as a position. Callers that need a cursor of zero or more have to check it
  // themselves.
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
  // Both ends of the 64-bit range must come through unchanged. The row with 9223372036854775808 in
  // the next test is one past the upper end and must fail, so the two tables together fix the
  // exact border.
  const struct {
    std::string_view body;
    int64_t cursor;
  } kCases[] = {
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
  // Notable rows: 1e3 is refused although its value is whole, because the exponent form does not
  // count as an integer. Byte positions count from 1 and may point one past the end:
  // {"type":"SECRET" is 16 bytes long and the missing brace is reported at byte 17. The byte 0xff
  // follows nine valid bytes, hence byte 10. A number too large for a double, 1e999, gives the
  // message without a position.
  const struct {
    std::string_view body;
    std::string_view error;
  } kCases[] = {
      {R"({"cursor":"SECRET"})", R"("cursor" must be a 64-bit integer)"},
      {R"({"cursor":1.5})", R"("cursor" must be a 64-bit integer)"},
      {R"({"cursor":1e3})", R"("cursor" must be a 64-bit integer)"},
      {R"({"cursor":9223372036854775808})", R"("cursor" must be a 64-bit integer)"},
      {R"({"cursor":-9223372036854775809})", R"("cursor" must be a 64-bit integer)"},
      {R"({"cursor":true})", R"("cursor" must be a 64-bit integer)"},
      {R"({"type":["SECRET"]})", R"("type" must be a string)"},
      {R"({"files":{"path":"/SECRET"}})", R"("files" must be a list)"},
      {R"({"files":"SECRET"})", R"("files" must be a list)"},
      {R"({"files":[{"path":"/a"},7]})", R"("files[1]" must be an object)"},
      {R"({"files":[{"path":"/a","sizeBytes":"12"}]})", R"("files[0].sizeBytes" must be a 64-bit integer)"},
      {R"({"files":[{"path":"/a","isDirectory":"true"}]})", R"("files[0].isDirectory" must be a boolean)"},
      {R"({"files":[{"path":{"SECRET":1}}]})", R"("files[0].path" must be a string)"},
      {R"(["SECRET"])", "expected a JSON object"},
      {R"("SECRET")", "expected a JSON object"},
      {"SECRET", "invalid JSON at byte 1"},
      {R"({"type":"SECRET")", "invalid JSON at byte 17"},
      {"", "invalid JSON at byte 1"},
      {"{\"type\":\"\xff SECRET\"}", "invalid JSON at byte 10"},
      {R"({"files":[{"sizeBytes":1e999}]})", "invalid JSON"},  // past a double's range
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto m = DecodeFullManifest(c.body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    // Repeats the secrecy rule apart from the exact text above, so the test still fails if someone
    // updates an expected message to one that quotes the input.
    EXPECT_EQ(m.error().message().find("SECRET"), std::string::npos);
  }
  // The second list follows the same naming scheme: the key path carries the zero-based index, so
  // the faulty second change is changes[1].
  auto change = DecodeIncrementalManifest(R"({"changes":[{"seq":1},{"seq":2,"oldPath":5}]})");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), R"("changes[1].oldPath" must be a string)");
}

TEST(ServiceRecords, RefusesDeepNestingWithoutRecursing) {
  // 100000 open brackets sit under "data", the one key whose content the envelope hands on
  // undecoded. The depth limit must hold there as well; a parser recursing once per bracket could
  // exhaust the stack before it reported anything.
  std::string deep =
      R"({"type":"file_change","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto e = DecodeEnvelope(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "JSON nested deeper than 64 levels");
  // Brackets inside strings do not count.
  auto m = DecodeFullManifest(R"({"type":")" + std::string(1000, '[') + R"(\"{"})");
  ASSERT_TRUE(m) << m.error().message();
  // The text ends in an escaped quote and a brace. A depth count that took the escaped quote for
  // the end of the string would read what follows as structure, so both characters must arrive as
  // plain text.
  EXPECT_EQ(m->Type, std::string(1000, '[') + "\"{");
}

// "[item,item,...]" with `count` items.
std::string repeated(std::string_view item, std::size_t count) {
  std::string out = "[";
  // Room for each item with a comma, plus the two brackets. For a million "null" items that is
  // 5,000,002 bytes, one more than needed because the first item has no comma, so the loop appends
  // without reallocating.
  out.reserve(count * (item.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// A hostile or broken service cannot make the decoder hold more than the real entries: nulls
// become no records, and a list past the entry cap fails with a clear error.
TEST(ServiceRecords, ListsHoldOnlyRealEntriesUpToTheCap) {
  // Five list elements yield two records, in their original order, and the nulls leave no empty
  // placeholders.
  auto sparse = DecodeFullManifest(R"({"cursor":2,"files":[null,{"path":"/a"},null,{"path":"/b"},null]})");
  ASSERT_TRUE(sparse) << sparse.error().message();
  ASSERT_EQ(sparse->Files.size(), 2u);
  EXPECT_EQ(sparse->Files[0].Path, "/a");
  EXPECT_EQ(sparse->Files[1].Path, "/b");
  EXPECT_EQ(sparse->Cursor, 2);
  auto changes = DecodeIncrementalManifest(R"({"changes":[null,{"seq":4,"path":"/c"},null],"cursor":4})");
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->Changes.size(), 1u);
  EXPECT_EQ(changes->Changes[0].Seq, 4);

  // Errors still name the element by its place in the list, nulls counted.
  auto bad = DecodeFullManifest(R"({"files":[null,null,{"path":"/a","sizeBytes":"1"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"("files[2].sizeBytes" must be a 64-bit integer)");
  // A repeated key replaces the list, as it replaces any other value.
  auto twice = DecodeFullManifest(R"({"files":[{"path":"/old"}],"files":[{"path":"/new"}]})");
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->Files.size(), 1u);
  EXPECT_EQ(twice->Files[0].Path, "/new");

  // Exactly at the cap the decode succeeds, even though no record results. With the rows below,
  // which hold one element more, this proves the limit is inclusive and that nulls count towards
  // it.
  auto allNull = DecodeFullManifest(R"({"files":)" + repeated("null", kMaxListEntries) + "}");
  ASSERT_TRUE(allNull) << allNull.error().message();
  EXPECT_TRUE(allNull->Files.empty());

  const struct {
    // The fields own their text because the bodies are joined at run time; a string_view would
    // point into a temporary that is gone once the table is built.
    std::string name, body, error;
  } kOverCap[] = {
      {"nulls", R"({"files":)" + repeated("null", kMaxListEntries + 1) + "}",
       R"("files": more than 1000000 entries)"},
      {"a record past the cap",
       [] {
         // Builds a full list of nulls, turns its closing bracket into a comma and appends a
         // record, which becomes element 1,000,001. The cap is thereby tested on a real entry as
         // well as on a null.
         std::string list = repeated("null", kMaxListEntries);
         list.back() = ',';
         return R"({"files":)" + list + R"({"path":"/a"}]})";
       }(),
       R"("files": more than 1000000 entries)"},
      {"changes", R"({"changes":)" + repeated("null", kMaxListEntries + 1) + "}",
       R"("changes": more than 1000000 entries)"},
  };
  for (const auto& c : kOverCap) {
    SCOPED_TRACE(c.name);
    // The row's name selects the decoder. Renaming the "changes" row would send its body to the
    // full-manifest decoder, which ignores that key and would not reach the cap.
    auto error =
        c.name == "changes" ? DecodeIncrementalManifest(c.body).error() : DecodeFullManifest(c.body).error();
    EXPECT_EQ(error.message(), c.error);
  }
}

TEST(ServiceRecords, DecodesEnvelopes) {
  // "data" is written out again, not copied: the first row loses its space and has its keys
  // sorted. An absent "data" gives an empty text, while an explicit null gives the four letters
  // null, so a reader can tell them apart.
  const struct {
    std::string_view body;
    bool ok;
    std::string_view type;
    std::string_view data;
  } kCases[] = {
      {R"({"type":"file_change","data":{"seq":1, "path":"/a"}})", true, "file_change",
       R"({"path":"/a","seq":1})"},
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
    // Refused rows have no value to read; their type and data columns are just fillers.
    if (!c.ok) continue;
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(e->Data, c.data);
  }
}

TEST(ServiceRecords, DecodesURLAnswers) {
  // "expiresIn" is a key the decoder does not read, and its presence must not disturb the URL.
  auto up = DecodeUploadURL(R"({"uploadUrl":"http://nimbrel-storage:9000/b/k?sig=1","expiresIn":900})");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, "http://nimbrel-storage:9000/b/k?sig=1");
  auto down = DecodeDownloadURL(R"({"downloadUrl":"https://h/x"})");
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, "https://h/x");

  // An answer carrying the other endpoint's key decodes to an empty URL instead of an error, so
  // callers have to check for empty before using it.
  auto missing = DecodeDownloadURL(R"({"uploadUrl":"https://h/x"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  EXPECT_FALSE(DecodeUploadURL(R"({"uploadUrl":42})"));
  EXPECT_FALSE(DecodeUploadURL("<html>"));
  EXPECT_FALSE(DecodeUploadURL("[]"));

  // Only a plain true promises that the upload makes the record.
  const struct {
    std::string body;
    bool creates;
  } kPromises[] = {
      {R"({"uploadUrl":"u"})", false},
      {R"({"uploadUrl":"u","createsRecord":true})", true},
      {R"({"uploadUrl":"u","createsRecord":false})", false},
      {R"({"uploadUrl":"u","createsRecord":"yes"})", false},
      {R"({"uploadUrl":"u","createsRecord":1})", false},
  };
  for (const auto& c : kPromises) {
    SCOPED_TRACE(c.body);
    auto t = DecodeUploadTarget(c.body);
    // The rows with "yes" and 1 must still decode. Unlike "isDirectory", where a wrong kind fails
    // the whole record, this flag falls back to false, and the device merely loses a shortcut
    // while the URL stays usable.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->URL, "u");
    EXPECT_EQ(t->CreatesRecord, c.creates);
  }
}

TEST(ServiceRecords, EncodesRequestBodiesCompactAndSorted) {
  const struct {
    base::Result<std::string> got;
    std::string_view want;
  } kCases[] = {
      {EncodeUploadURLRequest("/a b.txt", "text/plain", "00ff", 12),
       R"({"contentType":"text/plain","path":"/a b.txt","sha256":"00ff","sizeBytes":12})"},
      {EncodeDownloadURLRequest("/q\"uote\\\n"), R"({"path":"/q\"uote\\\n"})"},
      {EncodeCursorUpdate("dev-1", -5), R"({"cursor":-5,"deviceId":"dev-1"})"},
      {EncodeCursorUpdate("d", INT64_MAX), R"({"cursor":9223372036854775807,"deviceId":"d"})"},
      {EncodeFileRecord("/dir", true, ""), R"({"isDirectory":true,"mimeType":"","path":"/dir"})"},
      {EncodeDeleteRequest("/ünï/文件"), R"({"path":"/ünï/文件"})"},
      {EncodeDeleteRequest("/new", ""), R"({"baseSha256":"","path":"/new"})"},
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
  // The check covers the other texts too, not just the path: here the hash is the broken one.
  EXPECT_FALSE(EncodeUploadURLRequest("/ok", "text/plain", "\xff", 1));
}

// The service's golden records, without the file's final line end.
std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes as stored, which matters because encoded requests are compared
  // with them exactly.
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // A file that cannot be opened reads as empty text and is caught here. This is an EXPECT because
  // ASSERT works only in functions returning void; the caller goes on with an empty text, which
  // then fails its own checks.
  EXPECT_FALSE(s.empty()) << "missing fixture " << name;
  return s;
}

TEST(ServiceFixtures, DecodeWhatTheServiceSends) {
  auto full = DecodeFullManifest(fixture("manifest_full.json"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Type, "full");
  EXPECT_EQ(full->Cursor, 7);
  ASSERT_EQ(full->Files.size(), 3u);
  EXPECT_EQ(full->Files[0], (ManifestFile{"/docs", "", 0, true, "", "2026-12-15T05:30:00Z"}));
  EXPECT_EQ(full->Files[1].MimeType, "text/plain");
  EXPECT_EQ(full->Files[1].SizeBytes, 5);
  EXPECT_EQ(full->Files[2].MimeType, "");
  EXPECT_EQ(full->Files[2].SHA256, "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7");

  auto empty = DecodeFullManifest(fixture("manifest_empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (FullManifest{"full", 0, {}}));

  auto changes = DecodeIncrementalManifest(fixture("manifest_incremental.json"));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->Cursor, 9);
  ASSERT_EQ(changes->Changes.size(), 5u);
  // The changes carry seq 5 to 9 without gaps, and the manifest's cursor is 9, the position of the
  // last one.
  const char* kinds[] = {"create", "update", "move", "delete", "create"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(changes->Changes[i].Seq, static_cast<int64_t>(5 + i));
    EXPECT_EQ(changes->Changes[i].ChangeType, kinds[i]);
  }
  EXPECT_EQ(changes->Changes[2].OldPath, "/docs/a.txt");
  EXPECT_EQ(changes->Changes[3],
            (FileChange{8, "/docs/b.txt", "delete", "", "", 0, false, "2026-12-15T05:34:00Z"}));
  EXPECT_TRUE(changes->Changes[4].IsDir);

  auto event = DecodeEnvelope(fixture("event_file_change.json"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "file_change");
  // Decoding an event takes two steps: the envelope first, then its data as a change. The result
  // must equal the third listed change, the move with seq 7, so both routes deliver the same
  // record.
  auto change = DecodeFileChange(event->Data);
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, changes->Changes[2]);
  for (const char* name : {"event_connected.json", "event_pong.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(DecodeEnvelope(fixture(name)));
  }
  EXPECT_EQ(DecodeEnvelope(fixture("event_connected.json"))->Type, "connected");

  auto up = DecodeUploadURL(fixture("upload_url_response.json"));
  ASSERT_TRUE(up);
  // Just the fixed start of the URL is compared; the query after it is left open.
  EXPECT_TRUE(up->starts_with("http://127.0.0.1:8080/storage/upload?u="));
  auto target = DecodeUploadTarget(fixture("upload_url_response.json"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->URL, *up);
  EXPECT_TRUE(target->CreatesRecord);
  auto down = DecodeDownloadURL(fixture("download_url_response.json"));
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->starts_with("http://127.0.0.1:8080/storage/download?u="));
}

TEST(ServiceFixtures, EncodeWhatTheServiceAccepts) {
  // Each encoder's output must equal its fixture byte for byte, key order and spacing included.
  // The two restore rows cover both forms: version 1 over a known content hash, and no version
  // with an empty base for a path that holds nothing now.
  const struct {
    std::string name;
    base::Result<std::string> got;
  } kCases[] = {
      {"upload_url_request.json",
       EncodeUploadURLRequest("/docs/a.txt", "text/plain",
                              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", 5)},
      {"download_url_request.json", EncodeDownloadURLRequest("/docs/a.txt")},
      {"cursor_request.json", EncodeCursorUpdate("0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c", 9)},
      {"files_request.json", EncodeFileRecord("/docs/a.txt", false, "text/plain")},
      {"delete_request.json", EncodeDeleteRequest("/docs")},
      {"upload_url_request_conditional.json",
       EncodeUploadURLRequest("/docs/a.txt", "text/plain",
                              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", 5,
                              "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7")},
      {"delete_request_conditional.json",
       EncodeDeleteRequest("/docs/a.txt",
                           "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")},
      {"download_url_request_conditional.json",
       EncodeDownloadURLRequest("/docs/a.txt",
                                "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")},
      {"event_ping.json", EncodeHeartbeat()},
      {"versions_request.json", EncodeVersionsRequest("/docs/a.txt")},
      {"trash_request.json", EncodeTrashRequest("/docs", "2026-12-15T05:00:00Z")},
      {"restore_request.json",
       EncodeRestoreRequest("/docs/a.txt", 1,
                            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")},
      {"restore_request_deleted.json", EncodeRestoreRequest("/docs/old/a.txt", std::nullopt, "")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_EQ(*c.got, fixture(c.name));
  }
}

TEST(ServiceFixtures, DecodeHistoryAndTrash) {
  const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  const std::string kDevice = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";
  auto versions = DecodeVersionList(fixture("versions_response.json"));
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->Path, "/docs/a.txt");
  ASSERT_EQ(versions->Versions.size(), 2u);
  // The newest version comes first and is the current one. The older entry has no known writer, so
  // its device stays empty.
  EXPECT_EQ(versions->Versions[0], (FileVersion{2, kHello, 5, "2026-12-15T05:31:00Z", kDevice, true}));
  EXPECT_EQ(versions->Versions[1],
            (FileVersion{1, "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7", 5,
                         "2026-12-15T05:30:00Z", "", false}));

  auto trash = DecodeTrashList(fixture("trash_response.json"));
  ASSERT_TRUE(trash) << trash.error().message();
  ASSERT_EQ(trash->Entries.size(), 2u);
  // The deleted folder and the file inside it are separate entries with the same deletion time;
  // the folder has no hash and size 0.
  EXPECT_EQ(trash->Entries[0], (TrashEntry{"/docs/old", true, "", 0, "2026-12-15T05:40:00Z", kDevice}));
  EXPECT_EQ(trash->Entries[1],
            (TrashEntry{"/docs/old/a.txt", false, kHello, 5, "2026-12-15T05:40:00Z", kDevice}));

  auto restored = DecodeRestoredEntry(fixture("restore_response.json"));
  ASSERT_TRUE(restored) << restored.error().message();
  // By position, 12 is the seq, 5 the size and 3 the version. The hash is that of version 1 in the
  // list above, whose newest version is 2: a restore adds version 3 with the old content instead
  // of rewinding the numbering.
  EXPECT_EQ(*restored,
            (RestoredEntry{"/docs/a.txt", false, 12,
                           "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7", 5, 3}));

  auto deleted = DecodeDeleteResult(fixture("delete_response.json"));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, (DeleteResult{2, 30}));
  // A service that keeps no history leaves keptDays out.
  EXPECT_EQ(*DecodeDeleteResult(R"({"deleted":3})"), (DeleteResult{3, 0}));
}

TEST(ServiceRecords, HistoryRecordsRefuseWrongKinds) {
  const struct {
    std::string text;
    std::string error;
    // The decoders return different record types, so each row wraps its own in a function that
    // keeps only the outcome: an empty Status for success, otherwise the error. Each wrapper
    // decodes a failing text twice, which is harmless because decoding is pure.
    std::function<base::Status(std::string_view)> decode;
  } kCases[] = {
      {R"({"versions":[{"version":1.5}]})", "\"versions[0].version\" must be a 64-bit integer",
       [](std::string_view t) {
         return DecodeVersionList(t) ? base::Status() : DecodeVersionList(t).error();
       }},
      {R"({"versions":{}})", "\"versions\" must be a list",
       [](std::string_view t) {
         return DecodeVersionList(t) ? base::Status() : DecodeVersionList(t).error();
       }},
      {R"({"entries":[{"isDirectory":"yes"}]})", "\"entries[0].isDirectory\" must be a boolean",
       [](std::string_view t) { return DecodeTrashList(t) ? base::Status() : DecodeTrashList(t).error(); }},
      {R"({"entries":[7]})", "\"entries[0]\" must be an object",
       [](std::string_view t) { return DecodeTrashList(t) ? base::Status() : DecodeTrashList(t).error(); }},
      {R"({"seq":"12"})", "\"seq\" must be a 64-bit integer",
       [](std::string_view t) {
         return DecodeRestoredEntry(t) ? base::Status() : DecodeRestoredEntry(t).error();
       }},
      {R"({"deleted":-1,"keptDays":1e3})", "\"keptDays\" must be a 64-bit integer",
       [](std::string_view t) {
         // The row also holds "deleted":-1, yet the expected error names "keptDays": a negative
         // count is accepted as a 64-bit integer, and 1e3 is what fails.
         return DecodeDeleteResult(t) ? base::Status() : DecodeDeleteResult(t).error();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto s = c.decode(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
}  // namespace protocol
