// The REST client against the fault-injecting server, for statuses and bodies a real service does
// not produce on demand, with the real authentication manager and an in-memory secret store.

#include "remote/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "fault_http_server.h"
#include "memory_secrets.h"

namespace remote {
namespace {

using ::testing::FaultHttpServer;
using ::testing::FaultReply;
using ::testing::FaultRequest;
using ::testing::MemorySecrets;

// Reads `content` in chunks of at most 7 bytes, so that an upload takes several reads.
http::ReadFn readFrom(std::string content) {
  // The position sits behind a shared pointer, so the lambda can advance it without being mutable
  // and copies of the reader continue from the same place. A reader is therefore good for one
  // pass, and an upload needs a new one.
  auto offset = std::make_shared<std::size_t>(0);
  return [content = std::move(content), offset](std::span<char> buffer) -> base::Result<std::size_t> {
    // With a large buffer, "abc" gives 3 and then 0, and 0 marks the end of the content. 100000
    // bytes take 14285 full reads of 7 and one of 5. The braces around 7 give it the common type
    // that std::min needs for its list.
    std::size_t n = std::min({buffer.size(), content.size() - *offset, std::size_t{7}});
    std::memcpy(buffer.data(), content.data() + *offset, n);
    *offset += n;
    return n;
  };
}

// A scripted service: sign-in answers with the token pair acc-1/ref-1 and refresh with acc-2/ref-2;
// every other request goes to `route`.
class ClientTest : public ::testing::Test {
 protected:
  using Route = std::function<FaultReply(const FaultRequest&)>;

  // Signs in before the client is built, so a test starts with acc-1 as the current token. Two
  // HTTP clients are in play: the manager's, with the body cap, and the transfer client, with the
  // stall limit.
  void SetUp() override {
    http::Options service = http::ServiceOptions();
    service.maxBodyBytes = std::size_t{8} << 20;  // an endless answer hits the cap soon
    manager_ = std::make_unique<auth::Manager>(server_.BaseURL(), http::NewCurlClient(service),
                                               std::make_unique<MemorySecrets>());
    ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
    http::Options transfer = http::TransferOptions();
    // A transfer whose server goes quiet ends after one second instead of holding the test for the
    // default time. A test that must outlast a stall has to build its own client from unchanged
    // options.
    transfer.stallTimeout = std::chrono::seconds(1);
    client_ = std::make_unique<Client>(manager_.get(), http::NewCurlClient(transfer));
  }

  // This is the mutex that handle() holds while a route runs. A swap therefore waits for a running
  // route to return, and a route that called setRoute itself would deadlock.
  void setRoute(Route route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }

  // The two sign-in targets are matched before the route is consulted, so a test's route cannot
  // break them. Even with a route that answers 401 to everything, a refresh still succeeds and
  // hands out acc-2.
  FaultReply handle(const FaultRequest& r) {
    if (r.target == "/api/v1/auth/login") {
      return FaultReply::Json(
          200,
          R"({"user":{"id":"u1","email":"ann@example.com"},"accessToken":"acc-1","refreshToken":"ref-1"})");
    }
    if (r.target == "/api/v1/auth/refresh") {
      return FaultReply::Json(200, R"({"accessToken":"acc-2","refreshToken":"ref-2"})");
    }
    std::lock_guard lock(mu_);
    // A std::function that was never set throws when called, so a test without a route gets a
    // plain 404 instead.
    return route_ ? route_(r) : FaultReply::Status(404, "no route");
  }

  // The requests after sign-in.
  std::vector<FaultRequest> requests() const {
    // Works on a copy of the server's record, so a list taken earlier does not grow with later
    // calls. Refresh requests stay in it, which lets tests count them.
    auto all = server_.Requests();
    std::erase_if(all, [](const FaultRequest& r) { return r.target == "/api/v1/auth/login"; });
    return all;
  }

  // The order of these members matters. The mutex and route come before the server whose handler
  // uses them, so they are built first and destroyed last. The client holds a plain pointer to the
  // manager and so comes after it.
  std::mutex mu_;
  Route route_;
  FaultHttpServer server_{[this](const FaultRequest& r) { return handle(r); }};
  std::unique_ptr<auth::Manager> manager_;
  std::unique_ptr<Client> client_;
};

// The cases expect a replacement in the text, not a parsed URL: a match inside a query is
// rewritten too, just one occurrence changes, and case counts. Over http the host needs a port to
// match; over https, port 9000 is rewritten and becomes http, while 9100 is left alone.
TEST(RewriteInternalHost, RewritesOnlyTheFirstMatchingRule) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"http://nimbrel-storage:9000/b/k?X-Sig=abc", "http://localhost:9000/b/k?X-Sig=abc"},
      {"https://nimbrel-storage:9000/b/k?X-Sig=abc", "http://localhost:9000/b/k?X-Sig=abc"},
      {"http://nimbrel-storage:9100/b/k", "http://localhost:9100/b/k"},
      {"https://nimbrel-storage:9100/b/k", "https://nimbrel-storage:9100/b/k"},
      {"https://cdn.example.com/b/k?next=http://nimbrel-storage:9000/x",
       "https://cdn.example.com/b/k?next=http://localhost:9000/x"},
      {"http://nimbrel-storage:9000/a?u=http://nimbrel-storage:9000/",
       "http://localhost:9000/a?u=http://nimbrel-storage:9000/"},
      {"http://NIMBREL-STORAGE:9000/k", "http://NIMBREL-STORAGE:9000/k"},
      {"http://nimbrel-storage/k", "http://nimbrel-storage/k"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewriteInternalHost(c.in), c.out);
  }
}

