/*
 * Drives the service through its public calls, without sockets, over real stores in a test
 * directory and, for direct uploads, over an in-memory store. In the fixture-based tests SetUp
 * adds an account and signs in, and later requests go through Handle with that token. An upload to
 * the blob folder takes three steps in order: ask for a signed URL, give its path and query to
 * CheckUpload, then give the ticket and a temp file to FinishUpload. Tests that need other options
 * or another blob store make a second service or replace service_, over the same metadata store
 * and signing key, so the first token stays usable.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "history_collector.h"
#include "sqlite_store.h"
#include "store_backends.h"
#include "test_dir.h"
#include "upload_settler.h"

namespace server {
namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty string here and no failure of its own; the mistake
// then shows up later, where the empty text is sent as a body or parsed as JSON.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes only a to z, so a lower-case hash keeps its digits and its length ("2cf2" becomes
// "2CF2"). That gives a hash that is wrong in nothing but its case.
std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The service over a real SQLite file and blob folder, driven without sockets.
class ServiceTest : public ::testing::Test {
 protected:
  // The order matters: the feed reads from the store, the service borrows store, blobs and feed,
  // and the account must exist before the sign-in. An ASSERT that fails here also keeps the body
  // of the test from running.
  void SetUp() override {
    store_ = std::move(*SqliteStore::Open(dir_.path() + "/metadata.db"));
    blobs_ = std::move(*FolderBlobStore::Open(dir_.path()));
    feed_ = std::make_unique<ChangeFeed>(*store_);
    ServiceOptions opts;
    // A small limit lets tests cross it by announcing 1001 bytes, without making large bodies.
    // Tests that store more than this replace service_ with one that has default options.
    opts.max_upload_bytes = 1000;
    service_ = std::make_unique<Service>(*store_, *blobs_, *feed_, "key", opts);
    ASSERT_TRUE(
        store_->AddUser("ada@example.com", "ada", *HashPassword("correct horse battery")).has_value());
    // The fixture's email and password must be those of the account just added; changing one side
    // alone makes each test on this fixture fail here.
    auto login = call("POST", "/api/v1/auth/login", fixture("login_request.json"), "");
    ASSERT_EQ(login.status, 200) << login.body;
    // Holds the whole Authorization header value, scheme included, so it can be passed on as it
    // is.
    auth_ = "Bearer " + json::parse(login.body)["accessToken"].get<std::string>();
  }

  // Leaves `remote` and `device_id` empty, so these requests count against no address and name no
  // writing device. The host given here becomes the base of the URLs handed out, because
  // public_url is empty and tls is off; the tests cut that same prefix off again.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& auth) {
    return service_->Handle(HttpRequest{method, target, auth, "127.0.0.1:8080", body});
  }
  // Signs the request as Ada. A test that wants a request without a token has to use the longer
  // form and pass "" itself.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, auth_);
  }
  std::string ada() { return store_->FindUserByEmail("ada@example.com")->id; }

  // The path and query of a pre-signed URL handed out by the service.
  std::string uploadTarget(const std::string& path, const std::string& bytes,
                           const ExpectedVersion& base = kAnyVersion) {
    json body{{"path", path},
              {"sha256", Sha256Hex(bytes)},
              {"sizeBytes", bytes.size()},
              {"contentType", "text/plain"}};
    // Tests whether a version was given, not whether it is empty. A base of "" is therefore sent
    // and demands that the path hold nothing, while kAnyVersion leaves the key out and demands
    // nothing.
    if (base) body["baseSha256"] = *base;
    auto r = call("POST", "/api/v1/sync/upload-url", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = json::parse(r.body)["uploadUrl"];
    // rfind with position 0 can match only at the start, so this is a prefix test. It has to hold
    // for the cut below to be right, since that removes a fixed 21 characters.
    EXPECT_EQ(url.rfind("http://127.0.0.1:8080/storage/upload?", 0), 0u) << url;
    return url.substr(std::string("http://127.0.0.1:8080").size());
  }

  // Puts the bytes where the service expects a received upload. The caller hands the path to
  // FinishUpload, which either takes the file over as the stored object or removes it.
  std::string tempWith(const std::string& bytes) {
    std::string p = blobs_->NewTempPath();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps line ends as given, so size and hash
    // match the announced ones.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Members are destroyed in reverse order: the service goes before the feed and the stores it
  // borrows, and the directory outlives the database and blobs that lie in it. Moving these lines
  // would break that.
  TestDir dir_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<FolderBlobStore> blobs_;
  std::unique_ptr<ChangeFeed> feed_;
  std::unique_ptr<Service> service_;
  std::string auth_;
};

// A wrong password and an unknown account get the same 401, so the status does not tell which
// accounts exist; bodies of the wrong shape get 400. The last row shows that the email's case does
// not matter. The six refusals before it stay under the default limit of 10 failures, so it is not
// met with 429.
TEST_F(ServiceTest, LoginRefusesBadInputCleanly) {
  const struct {
    std::string body;
    int status;
  } kCases[] = {
      {"not json", 400},
      {"[1,2]", 400},
      {R"({"email":1,"password":"x"})", 400},
      {R"({"email":"ada@example.com"})", 400},
      {R"({"email":"ada@example.com","password":"wrong"})", 401},
      {R"({"email":"nobody@example.com","password":"correct horse battery"})", 401},
      {R"({"email":"ADA@example.com","password":"correct horse battery"})", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/v1/auth/login", c.body, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    // Refusals must be JSON objects too. Text that is not JSON makes parse throw, which also fails
    // the test.
    EXPECT_TRUE(json::parse(r.body).is_object());
  }
}

TEST_F(ServiceTest, EndpointsAnswerBadRequestsWith4xx) {
  // Rows further down need this folder: making it again and uploading a file in its place both
  // conflict (409), and asking for a download of it is a bad request (400).
  ASSERT_EQ(call("POST", "/api/v1/files", R"({"path":"/folder","isDirectory":true,"mimeType":""})").status,
            201);
  // Well formed as a hash (64 lower-case hexadecimal digits), so the rows that use it are refused
  // for their size or path and not for the hash.
  const std::string sha(64, 'a');
  // Rows differ from a good request in one respect where possible. A size of 1e3 is written as
  // 1000.0 and refused although it is whole, because the size must be a JSON integer; 1001 is an
  // integer but one over the limit, hence 413. A `since` of -1 is accepted, while twenty nines do
  // not fit 64 bits. The last body is one byte over the default max_json_bytes of 1048576.
  const struct {
    std::string method, target, body, auth;
    int status;
  } kCases[] = {
      {"GET", "/api/v1/sync/manifest", "", "", 401},
      {"GET", "/api/v1/sync/manifest", "", "Bearer not-a-token", 401},
      {"GET", "/api/v1/sync/manifest", "", "Basic YWRhOng=", 401},
      {"GET", "/api/v1/sync/manifest?since=abc", "", auth_, 400},
      {"GET", "/api/v1/sync/manifest?since=1.5", "", auth_, 400},
      {"GET", "/api/v1/sync/manifest?since=99999999999999999999", "", auth_, 400},
      {"GET", "/api/v1/sync/manifest?since=-1", "", auth_, 200},
      {"GET", "/api/v1/sync/manifest?since=%zz", "", auth_, 400},
      {"POST", "/api/v1/files", R"({"path":"/../etc"})", auth_, 400},
      {"POST", "/api/v1/files", R"({"path":"relative"})", auth_, 400},
      {"POST", "/api/v1/files", R"({"path":"/a","isDirectory":"yes"})", auth_, 400},
      {"POST", "/api/v1/files", R"({"path":"/a","mimeType":5})", auth_, 400},
      {"POST", "/api/v1/files", "{", auth_, 400},
      {"POST", "/api/v1/files", R"({"path":"/folder","isDirectory":true})", auth_, 409},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1.5}}.dump(),
       auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1e3}}.dump(),
       auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", -1}}.dump(),
       auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1001}}.dump(),
       auth_, 413},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", "ABC"}, {"sizeBytes", 1}}.dump(),
       auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sizeBytes", 1}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/folder"}, {"sha256", sha}, {"sizeBytes", 1}}.dump(),
       auth_, 409},
      {"POST", "/api/v1/sync/download-url", R"({"path":"/missing"})", auth_, 404},
      {"POST", "/api/v1/sync/download-url", R"({"path":"/folder"})", auth_, 400},
      {"POST", "/api/v1/sync/cursor", R"({"cursor":3})", auth_, 400},
      {"POST", "/api/v1/sync/cursor", R"({"cursor":"3","deviceId":"d"})", auth_, 400},
      {"POST", "/api/v1/sync/cursor", R"({"cursor":3.5,"deviceId":"d"})", auth_, 400},
      {"DELETE", "/api/v1/sync/delete", R"({"path":"/a/./b"})", auth_, 400},
      {"DELETE", "/api/v1/sync/delete", R"({"path":null})", auth_, 400},
      {"GET", "/api/v1/files", "", auth_, 405},
      {"GET", "/api/v1/nothing", "", auth_, 404},
      {"POST", "/api/v1/files", std::string(1024 * 1024 + 1, ' '), auth_, 413},
  };
  for (const auto& c : kCases) {
    // The body is cut to 80 characters because the last row's is over a megabyte and would flood
    // the output of a failure.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    auto r = call(c.method, c.target, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    // One row, `since=-1`, is answered with 200 and so has no error to look for.
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
}

TEST_F(ServiceTest, TheClientsRequestBodiesAreAccepted) {
  // The rows run in order and build on each other: the first creates the folder, the second sends
  // the same body again and must conflict, and the last deletes what the first made. Reordering
  // them changes the expected statuses.
  const struct {
    std::string method, target, file;
    int status;
  } kCases[] = {
      {"POST", "/api/v1/files", "files_request.json", 201},
      {"POST", "/api/v1/files", "files_request.json", 409},
      {"POST", "/api/v1/sync/upload-url", "upload_url_request.json", 200},
      {"POST", "/api/v1/sync/cursor", "cursor_request.json", 200},
      {"DELETE", "/api/v1/sync/delete", "delete_request.json", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(call(c.method, c.target, fixture(c.file)).status, c.status);
  }
  // The folder deletion above removed the record, so it can be made again.
  auto again = call("POST", "/api/v1/files", fixture("files_request.json"));
  EXPECT_EQ(again.status, 201);
  // Both sides are compared as parsed JSON, so key order and spacing do not count, but an added,
  // missing or changed field does.
  EXPECT_EQ(json::parse(again.body), json::parse(fixture("files_response.json")));
}

// History through the endpoints: the writer's device from X-Device-Id, the fixtures' requests, a
// restore over a stale base refused with 409, and the answers the clients decode.
class HistoryServiceTest : public ServiceTest {
 protected:
  // Written in lower case, the form in which the service records a device, so answers can be
  // compared with it directly.
  static constexpr const char* kDevice = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";

  // An empty `auth` stands for Ada's token, so this helper cannot send a request without one;
  // call() with "" does that.
  HttpResponse as(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& device, const std::string& auth = "") {
    HttpRequest r{method, target, auth.empty() ? auth_ : auth, "127.0.0.1:8080", body};
    // Set by name because `remote` comes before it in HttpRequest: a sixth value in the braces
    // above would have become the address instead.
    r.device_id = device;
    return service_->Handle(r);
  }

  // An upload through the pre-signed URL, naming the device.
  int upload(const std::string& path, const std::string& bytes, const std::string& device = kDevice) {
    auto r =
        as("POST", "/api/v1/sync/upload-url",
           json{{"path", path}, {"sha256", Sha256Hex(bytes)}, {"sizeBytes", bytes.size()}}.dump(), device);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = json::parse(r.body)["uploadUrl"];
    HttpResponse refusal;
    // CheckUpload takes the URL from its path on, so scheme and host are cut off first. The true
    // size is announced, which leaves the signature and the signed values as the things that could
    // be refused.
    auto ticket = service_->CheckUpload(url.substr(std::string("http://127.0.0.1:8080").size()),
                                        static_cast<std::int64_t>(bytes.size()), refusal);
    EXPECT_TRUE(ticket.has_value()) << refusal.body;
    // Gives the status of the commit, or 0, which is no HTTP status, when no ticket was granted.
    // Callers that compare with 200 thus see both kinds of failure.
    return ticket ? service_->FinishUpload(*ticket, tempWith(bytes)).status : 0;
  }

  // Sends no device ID, checks the status itself and hands back the parsed body, so a test can go
  // straight to the fields. Expected refusals pass their status, as in post(target, body, 409).
  json post(const std::string& target, const json& body, int status = 200, const std::string& auth = "") {
    auto r = as("POST", target, body.dump(), "", auth);
    EXPECT_EQ(r.status, status) << target << " " << body.dump() << ": " << r.body;
    return json::parse(r.body);
  }

  // Adds the account and signs it in, giving an Authorization value for the `auth` argument of
  // as() and post(). It can be used once for each email in a test, since adding the account must
  // succeed.
  std::string loginAs(const std::string& email) {
    EXPECT_TRUE(store_->AddUser(email, "", *HashPassword("pw")).has_value());
    auto login = call("POST", "/api/v1/auth/login", json{{"email", email}, {"password", "pw"}}.dump(), "");
    return "Bearer " + json::parse(login.body)["accessToken"].get<std::string>();
  }
};

TEST_F(HistoryServiceTest, VersionsTrashAndRestoreEndToEnd) {
  ASSERT_EQ(upload("/docs/a.txt", "hello"), 200);
  ASSERT_EQ(upload("/docs/a.txt", "world", "not-a-uuid"), 200);  // an invalid device ID is not recorded
  json v = post("/api/v1/history/versions", json::parse(fixture("versions_request.json")));
  ASSERT_EQ(v["versions"].size(), 2u);
  EXPECT_EQ(v["path"], "/docs/a.txt");
  // Versions come newest first: index 0 is "world" as version 2, index 1 is "hello" as version 1.
  // The device's absence at index 0 comes from the ID that was not a UUID; the upload itself went
  // through.
  EXPECT_EQ(v["versions"][0]["version"], 2);
  EXPECT_EQ(v["versions"][0]["current"], true);
  EXPECT_FALSE(v["versions"][0].contains("deviceId"));
  EXPECT_EQ(v["versions"][1]["deviceId"], kDevice);
  EXPECT_EQ(v["versions"][1]["sha256"], Sha256Hex("hello"));

  // A restore over what the restoring side did not see is refused and changes nothing.
  json stale = {{"path", "/docs/a.txt"}, {"version", 1}, {"baseSha256", Sha256Hex("hello")}};
  EXPECT_EQ(post("/api/v1/history/restore", stale, 409)["error"], "the path holds another version");
  // Read after the refused restore and before the good one, so that the sequence number of the
  // restored version can be checked as exactly one more than this.
  std::int64_t cursor = store_->FullManifest(ada())->cursor;
  // The base is what the path holds now ("world", version 2), and `version` is what to bring back.
  json ok = {{"path", "/docs/a.txt"}, {"version", 1}, {"baseSha256", Sha256Hex("world")}};
  json restored = post("/api/v1/history/restore", ok);
  // A restore adds a version rather than going back: contents run "hello" (1), "world" (2),
  // "hello" (3), and version 3 has the hash and the 5 bytes of version 1.
  EXPECT_EQ(restored, (json{{"path", "/docs/a.txt"},
                            {"isDirectory", false},
                            {"sha256", Sha256Hex("hello")},
                            {"sizeBytes", 5},
                            {"version", 3},
                            {"seq", cursor + 1}}));
  // Asked again (an answer lost on the way): the same version, nothing new.
  EXPECT_EQ(post("/api/v1/history/restore", ok), restored);
  // Two restore requests were answered since `cursor`, yet there is one change. The repeat still
  // named "world" as its base, which no longer matched, but the path already held the wanted
  // content, so it got the same answer instead of a 409.
  auto page = store_->ChangesSince(ada(), cursor);
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].change_type, "update");

  // Deletion: the answer says how long the trash keeps it, and the device is its deleter.
  auto del = as("DELETE", "/api/v1/sync/delete", R"({"path":"/docs"})", kDevice);
  // Deleting the folder's path takes the file below it, which is the one entry counted; keptDays
  // is the default keep_days of ServiceOptions.
  EXPECT_EQ(json::parse(del.body), (json{{"deleted", 1}, {"keptDays", 30}}));
  json t = post("/api/v1/history/trash", json::parse(fixture("trash_request.json")));
  ASSERT_EQ(t["entries"].size(), 1u);  // /docs itself was never a record of its own
  EXPECT_EQ(t["entries"][0]["path"], "/docs/a.txt");
  EXPECT_EQ(t["entries"][0]["deviceId"], kDevice);
  EXPECT_EQ(
      post("/api/v1/history/trash", json{{"folder", "/docs"}, {"since", "2999-01-01T00:00:00Z"}})["entries"],
      json::array());
  // Names no version, so the deleted content comes back, and a base of "" says that the path is
  // expected to be empty. Numbering goes on across the deletion: after versions 1 to 3 this is 4.
  json back = post("/api/v1/history/restore", json{{"path", "/docs/a.txt"}, {"baseSha256", ""}});
  EXPECT_EQ(back["version"], 4);
  // An empty folder and an empty `since` are accepted. The list is empty because the restore took
  // the entry out of the trash.
  EXPECT_EQ(post("/api/v1/history/trash", json{{"folder", ""}, {"since", ""}})["entries"], json::array());

  // The fixtures' own restore requests are understood: version 1 is what the path holds again, and
  // nothing is kept at the other path.
  auto same = as("POST", "/api/v1/history/restore", fixture("restore_request.json"), "");
  EXPECT_EQ(json::parse(same.body)["version"], 4) << same.body;
  EXPECT_EQ(as("POST", "/api/v1/history/restore", fixture("restore_request_deleted.json"), "").status, 404);
}

// The writer's device is signed with the upload URL: nobody can record an upload as another device's.
TEST_F(HistoryServiceTest, TheWritersDeviceIsSignedWithTheUploadUrl) {
  auto r = as("POST", "/api/v1/sync/upload-url",
              json{{"path", "/a"}, {"sha256", Sha256Hex("x")}, {"sizeBytes", 1}}.dump(), kDevice);
  std::string target = json::parse(r.body)["uploadUrl"].get<std::string>().substr(21);
  HttpResponse refusal;
  ASSERT_TRUE(service_->CheckUpload(target, 1, refusal).has_value()) << refusal.body;
  std::string device = std::string("&d=") + kDevice;
  ASSERT_NE(target.find(device), std::string::npos);
  // The first replacement drops the device from the URL, the second puts another well-formed UUID
  // in its place. Both must fail on the signature (403), which is why the second may not be
  // malformed.
  for (const std::string& to : {std::string(), std::string("&d=1b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c")}) {
    std::string t = target;
    t.replace(t.find(device), device.size(), to);
    EXPECT_FALSE(service_->CheckUpload(t, 1, refusal).has_value()) << t;
    EXPECT_EQ(refusal.status, 403);
  }
  // A UUID in capitals is accepted and brought to lower case. The refused ones are empty, no UUID
  // at all, one digit short in the last group, with "+" where a hyphen belongs, and with "g" as a
  // digit.
  EXPECT_EQ(DeviceIdFromHeader("0B5E1C7A-3F2D-4E8B-9A6C-1D2E3F4A5B6C"), kDevice);
  for (const char* bad : {"", "dev-1", "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6",
                          "0b5e1c7a+3f2d-4e8b-9a6c-1d2e3f4a5b6c", "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6g"}) {
    EXPECT_EQ(DeviceIdFromHeader(bad), "") << bad;
  }
}

// A blob store that runs a full collection right after storing each object, where the collection
// would do the most harm: between the upload's object and its commit.
class CollectingBlobs : public BlobStore, public LocalObjects {
 public:
  // The collector works on the real folder, not on this wrapper. Both arguments are borrowed and
  // must outlive this object.
  CollectingBlobs(FolderBlobStore& real, MetadataStore& store) : real_(real), collector_(store, real, {}) {}
  base::Result<std::string> PresignUpload(const UploadTicket& t, std::int64_t e,
                                          const std::string& own) override {
    return real_.PresignUpload(t, e, own);
  }
  base::Result<std::string> PresignDownload(const std::string& sha, std::int64_t e,
                                            const std::string& own) override {
    return real_.PresignDownload(sha, e, own);
  }
  base::Result<ObjectInfo> Stat(const std::string& sha256) override { return real_.Stat(sha256); }
  base::Result<std::string> PutBytes(const std::string& bytes) override { return real_.PutBytes(bytes); }
  // Returns this object and not the real store's local side; otherwise the service would call the
  // folder's Commit directly and no collection would run in between.
  LocalObjects* Local() override { return this; }
  std::string NewTempPath() override { return real_.NewTempPath(); }
  // Collects only once the object is stored, at which point the service has not yet committed the
  // record that refers to it. The outcome of the pass is dropped, since the caller needs to know
  // about the storing alone.
  base::Status Commit(const std::string& temp_path, const std::string& sha256) override {
    auto s = real_.Commit(temp_path, sha256);
    if (s) (void)collector_.RunPass(std::time(nullptr));
    return s;
  }
  base::Result<std::string> LocalPath(const std::string& sha256) override { return real_.LocalPath(sha256); }
  base::Status Remove(const std::string& sha256) override { return real_.Remove(sha256); }

 private:
  FolderBlobStore& real_;
  HistoryCollector collector_;
};

// A small content is kept with its record; a larger one as an object file, which a collection right
// after it is stored must not take before its commit refers to it. Either way the content of an
// expired copy uploaded again is there to download.
TEST_F(HistoryServiceTest, AnUploadOfExpiredContentKeepsItsContent) {
  // With nothing kept after deletion, content whose last path is deleted expires at once, and the
  // test needs no waiting.
  ASSERT_TRUE(store_->SetKeepSeconds(0).has_value());
  // Default options lift the 1000-byte limit of SetUp, so that the second content, one byte over
  // what is kept inline, is not refused for its size.
  service_ = std::make_unique<Service>(*store_, *blobs_, *feed_, "key", ServiceOptions{});
  for (const std::string& bytes :
       {std::string("same bytes"), std::string(SqliteStore::kInlineContentLimit + 1, 's')}) {
    SCOPED_TRACE(bytes.size());
    // Each round first makes the content known and lets it expire: upload, delete, expire.
    // Uploading the same bytes again below then meets an old copy that a collection is entitled to
    // take.
    ASSERT_EQ(upload("/a.txt", bytes), 200);
    ASSERT_EQ(call("DELETE", "/api/v1/sync/delete", R"({"path":"/a.txt"})").status, 200);
    ASSERT_TRUE(store_->ExpireHistory(std::time(nullptr), 1000).has_value());  // now a candidate
    // Lives for one round of the loop while service_ borrows it, so service_ is replaced again
    // further down, before this goes out of scope.
    CollectingBlobs blobs(*blobs_, *store_);
    service_ = std::make_unique<Service>(*store_, blobs, *feed_, "key", ServiceOptions{});
    ASSERT_EQ(upload("/b.txt", bytes), 200);
    // A second pass, now after the commit: the content has a record that refers to it and must
    // stay.
    HistoryCollector after(*store_, *blobs_, {});
    ASSERT_TRUE(after.RunPass(std::time(nullptr)).has_value());
    auto r = call("POST", "/api/v1/sync/download-url", R"({"path":"/b.txt"})");
    ASSERT_EQ(r.status, 200);
    std::string url = json::parse(r.body)["downloadUrl"];
    auto got = call("GET", url.substr(std::string("http://127.0.0.1:8080").size()), "", "");
    ASSERT_EQ(got.status, 200) << got.body;
    // The answer carries the content either in memory or as the path of a file, depending on where
    // it was kept. Reading both ways lets the same check serve the small and the large content.
    std::string served = got.object ? *got.object : std::string();
    if (!got.file_path.empty()) {
      std::ifstream in(got.file_path, std::ios::binary);
      served.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(served.size(), bytes.size()) << "the committed file has no content";
    EXPECT_EQ(served, bytes);
    service_ = std::make_unique<Service>(*store_, *blobs_, *feed_, "key", ServiceOptions{});
    // Once nothing refers to it, it goes, wherever it was kept.
    ASSERT_EQ(call("DELETE", "/api/v1/sync/delete", R"({"path":"/b.txt"})").status, 200);
    ASSERT_TRUE(store_->ExpireHistory(std::time(nullptr), 1000).has_value());
    ASSERT_TRUE(after.RunPass(std::time(nullptr)).has_value());
    // Looks in both places, because small content is kept in the metadata store and large content
    // in the folder; one check alone would pass for the wrong reason in one of the rounds.
    EXPECT_FALSE(store_->InlineContent(Sha256Hex(bytes))->has_value());
    EXPECT_FALSE(blobs_->LocalPath(Sha256Hex(bytes)).has_value());
  }
}

TEST_F(HistoryServiceTest, BadHistoryRequestsGet4xx) {
  // A `since` must name its zone: the time without one gets 400, while the one with a fraction and
  // +01:00 is fine. Versions start at 1, so 0 is refused like 1.5. The last row is well formed and
  // finds nothing to restore, hence 404 and not 400.
  const struct {
    std::string target, body;
    int status;
  } kCases[] = {
      {"/api/v1/history/versions", R"({})", 400},
      {"/api/v1/history/versions", R"({"path":"docs"})", 400},
      {"/api/v1/history/versions", R"({"path":"/../x"})", 400},
      {"/api/v1/history/trash", R"({"folder":"/a/../b"})", 400},
      {"/api/v1/history/trash", R"({"since":"yesterday"})", 400},
      {"/api/v1/history/trash", R"({"since":"2026-12-15T05:00:00"})", 400},
      {"/api/v1/history/trash", R"({"since":"2026-12-15T05:00:00.5+01:00"})", 200},
      {"/api/v1/history/restore", R"({"path":"/a"})", 400},  // no base: it would replace unseen versions
      {"/api/v1/history/restore", R"({"path":"/a","baseSha256":"x"})", 400},
      {"/api/v1/history/restore", R"({"path":"/a","baseSha256":"","version":0})", 400},
      {"/api/v1/history/restore", R"({"path":"/a","baseSha256":"","version":1.5})", 400},
      {"/api/v1/history/restore", R"({"path":"/a","baseSha256":""})", 404},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(r.body).contains("error"));
    }
    // The same body with a bad token gets 401 even where the body is wrong too, so the token is
    // checked before the content of the request.
    EXPECT_EQ(call("POST", c.target, c.body, "Bearer nope").status, 401);
  }
  EXPECT_EQ(call("GET", "/api/v1/history/versions").status, 405);
}

// Nobody sees or restores another account's history or trash, however well they guess its paths.
TEST_F(HistoryServiceTest, NoAccountReachesAnothersHistory) {
  ASSERT_EQ(upload("/private/plan.txt", "v1"), 200);
  ASSERT_EQ(upload("/private/plan.txt", "v2"), 200);
  ASSERT_EQ(call("DELETE", "/api/v1/sync/delete", R"({"path":"/private"})").status, 200);
  std::string eve = loginAs("eve@example.com");
  json path = {{"path", "/private/plan.txt"}};
  // The answer is an empty list with status 200 and not a refusal, so it gives no hint that the
  // path exists in another account.
  EXPECT_EQ(post("/api/v1/history/versions", path, 200, eve)["versions"], json::array());
  EXPECT_EQ(post("/api/v1/history/trash", json{{"folder", "/"}}, 200, eve)["entries"], json::array());
  EXPECT_EQ(post("/api/v1/history/trash", json{{"folder", "/private"}}, 200, eve)["entries"], json::array());
  // Tries the deleted entry and then both of its versions by number. The 404 is the same answer a
  // path gets that was never used.
  for (const json& body : {json{{"path", "/private/plan.txt"}, {"baseSha256", ""}},
                           json{{"path", "/private/plan.txt"}, {"baseSha256", ""}, {"version", 1}},
                           json{{"path", "/private/plan.txt"}, {"baseSha256", ""}, {"version", 2}}}) {
    SCOPED_TRACE(body.dump());
    post("/api/v1/history/restore", body, 404, eve);
  }
  auto eve_id = store_->FindUserByEmail("eve@example.com")->id;
  EXPECT_TRUE(store_->FullManifest(eve_id)->files.empty());
  // Two versions were uploaded, but the trash lists the deleted path once. That it is still there
  // shows that none of the other account's requests changed it.
  EXPECT_EQ(post("/api/v1/history/trash", json{{"folder", "/"}})["entries"].size(), 1u);  // still Ada's
}

TEST_F(ServiceTest, PresignedUploadChecksSignatureSizeAndHash) {
  const std::string target = uploadTarget("/docs/a.txt", "hello");
  HttpResponse refusal;
  auto ticket = service_->CheckUpload(target, 5, refusal);
  ASSERT_TRUE(ticket.has_value()) << refusal.body;

  // Changing any signed value of the URL voids it.
  const struct {
    std::string from, to;
  } kTampered[] = {{"p=%2Fdocs%2Fa.txt", "p=%2Fdocs%2Fb.txt"},
                   {"&n=5", "&n=6"},
                   {"&h=2c", "&h=3c"},
                   {"t=text%2Fplain", "t=text%2Fhtml"},
                   {"&e=", "&e=9"},
                   {"&s=", "&s=0"},
                   {"u=", "u=0"}};
  // "2c" is how the SHA-256 of "hello" begins, so that row changes the hash by one digit. Putting
  // a 9 before the expiry makes it later, not earlier, so that URL is refused for its signature
  // and not for having expired.
  for (const auto& c : kTampered) {
    SCOPED_TRACE(c.from);
    std::string t = target;
    auto pos = t.find(c.from);
    // Guards the table: text that no longer occurs in the URL would leave it unchanged, and the
    // row would test nothing.
    ASSERT_NE(pos, std::string::npos);
    t.replace(pos, c.from.size(), c.to);
    // No content length is given, so that the row with "&n=6" fails on its signature with 403 and
    // not on a size that differs from the announced one.
    EXPECT_FALSE(service_->CheckUpload(t, std::nullopt, refusal).has_value());
    EXPECT_EQ(refusal.status, 403);
  }
  // Here the URL is intact and the length sent with the body is wrong (6 against 5), which is a
  // bad request, 400, and not a failed signature.
  EXPECT_FALSE(service_->CheckUpload(target, 6, refusal).has_value());
  EXPECT_EQ(refusal.status, 400);

  // A body that differs from what was announced is refused and leaves nothing behind.
  for (std::string wrong : {"hellO", "hell", "hello!"}) {
    SCOPED_TRACE(wrong);
    std::string tmp = tempWith(wrong);
    // The first body has the right size and the wrong hash, the others the wrong size. A refusal
    // does not use up the ticket: the same one is finished successfully further down.
    EXPECT_EQ(service_->FinishUpload(*ticket, tmp).status, 400);
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  // The size is checked on the stored file itself: a file that lost or gained bytes on its way to the disk
  // is refused even when the hash taken as the body arrived matches.
  for (std::string stored : {"hell", "hello!"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(service_->FinishUpload(*ticket, tempWith(stored), Sha256Hex("hello")).status, 400);
  }
  // Looks for a record, an object file and inline content, since "hello" is small enough to be
  // kept with its record and an empty folder alone would prove little.
  EXPECT_FALSE(store_->GetFile(ticket->user_id, "/docs/a.txt")->has_value());
  EXPECT_FALSE(blobs_->LocalPath(Sha256Hex("hello")).has_value());
  EXPECT_FALSE(store_->InlineContent(Sha256Hex("hello"))->has_value());

  EXPECT_EQ(service_->FinishUpload(*ticket, tempWith("hello")).status, 200);
  auto stored = store_->GetFile(ticket->user_id, "/docs/a.txt");
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->sha256, Sha256Hex("hello"));
  EXPECT_EQ((*stored)->mime_type, "text/plain");

  // /docs/a.txt is a file by now, so nothing can lie below it. The conflict is reported when the
  // URL is asked for, before bytes are sent.
  auto below = call("POST", "/api/v1/sync/upload-url",
                    json{{"path", "/docs/a.txt/below"}, {"sha256", Sha256Hex("x")}, {"sizeBytes", 1}}.dump());
  EXPECT_EQ(below.status, 409) << below.body;

  auto r = call("POST", "/api/v1/sync/download-url", R"({"path":"/docs/a.txt"})");
  ASSERT_EQ(r.status, 200);
  std::string url = json::parse(r.body)["downloadUrl"];
  std::string dl = url.substr(std::string("http://127.0.0.1:8080").size());
  // Sent without an Authorization header: the signature in the link is what grants the download.
  auto got = call("GET", dl, "", "");
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(got.object);  // a small content is kept with its record
  EXPECT_EQ(*got.object, "hello");
  // Changes the last character to one it surely is not: "0" becomes "1" and anything else becomes
  // "0". A fixed replacement could by chance leave the link as it was.
  EXPECT_EQ(call("GET", dl.substr(0, dl.size() - 1) + (dl.back() == '0' ? "1" : "0"), "", "").status, 403);
}

TEST_F(ServiceTest, ConditionalRequestsAreRefusedWhenThePathHoldsAnotherVersion) {
  HttpResponse refusal;
  ASSERT_EQ(
      service_
          ->FinishUpload(*service_->CheckUpload(uploadTarget("/a.txt", "one"), 3, refusal), tempWith("one"))
          .status,
      200);
  ASSERT_EQ(call("POST", "/api/v1/files", R"({"path":"/folder","isDirectory":true})").status, 201);
  // Makes a record for a file whose content has not come. The tables below treat such a path as
  // empty: an upload with base "" is accepted, a download finds nothing and a deletion counts 0.
  ASSERT_EQ(call("POST", "/api/v1/files", R"({"path":"/pending"})").status, 201);
  const std::string one = Sha256Hex("one"), two = Sha256Hex("two"), other = Sha256Hex("other");
  // A null value that the loops test with is_null() to leave the key out, which means something
  // else than sending "".
  const json absent;  // the key left out

  // These rows ask for URLs and upload nothing, so /a.txt holds "one" throughout. A base that does
  // not match is refused, except where the new content is what the path holds already. A base of
  // "" fits /free and /pending but not the folder. The last three bases are malformed, hash in
  // capitals included, and get 400.
  const struct {
    std::string path, content;
    json base;
    int status;
  } kUploads[] = {
      {"/a.txt", "two", one, 200},
      {"/a.txt", "two", other, 409},
      {"/a.txt", "two", "", 409},
      {"/a.txt", "two", absent, 200},
      {"/a.txt", "one", other, 200},  // the same content again: a retry whose answer was lost
      {"/a.txt", "one", "", 200},
      {"/free", "two", "", 200},
      {"/free", "two", one, 409},
      {"/pending", "two", "", 200},
      {"/folder", "two", "", 409},
      {"/a.txt", "two", "ABC", 400},
      {"/a.txt", "two", upperAscii(one), 400},
      {"/a.txt", "two", 5, 400},
  };
  for (const auto& c : kUploads) {
    SCOPED_TRACE(c.path + " " + c.content + " " + c.base.dump());
    json body{{"path", c.path}, {"sha256", Sha256Hex(c.content)}, {"sizeBytes", c.content.size()}};
    if (!c.base.is_null()) body["baseSha256"] = c.base;
    auto r = call("POST", "/api/v1/sync/upload-url", body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      // The error must name the field at fault, so that the 400 is known to come from the base and
      // not from another part of the body.
      EXPECT_NE(r.body.find("baseSha256"), std::string::npos) << r.body;
    }
    if (c.status == 200) {
      std::string url = json::parse(r.body)["uploadUrl"];
      // The URL has "&b=" exactly when the request named a base, also when that base was "".
      EXPECT_EQ(url.find("&b=") != std::string::npos, !c.base.is_null()) << url;
    }
  }

  // An empty hash is a valid base for an upload but not for a download, which has to name some
  // content. Where the path holds nothing the answer is 404 even though a version was named; 409
  // is kept for a path that holds something else.
  const struct {
    std::string path;
    json sha;
    int status;
  } kDownloads[] = {
      {"/a.txt", one, 200},   {"/a.txt", two, 409}, {"/a.txt", absent, 200}, {"/free", one, 404},
      {"/pending", one, 404}, {"/a.txt", "", 400},  {"/a.txt", "XYZ", 400},
  };
  for (const auto& c : kDownloads) {
    SCOPED_TRACE(c.path + " " + c.sha.dump());
    json body{{"path", c.path}};
    if (!c.sha.is_null()) body["sha256"] = c.sha;
    auto r = call("POST", "/api/v1/sync/download-url", body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    // Compares two truths: the text must be there for 409 and must be missing for the other
    // statuses.
    EXPECT_EQ(r.status == 409, r.body.find("another version") != std::string::npos) << r.body;
  }

  // In order: every refusal leaves the path as it was, as the later deletions show.
  const struct {
    std::string path;
    json base;
    int status;
    int deleted;
  } kDeletes[] = {
      {"/a.txt", two, 409, 0}, {"/a.txt", "", 409, 0},  {"/a.txt", "bad", 400, 0}, {"/folder", one, 409, 0},
      {"/free", one, 200, 0},  {"/free", "", 200, 0},   {"/pending", one, 200, 0}, {"/a.txt", one, 200, 1},
      {"/a.txt", one, 200, 0}, {"/folder", "", 200, 1},
  };
  // Deleting what is not there succeeds with a count of 0, whatever base is named, so a repeated
  // deletion does no harm: /a.txt gives 1 and then 0. The folder has no content, so a hash does
  // not match it while "" does.
  for (const auto& c : kDeletes) {
    SCOPED_TRACE(c.path + " " + c.base.dump());
    auto r = call("DELETE", "/api/v1/sync/delete", json{{"path", c.path}, {"baseSha256", c.base}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (r.status == 200) {
      EXPECT_EQ(json::parse(r.body)["deleted"], c.deleted);
    }
  }
  // Neither the URLs granted above nor /pending leave an entry in the manifest.
  EXPECT_TRUE(json::parse(call("GET", "/api/v1/sync/manifest").body)["files"].empty());
}

TEST_F(ServiceTest, TheExpectedVersionIsSignedWithTheUploadUrl) {
  HttpResponse refusal;
  ASSERT_EQ(
      service_
          ->FinishUpload(*service_->CheckUpload(uploadTarget("/a", "before"), 6, refusal), tempWith("before"))
          .status,
      200);
  const std::string base = Sha256Hex("before");
  // Three URLs for the three states of a base: a hash, none named, and "". The last uses /b
  // because /a holds a file, which "" would conflict with.
  const std::string with = uploadTarget("/a", "after", base);
  const std::string without = uploadTarget("/a", "after");
  const std::string empty = uploadTarget("/b", "after", "");
  auto ticket = service_->CheckUpload(with, 5, refusal);
  ASSERT_TRUE(ticket.has_value()) << refusal.body;
  EXPECT_EQ(ticket->base_sha256, base);
  EXPECT_EQ(service_->CheckUpload(empty, 5, refusal)->base_sha256, "");
  // A URL without the field has to read as kAnyVersion and not as "": the one replaces whatever is
  // there, the other demands an empty path.
  EXPECT_EQ(service_->CheckUpload(without, 5, refusal)->base_sha256, kAnyVersion);
  EXPECT_EQ(without.find("&b="), std::string::npos);

  // Dropping, changing or adding the expected version voids the signature.
  auto replaced = [](std::string t, const std::string& from, const std::string& to) {
    // Works on its own copy of the URL. Text that is not found is reported as a failure, since an
    // unchanged URL would be a case that tests nothing.
    auto pos = t.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return pos == std::string::npos ? t : t.replace(pos, from.size(), to);
  };
  // In order: the hash dropped, swapped for another and emptied, the empty base dropped, and a
  // base added, first empty and then as a hash, to a URL signed without one.
  const std::string kTampered[] = {
      replaced(with, "&b=" + base, ""),    replaced(with, "&b=" + base, "&b=" + Sha256Hex("else")),
      replaced(with, "&b=" + base, "&b="), replaced(empty, "&b=", ""),
      replaced(without, "&s=", "&b=&s="),  replaced(without, "&s=", "&b=" + base + "&s="),
  };
  for (const auto& t : kTampered) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(service_->CheckUpload(t, 5, refusal).has_value());
    EXPECT_EQ(refusal.status, 403);
  }
}

TEST_F(ServiceTest, ExpiredLinksAreRefused) {
  ServiceOptions opts;
  // A negative lifetime puts the expiry before the moment of issue, so the links are expired at
  // once and the test need not sleep.
  opts.url_ttl_seconds = -1;
  Service expired(*store_, *blobs_, *feed_, "key", opts);
  auto r =
      expired.Handle(HttpRequest{"POST", "/api/v1/sync/upload-url", auth_, "h",
                                 json{{"path", "/a"}, {"sha256", Sha256Hex("x")}, {"sizeBytes", 1}}.dump()});
  ASSERT_EQ(r.status, 200);
  std::string url = json::parse(r.body)["uploadUrl"];
  HttpResponse refusal;
  // The host is "h" here, so the path is found by searching instead of cutting a fixed length.
  EXPECT_FALSE(expired.CheckUpload(url.substr(url.find("/storage")), 1, refusal).has_value());
  EXPECT_EQ(refusal.status, 403);
  // A wrong signature also gives 403; the text tells the two apart and shows that the expiry was
  // the reason.
  EXPECT_NE(refusal.body.find("expired"), std::string::npos);

  // A download link issued already past its expiry is refused, though its signature is right.
  ASSERT_EQ(service_->FinishUpload(*service_->CheckUpload(uploadTarget("/b", "b"), 1, refusal), tempWith("b"))
                .status,
            200);
  auto d = expired.Handle(HttpRequest{"POST", "/api/v1/sync/download-url", auth_, "h", R"({"path":"/b"})"});
  ASSERT_EQ(d.status, 200) << d.body;
  std::string link = json::parse(d.body)["downloadUrl"];
  auto got = expired.Handle(HttpRequest{"GET", link.substr(link.find("/storage")), "", "h", ""});
  EXPECT_EQ(got.status, 403);
  EXPECT_NE(got.body.find("expired"), std::string::npos);
  EXPECT_TRUE(got.file_path.empty());
}

TEST_F(ServiceTest, SignedUploadTextsAreUnambiguousAndRecheckedAtUpload) {
  // Line feeds in a path or a content type could once move the borders between signed fields; such
  // values are refused wherever they come in.
  const std::string sha = Sha256Hex("hello");
  const struct {
    std::string target, body;
  } kRefused[] = {
      {"/api/v1/sync/upload-url",
       json{{"path", "/..\n" + sha + "\n1000\ntext/plain"}, {"sha256", sha}, {"sizeBytes", 5}}.dump()},
      {"/api/v1/sync/upload-url", json{{"path", "/a"},
                                       {"sha256", sha},
                                       {"sizeBytes", 5},
                                       {"contentType", "text/plain\n/../../../.profile"}}
                                      .dump()},
      {"/api/v1/sync/upload-url", json{{"path", "/tab\tname"}, {"sha256", sha}, {"sizeBytes", 5}}.dump()},
      {"/api/v1/files", json{{"path", "/a\rb"}}.dump()},
      {"/api/v1/files", json{{"path", "/a"}, {"mimeType", "text/plain\x7f"}}.dump()},
  };
  // Line feed, carriage return, tab and the delete character (0x7f) are covered, in paths and in
  // content types, on the endpoints that take them in.
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call("POST", c.target, c.body).status, 400);
  }

  // Two field lists that join to the same text with line feeds sign differently.
  const std::int64_t e = 2000000000;
  // Joined by line feeds, both tickets give the same text: u, /.., the hash, 1000, text/plain, 1,
  // the hash, 5, text/plain. With lengths in front they part at the path, which is 86 bytes in the
  // first and 3 in the second.
  UploadTicket a{"u", "/..\n" + sha + "\n1000\ntext/plain\n1", sha, 5, "text/plain"};
  UploadTicket b{"u", "/..", sha, 1000, "text/plain\n1\n" + sha + "\n5\ntext/plain"};
  EXPECT_NE(UploadSignedText(a, e), UploadSignedText(b, e));
  // The same trick with two fields: joined by line feeds both would read u, hash, hash and the
  // expiry.
  EXPECT_NE(DownloadSignedText("u\n" + sha, sha, e), DownloadSignedText("u", sha + "\n" + sha, e));

  // A correctly signed URL for values this service would not sign now (another version's rules, a
  // larger size limit before a restart) stores nothing.
  auto target = [&](const UploadTicket& t) {
    // Builds the URL by hand and has the service sign it, so the signature is right for any ticket
    // and a refusal must come from the check of the values.
    return "/storage/upload?u=" + t.user_id + "&p=" + UrlEncode(t.path) + "&h=" + UrlEncode(t.sha256) +
           "&n=" + std::to_string(t.size_bytes) + "&t=" + UrlEncode(t.mime_type) + "&e=" + std::to_string(e) +
           "&s=" + service_->Sign(UploadSignedText(t, e));
  };
  std::string user = store_->FindUserByEmail("ada@example.com")->id;
  const struct {
    UploadTicket ticket;
    int status;
  } kForged[] = {
      {{user, "/..", sha, 5, ""}, 400},
      {{user, "/a\nb", sha, 5, ""}, 400},
      {{user, "/a", sha, 5, "text/plain\n/../x"}, 400},
      {{user, "/a", "ABC", 5, ""}, 400},
      {{user, "/a", sha, 1001, ""}, 413},  // this service takes at most 1000 bytes
  };
  for (const auto& c : kForged) {
    SCOPED_TRACE(c.ticket.path + " " + c.ticket.mime_type);
    HttpResponse refusal;
    // Announces the ticket's own size, so that no row is refused for a length that differs from
    // the signed one.
    EXPECT_FALSE(service_->CheckUpload(target(c.ticket), c.ticket.size_bytes, refusal).has_value());
    EXPECT_EQ(refusal.status, c.status) << refusal.body;
  }
  HttpResponse refusal;
  // The counterpart to the rows above: an ordinary ticket from the same helper is accepted, so
  // their refusals are due to their values and not to a badly built URL.
  EXPECT_TRUE(service_->CheckUpload(target({user, "/fine", sha, 5, "text/plain"}), 5, refusal).has_value())
      << refusal.body;
  EXPECT_TRUE(json::parse(call("GET", "/api/v1/sync/manifest").body)["files"].empty());
}

TEST_F(ServiceTest, FailedSignInsAreLimitedPerAccountAndPerAddress) {
  ServiceOptions opts;
  opts.max_login_failures = 3;
  Service limited(*store_, *blobs_, *feed_, "key", opts);
  ASSERT_TRUE(store_->AddUser("bob@example.com", "bob", *HashPassword("bob password")).has_value());
  // The last value of the request is the peer's address, which the limits count separately from
  // the account.
  auto login = [&](const std::string& email, const std::string& password, const std::string& from) {
    return limited.Handle(HttpRequest{"POST", "/api/v1/auth/login", "", "h",
                                      json{{"email", email}, {"password", password}}.dump(), from});
  };
  // A success clears the account's failures.
  EXPECT_EQ(login("ada@example.com", "wrong", "10.0.0.1").status, 401);
  EXPECT_EQ(login("ada@example.com", "correct horse battery", "10.0.0.1").status, 200);
  // The addresses differ, so none comes near the limit, and the capitals show that spellings of
  // one email share a count. Had the failure before the success still counted, the third attempt
  // here would have found 3 failures and got 429 instead of 401.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(login("ADA@example.com", "wrong", "10.0.0." + std::to_string(i + 2)).status, 401);
  // The account is closed for a while from everywhere, even to the right password.
  auto refused = login("ada@example.com", "correct horse battery", "10.0.0.9");
  EXPECT_EQ(refused.status, 429) << refused.body;
  // The wait lasts until the oldest failure leaves the window, so it lies between 1 and the 60
  // seconds of the default window.
  EXPECT_GT(refused.retry_after_seconds, 0);
  EXPECT_LE(refused.retry_after_seconds, 60);
  // Comes from the address that was just refused: closing one account does not close the address
  // for others.
  EXPECT_EQ(login("bob@example.com", "bob password", "10.0.0.9").status, 200);

  // One address trying many accounts is closed too, whichever account it tries next.
  EXPECT_EQ(login("bob@example.com", "wrong", "10.0.1.1").status, 401);
  EXPECT_EQ(login("nobody@example.com", "wrong", "10.0.1.1").status, 401);
  EXPECT_EQ(login("carol@example.com", "wrong", "10.0.1.1").status, 401);
  // One failure for each of three accounts makes three for the address, unknown accounts included.
  // The password is right and Bob has a single failure, so this 429 can come from the address
  // alone; the next line shows him signing in from elsewhere.
  EXPECT_EQ(login("bob@example.com", "bob password", "10.0.1.1").status, 429);
  EXPECT_EQ(login("bob@example.com", "bob password", "10.0.1.2").status, 200);
}

// Several instances on one PostgreSQL database meet one limit: failures through one count for all.
TEST(SharedSignInLimitsTest, FailuresThroughOneInstanceCountForTheOthers) {
  PostgresBackend backend;
  std::unique_ptr<PostgresStore> store_a;
  OpenBackend(backend, store_a);
  // A skip or a fatal failure inside OpenBackend returns from that helper alone, so the test has
  // to look for it and end here before it uses the store.
  if (IsSkipped() || HasFatalFailure()) return;
  auto store_b = backend.Open();
  ASSERT_TRUE(store_b.has_value()) << store_b.error().message();
  auto blobs = std::move(*FolderBlobStore::Open(backend.dir.path()));
  ChangeFeed feed_a(*store_a), feed_b(**store_b);
  ServiceOptions opts;
  opts.max_login_failures = 3;
  // Each instance has its own store object and feed, as separate processes would. What they share
  // is the database, where the failures have to be counted, and the blob folder.
  Service a(*store_a, *blobs, feed_a, "key", opts), b(**store_b, *blobs, feed_b, "key", opts);
  ASSERT_TRUE(store_a->AddUser("ada@example.com", "ada", *HashPassword("right")).has_value());
  ASSERT_TRUE(store_a->AddUser("bob@example.com", "bob", *HashPassword("bobs")).has_value());
  auto login = [](Service& s, const std::string& email, const std::string& password,
                  const std::string& from) {
    return s.Handle(HttpRequest{"POST", "/api/v1/auth/login", "", "h",
                                json{{"email", email}, {"password", password}}.dump(), from});
  };
  EXPECT_EQ(login(a, "ada@example.com", "wrong", "10.0.0.1").status, 401);
  EXPECT_EQ(login(b, "ada@example.com", "wrong", "10.0.0.2").status, 401);
  EXPECT_EQ(login(a, "ada@example.com", "right", "10.0.0.3").status, 200);  // a success clears them
  // Goes through a, b and a again, so neither instance sees more than two of the three failures.
  // The limit of 3 is reached only when both count together.
  for (int i = 0; i < 3; ++i) {
    Service& through = i % 2 ? b : a;
    EXPECT_EQ(login(through, "ada@example.com", "wrong", "10.0.0." + std::to_string(i + 4)).status, 401);
  }
  for (Service* s : {&a, &b}) {
    auto refused = login(*s, "ADA@example.com", "right", "10.0.0.9");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_GT(refused.retry_after_seconds, 0);
    EXPECT_LE(refused.retry_after_seconds, 60);
  }
  // One address trying accounts through both instances is closed on both.
  EXPECT_EQ(login(a, "bob@example.com", "wrong", "10.0.1.1").status, 401);
  EXPECT_EQ(login(b, "nobody@example.com", "wrong", "10.0.1.1").status, 401);
  EXPECT_EQ(login(a, "carol@example.com", "wrong", "10.0.1.1").status, 401);
  EXPECT_EQ(login(b, "bob@example.com", "bobs", "10.0.1.1").status, 429);
  EXPECT_EQ(login(a, "bob@example.com", "bobs", "10.0.1.2").status, 200);
}

TEST_F(ServiceTest, SignInsBeyondTheHashingQueueAreRefusedAtOnce) {
  ServiceOptions opts;
  // With one thread and one waiting place, at most two sign-ins can be in hand at a time; the rest
  // must be refused without waiting.
  opts.login_threads = 1;
  opts.login_queue = 1;
  Service busy(*store_, *blobs_, *feed_, "key", opts);
  constexpr int kLogins = 6;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HttpResponse> answers;
  // The lock must not be held here: a refused sign-in gets its answer on this very thread, inside
  // SubmitLogin, and the callback takes the same mutex. The requests are correct, so none can fail
  // with 401 or add to the failure limit.
  for (int i = 0; i < kLogins; ++i) {
    busy.SubmitLogin(
        HttpRequest{"POST", "/api/v1/auth/login", "", "h", fixture("login_request.json"), "10.0.0.1"},
        [&](HttpResponse r) {
          std::lock_guard lock(mu);
          answers.push_back(std::move(r));
          cv.notify_all();
        });
  }
  std::unique_lock lock(mu);
  // The condition counts the answers, so those that came before the wait began are seen too. The
  // time limit turns a lost answer into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == kLogins; }));
  int ok = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status == 200) ++ok;
    if (a.status == 503) {
      ++refused;
      EXPECT_GT(a.retry_after_seconds, 0);
    }
  }
  // Exact numbers would depend on timing, as the thread may finish a check while the loop still
  // submits. What holds in any run is that some succeed, some are refused, and the two kinds make
  // up all six.
  EXPECT_GE(ok, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(ok + refused, kLogins);
}

// A conflict copy that the service keeps for a device is named as devices name theirs.
TEST(ConflictCopyPathTest, NamesTheCopyBesideTheFile) {
  constexpr std::int64_t kWhen = 1741944413;  // 2025-03-14T09:26:53Z
  // The mark goes before the last dot of the file name: archive.tar.gz keeps ".gz" at its end. A
  // dot in a folder's name does not count, and a name without one gets the mark at the end.
  // Attempt 0 adds no number.
  const struct {
    std::string_view path;
    int attempt;
    std::string_view copy;
  } kCases[] = {
      {"/docs/report.pdf", 0, "/docs/report.conflict-2025-03-14T09-26-53.pdf"},
      {"/archive.tar.gz", 0, "/archive.tar.conflict-2025-03-14T09-26-53.gz"},
      {"/Makefile", 0, "/Makefile.conflict-2025-03-14T09-26-53"},
      {"/a.b/Makefile", 0, "/a.b/Makefile.conflict-2025-03-14T09-26-53"},
      {"/notes.txt", 2, "/notes.conflict-2025-03-14T09-26-53-2.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConflictCopyPath(std::string(c.path), kWhen, c.attempt), c.copy);
  }
}

// A store whose devices upload to it directly, in memory; HashReceived fails for the uploads named in
// `failing`, as a store that cannot be read would.
class DirectBlobs : public BlobStore, public DirectUploads {
 public:
  // `received` is empty until the bytes have arrived. No device sends anything here; the tests
  // fill it in by hand.
  struct Upload {
    UploadTicket ticket;
    std::int64_t expires = 0;
    std::optional<std::string> received;
  };

  // Gives out the ids u1, u2 and so on and ends the URL with the id, so a test can cut it off and
  // reach its entry in `uploads`.
  base::Result<std::string> PresignUpload(const UploadTicket& t, std::int64_t expires,
                                          const std::string&) override {
    std::string id = "u" + std::to_string(++next_);
    uploads[id] = Upload{t, expires, std::nullopt};
    return "http://store/" + id;
  }
  base::Result<std::string> PresignDownload(const std::string& sha, std::int64_t,
                                            const std::string&) override {
    return "http://store/objects/" + sha;
  }
  base::Result<ObjectInfo> Stat(const std::string& sha) override {
    if (!objects.contains(sha)) return base::Error("missing", base::ErrorCode::kNotFound);
    return ObjectInfo{static_cast<std::int64_t>(objects[sha].size())};
  }
  base::Status Remove(const std::string& sha) override {
    objects.erase(sha);
    return {};
  }
  base::Result<std::string> PutBytes(const std::string& bytes) override {
    objects[Sha256Hex(bytes)] = bytes;
    return Sha256Hex(bytes);
  }
  // Returning a value here is what makes the service treat this as a store that devices upload to
  // directly.
  DirectUploads* Direct() override { return this; }

  // Ignores the scope and lists the uploads in the order of their ids, not in the order their URLs
  // were given out. A size of -1 marks one whose bytes have not arrived.
  base::Result<std::vector<ReceivedUpload>> ListUploads(const Scope&) override {
    std::vector<ReceivedUpload> out;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, u] : uploads) {
        out.push_back(ReceivedUpload{id, u.ticket, u.expires,
                                     u.received ? static_cast<std::int64_t>(u.received->size()) : -1});
      }
    }
    // Called with mu released, so a hook may wait or take locks of its own without holding up
    // other calls.
    if (on_list) on_list();
    return out;
  }
  base::Result<CheckedBytes> HashReceived(const std::string& id) override {
    // Runs before the lock is taken, so a test can hold one check here while other uploads are
    // still listed and checked.
    if (on_hash) on_hash();
    std::lock_guard lock(mu);
    // Counted before the failure is decided, so failed checks are included.
    ++hashed;
    if (failing.contains(id)) return base::Error("the store did not answer");
    const std::string& bytes = *uploads.at(id).received;
    // Hands back the bytes themselves as the key. StoreReceived then stores exactly what was
    // hashed, whatever has happened to the upload since. The id must belong to an upload whose
    // bytes have arrived.
    return CheckedBytes{static_cast<std::int64_t>(bytes.size()), Sha256Hex(bytes), bytes};
  }
  base::Status StoreReceived(const CheckedBytes& checked) override {
    std::lock_guard lock(mu);
    objects[checked.sha256] = checked.key;  // the frozen copy is the bytes themselves here
    return {};
  }
  base::Status DropUpload(const std::string& id) override {
    std::lock_guard lock(mu);
    uploads.erase(id);
    return {};
  }

  // The service settles several uploads at once; the test reads these once it has returned.
  std::mutex mu;
  std::function<void()> on_hash;  // called at each HashReceived, outside mu
  std::function<void()> on_list;  // called after each ListUploads has read the uploads, outside mu
  int hashed = 0;
  std::map<std::string, Upload> uploads;
  std::map<std::string, std::string> objects;
  std::set<std::string> failing;

 private:
  int next_ = 0;
};

TEST_F(ServiceTest, DirectUploadsAreCommittedOnlyWithTheAnnouncedBytes) {
  DirectBlobs direct;
  service_ = std::make_unique<Service>(*store_, direct, *feed_, "key", ServiceOptions{});
  auto handOut = [&](const std::string& path, const std::string& announced) {
    auto r =
        call("POST", "/api/v1/sync/upload-url",
             json{{"path", path}, {"sha256", Sha256Hex(announced)}, {"sizeBytes", announced.size()}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = json::parse(r.body)["uploadUrl"];
    return url.substr(std::string("http://store/").size());
  };
  // One upload for each outcome: committed, too long, right length with other bytes, not yet
  // arrived, expired, unreadable, and blocked by a file on the way to its path.
  const std::string good = handOut("/good.txt", "good"), longer = handOut("/long.txt", "abc"),
                    other = handOut("/other.txt", "abc"), waiting = handOut("/wait.txt", "w"),
                    expired = handOut("/expired.txt", "e"), failing = handOut("/fail.txt", "x"),
                    blocked = handOut("/f/x.txt", "late");
  direct.uploads[good].received = "good";
  direct.uploads[longer].received = "abcd";
  direct.uploads[other].received = "abd";
  // Moves the expiry to the start of the epoch. As nothing was received for it either, the upload
  // is to be forgotten, while /wait.txt, whose URL is still good, is to be kept.
  direct.uploads[expired].expires = 0;
  direct.uploads[failing].received = "x";
  direct.failing.insert(failing);
  direct.uploads[blocked].received = "late";
  // A file took the way to /f/x.txt after its URL was handed out.
  ASSERT_TRUE(store_->CommitContent(ada(), "/f", Sha256Hex("f"), 1, "", kAnyVersion).has_value());

  auto report = service_->SettleDirectUploads();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The two are /good.txt and the conflict copy of /f/x.txt, which counts as committed. The
  // uploads with the wrong bytes are dropped and appear neither here nor among the failed.
  EXPECT_EQ(report->committed, 2);
  EXPECT_EQ(report->waiting, 1);
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].first, failing);
  EXPECT_NE(report->failed[0].second.message().find("/fail.txt"), std::string::npos);

  auto file = [&](const std::string& path) { return *store_->GetFile(ada(), path); };
  ASSERT_TRUE(file("/good.txt").has_value());
  EXPECT_EQ(file("/good.txt")->sha256, Sha256Hex("good"));
  for (const char* refused : {"/long.txt", "/other.txt", "/expired.txt", "/fail.txt"}) {
    SCOPED_TRACE(refused);
    auto f = file(refused);
    // A record may already exist for such a path; what must not exist is one that is marked as
    // committed.
    EXPECT_FALSE(f.has_value() && f->committed);
  }
  // The bytes whose path was taken are kept at the top, the nearest place a file may go.
  auto manifest = store_->FullManifest(ada());
  ASSERT_TRUE(manifest.has_value());
  std::string copy;
  for (const auto& f : manifest->files) {
    if (f.path.rfind("/x.conflict-", 0) == 0) copy = f.path;
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(file(copy)->sha256, Sha256Hex("late"));
  // Every record's content is in the store; bytes that differed never went there.
  for (const auto& f : manifest->files) {
    // The record at /f was written straight into the metadata store, so its content never went
    // through this object store.
    if (f.sha256 != Sha256Hex("f")) {
      EXPECT_TRUE(direct.objects.contains(f.sha256)) << f.path;
    }
  }
  EXPECT_FALSE(direct.objects.contains(Sha256Hex("abd")));
  EXPECT_FALSE(direct.objects.contains(Sha256Hex("abcd")));
  // Seven URLs were handed out: two uploads were committed, two dropped for their bytes and one
  // forgotten, which leaves two.
  EXPECT_EQ(direct.uploads.size(), 2u) << "the waiting and the failing upload stay";

  // The failing upload is settled once the store answers again.
  direct.failing.clear();
  report = service_->SettleDirectUploads();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->committed, 1);
  EXPECT_EQ(file("/fail.txt")->sha256, Sha256Hex("x"));
}

TEST_F(ServiceTest, TheSettlerBeginsNoUploadOnceStopped) {
  // A backlog of arrived uploads: a stopping service must not first work through all of them.
  DirectBlobs direct;
  service_ = std::make_unique<Service>(*store_, direct, *feed_, "key", ServiceOptions{});
  constexpr int kUploads = 200;
  // Each upload has a path of its own, so none has to wait for another and several can be settled
  // at once.
  for (int i = 0; i < kUploads; ++i) {
    std::string bytes = "bytes " + std::to_string(i);
    std::string path = "/backlog/" + std::to_string(i) + ".txt";
    auto r = call("POST", "/api/v1/sync/upload-url",
                  json{{"path", path}, {"sha256", Sha256Hex(bytes)}, {"sizeBytes", bytes.size()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    std::string url = json::parse(r.body)["uploadUrl"];
    direct.uploads[url.substr(std::string("http://store/").size())].received = bytes;
  }
  // Every check waits until the test has asked the settler to stop.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Reports that a check has begun and holds it until released. The time limit keeps a mistake in
  // the test from blocking it for good.
  direct.on_hash = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  };
  UploadSettler settler(*service_, std::chrono::milliseconds(1), std::chrono::milliseconds(1));
  settler.Start();
  {
    std::unique_lock lock(mu);
    // Stopping before the first check has begun would prove nothing, so the test waits until the
    // settler is in the middle of its work.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    released = true;
  }
  cv.notify_all();
  settler.Stop();
  std::lock_guard lock(direct.mu);
  // The held checks are let go just before Stop is called, so some uploads may still be settled in
  // between. The bound of 50 out of 200 leaves room for them and yet fails if the backlog is
  // worked through.
  EXPECT_LT(direct.hashed, kUploads / 4) << "uploads begun after the stop";
  EXPECT_GT(direct.uploads.size(), 0u);
}

TEST_F(ServiceTest, ALookThatFindsAnUploadBeingSettledWaitsForItsCommit) {
  // The manifest settles the account's arrived uploads before it answers; one that the background
  // look is settling at that moment must be committed by the time the manifest is read.
  DirectBlobs direct;
  service_ = std::make_unique<Service>(*store_, direct, *feed_, "key", ServiceOptions{});
  auto r = call("POST", "/api/v1/sync/upload-url",
                json{{"path", "/a.txt"}, {"sha256", Sha256Hex("new")}, {"sizeBytes", 3}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = json::parse(r.body)["uploadUrl"];
  direct.uploads[url.substr(std::string("http://store/").size())].received = "new";

  std::mutex mu;
  std::condition_variable cv;
  // The two flags force the order: the background look begins its check, then the manifest's look
  // lists the same upload, and only then may the check go on.
  bool hashing = false, second_listed = false;
  direct.on_hash = [&] {  // the first check holds until the second look has listed the upload
    std::unique_lock lock(mu);
    // Holds the first check alone. If the upload were checked a second time, that check would pass
    // at once and show up in `hashed`.
    if (hashing) return;
    hashing = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return second_listed; });
  };
  std::thread background([&] { (void)service_->SettleDirectUploads(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return hashing; }));
  }
  // Set only after the background look has begun its check and so has done its listing; set
  // earlier, that listing would already count as the second one and release the check too soon.
  direct.on_list = [&] {
    std::lock_guard lock(mu);
    second_listed = true;
    cv.notify_all();
  };
  auto manifest = call("GET", "/api/v1/sync/manifest");
  background.join();
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  auto files = json::parse(manifest.body)["files"];
  ASSERT_EQ(files.size(), 1u) << manifest.body;
  EXPECT_EQ(files[0]["sha256"], Sha256Hex("new"));
  std::lock_guard lock(direct.mu);
  // The manifest holds the new content and the bytes were read once, so the second look waited for
  // the first one's result instead of settling the upload again.
  EXPECT_EQ(direct.hashed, 1) << "the upload was checked twice";
}

TEST_F(ServiceTest, UploadsOfOnePathAreCommittedInTheOrderTheirUrlsWereHandedOut) {
  // A device changed a file twice; its second upload names the first as the version it replaces.
  // Were the second committed first, it would become a conflict copy and the older bytes the file.
  DirectBlobs direct;
  service_ = std::make_unique<Service>(*store_, direct, *feed_, "key", ServiceOptions{});
  // Listed second ("b" after "a"), handed out first (its URL ends first).
  const std::int64_t ends = std::time(nullptr) + 900;
  // Ids are listed in alphabetical order, so the later upload "a" comes first in the list. The
  // service has to go by when the URLs end, here one second apart, to get the order right.
  const std::string first = "b", second = "a";
  direct.uploads[first] = {UploadTicket{ada(), "/a.txt", Sha256Hex("first"), 5, "", ExpectedVersion(""), ""},
                           ends, "first"};
  // Names the hash of "first" as its base. Committed on its own it would find the path empty,
  // which is not what it expects.
  direct.uploads[second] = {UploadTicket{ada(), "/a.txt", Sha256Hex("second"), 6, "", Sha256Hex("first"), ""},
                            ends + 1, "second"};
  // The first cannot be read at the first look: the second waits for it.
  direct.failing.insert(first);
  auto report = service_->SettleDirectUploads();
  ASSERT_TRUE(report.has_value());
  // The second upload could be read, but it was held back because the earlier one for the same
  // path had failed.
  EXPECT_EQ(report->committed, 0);
  direct.failing.clear();
  report = service_->SettleDirectUploads();
  ASSERT_TRUE(report.has_value());
  // Both go through in one look: the first into the empty path, the second over it with a base
  // that now matches.
  EXPECT_EQ(report->committed, 2);
  auto manifest = store_->FullManifest(ada());
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->files.size(), 1u) << "a conflict copy was made";
  EXPECT_EQ(manifest->files[0].sha256, Sha256Hex("second"));
}

}  // namespace
}  // namespace server
