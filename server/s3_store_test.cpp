// The service on an S3 object store (a one-node Swift): devices send and fetch contents at the store
// itself, and no record ever names content the store does not hold.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "crypto.h"
#include "s3_blob_store.h"
#include "server_launcher.h"
#include "swift_launcher.h"
#include "tcp_relay.h"

namespace server {
namespace {

using nlohmann::json;
using ::testing::ServerProcess;
using ::testing::SwiftStore;

// The one account that StartServer adds to each service it starts; Login and the command-line test
// name it again.
const std::string kEmail = "ada@example.com";
const std::string kPassword = "correct horse battery";
// Upper bound for the polling loops, not a fixed wait: each loop ends as soon as its condition
// holds.
constexpr auto kSettleDeadline = std::chrono::seconds(20);

// `status` stays 0 when no HTTP answer came at all, so a status check in the caller fails too.
// Json() throws when the body is not JSON.
struct Answer {
  long status = 0;
  std::string body;
  json Json() const { return json::parse(body); }
};

// libcurl may call this several times for one body, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The read position of an upload in progress. It points at the caller's string without owning it,
// so that string must outlive the transfer.
struct Body {
  const std::string* bytes;
  std::size_t sent = 0;
};

// Hands libcurl the next piece, at most one buffer's worth, and advances `sent`. For "hello" and a
// larger buffer the first call copies 5 bytes; a further one would copy 0, which libcurl takes as
// the end of the body.
std::size_t feed(char* data, std::size_t size, std::size_t n, void* p) {
  auto* b = static_cast<Body*>(p);
  std::size_t k = std::min(size * n, b->bytes->size() - b->sent);
  std::memcpy(data, b->bytes->data() + b->sent, k);
  b->sent += k;
  return k;
}

// One request as a device sends it: a JSON body, or with `put` the bytes of an upload (with their
// Content-Length, as every device sends it).
Answer Send(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& token = "", bool put = false) {
  CURL* easy = curl_easy_init();
  Answer a;
  // An empty "Expect:" removes the "100-continue" header that libcurl adds to larger bodies, and
  // with it the wait for an interim answer before the body goes out.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  if (!put && !body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  Body b{&body};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &a.body);
  // With `put`, libcurl itself chooses the PUT verb and `method` serves only the failure message.
  if (put) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(easy, CURLOPT_READDATA, &b);
    // Makes libcurl send Content-Length instead of a chunked body, also for an empty file. The
    // pre-signed URL signs that length, so the store could not match the signature without it.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "POST") {
    // libcurl keeps only the pointer and measures the text up to its first null byte; `body`
    // outlives the transfer, and the JSON sent here is plain text.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  } else if (method != "GET") {
    // Replaces only the verb. The body, when there is one, still travels as POST fields do, which
    // is how the DELETE request carries its JSON.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(easy);
  // EXPECT rather than ASSERT: a function that returns a value cannot use ASSERT, and the cleanup
  // below must still run.
  EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &a.status);
  // The handle refers to this list during the transfer, so it is freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return a;
}

class S3StoreTest : public ::testing::Test {
 protected:
  // One Swift serves the whole suite. If it does not start, the assertion returns with `swift_`
  // still null, and SetUp then fails each test instead of dereferencing it. release() passes
  // ownership to the static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto s = SwiftStore::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    swift_ = s->release();
  }
  static void TearDownTestSuite() {
    delete swift_;
    swift_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(swift_, nullptr) << "no Swift store";
    // Swift outlives the single test, so each test takes a bucket of its own; otherwise the key
    // counts would include what earlier tests left.
    bucket_ = "nimbrel-test-" + NewId().substr(0, 12);
    StartServer();
    auto loc = S3Location::Parse(swift_->ObjectsUrl(bucket_));
    ASSERT_TRUE(loc.has_value());
    auto key = LoadS3Key(swift_->keyFile());
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // A second client of the same bucket beside the service's own, so that the tests can look at
    // keys, tickets and objects without asking the service.
    auto store = S3BlobStore::Open(*loc, *key);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // Starts a service on the test's bucket and replaces `server_`, `url_` and `token_` together,
  // since a token belongs to the service that issued it. A failed assertion leaves only this
  // helper; the caller runs on.
  void StartServer(const std::vector<std::string>& more_args = {}) {
    std::vector<std::string> args = swift_->ServeArgs(bucket_);
    args.insert(args.end(), more_args.begin(), more_args.end());
    auto s = ServerProcess::Start({.extra_args = args});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    url_ = server_->baseUrl();
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword).has_value());
    token_ = Login();
  }

  // Returns "" on failure; Send then leaves out the Authorization header, and later requests are
  // answered 401.
  std::string Login() {
    Answer a =
        Send("POST", url_ + "/api/v1/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.Json()["accessToken"].get<std::string>() : "";
  }

  // Hash and size are those of `announced`, while the caller chooses what it really sends, so a
  // test can announce one content and upload another. Without `base` the request expects no
  // particular version; with it, the service answers 409 when the path holds another one.
  std::string UploadUrl(const std::string& path, const std::string& announced,
                        const std::optional<std::string>& base = std::nullopt) {
    json req{{"path", path},
             {"sha256", Sha256Hex(announced)},
             {"sizeBytes", announced.size()},
             {"contentType", "text/plain"}};
    if (base) req["baseSha256"] = *base;
    Answer u = Send("POST", url_ + "/api/v1/sync/upload-url", req.dump(), token_);
    EXPECT_EQ(u.status, 200) << u.body;
    return u.status == 200 ? u.Json()["uploadUrl"].get<std::string>() : "";
  }

  // Without "since" this is the whole manifest, for which the service first settles the account's
  // arrived uploads. If the answer has no "files" key, the result is a JSON null, whose size is 0.
  json Files() { return Send("GET", url_ + "/api/v1/sync/manifest", "", token_).Json()["files"]; }

  // The manifest once every upload handed out has been settled (its ticket gone from the store).
  json SettledFiles() {
    auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // The empty scope names no account, so the uploads of the whole bucket are looked at.
      auto pending = store_->ListUploads({});
      EXPECT_TRUE(pending.has_value());
      bool received = false;
      if (pending) {
        // A negative size means that no bytes have arrived. Such a ticket does not hold up the
        // wait: in the conflict test the URL for "three" is still unused while "two" is awaited.
        for (const auto& u : *pending) received |= u.size_bytes >= 0;
      }
      // A listing that failed says nothing about what is pending, so it never counts as settled.
      if (pending && !received) return Files();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the settler looks every 100 ms
    }
    ADD_FAILURE() << "uploads not settled within the deadline";
    return Files();
  }

  // Asks the service for a link, then fetches it from the store. `status` reports the last step
  // reached: the service's refusal, such as 404, or else the store's answer.
  std::string Download(const std::string& path, long* status = nullptr) {
    Answer d = Send("POST", url_ + "/api/v1/sync/download-url", json{{"path", path}}.dump(), token_);
    if (status) *status = d.status;
    if (d.status != 200) return "";
    std::string link = d.Json()["downloadUrl"];
    // rfind with position 0 tests for a prefix. The link must lead to Swift's own address, so the
    // test with a relay cannot use this helper.
    EXPECT_EQ(link.rfind(swift_->endpoint() + "/", 0), 0u) << link;
    Answer got = Send("GET", link);
    if (status) *status = got.status;
    return got.body;
  }

  // Keys below `prefix` in the test's bucket.
  std::vector<std::string> Keys(const std::string& prefix) {
    // Lists the bucket with one request and filters here. Only the first page is read, which S3
    // limits to 1000 keys, far more than a test makes.
    auto r = store_->RequestForTest("GET", "");
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    std::string body = r ? r->body : "";
    for (std::size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 1)) {
      // The 5 is the length of "<Key>". In "<Key>ab</Key>" at 0 the closing tag is at 7, so 7 - 0
      // - 5 = 2 characters are taken.
      std::string k = body.substr(at + 5, body.find("</Key>", at) - at - 5);
      if (k.rfind(prefix, 0) == 0) out.push_back(k);
    }
    return out;
  }

  static SwiftStore* swift_;
  std::string bucket_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<S3BlobStore> store_;
  std::string url_, token_;
};