TEST_F(ClientTest, SendsEachCallAsItsEndpointExpects) {
  setRoute([](const FaultRequest& r) {
    if (r.target.starts_with("/api/v1/sync/manifest"))
      return FaultReply::Json(200, R"({"type":"t","cursor":1})");
    if (r.target == "/api/v1/sync/upload-url")
      return FaultReply::Json(200, R"({"uploadUrl":"http://nimbrel-storage:9000/u?sig=1"})");
    if (r.target == "/api/v1/sync/download-url")
      return FaultReply::Json(200, R"({"downloadUrl":"https://s/d?sig=2"})");
    // An empty object is enough for the cursor, file record and delete calls, whose cases ask no
    // more than that the call succeeds.
    return FaultReply::Json(200, "{}");
  });
  const struct {
    std::string name;
    std::function<bool()> call;
    // The body is compared byte for byte, so the expected JSON has its keys in alphabetical order
    // and no spaces. An empty body stands for a GET.
    std::string method, target, body;
  } kCases[] = {
      {"manifest", [&] { return client_->GetFullManifest().has_value(); }, "GET", "/api/v1/sync/manifest",
       ""},
      {"changes since 0", [&] { return client_->GetIncrementalChanges(0).has_value(); }, "GET",
       "/api/v1/sync/manifest?since=0", ""},
      {"changes since -7", [&] { return client_->GetIncrementalChanges(-7).has_value(); }, "GET",
       "/api/v1/sync/manifest?since=-7", ""},
      {"upload url",
       [&] {
         // The internal host comes back unchanged here. The rewrite to localhost happens when the
         // URL is used for a transfer, so callers must pass the URL on as they got it.
         return *client_->GetUploadURL("/a b.txt", "text/plain", "00ff", 12) ==
                "http://nimbrel-storage:9000/u?sig=1";
       },
       "POST", "/api/v1/sync/upload-url",
       R"({"contentType":"text/plain","path":"/a b.txt","sha256":"00ff","sizeBytes":12})"},
      {"download url", [&] { return *client_->GetDownloadURL("/d/ü.txt") == "https://s/d?sig=2"; }, "POST",
       "/api/v1/sync/download-url", R"({"path":"/d/ü.txt"})"},
      {"cursor", [&] { return client_->UpdateCursor("dev-1", 42).has_value(); }, "POST",
       "/api/v1/sync/cursor", R"({"cursor":42,"deviceId":"dev-1"})"},
      {"file record", [&] { return client_->EnsureFileRecord("/dir", true, "").has_value(); }, "POST",
       "/api/v1/files", R"({"isDirectory":true,"mimeType":"","path":"/dir"})"},
      {"delete", [&] { return client_->DeleteFile("/gone.txt").has_value(); }, "DELETE",
       "/api/v1/sync/delete", R"({"path":"/gone.txt"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Counting before and after proves that one call sends one request. A hidden retry or token
    // refresh would make the difference 2 or more.
    auto before = requests().size();
    ASSERT_TRUE(c.call());
    auto sent = requests();
    ASSERT_EQ(sent.size(), before + 1);
    const auto& r = sent.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("authorization"), "Bearer acc-1");
    // A request without a body must also carry no content type, so the GET cases expect the header
    // to be absent, not empty.
    EXPECT_EQ(r.Header("content-type"),
              c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
  }
  // Every call, deletion included, went over the manager's one kept-alive connection.
  auto sent = requests();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [&](const FaultRequest& r) { return r.connection == sent[0].connection; }),
            static_cast<long>(sent.size()));
}

TEST_F(ClientTest, ReportsRefusedAnswersWithStatusAndBody) {
  setRoute([](const FaultRequest& r) {
    if (r.target == "/api/v1/files") return FaultReply::Json(400, R"({"error":"bad path"})");
    if (r.target == "/up") return FaultReply::Status(403, "<Error>SignatureDoesNotMatch</Error>");
    // 206 is in the success range, yet a download must refuse it: taken as success, part of an
    // object would pass for the whole.
    if (r.target == "/down") return FaultReply::Status(206, "partial");
    return FaultReply::Json(500, "internal\nerror");
  });
  // Some calls return a value and others a bare status. The lambdas reduce both to a status so
  // that one table can hold them, and read error() only when the result is false.
  const struct {
    std::string name;
    std::function<base::Status()> call;
    std::string error;
  } kCases[] = {
      {"manifest",
       [&]() -> base::Status {
         auto r = client_->GetFullManifest();
         return r ? base::Status() : r.error();
       },
       "manifest request failed (HTTP 500): internal\nerror"},
      {"changes",
       [&]() -> base::Status {
         auto r = client_->GetIncrementalChanges(3);
         return r ? base::Status() : r.error();
       },
       "changes request failed (HTTP 500): internal\nerror"},
      {"upload url",
       [&]() -> base::Status {
         auto r = client_->GetUploadURL("/a", "", "", 0);
         return r ? base::Status() : r.error();
       },
       "upload url request failed (HTTP 500): internal\nerror"},
      {"download url",
       [&]() -> base::Status {
         auto r = client_->GetDownloadURL("/a");
         return r ? base::Status() : r.error();
       },
       "download url request failed (HTTP 500): internal\nerror"},
      {"cursor", [&] { return client_->UpdateCursor("d", 1); },
       "cursor update failed (HTTP 500): internal\nerror"},
      {"file record", [&] { return client_->EnsureFileRecord("/a", false, "text/plain"); },
       R"(ensure file record failed (HTTP 400): {"error":"bad path"})"},
      {"delete",
       [&]() -> base::Status {
         auto r = client_->DeleteFile("/a");
         return r ? base::Status() : r.error();
       },
       "delete failed (HTTP 500): internal\nerror"},
      {"versions",
       [&]() -> base::Status {
         auto r = client_->GetVersions("/a");
         return r ? base::Status() : r.error();
       },
       "versions request failed (HTTP 500): internal\nerror"},
      {"trash",
       [&]() -> base::Status {
         auto r = client_->GetTrash("/", "");
         return r ? base::Status() : r.error();
       },
       "trash request failed (HTTP 500): internal\nerror"},
      {"restore",
       [&]() -> base::Status {
         auto r = client_->Restore("/a", 1, "");
         return r ? base::Status() : r.error();
       },
       "restore failed (HTTP 500): internal\nerror"},
      {"upload",
       [&] { return client_->UploadFile(server_.BaseURL() + "/up", readFrom("abc"), "text/plain", 3); },
       "upload failed (HTTP 403): <Error>SignatureDoesNotMatch</Error>"},
      {"download 206",
       [&] {
         return client_->DownloadFile(server_.BaseURL() + "/down", [](std::string_view) -> base::Status {
           // The text of a refused answer belongs in the error message. If it reached the sink, a
           // caller writing a file would store the error page as content.
           ADD_FAILURE() << "a refused answer reached the sink";
           return {};
         });
       },
       "download failed (HTTP 206): partial"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto status = c.call();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// What callers branch on: an outage (unreachable, 5xx, 429) is kUnavailable, a refused sign-in
// kUnauthorized, and anything else is no passing outage. Storage refusing a pre-signed URL with 401
// says nothing about the sign-in.
TEST_F(ClientTest, ClassifiesFailuresForRetrying) {
  std::string closed;
  {
    // The server runs just long enough to be given an address and is destroyed at the end of the
    // block. Nothing listens there afterwards, so later connections to it are refused.
    FaultHttpServer gone([](const FaultRequest&) { return FaultReply::Status(200); });
    closed = gone.BaseURL();
  }
  setRoute([](const FaultRequest& r) {
    // Storage cases are told apart by their target. Service cases all go to the upload URL
    // endpoint, so the path in the request body selects the answer, quotes included so that the
    // whole value must match. "/x" matches none and gets the 502.
    const std::string t = r.target;
    if (t == "/s/503") return FaultReply::Status(503, "busy");
    if (t == "/s/401") return FaultReply::Status(401, "signature expired");
    if (t == "/s/drop") {
      FaultReply dropped;
      dropped.drop = true;
      return dropped;
    }
    if (r.body.find("\"/429\"") != std::string::npos) return FaultReply::Json(429, "slow down");
    if (r.body.find("\"/400\"") != std::string::npos) return FaultReply::Json(400, "bad path");
    // The answer stays 401 whatever token is sent. The refresh in between succeeds, so the resent
    // request is refused as well and that second 401 decides the error code.
    if (r.body.find("\"/401\"") != std::string::npos) return FaultReply::Json(401, "expired");
    return FaultReply::Json(502, "bad gateway");
  });
  auto urlOf = [&](const char* path) -> base::Status {
    auto r = client_->GetUploadURL(path, "text/plain", "", 1);
    return r ? base::Status() : r.error();
  };
  // Takes a full URL, so the same helper reaches both the running server and the closed address.
  auto upload = [&](const std::string& url) {
    return client_->UploadFile(url, readFrom("a"), "text/plain", 1);
  };
  const struct {
    std::string name;
    std::function<base::Status()> call;
    base::ErrorCode want;
  } kCases[] = {
      {"service 502", [&] { return urlOf("/x"); }, base::ErrorCode::kUnavailable},
      {"service 429", [&] { return urlOf("/429"); }, base::ErrorCode::kUnavailable},
      {"service 400", [&] { return urlOf("/400"); }, base::ErrorCode::kOther},
      {"service 401 after a refresh", [&] { return urlOf("/401"); }, base::ErrorCode::kUnauthorized},
      {"storage 503", [&] { return upload(server_.BaseURL() + "/s/503"); }, base::ErrorCode::kUnavailable},
      {"storage 401", [&] { return upload(server_.BaseURL() + "/s/401"); }, base::ErrorCode::kOther},
      {"storage drops the connection", [&] { return upload(server_.BaseURL() + "/s/drop"); },
       base::ErrorCode::kUnavailable},
      {"storage refuses the connection", [&] { return upload(closed + "/k"); },
       base::ErrorCode::kUnavailable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto status = c.call();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), c.want) << status.error().message();
  }
  // After signing out, the same call that gave kUnavailable for the 502 must give kUnauthorized.
  // This has to come last, because the service cases above need the sign-in.
  ASSERT_TRUE(manager_->Logout());
  auto signedOut = urlOf("/x");
  ASSERT_FALSE(signedOut);
  EXPECT_TRUE(signedOut.error().Is(base::ErrorCode::kUnauthorized)) << signedOut.error().message();
}

TEST_F(ClientTest, AcceptsEveryStatusItsEndpointAllows) {
  // Atomic because the test changes it while the server's handler reads it, possibly on another
  // thread. The route is set once and follows the value.
  std::atomic<int> status = 0;
  setRoute([&](const FaultRequest&) { return FaultReply::Status(status.load(), ""); });
  // A 409 counts as success for a file record, while 400 is reported as a failure in the
  // refused-answers test. Callers cannot tell from the result whether the record was created or
  // already in conflict.
  for (int s : {200, 201, 409}) {
    SCOPED_TRACE(s);
    status = s;
    EXPECT_TRUE(client_->EnsureFileRecord("/a", false, ""));
  }
  // Uploads accept the whole success range, checked here up to its upper edge at 299.
  for (int s : {200, 201, 204, 299}) {
    SCOPED_TRACE(s);
    status = s;
    EXPECT_TRUE(client_->UploadFile(server_.BaseURL() + "/up", readFrom("abc"), "text/plain", 3));
  }
  // These two calls want exactly 200. Other success codes are failures for them, so widening the
  // check to all of 2xx would break this test.
  for (int s : {201, 204}) {
    SCOPED_TRACE(s);
    status = s;
    EXPECT_FALSE(client_->UpdateCursor("d", 1));
    EXPECT_FALSE(client_->DeleteFile("/a"));
  }
}

// The fixture bodies of the history endpoints, as the service answers them.
std::string serviceFixture(const std::string& name) {
  // Binary mode and the removal of trailing newlines matter because request fixtures are compared
  // byte for byte with what the client sent, and the client's JSON ends without a newline.
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  // ASSERT macros return without a value and so cannot be used in a function that returns a
  // string. A missing file is recorded as a failure and the empty text is still returned.
  EXPECT_FALSE(s.empty()) << "missing fixture " << name;
  return s;
}

TEST_F(ClientTest, HistoryCallsAndTheDeviceHeader) {
  std::string deviceID = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";
  // The lambda captures deviceID by reference and the client asks it again for later requests. The
  // test can thus change or clear the ID further down without building a new client.
  Client named(manager_.get(), TransferClient(), [&] { return deviceID; });
  setRoute([](const FaultRequest& r) {
    if (r.target == "/api/v1/history/versions")
      return FaultReply::Json(200, serviceFixture("versions_response.json"));
    if (r.target == "/api/v1/history/trash")
      return FaultReply::Json(200, serviceFixture("trash_response.json"));
    if (r.target == "/api/v1/history/restore") {
      // One endpoint gives both outcomes: a restore with an empty base hash gets the conflict, and
      // one that names a hash gets the success fixture.
      if (r.body.find("\"baseSha256\":\"\"") != std::string::npos)
        return FaultReply::Json(409, R"({"error":"path holds another version"})");
      return FaultReply::Json(200, serviceFixture("restore_response.json"));
    }
    if (r.target == "/api/v1/sync/delete")
      return FaultReply::Json(200, serviceFixture("delete_response.json"));
    if (r.target == "/api/v1/sync/upload-url") return FaultReply::Json(200, R"({"uploadUrl":"http://s/u"})");
    return FaultReply::Json(200, "{}");
  });

  auto versions = named.GetVersions("/docs/a.txt");
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(versions->Versions.size(), 2u);
  auto trash = named.GetTrash("/docs", "2026-12-15T05:00:00Z");
  ASSERT_TRUE(trash) << trash.error().message();
  EXPECT_EQ(trash->Entries.size(), 2u);
  auto restored =
      named.Restore("/docs/a.txt", 1, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->Version, 3);
  // No version and an empty hash together form the request that restore_request_deleted.json
  // describes. The 409 must arrive as kConflict, a code of its own, so that callers can tell it
  // from other refusals.
  auto refused = named.Restore("/docs/old/a.txt", std::nullopt, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrorCode::kConflict));
  EXPECT_EQ(refused.error().message(),
            R"(restore failed (HTTP 409): {"error":"path holds another version"})");
  auto deleted = named.DeleteFile("/docs");
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The two numbers are the entries deleted and the days they are kept, here 2 and 30 from the
  // fixture.
  EXPECT_EQ(*deleted, (protocol::DeleteResult{2, 30}));
  ASSERT_TRUE(named.GetUploadURL("/docs/a.txt", "text/plain", "00", 1));

  auto sent = requests();
  // Six calls made six requests, so the 409 was not retried. The check also guards the loop below,
  // which indexes the six rows of kSent by position.
  ASSERT_EQ(sent.size(), 6u);
  const struct {
    std::string target, body;
    // Whether the request must carry the device ID. The two history reads go without it;
    // restoring, deleting and asking for an upload URL send it.
    bool named;
  } kSent[] = {
      {"/api/v1/history/versions", serviceFixture("versions_request.json"), false},
      {"/api/v1/history/trash", serviceFixture("trash_request.json"), false},
      {"/api/v1/history/restore", serviceFixture("restore_request.json"), true},
      {"/api/v1/history/restore", serviceFixture("restore_request_deleted.json"), true},
      {"/api/v1/sync/delete", serviceFixture("delete_request.json"), true},
      {"/api/v1/sync/upload-url", "", true},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(kSent[i].target);
    EXPECT_EQ(sent[i].target, kSent[i].target);
    if (!kSent[i].body.empty()) {
      EXPECT_EQ(sent[i].body, kSent[i].body);
    }
    EXPECT_EQ(sent[i].Header("x-device-id"),
              kSent[i].named ? std::optional<std::string>(deviceID) : std::nullopt);
  }

  // A 200 deletion whose answer cannot be read still happened: one entry, kept for 0 days.
  setRoute([](const FaultRequest&) { return FaultReply::Json(200, "not json"); });
  auto unread = named.DeleteFile("/x");
  ASSERT_TRUE(unread);
  EXPECT_EQ(*unread, (protocol::DeleteResult{1, 0}));
  // No device ID configured: no header. An ID that would break the header line is refused unsent.
  deviceID.clear();
  ASSERT_TRUE(named.DeleteFile("/y"));
  EXPECT_EQ(requests().back().Header("x-device-id"), std::nullopt);
  deviceID = "dev\r\nX-Evil: 1";
  const size_t before = requests().size();
  auto bad = named.DeleteFile("/z");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "delete file: bad header");
  EXPECT_EQ(requests().size(), before);
  // And the fixture's client, made without a device, never names one.
  ASSERT_TRUE(client_->DeleteFile("/w"));
  EXPECT_EQ(requests().back().Header("x-device-id"), std::nullopt);
}

TEST_F(ClientTest, HostileAnswerBodies) {
  // The word SECRET in some bodies is a marker. A parse error may name the field or the byte
  // position but must not quote the answer, so the marker may not turn up in the message.
  const struct {
    std::string name;
    FaultReply reply;
    std::string manifestError;  // empty: decodes
  } kCases[] = {
      {"not JSON", FaultReply::Status(200, "<html>SECRET</html>"), "parse manifest: invalid JSON at byte 1"},
      {"wrong type", FaultReply::Json(200, R"({"cursor":"SECRET"})"),
       R"(parse manifest: "cursor" must be a 64-bit integer)"},
      {"fraction", FaultReply::Json(200, R"({"cursor":1.5})"),
       R"(parse manifest: "cursor" must be a 64-bit integer)"},
      {"null list", FaultReply::Json(200, R"({"type":"full","cursor":3,"files":null})"), ""},
      {"empty body", FaultReply::Status(200, ""), "parse manifest: invalid JSON at byte 1"},
      {"cut short",
       [] {
         auto r = FaultReply::Json(200, R"({"files":[)");
         // The body holds 10 of the promised 100 bytes. The call must report a failed read and not
         // go on to parse the fragment as JSON.
         r.declaredLength = 100;
         return r;
       }(),
       "read manifest response: "},
      {"endless",
       [] {
         auto r = FaultReply::Json(200, R"({"files":[)");
         r.endless = true;
         return r;
       }(),
       "read manifest response: response body exceeds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setRoute([reply = c.reply](const FaultRequest&) { return reply; });
    auto m = client_->GetFullManifest();
    if (c.manifestError.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_TRUE(m->Files.empty());
      continue;
    }
    ASSERT_FALSE(m);
    // Only the start is compared, since the cut and endless cases end in details that the table
    // leaves open.
    EXPECT_TRUE(m.error().message().starts_with(c.manifestError)) << m.error().message();
    EXPECT_EQ(m.error().message().find("SECRET"), std::string::npos);
  }

  // Caps by kind: a manifest may be large, the URL answers and a deletion's answer are small.
  const std::string padding(kMaxSmallAnswerBytes, ' ');
  setRoute([&](const FaultRequest& r) {
    if (r.target.starts_with("/api/v1/sync/manifest"))
      return FaultReply::Json(200, R"({"cursor":7,"files":[{"path":"/a"}]})" + padding);
    if (r.target == "/api/v1/sync/upload-url")
      return FaultReply::Json(200, R"({"uploadUrl":"http://u/"})" + padding);
    if (r.target == "/api/v1/sync/download-url")
      return FaultReply::Json(200, R"({"downloadUrl":"http://d/"})" + padding);
    return FaultReply::Json(200, "{}");
  });
  auto big = client_->GetFullManifest();
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->Files.size(), 1u);
  auto up = client_->GetUploadURL("/a", "", "", 0);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "read upload url response: response body exceeds 65536 bytes");
  auto down = client_->GetDownloadURL("/a");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "read download url response: response body exceeds 65536 bytes");

  setRoute([](const FaultRequest&) { return FaultReply::Json(200, R"({"expires":900})"); });
  // A field that is absent decodes to an empty string and the call succeeds, so callers must be
  // ready for an empty URL. A field of the wrong type, as in the next case, is an error.
  auto missing = client_->GetDownloadURL("/a");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  setRoute([](const FaultRequest&) { return FaultReply::Json(200, R"({"uploadUrl":["x"]})"); });
  auto wrong = client_->GetUploadURL("/a", "", "", 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(parse upload url: "uploadUrl" must be a string)");
}

TEST_F(ClientTest, RefusedTransfersWithEndlessOrStalledBodiesEnd) {
  FaultReply reply = FaultReply::Status(500, "x");
  // The client reads the body of a refused answer for its message, so a body without end must not
  // hold it. The error then starts with the transfer's phrase, not with "upload failed (HTTP
  // 500)".
  reply.endless = true;
  setRoute([reply](const FaultRequest&) { return reply; });
  auto endless = client_->UploadFile(server_.BaseURL() + "/up", readFrom("abc"), "text/plain", 3);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().message().starts_with("upload file: ")) << endless.error().message();

  reply = FaultReply::Status(200, "abc");
  // Three of ten bytes arrive and the connection then stays open and silent. The one-second stall
  // limit from SetUp is what ends this download.
  reply.declaredLength = 10;
  reply.stall = true;
  setRoute([reply](const FaultRequest&) { return reply; });
  std::string got;
  auto stalled =
      client_->DownloadFile(server_.BaseURL() + "/down", [&](std::string_view chunk) -> base::Status {
        got += chunk;
        return {};
      });
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with("download file: ")) << stalled.error().message();
}

// A stop ends a transfer that the server holds (60 seconds before the stall guard would), and the
// transfer reports "stopped" so that the caller does not count it as a failure.
TEST_F(ClientTest, AStopEndsAHeldTransferPromptly) {
  // The shared pointer lets the route, which must be copyable, hold a promise, which is not. A
  // promise can be fulfilled once, so the loop puts in a fresh one for each case.
  auto arrived = std::make_shared<std::promise<void>>();
  setRoute([arrived](const FaultRequest&) {
    FaultReply r = FaultReply::Status(200, "part");
    r.declaredLength = 1 << 20;
    r.stall = true;
    // Tells the test that the request has reached the server. Stopping before this point could
    // cancel a transfer that had not begun and would prove less.
    arrived->set_value();
    return r;
  });
  // The fixture's client would give up after its one-second stall limit, and the test could not
  // tell that from a stop. This one keeps the default limit.
  Client patient(manager_.get(), http::NewCurlClient(http::TransferOptions()));
  const struct {
    const char* name;
    std::function<base::Status(const base::StopSignal*)> call;
  } kCases[] = {
      {"upload",
       [&](const base::StopSignal* stop) {
         return patient.UploadFile(server_.BaseURL() + "/up", readFrom("abc"), "text/plain", 3, stop);
       }},
      {"download",
       [&](const base::StopSignal* stop) {
         return patient.DownloadFile(
             server_.BaseURL() + "/down", [](std::string_view) { return base::Status(); }, stop);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    *arrived = std::promise<void>();
    // Declared before the future on purpose. The destructor of a std::async future waits for its
    // thread, and it runs first, so the transfer cannot outlive the signal it points to.
    base::StopSignal stop;
    auto result = std::async(std::launch::async, [&] { return c.call(&stop); });
    ASSERT_EQ(arrived->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto stoppedAt = std::chrono::steady_clock::now();
    stop.Stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Two seconds leaves room for a slow machine and is still far below the default stall limit,
    // so passing shows that the stop ended the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(2));
    auto got = result.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::ErrorCode::kCancelled)) << got.error().message();
    EXPECT_EQ(got.error().message(), std::string(c.name) + " file: stopped");
  }
}

TEST_F(ClientTest, UnauthorizedAnswers) {
  // GetDownloadURL refreshes once and resends the same body with the new token.
  setRoute([](const FaultRequest& r) {
    // Only the token from a refresh is accepted, so the first attempt with acc-1 has to fail and
    // the call can succeed only by refreshing.
    if (r.Header("authorization") != "Bearer acc-2") return FaultReply::Json(401, R"({"error":"expired"})");
    return FaultReply::Json(200, R"({"downloadUrl":"https://s/d"})");
  });
  auto url = client_->GetDownloadURL("/a.txt");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://s/d");
  auto sent = requests();
  // The three are the refused call, the refresh and the resent call. The refresh shows up because
  // requests() drops nothing but logins.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].target, "/api/v1/auth/refresh");
  EXPECT_EQ(sent[2].body, sent[0].body);
  EXPECT_EQ(sent[2].Header("authorization"), "Bearer acc-2");

  // A deletion takes the same path: refreshed once, resent once, then the answer stands.
  setRoute([](const FaultRequest&) { return FaultReply::Json(401, R"({"error":"expired"})"); });
  auto deleted = client_->DeleteFile("/a.txt");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), R"(delete failed (HTTP 401): {"error":"expired"})");
  sent = requests();
  // Entries 0 to 2 belong to the download URL call, so the deletion's own three start at index 3.
  // A second refresh or another resend would raise the count above 6.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].method, "DELETE");
  EXPECT_EQ(sent[4].target, "/api/v1/auth/refresh");
  EXPECT_EQ(sent[5].method, "DELETE");
  EXPECT_EQ(sent[5].body, sent[3].body);

  // Signed out, every call fails with the manager's reason inside the call's phrase.
  ASSERT_TRUE(manager_->Logout());
  auto changes = client_->GetIncrementalChanges(1);
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().message(), "fetch changes: not authenticated: no refresh token available");
  auto signedOut = client_->DeleteFile("/a");
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().message(), "delete file: not authenticated: no refresh token available");
}

