/*
 * Pins the wire format of the control protocol: one JSON object per line, carrying a request or
 * its answer. The tests build typed parameters and results, encode them and compare the text byte
 * for byte with golden files that fixture() reads, then decode the golden text and check the
 * values. Decoding a request has two steps, tested apart: DecodeRequest takes the line to a
 * method, an id and raw params, and DecodeParams then turns the params into the type that belongs
 * to the method. On the answer side DecodeResponse comes first and a FromJson function reads the
 * result; StatusFromJson is lenient, while the others tested with bad input return an error.
 * Changing a key, its order or a message here means changing the golden files or expected strings
 * with it.
 */
#include "protocol/control.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace protocol {
namespace {

// Reads a whole golden file from the control directory under NIMBREL_FIXTURES, which has to be a
// string at compile time. A file that cannot be opened gives an empty string, not an error, so a
// missing fixture shows up as a failed comparison.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/control/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // The encoders return a line without its newline, so the one at the end of the file has to go
  // before an exact comparison. Only one is removed: an extra blank line in a fixture still makes
  // the test fail.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(DecodeRequest, AcceptsValidShapes) {
  // A missing method reads as "" and a missing or null id as 0, so even a bare null is a valid,
  // empty request. A params member that is null still counts as present, which is why the third
  // case expects hasParams to be true. The ids cover both ends of int64_t, and an unknown key such
  // as "extra" is ignored.
  const struct {
    std::string line;
    std::string method;
    int64_t id;
    bool hasParams;
  } kCases[] = {
      {R"({"jsonrpc":"2.0","method":"pause","id":7})", "pause", 7, false},
      {R"({"method":"status"})", "status", 0, false},
      {R"( { "method" : "status" , "id" : null , "params" : null } )", "status", 0, true},
      {"null", "", 0, false},
      {R"({"method":"login","params":[1,2],"id":-9223372036854775808})", "login", INT64_MIN, true},
      {R"({"id":9223372036854775807,"extra":{"ignored":true}})", "", INT64_MAX, false},
      {R"({"method":"a","method":"b"})", "b", 0, false},  // the last duplicate wins
      {R"({"method":"st\u00e4tus"})", "st\xC3\xA4tus", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto req = DecodeRequest(c.line);
    // ASSERT leaves the test on failure, so the lines below never read a request out of an error.
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->id, c.id);
    EXPECT_EQ(req->params.has_value(), c.hasParams);
  }
}

TEST(DecodeRequest, RejectsEveryParseErrorClass) {
  // The id has to be written as an integer: 1.0 and 1e3 are refused although their values are
  // whole. 9223372036854775808 is one above INT64_MAX and -9223372036854775809 one below
  // INT64_MIN, so both must fail instead of wrapping or turning into a floating-point value. A
  // second object after the first is an error too, since a line holds one request.
  const std::string kCases[] = {
      "not json",
      "{",
      R"({"method":"status"} trailing)",
      R"({"method":"status"}{"method":"status"})",
      "[]",
      "42",
      R"("status")",
      "true",
      R"({"method":5})",
      R"({"method":null,"jsonrpc":2})",
      R"({"id":1.5})",
      R"({"id":1.0})",
      R"({"id":1e3})",
      R"({"id":"1"})",
      R"({"id":true})",
      R"({"id":9223372036854775808})",
      R"({"id":-9223372036854775809})",
      std::string("{\"method\":\"\xFF\xFE\"}"),  // not UTF-8
      std::string("{\"method\":\"a\0b\"}", 15),  // raw NUL inside a string
      "",
  };
  for (const auto& line : kCases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(DecodeRequest(line));
  }
}

TEST(DecodeRequest, SurvivesDeepNesting) {
  // One byte short of kMaxLineBytes and nothing but open brackets: the worst nesting for its
  // length. It is invalid because nothing is closed, but the decoder has to return that error
  // without running out of stack.
  std::string deep(kMaxLineBytes - 1, '[');
  EXPECT_FALSE(DecodeRequest(deep));
  // Depth by itself is no error. 100000 balanced levels inside params must decode, so a depth
  // limit below that, or a parser that recurses once per level on a small stack, would break this
  // case.
  std::string balanced =
      R"({"method":"x","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(DecodeRequest(balanced));
}

