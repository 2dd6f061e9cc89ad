// The authentication manager against a real nimbrel-server on loopback and a real Secret Service
// (run inside scripts/with-keyring.sh, see CMakeLists.txt).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/credentials.h"
#include "auth/manager.h"
#include "server_launcher.h"

namespace auth {
namespace {

using namespace std::chrono;

// Every test signs in as this one account, which start() adds to a freshly started server.
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "correct horse battery";

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each test calls this first, because newManager() and manifestStatus() dereference server_ and
  // the latter also raw_. The lifetime is a parameter so that a test can make tokens expire while
  // it waits.
  void start(int accessTtlSeconds) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "run through scripts/with-keyring.sh";
    auto server = ::testing::ServerProcess::Start({.access_ttl_seconds = accessTtlSeconds});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword));
    raw_ = http::NewCurlClient(http::ServiceOptions());
  }

  // Managers built here share nothing in memory: each gets its own HTTP client and its own store
  // object. What passes from one to the next goes through the keyring or the server, so a second
  // manager stands for a restarted daemon.
  std::unique_ptr<Manager> newManager() {
    return std::make_unique<Manager>(server_->baseUrl(), http::NewCurlClient(http::ServiceOptions()),
                                     NewSecretServiceStore());
  }

  // Reads the keyring through a separate store, so the tests see what was really saved and not
  // what a manager holds in memory. A failed load is recorded as a test failure and yields empty
  // tokens.
  Tokens savedTokens() {
    auto store = NewSecretServiceStore();
    auto tokens = Credentials(*store).loadTokens();
    EXPECT_TRUE(tokens) << tokens.error().message();
    return tokens ? *tokens : Tokens{};
  }

  // Goes around the manager, so a refused token is reported as it is and no refresh is triggered.
  // A request that got no response gives 0, which no HTTP answer carries.
  long manifestStatus(const std::string& token) {
    auto resp = raw_->Do(
        {"GET", server_->baseUrl() + "/api/v1/sync/manifest", {{"Authorization", "Bearer " + token}}, {}});
    return resp ? resp->status : 0;
  }

  // The server's access log as soon as it names `needle` (a line is written after its answer).
  std::string logWith(const std::string& needle) {
    // After ten seconds the log is returned even without `needle`; the caller's count then fails
    // and prints what was logged.
    const auto deadline = steady_clock::now() + seconds(10);
    std::string log = server_->output();
    while (log.find(needle) == std::string::npos && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
      log = server_->output();
    }
    return log;
  }

  // The access token's lifetime is what these tests are about: wait until the service refuses it.
  void waitUntilRefused(const std::string& token) {
    const auto deadline = steady_clock::now() + seconds(15);
    // A request without an answer gives 0 and keeps the loop going, so only a real refusal ends
    // the wait.
    while (manifestStatus(token) != 401) {
      ASSERT_LT(steady_clock::now(), deadline) << "the access token never expired";
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  std::unique_ptr<::testing::ServerProcess> server_;
  std::unique_ptr<http::Client> raw_;
};

TEST_F(ServiceTest, SignInSurvivesARestartAndSignOutEndsTheSession) {
  start(0);
  auto manager = newManager();
  auto wrong = manager->Login(kEmail, "wrong password");
  ASSERT_FALSE(wrong);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // server's own wording after it open.
  EXPECT_EQ(wrong.error().message().rfind("login failed (HTTP 401): ", 0), 0u) << wrong.error().message();
  EXPECT_FALSE(manager->IsLoggedIn());

  auto user = manager->Login(kEmail, kPassword);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Email, kEmail);
  EXPECT_FALSE(user->ID.empty());

  auto restarted = newManager();
  ASSERT_TRUE(restarted->LoadSaved());
  // This manager never called Login, so an equal user can only have come from the saved record.
  EXPECT_EQ(*restarted->GetUser(), *user);
  auto resp = restarted->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  // Copied before Logout, so that the same token can be tried against the service afterwards.
  const std::string token = *restarted->GetAccessToken();
  ASSERT_TRUE(restarted->Logout());
  EXPECT_EQ(manifestStatus(token), 401) << "the service ended the session";
  EXPECT_EQ(newManager()->LoadSaved().error().message(), "no tokens found in keychain");
  const std::string log = logWith("POST /api/v1/auth/logout 200");
  EXPECT_EQ(count(log, "POST /api/v1/auth/logout 200"), 1u) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(ServiceTest, ExpiredAccessTokenIsRefreshedOnceAndResentWithTheSameBody) {
  start(1);
  auto manager = newManager();
  ASSERT_TRUE(manager->Login(kEmail, kPassword));
  // The pair as saved at sign-in, kept to compare with the pair saved after the refresh.
  const Tokens before = savedTokens();
  waitUntilRefused(before.AccessToken);

  const std::string body = R"({"isDirectory":true,"mimeType":"","path":"/made-after-refresh"})";
  auto resp = manager->AuthenticatedRequest("POST", "/api/v1/files", body);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->status == 200 || resp->status == 201) << resp->status << " " << resp->body;

  // The needle stops after "20" so that it matches both 200 and 201. The log is copied here,
  // before the manifest request below, so a further refresh by that request cannot disturb the
  // counts.
  const std::string log = logWith("POST /api/v1/files 20");
  EXPECT_EQ(count(log, "POST /api/v1/auth/refresh 200"), 1u) << log;
  EXPECT_EQ(count(log, "POST /api/v1/files 401"), 1u) << log;
  EXPECT_EQ(count(log, "POST /api/v1/files 20"), 1u) << log;

  auto manifest = manager->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_TRUE(manifest);
  // The path was only in the request body, so finding it here shows that the resent request
  // carried that body.
  EXPECT_NE(manifest->body.find("/made-after-refresh"), std::string::npos) << manifest->body;
  const Tokens after = savedTokens();
  EXPECT_NE(after.AccessToken, before.AccessToken) << "the new pair is saved";
  EXPECT_NE(after.RefreshToken, before.RefreshToken);
}

TEST_F(ServiceTest, RefusedRefreshSignsOutAndKeepsTheUserRecord) {
  start(1);
  auto manager = newManager();
  ASSERT_TRUE(manager->Login(kEmail, kPassword));
  const Tokens held = savedTokens();
  // Another party uses the refresh token first: the service rotates it, so the one held is dead.
  auto stolen = raw_->Do({"POST",
                          server_->baseUrl() + "/api/v1/auth/refresh",
                          {{"Content-Type", "application/json"}},
                          R"({"refreshToken":")" + held.RefreshToken + R"("})"});
  ASSERT_TRUE(stolen);
  ASSERT_EQ(stolen->status, 200);
  // While the access token is still accepted, a request has no need of the refresh token. Waiting
  // makes the next call depend on the one already used up.
  waitUntilRefused(held.AccessToken);

  auto resp = manager->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().rfind("token refresh failed: refresh failed (HTTP 401): ", 0), 0u)
      << resp.error().message();
  EXPECT_FALSE(manager->IsLoggedIn());
  EXPECT_EQ(manager->GetUser(), nullptr);

  auto store = NewSecretServiceStore();
  Credentials creds(*store);
  EXPECT_EQ(creds.loadTokens().error().message(), "no tokens found in keychain");
  auto user = creds.loadUserInfo();
  ASSERT_TRUE(user) << "the user record stays saved";
  EXPECT_EQ(user->Email, kEmail);
  // With the tokens gone, the second attempt stops at the missing refresh token instead of
  // reporting another HTTP 401.
  EXPECT_EQ(manager->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt).error().message(),
            "not authenticated: no refresh token available");
}

}  // namespace
}  // namespace auth