TEST_F(ClientTest, StreamsUploadsWithTheirDeclaredLength) {
  setRoute([](const FaultRequest&) { return FaultReply::Status(200, ""); });
  std::string content(100000, '\0');
  // The pattern repeats every 256 bytes and contains zeros. A lost or swapped 7-byte chunk would
  // change the content, and code that treats it as a C string would cut it at the first byte.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  // Takes the digits after the last colon, so that a URL with the internal host name leads to this
  // test's server once the host is rewritten.
  std::string port = server_.BaseURL().substr(server_.BaseURL().rfind(':') + 1);
  ASSERT_TRUE(client_->UploadFile("http://nimbrel-storage:" + port + "/bucket/k?X-Sig=abc", readFrom(content),
                                  "application/octet-stream", static_cast<int64_t>(content.size())));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/bucket/k?X-Sig=abc");
  // The host header shows localhost, so the rewrite took place before the request was built, while
  // the path and the signature in the query passed through unchanged.
  EXPECT_EQ(sent[0].Header("host"), "localhost:" + port);
  EXPECT_EQ(sent[0].Header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(sent[0].Header("content-type"), "application/octet-stream");
  // Storage is authorised by the signature in the URL. The sign-in token must not go along to that
  // host.
  EXPECT_FALSE(sent[0].Header("authorization"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes of binary.
  EXPECT_TRUE(sent[0].body == content);

  // Content that does not match its declared size is never sent as a complete request.
  for (int64_t declared : {99999, 100001}) {
    // One byte less and one byte more than the real 100000. Content that runs on past the declared
    // size must fail just like content that ends early.
    SCOPED_TRACE(declared);
    auto wrong = client_->UploadFile(server_.BaseURL() + "/bucket/k", readFrom(content), "", declared);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("upload file: ")) << wrong.error().message();
  }
  EXPECT_EQ(requests().size(), 1u);

  // The messages are compared in full, which also shows that a rejected URL is not repeated in
  // them, signature included.
  const struct {
    std::string url;
    int64_t size;
    std::string error;
  } kBad[] = {
      {"ftp://nimbrel-storage:9000/k?X-Sig=SECRET", 1, "create upload request: unsupported URL scheme"},
      {"", 1, "create upload request: empty URL"},
      {server_.BaseURL() + "/k", -1, "create upload request: negative content length"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.url);
    auto bad = client_->UploadFile(c.url, readFrom("x"), "", c.size);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

TEST_F(ClientTest, StreamsDownloadsAndFailsOnAShortBody) {
  std::string content(300000, 'z');
  FaultReply reply = FaultReply::Status(200, content);
  setRoute([reply](const FaultRequest&) { return reply; });
  std::string got;
  int chunks = 0;
  auto sink = [&](std::string_view chunk) -> base::Status {
    got += chunk;
    ++chunks;
    return {};
  };
  ASSERT_TRUE(client_->DownloadFile(server_.BaseURL() + "/obj?X-Sig=abc", sink));
  EXPECT_TRUE(got == content);
  // More than one call to the sink shows that the body is passed on as it arrives and not
  // collected first.
  EXPECT_GT(chunks, 1);
  EXPECT_FALSE(requests().back().Header("authorization"));

  // The server now promises 300001 bytes and sends 300000. The sink has been given data by the
  // time the call fails, so a caller must discard what it wrote on any error.
  reply.declaredLength = content.size() + 1;
  setRoute([reply](const FaultRequest&) { return reply; });
  auto shortBody = client_->DownloadFile(server_.BaseURL() + "/obj", sink);
  ASSERT_FALSE(shortBody);
  EXPECT_TRUE(shortBody.error().message().starts_with("download file: ")) << shortBody.error().message();

  setRoute([content](const FaultRequest&) { return FaultReply::Status(200, content); });
  auto full = client_->DownloadFile(server_.BaseURL() + "/obj", [](std::string_view) -> base::Status {
    // An error from the sink, such as a full disk, must fail the download even though the server's
    // answer is complete.
    return base::Error("no space left on device");
  });
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().starts_with("download file: ")) << full.error().message();
}

TEST_F(ClientTest, TransportErrorsNameNoSecret) {
  std::string closed;
  {
    FaultHttpServer gone([](const FaultRequest&) { return FaultReply::Status(200); });
    closed = gone.BaseURL();
  }
  // With nothing listening at the address, the error comes from the transport layer. Such messages
  // could easily include the URL, and with it the signature.
  auto up = client_->UploadFile(closed + "/k?X-Amz-Signature=SECRET", readFrom("abc"), "", 3);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().message().starts_with("upload file: ")) << up.error().message();
  EXPECT_EQ(up.error().message().find("SECRET"), std::string::npos);
  auto down = client_->DownloadFile(closed + "/k?X-Amz-Signature=SECRET",
                                    [](std::string_view) { return base::Status(); });
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("download file: ")) << down.error().message();
  EXPECT_EQ(down.error().message().find("SECRET"), std::string::npos);

  // A manager holding a token, signed in to a server that is gone.
  auto saved = std::make_unique<MemorySecrets>();
  // The tokens are placed in the store under the account that LoadSaved reads, so the manager is
  // signed in without contacting any server. That is needed here, because its server no longer
  // exists.
  ASSERT_TRUE(saved->Add(auth::kTokensAccount, "t", R"({"accessToken":"acc-1","refreshToken":"ref-1"})"));
  auth::Manager offlineAuth(closed, http::NewCurlClient(http::ServiceOptions()), std::move(saved));
  ASSERT_TRUE(offlineAuth.LoadSaved());
  Client offline(&offlineAuth);
  auto m = offline.GetFullManifest();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("fetch manifest: ")) << m.error().message();
  EXPECT_EQ(m.error().message().find("acc-1"), std::string::npos);
}

TEST_F(ClientTest, ServerURLWithTrailingSlashDoublesTheSlash) {
  setRoute([](const FaultRequest&) { return FaultReply::Json(200, "{}"); });
  auto saved = std::make_unique<MemorySecrets>();
  ASSERT_TRUE(saved->Add(auth::kTokensAccount, "t", R"({"accessToken":"acc-1","refreshToken":"ref-1"})"));
  // The base URL is joined to the endpoint path as it stands. Its final slash meets the path's
  // leading one, which gives "//api/v1/sync/manifest", and the test holds the client to exactly
  // that target.
  auth::Manager slashAuth(server_.BaseURL() + "/", http::NewCurlClient(http::ServiceOptions()),
                          std::move(saved));
  ASSERT_TRUE(slashAuth.LoadSaved());
  Client slash(&slashAuth);
  ASSERT_TRUE(slash.GetFullManifest());
  EXPECT_EQ(requests().back().target, "//api/v1/sync/manifest");
}

}  // namespace
}  // namespace remote