// Each result is built in memory, encoded and compared with its golden line. Designated
// initializers have to follow the order in which the members are declared, so reordering a result
// struct stops this test from compiling.
TEST(EncodeResponse, MatchesGoldenLines) {
  StatusResult loggedOut{
      .state = "logged_out", .syncFolder = "/home/ada/Nimbrel", .serverUrl = "http://localhost"};
  // Fills the error message next to the sync fields, so the golden line shows both kinds of key in
  // one status.
  StatusResult full{.state = "error",
                    .pendingUploads = 1,
                    .lastSync = "2026-12-15T05:00:00Z",
                    .syncFolder = "~/Nimbrel",
                    .serverUrl = "https://sync.example.org",
                    .userEmail = "ada@example.org",
                    .errorMessage = "fetch manifest: connection refused",
                    .pendingFiles = 1,
                    .pendingBytes = 52000};
  // The numbers agree with each other: 2 uploads and 1 download make 3 pending files, and
  // 524288000 + 100 bytes make 524288100, so the total counts whole files and not what is left of
  // them. For the first transfer, 524288000 - 52428800 leaves 471859200 bytes, which at 1048576
  // bytes a second takes 450 seconds. The second has no speed yet, so its time left is unknown and
  // given as -1.
  const StatusResult progress{.state = "syncing",
                              .pendingUploads = 2,
                              .pendingDownloads = 1,
                              .lastSync = "2026-12-15T05:00:00Z",
                              .syncFolder = "~/Nimbrel",
                              .serverUrl = "https://sync.example.org",
                              .userEmail = "ada@example.org",
                              .pendingFiles = 3,
                              .pendingBytes = 524288100,
                              .transfers = {{"/Vault/big.iso", "up", 52428800, 524288000, 1048576, 450},
                                            {"/Memory/notes.txt", "down", 0, 100, 0, -1}}};
  // One list is unset and the other is set but empty. The two are different states of the config,
  // so the golden line covers both.
  ConfigResult config{.serverUrl = "http://localhost",
                      .syncFolder = "/home/ada/Nimbrel",
                      .maxConcurrency = 4,
                      .deviceId = "0f8fad5b-d9cb-469f-a165-70867728950e",
                      .includePaths = std::nullopt,
                      .excludePaths = std::vector<std::string>{},
                      .maxUploadKiBps = 512};
  // The first copy still has its original and the second does not, which is what the last flag
  // says. In a copy's name the time stands before the extension, with dashes for the colons:
  // 05:40:00 becomes 05-40-00.
  const ConflictsResult conflicts{
      .total = 2,
      .entries = {
          {"/docs/report.conflict-2026-12-15T05-40-00.pdf", "/docs/report.pdf", "2026-12-15T05:40:00Z", true},
          {"/notes.conflict-2026-12-16T08-00-00-2", "/notes", "2026-12-16T08:00:00Z", false}}};
  // Keeping "mine" puts the copy in place of the original, so the path that was removed is the
  // copy's own and replacedOriginal is true.
  const ResolveResult resolved{.path = "/docs/report.conflict-2026-12-15T05-40-00.pdf",
                               .original = "/docs/report.pdf",
                               .kept = "mine",
                               .removed = "/docs/report.conflict-2026-12-15T05-40-00.pdf",
                               .replacedOriginal = true};
  // The entries run in rising id order and lastId equals the id of the last one, 45. The last two
  // strings of an entry are its cause and the path of its conflict copy; both are empty for a
  // plain success, and only the conflict fills both.
  const ActivityResult activity{
      .entries =
          {{42, "2026-12-31T12:00:00Z", "/docs/report.pdf", "upload", "up", 52000, "done", "", ""},
           {43, "2026-12-31T12:00:05Z", "/docs/report.pdf", "conflict", "down", 51000, "done",
            "changed on both sides: the service's version is kept as the copy",
            "/docs/report.conflict-2026-12-31T12-00-05.pdf"},
           {44, "2026-12-31T12:01:00Z", "/b.txt", "download", "down", 0, "failed",
            "create temp file: permission denied (attempt 1 of 5)", ""},
           {45, "2026-12-31T12:02:00Z", "/", "large_deletion", "up", 0, "done",
            "Deleted 120 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)",
            ""}},
      .lastId = 45};
  // What is not synced is summed up per reason, with a count and a ready sentence. The state is
  // still "synced": items left out on purpose do not make it an error.
  const StatusResult notSyncedStatus{
      .state = "synced",
      .lastSync = "2026-12-31T12:00:00Z",
      .syncFolder = "~/Nimbrel",
      .serverUrl = "https://sync.example.org",
      .userEmail = "ada@example.org",
      .notSynced = {{"outside_selection", 3, "3 items are outside the synced folders /Vault/ and /Memory/"},
                    {"ignored", 1, "1 item matches an ignore pattern"}},
      .lastChange = "2026-12-31T12:05:00Z"};
  // The total is 3 but only two entries are listed, which is the case truncated reports. Nothing
  // was tried for these items, so the attempt count is unset instead of 0 and the next try is
  // empty.
  const NotSyncedResult notSynced{
      .total = 3,
      .truncated = true,
      .entries = {
          {"/notes.txt", "outside_selection", "/notes.txt is outside the synced folders /Vault/ and /Memory/",
           "local", std::nullopt, ""},
          {"/Photos", "outside_selection",
           "/Photos is outside the synced folders /Vault/ and /Memory/ (on the service; it is not "
           "downloaded)",
           "service", std::nullopt, ""}}};
  // Two stages of a failing upload: after 2 attempts a time for the next one is set, while after 5
  // the next try is empty and the text says it waits for Retry Sync.
  const NotSyncedResult failing{
      .total = 2,
      .entries = {
          {"/Vault/a.bin", "failing",
           "Upload of /Vault/a.bin failed 2 times: upload url request failed (HTTP 403): forbidden; next try "
           "at 2026-12-31T12:10:00Z",
           "local", 2, "2026-12-31T12:10:00Z"},
          {"/Vault/b.bin", "failing",
           "Upload of /Vault/b.bin failed 5 times: upload url request failed (HTTP 403): forbidden; it is "
           "tried again on Retry Sync",
           "local", 5, ""}}};
  const WhyResult why{.path = "/notes.txt",
                      .state = "not_synced",
                      .reason = "outside_selection",
                      .text =
                          "/notes.txt is not synced: it is outside the synced folders /Vault/ and /Memory/ "
                          "(includePaths in config.json lists the folders that sync)"};
  // A synced path has no reason, so reason is empty while text still holds a full sentence.
  const WhyResult whySynced{.path = "/Vault/report.pdf",
                            .state = "synced",
                            .reason = "",
                            .text = "/Vault/report.pdf is synced (as of 2026-12-31T12:05:00Z)"};
  // The flags are local, then service. The three folders cover service only, both, and local only.
  const ListFoldersResult folders{.folders = {{"/Projects/Archive", false, true},
                                              {"/Projects/Nimbrel", true, true},
                                              {"/Projects/drafts", true, false}}};
  // The id is part of the golden text, so it has to match the file. A response carries either a
  // result or an error here; the parse error is answered with id 0.
  const struct {
    const char* file;
    IPCResponse resp;
  } kCases[] = {
      {"status_logged_out.json", {.result = ToJson(loggedOut), .id = 1}},
      {"status_full.json", {.result = ToJson(full), .id = 2}},
      {"get_config.json", {.result = ToJson(config), .id = 3}},
      {"ok.json", {.result = OkResult(), .id = 7}},
      {"login_result.json", {.result = ToJson(LoginResult{true, "ada@example.org", "u-1"}), .id = 1}},
      {"parse_error.json", {.error = IPCError{kParseError, "Parse error"}, .id = 0}},
      {"method_not_found.json",
       {.error = IPCError{kMethodNotFound, "Method not found: frobnicate"}, .id = 4}},
      {"login_failed.json", {.error = IPCError{kFailure, "email and password required"}, .id = 1}},
      {"conflicts_result.json", {.result = ToJson(conflicts), .id = 8}},
      {"resolve_result.json", {.result = ToJson(resolved), .id = 9}},
      {"activity_result.json", {.result = ToJson(activity), .id = 10}},
      {"list_folders_result.json", {.result = ToJson(folders), .id = 12}},
      {"status_progress.json", {.result = ToJson(progress), .id = 11}},
      {"status_not_synced.json", {.result = ToJson(notSyncedStatus), .id = 12}},
      {"not_synced_result.json", {.result = ToJson(notSynced), .id = 14}},
      {"not_synced_failing.json", {.result = ToJson(failing), .id = 15}},
      {"why_result.json", {.result = ToJson(why), .id = 16}},
      {"why_synced.json", {.result = ToJson(whySynced), .id = 17}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string golden = fixture(c.file);
    // Catches a missing fixture early, since fixture() returns an empty string for it.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(EncodeResponse(c.resp), golden);
    // And the client side reads the golden line back into the same answer.
    auto back = DecodeResponse(golden + "\n");
    // The newline was put back on purpose: DecodeResponse has to accept a line with its ending.
    ASSERT_TRUE(back) << back.error().message();
    // Encoding the decoded answer again also checks that key order survives the round trip, not
    // just the values.
    EXPECT_EQ(EncodeResponse(*back), golden);
  }
}

// The progress keys come after every key of before, so an old client reads what it knew; a new
// client reads an old daemon's line with no transfers and zero totals, and skips entries it cannot read.
TEST(StatusResult, ProgressKeysComeLastAndOldLinesStillRead) {
  const std::string line = fixture("status_progress.json");
  // find() gives npos, the largest size, for a missing key. That fails the check for the left key
  // but not for the right one, whose presence is proved by the values read below.
  EXPECT_LT(line.find("\"userEmail\""), line.find("\"pendingFiles\""));
  const StatusResult s = StatusFromJson(DecodeResponse(line + "\n")->result.value());
  EXPECT_EQ(s.pendingFiles, 3);
  EXPECT_EQ(s.pendingBytes, 524288100);
  ASSERT_EQ(s.transfers.size(), 2u);
  EXPECT_EQ(s.transfers[0].path, "/Vault/big.iso");
  EXPECT_EQ(s.transfers[0].secondsLeft, 450);
  EXPECT_EQ(s.transfers[1].direction, "down");
  EXPECT_EQ(s.transfers[1].secondsLeft, -1);

  const StatusResult old = StatusFromJson(Json::parse(
      R"({"state":"syncing","pendingUploads":1,"pendingDownloads":0,"syncFolder":"~/N","serverUrl":"s"})"));
  EXPECT_EQ(old.pendingUploads, 1);
  EXPECT_EQ(old.pendingFiles, 0);
  EXPECT_TRUE(old.transfers.empty());
  // The number 3 is not an object and is dropped, while an object with nothing but a path is kept
  // with its other members at their defaults. So one entry remains out of two.
  const StatusResult odd =
      StatusFromJson(Json::parse(R"({"state":"syncing","transfers":[3,{"path":"/a"}]})"));
  ASSERT_EQ(odd.transfers.size(), 1u);
  EXPECT_EQ(odd.transfers[0].path, "/a");

  // The counts of what is not synced and the last change come after every key of before too, and
  // are read leniently.
  const std::string counts = fixture("status_not_synced.json");
  // This status has no transfers, yet the "transfers" key must still be in the line: a missing
  // left key would give npos and fail the check.
  EXPECT_LT(counts.find("\"transfers\""), counts.find("\"notSynced\""));
  const StatusResult withCounts = StatusFromJson(DecodeResponse(counts + "\n")->result.value());
  ASSERT_EQ(withCounts.notSynced.size(), 2u);
  EXPECT_EQ(withCounts.notSynced[0].reason, "outside_selection");
  EXPECT_EQ(withCounts.notSynced[0].count, 3);
  EXPECT_EQ(withCounts.lastChange, "2026-12-31T12:05:00Z");
  EXPECT_TRUE(old.notSynced.empty());
  EXPECT_EQ(old.lastChange, "");
  // The entry "x" is skipped. The object is kept although its count is the string "2", which reads
  // as 0 and is not converted; lastChange of the wrong type reads as "".
  const StatusResult oddCounts =
      StatusFromJson(Json::parse(R"({"notSynced":["x",{"reason":"ignored","count":"2"}],"lastChange":5})"));
  ASSERT_EQ(oddCounts.notSynced.size(), 1u);
  EXPECT_EQ(oddCounts.notSynced[0].count, 0);
  EXPECT_EQ(oddCounts.lastChange, "");
}

TEST(EncodeRequest, MatchesGoldenLine) {
  // The id is passed in by the caller and written as given, so it has to equal the one in the
  // golden file.
  const IPCRequest req =
      MakeRequest("login", LoginParams{"ada@example.org", "correct horse", "http://127.0.0.1:8470"}, 1);
  EXPECT_EQ(EncodeRequest(req), fixture("login_request.json"));
  // Empty parameters leave the params key out of the line altogether, instead of sending null or
  // {}.
  EXPECT_EQ(EncodeRequest(MakeRequest("status", {}, 7)), R"({"jsonrpc":"2.0","method":"status","id":7})");
  // The caps and the built-in ignore list, changed without a restart; unset keys stay out.
  const SetConfigParams caps{.maxUploadKiBps = 512, .maxDownloadKiBps = 0, .ignoreDefaults = false};
  EXPECT_EQ(EncodeRequest(MakeRequest("set_config", caps, 5)), fixture("set_config_request.json"));
  auto back = DecodeParams(*DecodeRequest(fixture("set_config_request.json")));
  ASSERT_TRUE(back) << back.error().message();
  // This refers into back, which has to stay alive until the serverUrl check near the end of the
  // test.
  const auto& set = std::get<SetConfigParams>(*back);
  // An unset optional equals neither 0 nor false, so these checks prove that the keys were sent
  // and read. A cap of 0 is a value of its own, different from leaving the cap unchanged.
  EXPECT_EQ(set.maxUploadKiBps, 512);
  EXPECT_EQ(set.maxDownloadKiBps, 0);
  EXPECT_EQ(set.ignoreDefaults, false);
  EXPECT_FALSE(set.maxConcurrency);

  const ResolveParams resolve{.path = "/docs/report.conflict-2026-12-15T05-40-00.pdf", .keep = "mine"};
  EXPECT_EQ(EncodeRequest(MakeRequest("resolve", resolve, 9)), fixture("resolve_request.json"));
  // The decoded request is a temporary that is gone after this statement, so DecodeParams has to
  // return parameters that hold no reference into it.
  auto decoded = DecodeParams(*DecodeRequest(fixture("resolve_request.json")));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(std::get<ResolveParams>(*decoded).path, resolve.path);
  // The client reads the answers back strictly.
  auto conflicts = ConflictsFromJson((*DecodeResponse(fixture("conflicts_result.json"))).result.value());
  ASSERT_TRUE(conflicts) << conflicts.error().message();
  EXPECT_EQ(conflicts->entries.size(), 2u);
  EXPECT_FALSE(conflicts->entries[1].originalExists);
  auto resolved = ResolveFromJson((*DecodeResponse(fixture("resolve_result.json"))).result.value());
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->replacedOriginal);
  // afterId is the last id already seen: the answer to 41 starts at entry 42. Its lastId, 45, is
  // what a client can send as the next afterId.
  EXPECT_EQ(EncodeRequest(MakeRequest("activity", ActivityParams{.limit = 50, .afterId = 41}, 10)),
            fixture("activity_request.json"));
  auto activity = ActivityFromJson((*DecodeResponse(fixture("activity_result.json"))).result.value());
  ASSERT_TRUE(activity) << activity.error().message();
  ASSERT_EQ(activity->entries.size(), 4u);
  EXPECT_EQ(activity->entries[1].copyPath, "/docs/report.conflict-2026-12-31T12-00-05.pdf");
  EXPECT_EQ(activity->entries[0].cause, "");
  EXPECT_EQ(activity->entries[3].action, "large_deletion");
  EXPECT_EQ(activity->lastId, 45);
  for (const char* bad : {R"({"method":"activity","params":{"limit":1001}})",
                          R"({"method":"activity","params":{"afterId":-1}})",
                          R"({"method":"activity","params":{"limit":"5"}})"}) {
    SCOPED_TRACE(bad);
    // These lines are valid requests, so DecodeRequest succeeds and it is DecodeParams that
    // refuses them. The method and id are therefore known when the error is answered.
    auto p = DecodeParams(*DecodeRequest(bad));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("invalid activity params: ")) << p.error().message();
  }
  // What is not synced, and why.
  EXPECT_EQ(EncodeRequest(MakeRequest("not_synced", NotSyncedParams{.limit = 50, .reason = "failing"}, 13)),
            fixture("not_synced_request.json"));
  EXPECT_EQ(EncodeRequest(MakeRequest("why", WhyParams{.path = "/notes.txt"}, 16)),
            fixture("why_request.json"));
  auto failing = NotSyncedFromJson((*DecodeResponse(fixture("not_synced_failing.json"))).result.value());
  ASSERT_TRUE(failing) << failing.error().message();
  ASSERT_EQ(failing->entries.size(), 2u);
  EXPECT_EQ(failing->entries[0].attempts, 2);
  EXPECT_EQ(failing->entries[0].nextTry, "2026-12-31T12:10:00Z");
  EXPECT_EQ(failing->entries[1].nextTry, "");
  auto why = WhyFromJson((*DecodeResponse(fixture("why_result.json"))).result.value());
  ASSERT_TRUE(why) << why.error().message();
  EXPECT_EQ(why->reason, "outside_selection");
  // A limit of 1001, an unknown reason and a fraction are all refused for not_synced. For why, the
  // path has no default, so leaving out params altogether is an error, unlike list_folders below.
  const struct {
    const char* line;
    const char* error;
  } kBadParams[] = {
      {R"({"method":"not_synced","params":{"limit":1001}})", "invalid not_synced params: "},
      {R"({"method":"not_synced","params":{"reason":"bored"}})", "invalid not_synced params: "},
      {R"({"method":"not_synced","params":{"limit":1.5}})", "invalid not_synced params: "},
      {R"({"method":"why"})", "invalid why params: "},
      {R"({"method":"why","params":{"path":7}})", "invalid why params: "},
  };
  for (const auto& c : kBadParams) {
    SCOPED_TRACE(c.line);
    auto p = DecodeParams(*DecodeRequest(c.line));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
  }
  // The server URL travels only when asked for.
  const SetConfigParams server{.serverUrl = "http://127.0.0.1:8080"};
  EXPECT_EQ(EncodeRequest(MakeRequest("set_config", server, 13)), fixture("set_config_server_request.json"));
  EXPECT_EQ(
      std::get<SetConfigParams>(*DecodeParams(*DecodeRequest(fixture("set_config_server_request.json"))))
          .serverUrl,
      "http://127.0.0.1:8080");
  // The earlier set_config line had no serverUrl, and it must read as unset and not as an empty
  // address.
  EXPECT_FALSE(set.serverUrl);

  EXPECT_EQ(EncodeRequest(MakeRequest("list_folders", ListFoldersParams{.path = "/Projects"}, 12)),
            fixture("list_folders_request.json"));
  auto listed = ListFoldersFromJson((*DecodeResponse(fixture("list_folders_result.json"))).result.value());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->folders.size(), 3u);
  EXPECT_FALSE(listed->folders[0].local);
  EXPECT_TRUE(listed->folders[0].service);
  // Without params the listing starts at the root folder.
  EXPECT_EQ(std::get<ListFoldersParams>(*DecodeParams(*DecodeRequest(R"({"method":"list_folders"})"))).path,
            "/");
  // A folder path that could name something outside the folder, or no folder, is refused.
  for (const char* bad : {R"({"method":"list_folders","params":{"path":"docs"}})",
                          R"({"method":"list_folders","params":{"path":"/docs/"}})",
                          R"({"method":"list_folders","params":{"path":"/a//b"}})",
                          R"({"method":"list_folders","params":{"path":"/a/../.."}})",
                          R"({"method":"list_folders","params":{"path":"/."}})",
                          R"({"method":"list_folders","params":{"path":7}})"}) {
    // In order: no leading slash, a trailing slash, an empty segment, a ".." segment, a "."
    // segment, and a path that is not a string.
    SCOPED_TRACE(bad);
    auto p = DecodeParams(*DecodeRequest(bad));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("invalid list_folders params: ")) << p.error().message();
  }
  // "keep" is one of three words, and a path is needed.
  for (const char* bad : {R"({"method":"resolve","params":{"path":"/a","keep":"yours"}})",
                          R"({"method":"resolve","params":{"keep":"both"}})", R"({"method":"resolve"})"}) {
    SCOPED_TRACE(bad);
    auto p = DecodeParams(*DecodeRequest(bad));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("invalid resolve params: ")) << p.error().message();
  }
}