SwiftStore* S3StoreTest::swift_ = nullptr;

TEST_F(S3StoreTest, UploadsAndDownloadsGoStraightToTheStore) {
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Puts a varying letter at every 4096th byte: 'a' at 0, 'o' at 4096 (4096 % 26 = 14), 'c' at
  // 8192. Pieces put together in the wrong order would therefore change the hash.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  const struct {
    std::string path, bytes;
  } kFiles[] = {{"/docs/a.txt", "hello"}, {"/docs/big.bin", big}, {"/empty.txt", ""}};
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    std::string link = UploadUrl(f.path, f.bytes);
    ASSERT_EQ(link.rfind(swift_->endpoint() + "/" + bucket_ + "/uploads/", 0), 0u) << link;
    EXPECT_EQ(Send("PUT", link, f.bytes, "", true).status, 200);
  }
  json files = SettledFiles();
  ASSERT_EQ(files.size(), 3u) << files.dump();
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(Download(f.path), f.bytes);
    // The record's content is in the store under its hash.
    auto stat = store_->Stat(Sha256Hex(f.bytes));
    ASSERT_TRUE(stat.has_value()) << stat.error().message();
    EXPECT_EQ(stat->size_bytes, static_cast<std::int64_t>(f.bytes.size()));
  }
  // With "since" the answer comes from the change log instead of the full manifest, so a file
  // committed twice would show up here as an extra change.
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest?since=0", "", token_).Json()["changes"].size(), 3u)
      << "one change for each file";
  // Settled uploads leave nothing behind but the objects.
  EXPECT_EQ(Keys("uploads/"), std::vector<std::string>{});
  EXPECT_EQ(Keys("checked/"), std::vector<std::string>{});
  EXPECT_EQ(Keys("tickets/"), std::vector<std::string>{});
  // Objects are keyed by content hash; three different contents make three objects.
  EXPECT_EQ(Keys("objects/").size(), 3u);

  // The service carries no bytes and never shows the store's key or a signature.
  std::ifstream key_file(swift_->keyFile());
  std::string key_text((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  // Takes what follows the last "= " up to the line's end, so the secret must be the last entry of
  // the key file.
  std::string secret = key_text.substr(key_text.rfind("= ") + 2);
  secret = secret.substr(0, secret.find('\n'));
  // Guards the search below: a wrongly cut value would be missing from the log as well, and the
  // check would pass without testing anything.
  ASSERT_GE(secret.size(), 32u);
  // Copied before the /storage request at the end of this test, which could itself put that path
  // into the output.
  std::string log = server_->output();
  EXPECT_EQ(log.find("/storage/"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("X-Amz-Signature"), std::string::npos);
  // Its own /storage URLs serve nothing on an object store.
  EXPECT_EQ(Send("GET", url_ + "/storage/download?u=x&h=" + Sha256Hex("hello") + "&e=9999999999&s=00").status,
            403);
}

TEST_F(S3StoreTest, BytesOtherThanAnnouncedNeverBecomeARecord) {
  std::string link = UploadUrl("/a.txt", "hello");
  // The store itself refuses another length (the URL signs it) and a URL changed in any way.
  EXPECT_EQ(Send("PUT", link, "hello!", "", true).status, 403);
  EXPECT_EQ(Send("PUT", link, "hell", "", true).status, 403);
  std::string forged = link;
  // Both names are 9 characters long. The path is part of what is signed, so the old signature
  // does not fit the content's key.
  forged.replace(forged.find("/uploads/"), 9, "/objects/");
  EXPECT_EQ(Send("PUT", forged, "hello", "", true).status, 403);
  // Replaces the last two characters by "00", or by "11" when they are "00" already, so that the
  // URL differs in every case.
  std::string other = link.substr(0, link.size() - 2) + (link.substr(link.size() - 2) == "00" ? "11" : "00");
  EXPECT_EQ(Send("PUT", other, "hello", "", true).status, 403);
  // Bytes of the right length but other content are taken by the store, then refused by the service.
  EXPECT_EQ(Send("PUT", link, "hellO", "", true).status, 200);
  // The refused upload is dropped together with its ticket, which is what lets this wait end.
  EXPECT_TRUE(SettledFiles().empty());
  EXPECT_EQ(Keys("objects/"), std::vector<std::string>{});
  EXPECT_EQ(Keys("tickets/"), std::vector<std::string>{});
  long status = 0;
  Download("/a.txt", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(S3StoreTest, AnUploadOverAVersionCommittedMeanwhileIsKeptAsAConflictCopy) {
  ASSERT_EQ(Send("PUT", UploadUrl("/a.txt", "one"), "one", "", true).status, 200);
  ASSERT_EQ(SettledFiles().size(), 1u);
  // Two devices saw "one" and each is handed a URL to replace it. The store takes both uploads, so the
  // devices count both as sent: the one committed second must not lose its bytes.
  std::string two = UploadUrl("/a.txt", "two", Sha256Hex("one"));
  // Both URLs must be asked for before either upload commits: once "two" is the version at the
  // path, a request based on "one" is refused with 409.
  std::string three = UploadUrl("/a.txt", "three", Sha256Hex("one"));
  ASSERT_EQ(Send("PUT", two, "two", "", true).status, 200);
  ASSERT_EQ(SettledFiles().size(), 1u);
  ASSERT_EQ(Send("PUT", three, "three", "", true).status, 200);
  json files = SettledFiles();
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(Download("/a.txt"), "two");
  // Picks whichever entry is not "/a.txt", so the check does not depend on the manifest's order.
  std::string copy = files[0]["path"] == "/a.txt" ? files[1]["path"] : files[0]["path"];
  EXPECT_EQ(copy.rfind("/a.conflict-", 0), 0u) << copy;
  // The mark goes before the extension: "/a.txt" becomes "/a.conflict-2026-12-15T05-00-00.txt".
  EXPECT_EQ(copy.substr(copy.size() - 4), ".txt");
  EXPECT_EQ(Download(copy), "three");
}

// A device takes the store's 200 as "uploaded": the whole manifest it reads next already holds the new
// version (the service settles the account's arrived uploads before it answers), never the one before.
TEST_F(S3StoreTest, TheManifestReadRightAfterAnUploadHoldsIt) {
  ASSERT_EQ(Send("PUT", UploadUrl("/a.txt", "one"), "one", "", true).status, 200);
  ASSERT_EQ(SettledFiles().size(), 1u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string bytes = "version " + std::to_string(i);
    ASSERT_EQ(Send("PUT", UploadUrl("/a.txt", bytes), bytes, "", true).status, 200);
    // The same bytes under a second path: two records that share one object.
    ASSERT_EQ(Send("PUT", UploadUrl("/new" + std::to_string(i) + ".txt", bytes), bytes, "", true).status,
              200);
    // Files() and not SettledFiles(): polling first would hide a manifest that was answered too
    // early.
    json files = Files();
    // "/a.txt" plus one new file for each round so far: 2 entries when i is 0, 6 when i is 4.
    ASSERT_EQ(files.size(), static_cast<std::size_t>(i + 2)) << files.dump();
    EXPECT_EQ(files[0]["path"], "/a.txt");
    EXPECT_EQ(files[0]["sha256"], Sha256Hex(bytes));
  }
}

TEST_F(S3StoreTest, AnUploadSentWhileTheServiceIsDownIsCommittedWhenItIsBack) {
  std::string link = UploadUrl("/late.txt", "sent while down");
  // The URL stays usable because the PUT goes to the store. The restarted service has no tickets
  // in memory and must read this one from the bucket.
  ASSERT_TRUE(server_->Stop().has_value());
  ASSERT_EQ(Send("PUT", link, "sent while down", "", true).status, 200);
  ASSERT_TRUE(server_->Restart().has_value());
  // Still uses the old `url_` and `token_`, so address and session must survive the restart.
  json files = SettledFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/late.txt");
  EXPECT_EQ(Download("/late.txt"), "sent while down");
}

TEST_F(S3StoreTest, TheAdministrativeCommandsStoreInTheObjectStore) {
  std::vector<std::string> args = {"file", "put", kEmail, "/admin.txt", "--mime", "text/plain"};
  // The command runs as a process of its own and needs the same store options as the service to
  // write to this bucket.
  for (const auto& a : swift_->ServeArgs(bucket_)) args.push_back(a);
  auto put = server_->RunCommand(args, "from the command line");
  ASSERT_TRUE(put.has_value()) << put.error().message();
  EXPECT_EQ(Download("/admin.txt"), "from the command line");
}

TEST_F(S3StoreTest, ContentNothingRefersToIsRemovedFromTheStoreAndNothingElse) {
  // Ends the first service before the next one starts. The assignment in StartServer would end it
  // only afterwards, and until then two services would settle uploads from one bucket.
  server_.reset();
  StartServer({"--keep-days", "0"});
  ASSERT_EQ(Send("PUT", UploadUrl("/gone.txt", "short-lived"), "short-lived", "", true).status, 200);
  ASSERT_EQ(Send("PUT", UploadUrl("/kept.txt", "kept"), "kept", "", true).status, 200);
  ASSERT_EQ(SettledFiles().size(), 2u);
  // Shows that the object was there, so that its absence later means removal.
  ASSERT_TRUE(store_->Stat(Sha256Hex("short-lived")).has_value());
  ASSERT_EQ(Send("DELETE", url_ + "/api/v1/sync/delete", R"({"path":"/gone.txt"})", token_).status, 200);
  // The collection's first pass runs at start.
  ASSERT_TRUE(server_->Restart().has_value());
  auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
  // Any error ends this loop, not only a missing object; the checks after it make sure that the
  // cause was kNotFound.
  while (store_->Stat(Sha256Hex("short-lived")).has_value() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto gone = store_->Stat(Sha256Hex("short-lived"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::ErrorCode::kNotFound)) << gone.error().message();
  EXPECT_EQ(Download("/kept.txt"), "kept");
}

// A store that devices reach at another address than the service does: their URLs name that one.
TEST_F(S3StoreTest, DevicesGetUrlsOfThePublicEndpoint) {
  std::string port = swift_->endpoint().substr(swift_->endpoint().rfind(':') + 1);
  ::testing::TcpRelay relay(std::stoi(port));
  server_.reset();
  // Started by hand because `public_endpoint` has to be added to the store's URL. The service
  // itself still talks to Swift directly.
  auto s = ServerProcess::Start(
      {.extra_args = {"--objects", swift_->ObjectsUrl(bucket_) + "&public_endpoint=" + relay.BaseURL(),
                      "--objects-key-file", swift_->keyFile()}});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  server_ = std::move(*s);
  url_ = server_->baseUrl();
  ASSERT_TRUE(server_->AddUser(kEmail, kPassword).has_value());
  token_ = Login();
  std::string link = UploadUrl("/a.txt", "through the relay");
  ASSERT_EQ(link.rfind(relay.BaseURL() + "/", 0), 0u) << link;
  EXPECT_EQ(Send("PUT", link, "through the relay", "", true).status, 200);
  ASSERT_EQ(SettledFiles().size(), 1u);
  Answer d = Send("POST", url_ + "/api/v1/sync/download-url", R"({"path":"/a.txt"})", token_);
  std::string get = d.Json()["downloadUrl"];
  ASSERT_EQ(get.rfind(relay.BaseURL() + "/", 0), 0u) << get;
  EXPECT_EQ(Send("GET", get).body, "through the relay");
  // One connection for the PUT and one for the GET, since each Send uses a new handle. Requests by
  // the service or by `store_` through the relay would raise the count.
  EXPECT_EQ(relay.Connections(), 2);
}

TEST_F(S3StoreTest, AnUploadLimitBeyondOnePutIsRefusedAtStart) {
  std::vector<std::string> args = swift_->ServeArgs(bucket_);
  // One byte more than S3BlobStore::kMaxObjectBytes: 5 * 1024 * 1024 * 1024 = 5368709120.
  args.insert(args.end(), {"--max-upload-bytes", "5368709121"});
  auto s = ServerProcess::Start({.extra_args = args});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("exit status 2"), std::string::npos) << s.error().message();
}

TEST(S3Location, ParsesTheObjectsOptionAndRefusesCredentials) {
  auto ok = S3Location::Parse("s3://my-bucket?endpoint=http://127.0.0.1:8080/&region=eu-west-1");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The slash after the port is dropped, so that a path can be appended to the endpoint.
  EXPECT_EQ(ok->endpoint, "http://127.0.0.1:8080");
  EXPECT_EQ(ok->host, "127.0.0.1:8080");
  EXPECT_EQ(ok->region, "eu-west-1");
  EXPECT_EQ(ok->public_endpoint, "http://127.0.0.1:8080");
  auto split =
      S3Location::Parse("s3://b.example?endpoint=https://s3.example:443&public_endpoint=http://pub:80");
  ASSERT_TRUE(split.has_value()) << split.error().message();
  // The scheme's default port is left out of the host (443 for https, 80 for http), while 8080
  // above stays. HTTP clients commonly omit it from the Host header too, and the signature covers
  // that header.
  EXPECT_EQ(split->host, "s3.example");
  EXPECT_EQ(split->public_endpoint, "http://pub:80");
  EXPECT_EQ(split->public_host, "pub");
  for (const char* bad :
       {"http://bucket", "s3://bucket", "s3://bucket?endpoint=ftp://x",
        "s3://key:SeCrEt@bucket?endpoint=http://x", "s3://bucket?endpoint=http://k:SeCrEt@x",
        "s3://bucket?endpoint=http://x/path", "s3://Bucket?endpoint=http://x",
        "s3://bucket?endpoint=http://x&key=SeCrEt", "s3://bucket?endpoint=http://x&public_endpoint=x"}) {
    SCOPED_TRACE(bad);
    auto r = S3Location::Parse(bad);
    ASSERT_FALSE(r.has_value());
    // The refusal must not repeat a credential that came in the URL, whether as user info or as a
    // query value.
    EXPECT_EQ(r.error().message().find("SeCrEt"), std::string::npos);
  }
}

}  // namespace
}  // namespace server
