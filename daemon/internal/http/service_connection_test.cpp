// Connection reuse against the real service: the exchanges of one client share a connection, and an
// exchange that was stopped part way leaves nothing behind that a later one could trip over.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/client.h"
#include "server_launcher.h"
#include "tcp_relay.h"

namespace http {
namespace {

// The value of a string field in a flat JSON answer ("" when missing).
std::string field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

struct Service {
  std::unique_ptr<::testing::ServerProcess> server;
  std::unique_ptr<::testing::TcpRelay> relay;  // the client's way in; it counts connections
  std::string token;

  static std::unique_ptr<Service> Start(std::vector<std::string> args = {}) {
    auto s = std::make_unique<Service>();
    ::testing::ServerProcess::Options options;
    options.extra_args = std::move(args);
    auto server = ::testing::ServerProcess::Start(options);
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return nullptr;
    }
    s->server = std::move(*server);
    if (auto st = s->server->AddUser("ada@example.com", "correct horse battery"); !st) {
      ADD_FAILURE() << st.error().message();
      return nullptr;
    }
    s->relay = std::make_unique<::testing::TcpRelay>(s->server->port());
    return s;
  }

  Request api(const std::string& method, const std::string& path, std::optional<std::string> body) const {
    Headers headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return Request{method, relay->BaseURL() + path, headers, std::move(body)};
  }
};

TEST(CurlClientWithService, ExchangesShareOneConnection) {
  auto service = Service::Start();
  ASSERT_TRUE(service);
  auto rest = NewCurlClient(ServiceOptions());
  auto login = rest->Do(service->api("POST", "/api/v1/auth/login",
                                     R"({"email":"ada@example.com","password":"correct horse battery"})"));
  ASSERT_TRUE(login) << login.error().message();
  ASSERT_EQ(login->status, 200) << login->body;
  service->token = field(login->body, "accessToken");
  for (int i = 0; i < 3; ++i) {
    auto manifest = rest->Do(service->api("GET", "/api/v1/sync/manifest", std::nullopt));
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->status, 200) << manifest->body;
  }
  EXPECT_EQ(service->relay->Connections(), 1) << "sign-in and three calls on one connection";

  // Transfers: an upload and a download of its content, on a client of their own.
  const std::string content(3 << 20, 'x');
  const std::string sha = "3bea8a9a07c1e8dcaa4c1b816815c35a29b4fb585ba6ecc70ea44840a794cfb3";
  auto transfer = NewCurlClient(TransferOptions());
  const int before = service->relay->Connections();
  auto up = rest->Do(service->api(
      "POST", "/api/v1/sync/upload-url",
      R"({"path":"/a.bin","sha256":")" + sha + R"(","sizeBytes":)" + std::to_string(content.size()) + "}"));
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : up.error().message());
  size_t pos = 0;
  auto put = transfer->Upload(
      Request{"PUT", field(up->body, "uploadUrl"), {}, std::nullopt},
      [&](std::span<char> buf) -> base::Result<size_t> {
        const size_t n = std::min(buf.size(), content.size() - pos);
        std::copy_n(content.data() + pos, n, buf.data());
        pos += n;
        return n;
      },
      static_cast<int64_t>(content.size()));
  ASSERT_TRUE(put) << put.error().message();
  ASSERT_EQ(put->status, 200) << put->body;
  for (int i = 0; i < 2; ++i) {
    auto down = rest->Do(service->api("POST", "/api/v1/sync/download-url", R"({"path":"/a.bin"})"));
    ASSERT_TRUE(down && down->status == 200);
    std::string got;
    auto get = transfer->Download(Request{"GET", field(down->body, "downloadUrl"), {}, std::nullopt}, 200,
                                  [&](std::string_view chunk) {
                                    got.append(chunk);
                                    return base::Status();
                                  });
    ASSERT_TRUE(get) << get.error().message();
    EXPECT_EQ(got, content);
  }
  EXPECT_EQ(service->relay->Connections(), before + 1)
      << "the calls kept their connection, and the transfers shared one more";
}

// A download stopped part way leaves its connection with unread body bytes: the next exchange must
// not read them as its answer, so it gets a fresh connection.
TEST(CurlClientWithService, AStoppedExchangesConnectionIsNotReused) {
  // Slow transfers, so that the stop comes while most of the body is still on its way.
  auto service = Service::Start({"--transfer-rate", "1048576"});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->server->PutFile("ada@example.com", "/big.bin", std::string(4 << 20, 'b')));
  auto client = NewCurlClient(TransferOptions());
  auto login = client->Do(service->api("POST", "/api/v1/auth/login",
                                       R"({"email":"ada@example.com","password":"correct horse battery"})"));
  ASSERT_TRUE(login && login->status == 200);
  service->token = field(login->body, "accessToken");
  auto down = client->Do(service->api("POST", "/api/v1/sync/download-url", R"({"path":"/big.bin"})"));
  ASSERT_TRUE(down && down->status == 200);
  ASSERT_EQ(service->relay->Connections(), 1);

  base::StopSignal stop;
  Request get{"GET", field(down->body, "downloadUrl"), {}, std::nullopt};
  get.stop = &stop;
  size_t received = 0;
  auto stopped = client->Download(get, 200, [&](std::string_view chunk) {
    received += chunk.size();
    stop.Stop();
    return base::Status();
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrorCode::kCancelled)) << stopped.error().message();
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, size_t{4} << 20);

  auto next = client->Do(service->api("POST", "/api/v1/sync/download-url", R"({"path":"/big.bin"})"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_NE(field(next->body, "downloadUrl"), "");
  EXPECT_EQ(service->relay->Connections(), 2) << "the stopped exchange's connection was dropped";
}

}  // namespace
}  // namespace http