// What a client sends reads back as the same typed parameters; each method takes only its own.
TEST(MethodParams, TypedByMethodBothWays) {
  const SetConfigParams update{
      .syncFolder = "~/Sync", .maxConcurrency = 2, .excludePaths = std::vector<std::string>{"/tmp"}};
  const LoginParams login{"a@b", "p w", ""};
  // The {} gives the variant's first alternative, the one for a method without parameters. This
  // array and kMethods are read by the same index, so a new case needs an entry in both and a
  // higher loop bound.
  const RequestParams kCases[] = {login, update, {}};
  const char* kMethods[] = {"login", "set_config", "status"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kMethods[i]);
    auto line = EncodeRequest(MakeRequest(kMethods[i], kCases[i], 3));
    auto req = DecodeRequest(line);
    ASSERT_TRUE(req) << req.error().message();
    auto back = DecodeParams(*req);
    ASSERT_TRUE(back) << back.error().message();
    // The index shows that the method name picked the right type. The values inside are compared
    // further down.
    ASSERT_EQ(back->index(), kCases[i].index());
  }
  // A request from MakeRequest decodes directly, without going through text, and must give the
  // same parameters as one read from a line.
  auto set = std::get<SetConfigParams>(*DecodeParams(MakeRequest("set_config", update, 1)));
  EXPECT_EQ(set.syncFolder, update.syncFolder);
  EXPECT_EQ(set.maxConcurrency, update.maxConcurrency);
  EXPECT_EQ(set.includePaths, std::nullopt);
  EXPECT_EQ(set.excludePaths, update.excludePaths);
  EXPECT_EQ(std::get<LoginParams>(*DecodeParams(MakeRequest("login", login, 1))).password, "p w");

  // Parameters of a method that takes none are ignored; wrong ones of a method that takes some fail.
  EXPECT_TRUE(DecodeParams(*DecodeRequest(R"({"method":"status","params":[1]})")));
  // The error joins two parts: DecodeParams adds the method's prefix and the decoder of that
  // method gives the rest. For set_config the prefix is "invalid config params", not the method
  // name.
  EXPECT_EQ(DecodeParams(*DecodeRequest(R"({"method":"login","params":[1]})")).error().message(),
            "invalid login params: params must be an object");
  EXPECT_EQ(DecodeParams(*DecodeRequest(R"({"method":"set_config","params":{"maxConcurrency":1.5}})"))
                .error()
                .message(),
            "invalid config params: \"maxConcurrency\" must be a 64-bit integer");
}

