#include "service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto.h"
#include "sqlite_store.h"
#include "test_dir.h"

namespace server {
namespace {

using nlohmann::json;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The service over a real SQLite file and blob folder, driven without sockets.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*SqliteStore::Open(dir_.path() + "/metadata.db"));
    blobs_ = std::move(*FolderBlobStore::Open(dir_.path()));
    feed_ = std::make_unique<ChangeFeed>(*store_);
    ServiceOptions opts;
    opts.max_upload_bytes = 1000;
    service_ = std::make_unique<Service>(*store_, *blobs_, *feed_, "key", opts);
    ASSERT_TRUE(store_->AddUser("ada@example.com", "ada", *HashPassword("correct horse battery")).has_value());
    auto login = call("POST", "/api/v1/auth/login", fixture("login_request.json"), "");
    ASSERT_EQ(login.status, 200) << login.body;
    auth_ = "Bearer " + json::parse(login.body)["accessToken"].get<std::string>();
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& auth) {
    return service_->Handle(HttpRequest{method, target, auth, "127.0.0.1:8080", body});
  }
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, auth_);
  }

  // The path and query of a pre-signed URL handed out by the service.
  std::string uploadTarget(const std::string& path, const std::string& bytes) {
    auto r = call("POST", "/api/v1/sync/upload-url",
                  json{{"path", path}, {"sha256", Sha256Hex(bytes)}, {"sizeBytes", bytes.size()},
                       {"contentType", "text/plain"}}
                      .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = json::parse(r.body)["uploadUrl"];
    EXPECT_EQ(url.rfind("http://127.0.0.1:8080/storage/upload?", 0), 0u) << url;
    return url.substr(std::string("http://127.0.0.1:8080").size());
  }

  std::string tempWith(const std::string& bytes) {
    std::string p = blobs_->NewTempPath();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  TestDir dir_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<FolderBlobStore> blobs_;
  std::unique_ptr<ChangeFeed> feed_;
  std::unique_ptr<Service> service_;
  std::string auth_;
};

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
    EXPECT_TRUE(json::parse(r.body).is_object());
  }
}

TEST_F(ServiceTest, EndpointsAnswerBadRequestsWith4xx) {
  ASSERT_EQ(call("POST", "/api/v1/files", R"({"path":"/folder","isDirectory":true,"mimeType":""})").status, 201);
  const std::string sha(64, 'a');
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
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1.5}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1e3}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", -1}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", sha}, {"sizeBytes", 1001}}.dump(), auth_, 413},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sha256", "ABC"}, {"sizeBytes", 1}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/a"}, {"sizeBytes", 1}}.dump(), auth_, 400},
      {"POST", "/api/v1/sync/upload-url", json{{"path", "/folder"}, {"sha256", sha}, {"sizeBytes", 1}}.dump(), auth_, 409},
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
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 80));
    auto r = call(c.method, c.target, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status >= 400) {
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
}

TEST_F(ServiceTest, TheClientsRequestBodiesAreAccepted) {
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
  EXPECT_EQ(json::parse(again.body), json::parse(fixture("files_response.json")));
}

TEST_F(ServiceTest, PresignedUploadChecksSignatureSizeAndHash) {
  const std::string target = uploadTarget("/docs/a.txt", "hello");
  HttpResponse refusal;
  auto ticket = service_->CheckUpload(target, 5, refusal);
  ASSERT_TRUE(ticket.has_value()) << refusal.body;

  // Changing any signed value of the URL voids it.
  const struct {
    std::string from, to;
  } kTampered[] = {{"p=%2Fdocs%2Fa.txt", "p=%2Fdocs%2Fb.txt"}, {"&n=5", "&n=6"}, {"&h=2c", "&h=3c"},
                   {"t=text%2Fplain", "t=text%2Fhtml"},       {"&e=", "&e=9"},   {"&s=", "&s=0"},
                   {"u=", "u=0"}};
  for (const auto& c : kTampered) {
    SCOPED_TRACE(c.from);
    std::string t = target;
    auto pos = t.find(c.from);
    ASSERT_NE(pos, std::string::npos);
    t.replace(pos, c.from.size(), c.to);
    EXPECT_FALSE(service_->CheckUpload(t, std::nullopt, refusal).has_value());
    EXPECT_EQ(refusal.status, 403);
  }
  EXPECT_FALSE(service_->CheckUpload(target, 6, refusal).has_value());
  EXPECT_EQ(refusal.status, 400);

  // A body that differs from what was announced is refused and leaves nothing behind.
  for (std::string wrong : {"hellO", "hell", "hello!"}) {
    SCOPED_TRACE(wrong);
    std::string tmp = tempWith(wrong);
    EXPECT_EQ(service_->FinishUpload(*ticket, tmp).status, 400);
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  EXPECT_FALSE(store_->GetFile(ticket->user_id, "/docs/a.txt")->has_value());
  EXPECT_FALSE(blobs_->LocalPath(Sha256Hex("hello")).has_value());

  EXPECT_EQ(service_->FinishUpload(*ticket, tempWith("hello")).status, 200);
  auto stored = store_->GetFile(ticket->user_id, "/docs/a.txt");
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->sha256, Sha256Hex("hello"));
  EXPECT_EQ((*stored)->mime_type, "text/plain");

  auto below = call("POST", "/api/v1/sync/upload-url",
                    json{{"path", "/docs/a.txt/below"}, {"sha256", Sha256Hex("x")}, {"sizeBytes", 1}}.dump());
  EXPECT_EQ(below.status, 409) << below.body;

  auto r = call("POST", "/api/v1/sync/download-url", R"({"path":"/docs/a.txt"})");
  ASSERT_EQ(r.status, 200);
  std::string url = json::parse(r.body)["downloadUrl"];
  std::string dl = url.substr(std::string("http://127.0.0.1:8080").size());
  auto got = call("GET", dl, "", "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.file_path, *blobs_->LocalPath(Sha256Hex("hello")));
  EXPECT_EQ(call("GET", dl.substr(0, dl.size() - 1) + (dl.back() == '0' ? "1" : "0"), "", "").status, 403);
}

TEST_F(ServiceTest, ExpiredLinksAreRefused) {
  ServiceOptions opts;
  opts.url_ttl_seconds = -1;
  Service expired(*store_, *blobs_, *feed_, "key", opts);
  auto r = expired.Handle(HttpRequest{"POST", "/api/v1/sync/upload-url", auth_, "h",
                                      json{{"path", "/a"}, {"sha256", Sha256Hex("x")}, {"sizeBytes", 1}}.dump()});
  ASSERT_EQ(r.status, 200);
  std::string url = json::parse(r.body)["uploadUrl"];
  HttpResponse refusal;
  EXPECT_FALSE(expired.CheckUpload(url.substr(url.find("/storage")), 1, refusal).has_value());
  EXPECT_EQ(refusal.status, 403);
  EXPECT_NE(refusal.body.find("expired"), std::string::npos);
}

}  // namespace
}  // namespace server