TEST(MethodParams, DecodeStrictlyWithClearErrors) {
  // Called directly, this decoder returns its message without a prefix. A null member counts as
  // left out, so serverUrl becomes "".
  auto login = DecodeLoginParams(RequestJson::parse(R"({"email":"a@b","password":"p w","serverUrl":null})"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->password, "p w");
  EXPECT_EQ(login->serverUrl, "");
  // Login without params still decodes, so empty credentials have to be handled after this step.
  EXPECT_TRUE(DecodeLoginParams(std::nullopt));
  EXPECT_EQ(DecodeLoginParams(RequestJson::parse("[1]")).error().message(), "params must be an object");
  EXPECT_EQ(DecodeLoginParams(RequestJson::parse(R"({"email":1})")).error().message(),
            "\"email\" must be a string");

  // "", 0 and [] are values and stay set, while null means unset. Whoever applies the update can
  // so tell clearing a list from leaving it alone. The 0 also shows that this step checks the type
  // of maxConcurrency, not whether the number is usable.
  auto set = DecodeSetConfigParams(
      RequestJson::parse(R"({"syncFolder":"","maxConcurrency":0,"includePaths":[],"excludePaths":null})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->syncFolder, "");
  EXPECT_EQ(set->maxConcurrency, 0);
  ASSERT_TRUE(set->includePaths);
  EXPECT_TRUE(set->includePaths->empty());
  EXPECT_FALSE(set->excludePaths);
  // Nothing is converted: a number in quotes, a fraction, a single string for a list, or 1 for a
  // boolean fails the whole update, so no part of it is applied by halves.
  const char* kBad[] = {
      R"({"maxConcurrency":"4"})", R"({"maxConcurrency":2.5})",   R"({"includePaths":"/a/"})",
      R"({"excludePaths":[1]})",   R"({"syncFolder":[]})",        "7",
      R"({"maxUploadKiBps":1.5})", R"({"maxDownloadKiBps":"8"})", R"({"ignoreDefaults":1})"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSetConfigParams(RequestJson::parse(bad)));
  }
}

TEST(StatusFromJson, LeavesWronglyTypedMembersEmpty) {
  // One bad member does not spoil the rest: pendingUploads falls back to 0 while pendingDownloads
  // is still read as 3. Even a result that is no object gives an empty status instead of an error.
  auto s = StatusFromJson(
      Json::parse(R"({"state":"synced","pendingUploads":"x","pendingDownloads":3,"userEmail":5})"));
  EXPECT_EQ(s.state, "synced");
  EXPECT_EQ(s.pendingUploads, 0);
  EXPECT_EQ(s.pendingDownloads, 3);
  EXPECT_EQ(s.userEmail, "");
  EXPECT_EQ(StatusFromJson(Json::parse("[]")).state, "");
}

// Shared by the history and the trash results below, so a new value has to go into both golden
// files.
const std::string kHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kOld = "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7";
const std::string kDevice = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";

TEST(HistoryMethods, RequestsMatchGoldenLinesAndReadBack) {
  // RestoreParams has two forms, one path with an optional version, or deleted entries chosen by
  // folder and age. Each has its own fixture.
  const struct {
    const char* file;
    IPCRequest req;
  } kCases[] = {
      {"history_request.json", MakeRequest("history", HistoryParams{"/docs/a.txt"}, 5)},
      {"trash_request.json", MakeRequest("trash", TrashParams{"/docs", 600}, 6)},
      {"restore_request.json", MakeRequest("restore", RestoreParams{.path = "/docs/a.txt", .version = 1}, 7)},
      {"restore_deleted_request.json",
       MakeRequest("restore", RestoreParams{.deleted = true, .folder = "/docs", .sinceSeconds = 600}, 8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(EncodeRequest(c.req), fixture(c.file));
    auto req = DecodeRequest(fixture(c.file));
    ASSERT_TRUE(req) << req.error().message();
    auto params = DecodeParams(*req);
    ASSERT_TRUE(params) << params.error().message();
    // Builds the request anew from the decoded method, parameters and id. A member lost in
    // decoding would be missing from this text.
    EXPECT_EQ(EncodeRequest(MakeRequest(req->method, *params, req->id)), fixture(c.file));
  }
  auto deleted =
      std::get<RestoreParams>(*DecodeParams(*DecodeRequest(fixture("restore_deleted_request.json"))));
  EXPECT_TRUE(deleted.deleted);
  EXPECT_EQ(deleted.folder, "/docs");
  EXPECT_EQ(deleted.sinceSeconds, 600);
  // A version that was not sent stays unset and does not become 0, which the decoder refuses as a
  // version.
  EXPECT_EQ(deleted.version, std::nullopt);
}

TEST(HistoryMethods, ParamsDecodeStrictly) {
  // The whole message is compared here, not just its start, so rewording one means changing this
  // table. Beyond types, the rules are: sinceSeconds is 0 or more, version is 1 or more, and the
  // two forms of restore cannot be mixed.
  const struct {
    std::string line, error;
  } kCases[] = {
      {R"({"method":"history","params":{"path":7}})", "invalid history params: \"path\" must be a string"},
      {R"({"method":"trash","params":{"sinceSeconds":1.5}})",
       "invalid trash params: \"sinceSeconds\" must be a 64-bit integer"},
      {R"({"method":"trash","params":{"sinceSeconds":-60}})",
       "invalid trash params: \"sinceSeconds\" must not be negative"},
      {R"({"method":"restore","params":{"path":"/a","version":0}})",
       "invalid restore params: \"version\" must be 1 or more"},
      {R"({"method":"restore","params":{"path":"/a","version":"2"}})",
       "invalid restore params: \"version\" must be a 64-bit integer"},
      {R"({"method":"restore","params":{"deleted":"yes"}})",
       "invalid restore params: \"deleted\" must be a boolean"},
      {R"({"method":"restore","params":{"deleted":true,"path":"/a"}})",
       "invalid restore params: a restore of deleted entries takes a folder, not a path or version"},
      {R"({"method":"restore","params":{"path":"/a","sinceSeconds":60}})",
       "invalid restore params: a restore of one path takes no folder or sinceSeconds"},
      {R"({"method":"restore","params":[1]})", "invalid restore params: params must be an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto req = DecodeRequest(c.line);
    ASSERT_TRUE(req);
    auto params = DecodeParams(*req);
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message(), c.error);
  }
}

TEST(HistoryMethods, ResultsMatchGoldenLinesAndReadBack) {
  // The newest version comes first. The older one has no device id, which is allowed and must
  // survive as an empty string.
  const HistoryResult history{"/docs/a.txt",
                              {{2, true, "2026-12-15T05:31:00Z", 5, kHello, kDevice},
                               {1, false, "2026-12-15T05:30:00Z", 5, kOld, ""}}};
  // The folder entry has size 0 and an empty hash, since it has no content of its own.
  const TrashResult trash{2,
                          false,
                          {{"/docs/old", true, "2026-12-15T05:40:00Z", 0, "", kDevice},
                           {"/docs/old/a.txt", false, "2026-12-15T05:40:00Z", 5, kHello, ""}}};
  // The two leading counts match the lists that follow, one restored entry and one failure. The
  // failure text contains quotes, so the encoder has to escape them for the line to stay valid
  // JSON.
  const RestoreResult restore{1,
                              1,
                              false,
                              {{"/docs/old", true, 2}},
                              {{"/docs/old/a.txt", "conflict",
                                R"(restore failed (HTTP 409): {"error":"the path holds another version"})"}}};
  EXPECT_EQ(EncodeResponse({.result = ToJson(history), .id = 5}), fixture("history_result.json"));
  EXPECT_EQ(EncodeResponse({.result = ToJson(trash), .id = 6}), fixture("trash_result.json"));
  EXPECT_EQ(EncodeResponse({.result = ToJson(restore), .id = 8}), fixture("restore_result.json"));

  // Falls back to an empty Json if the answer has no result, instead of throwing as value() would,
  // and returns a copy because the decoded response is a temporary.
  auto resultOf = [](const char* file) { return DecodeResponse(fixture(file))->result.value_or(Json()); };
  auto h = HistoryFromJson(resultOf("history_result.json"));
  ASSERT_TRUE(h) << h.error().message();
  // The results are compared through ToJson, whose output the golden lines above have already
  // fixed.
  EXPECT_EQ(ToJson(*h), ToJson(history));
  auto t = TrashFromJson(resultOf("trash_result.json"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(ToJson(*t), ToJson(trash));
  auto r = RestoreFromJson(resultOf("restore_result.json"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ToJson(*r), ToJson(restore));

  // An error inside a list names the entry by its index from 0 and then the member, so a bad
  // answer can be traced to its place.
  EXPECT_EQ(HistoryFromJson(Json::parse(R"({"versions":[{"version":"2"}]})")).error().message(),
            "\"versions[0].version\" must be a 64-bit integer");
  EXPECT_EQ(TrashFromJson(Json::parse(R"({"entries":[5]})")).error().message(),
            "\"entries[0]\" must be an object");
  // Here a result that is not an object is an error, whereas StatusFromJson turns the same input
  // into an empty status.
  EXPECT_FALSE(RestoreFromJson(Json::parse("[]")));
}

}  // namespace
}  // namespace protocol
