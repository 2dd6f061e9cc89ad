// The authentication manager against the fault-injecting server (statuses and bodies a real service
// does not produce on demand) and an in-memory secret store that can be told to fail.

#include "auth/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "fault_http_server.h"
#include "memory_secrets.h"

namespace auth {
namespace {

using ::testing::FaultHttpServer;
using ::testing::FaultReply;
using ::testing::FaultRequest;

using FakeSecretStore = ::testing::MemorySecrets;

// The first pair of the series. The script starts at generation 1 with "acc-1" as its valid token,
// so this answer is accepted as it stands and the first scripted refresh yields "acc-2" and
// "ref-2".
constexpr char kLoginOK[] =
    R"({"user":{"id":"u1","email":"ann@example.com","handle":"ann"},"accessToken":"acc-1","refreshToken":"ref-1"})";

// A scripted service: login answers `login`, refresh answers `refresh` (default: a new pair), and
// every other path accepts only the current access token.
struct ScriptedService {
  // Held for the whole of handle, so that counting a refresh, rotating the token and checking a
  // bearer are single steps when requests overlap. The tests touch the fields without it, but only
  // while no request is in flight.
  std::mutex mu;
  FaultReply login = FaultReply::Json(200, kLoginOK);
  // While unset, each refresh mints a new pair and moves validToken along. A set reply is sent as
  // it is and leaves validToken alone, so the script does not thereby start to accept the token
  // inside it.
  std::optional<FaultReply> refresh;
  // Tests overwrite this to make the token the manager holds stale: its next request gets a 401,
  // and the refresh that follows puts a minted token here again.
  std::string validToken = "acc-1";
  int refreshes = 0;
  // Number in the latest minted pair. It is raised before use, so the first refresh gives 2.
  int generation = 1;

  // Routes by exact target. The three auth endpoints are matched before the bearer check, so they
  // answer whatever token comes with them; in particular the refresh token sent is not compared
  // with the last one issued.
  FaultReply handle(const FaultRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/api/v1/auth/login") return login;
    // A failure on purpose: Logout has to succeed although the service reports an error.
    if (r.target == "/api/v1/auth/logout") return FaultReply::Status(500, "ignored");
    if (r.target == "/api/v1/auth/refresh") {
      ++refreshes;
      if (refresh) return *refresh;
      ++generation;
      validToken = "acc-" + std::to_string(generation);
      return FaultReply::Json(200, R"({"accessToken":")" + validToken + R"(","refreshToken":"ref-)" +
                                       std::to_string(generation) + R"("})");
    }
    if (r.Header("authorization") != "Bearer " + validToken)
      return FaultReply::Json(401, R"({"error":"expired"})");
    // Sending the body back lets a test see in the final answer that the resent request still
    // carried it.
    return FaultReply::Json(200, "echo:" + r.body);
  }
};

// Wires a manager to a scripted server and an in-memory store. Member order matters: the server's
// handler reads service_, so service_ is built before server_ and destroyed after it, and
// manager_, which talks to the server, is destroyed first.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : server_([this](const FaultRequest& r) { return service_.handle(r); }) {
    auto secrets = std::make_unique<FakeSecretStore>();
    // Taken before the move, which leaves the local pointer null. The store belongs to the manager
    // from then on, so secrets_ is valid only as long as manager_ lives.
    secrets_ = secrets.get();
    http::Options opts = http::ServiceOptions();
    // Shorter than the daemon's 30 seconds, so that an exchange that hangs fails its test soon.
    opts.timeout = std::chrono::seconds(5);
    manager_ = std::make_unique<Manager>(server_.BaseURL(), http::NewCurlClient(opts), std::move(secrets));
  }

  // Copies of the recorded requests whose target equals `target` exactly. An empty result is how
  // the tests show that nothing was sent there.
  std::vector<FaultRequest> requestsTo(const std::string& target) {
    std::vector<FaultRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  ScriptedService service_;
  FaultHttpServer server_;
  FakeSecretStore* secrets_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, LoginSignsInAndSavesBothRecords) {
  auto user = manager_->Login("ann@example.com", "p4ss word");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(*user, (UserInfo{"u1", "ann@example.com", "ann"}));
  EXPECT_TRUE(manager_->IsLoggedIn());
  EXPECT_EQ(*manager_->GetUser(), *user);
  EXPECT_EQ(*manager_->GetAccessToken(), "acc-1");

  const auto sent = requestsTo("/api/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces are
  // pinned too.
  EXPECT_EQ(sent[0].body, R"({"email":"ann@example.com","password":"p4ss word"})");
  EXPECT_EQ(sent[0].Header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].Header("authorization"));

  // The single sign-in answer is split over two items: the tokens here, the user record under its
  // own account. A refused refresh can therefore delete one and keep the other.
  EXPECT_EQ(secrets_->secret(kTokensAccount), R"({"accessToken":"acc-1","refreshToken":"ref-1"})");
  EXPECT_EQ(secrets_->secret(kUserInfoAccount), R"({"id":"u1","email":"ann@example.com","handle":"ann"})");
  EXPECT_EQ(secrets_->items[kTokensAccount].label, "Nimbrel - Auth Tokens");
  EXPECT_EQ(secrets_->items[kUserInfoAccount].label, "Nimbrel - User Info");
}

TEST_F(ManagerTest, RefusedOrBrokenLoginsLeaveTheStateAsItWas) {
  // Every case below starts from this sign-in and must leave it untouched, in memory and in the
  // store.
  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  const struct {
    const char* name;
    FaultReply reply;
    std::string want;  // whole message, or its prefix when it ends in ": "
  } kCases[] = {
      {"201 is not a sign-in", FaultReply::Json(201, kLoginOK),
       std::string("login failed (HTTP 201): ") + kLoginOK},
      {"wrong password", FaultReply::Json(401, R"({"error":"invalid credentials"})"),
       R"(login failed (HTTP 401): {"error":"invalid credentials"})"},
      {"not JSON", FaultReply::Status(200, "<html>"), "parse login response: invalid JSON"},
      {"tokens of the wrong type", FaultReply::Json(200, R"({"accessToken":42})"),
       "parse login response: \"accessToken\" must be a string"},
      {"body cut short",
       [] {
         // Eight bytes are sent where 500 are announced. The status line and headers arrive whole,
         // so the failure belongs to reading the body and not to the request.
         FaultReply r = FaultReply::Json(200, "{\"user\":");
         r.declaredLength = 500;
         return r;
       }(),
       "read login response: "},
      // A sign-in answer is small; a huge one is refused rather than held.
      {"answer over the cap",
       FaultReply::Json(200, R"({"user":{"id":"u2","email":"bob@example.com","handle":")" +
                                 std::string(kMaxAuthAnswerBytes, 'h') +
                                 R"("},"accessToken":"a","refreshToken":"r"})"),
       "read login response: response body exceeds 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service_.login = c.reply;
    // A different user from the one signed in, so that a failed answer leaking into the state
    // would show up below as a changed e-mail address.
    auto got = manager_->Login("bob@example.com", "s3cret-pw");
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    // A trailing ": " marks a message whose end is the transport's own wording; only its start is
    // compared. rfind with position 0 can match nowhere but at the beginning, so it is a
    // starts-with test.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    // The password must not reach the error text, not even in the cases that quote the service's
    // answer.
    EXPECT_EQ(msg.find("s3cret-pw"), std::string::npos);
    EXPECT_TRUE(manager_->IsLoggedIn());
    EXPECT_EQ(manager_->GetUser()->Email, "ann@example.com");
    EXPECT_EQ(secrets_->secret(kTokensAccount), R"({"accessToken":"acc-1","refreshToken":"ref-1"})");
  }

  int port;
  {
    // Exists only to obtain a port number. The server is gone at the end of the block, so the
    // connection below finds nobody listening there.
    FaultHttpServer gone([](const FaultRequest&) { return FaultReply::Status(200); });
    port = gone.Port();
  }
  Manager offline("http://127.0.0.1:" + std::to_string(port), http::NewCurlClient(http::ServiceOptions()),
                  std::make_unique<FakeSecretStore>());
  auto got = offline.Login("a@b", "pw");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("login request failed: ", 0), 0u) << got.error().message();
  EXPECT_FALSE(offline.IsLoggedIn());
}

// The limit has to cover both halves of an exchange: waiting for the answer to begin, and reading
// a body that stops midway. The message prefix tells which half ran out, while the error code is
// kTimeout for both.
TEST(ManagerLimits, AStalledServiceEndsTheSignInAtTheClientsLimit) {
  const struct {
    const char* name;
    FaultReply reply;
    const char* wantPrefix;
  } kCases[] = {
      {"no answer",
       [] {
         FaultReply r;
         // In HTTP a 1xx status is only interim, so the client is still waiting for the final
         // answer when its time runs out, and the error is one of the request.
         r.status = 100;
         r.stall = true;
         return r;
       }(),
       "login request failed: "},
      {"half a body",
       [] {
         FaultReply r = FaultReply::Json(200, R"({"user":)");
         // The 200 arrives, then 8 of the 400 announced bytes, then nothing more; the client is
         // already reading the body when the limit strikes.
         r.declaredLength = 400;
         r.stall = true;
         return r;
       }(),
       "read login response: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server([&](const FaultRequest&) { return c.reply; });
    http::Options opts = http::ServiceOptions();
    opts.timeout = std::chrono::milliseconds(800);  // the daemon's client uses 30 seconds
    Manager m(server.BaseURL(), http::NewCurlClient(opts), std::make_unique<FakeSecretStore>());
    const auto start = std::chrono::steady_clock::now();
    auto got = m.Login("ann@example.com", "pw");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.wantPrefix, 0), 0u) << got.error().message();
    EXPECT_TRUE(got.error().Is(base::ErrorCode::kTimeout)) << got.error().message();
    // A loose bound: far enough above 800 milliseconds for a slow machine, and far enough below 30
    // seconds to show that the option given here is the one in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(m.IsLoggedIn()) << "the lock is free again";
  }
}

TEST_F(ManagerTest, KeyringFailureOnlyWarns) {
  // Every Add now fails. Two warnings are expected, so the user record has to be tried even after
  // the tokens could not be saved.
  secrets_->failAdd = true;
  ::testing::internal::CaptureStdout();
  auto user = manager_->Login("ann@example.com", "pw");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(manager_->IsLoggedIn());
  EXPECT_EQ(out,
            "warning: could not store tokens securely: add keychain item: no keyring (-1)\n"
            "warning: could not store user info: add keychain item: no keyring (-1)\n");
  // The warning names the failure but must not print the token that could not be stored.
  EXPECT_EQ(out.find("acc-1"), std::string::npos);
}

TEST_F(ManagerTest, A401IsRefreshedOnceAndResentWithTheSameBody) {
  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  // The manager still holds "acc-1". Its request is refused, the refresh mints "acc-2" and makes
  // that the valid token, and the second sending is accepted.
  service_.validToken = "rotated-by-server";  // the held token is now refused
  auto resp =
      manager_->AuthenticatedRequest("POST", "/api/v1/sync/download-url", std::string(R"({"path":"/a"})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"(echo:{"path":"/a"})");
  EXPECT_EQ(service_.refreshes, 1);

  const auto sent = requestsTo("/api/v1/sync/download-url");
  // Exactly two arrivals: the refused request and its repeat. They may differ only in the bearer
  // token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer acc-1");
  EXPECT_EQ(sent[1].Header("authorization"), "Bearer acc-2");
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"path":"/a"})");
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  EXPECT_EQ(requestsTo("/api/v1/auth/refresh").at(0).body, R"({"refreshToken":"ref-1"})");
  // The new pair has to replace the saved one as well as the one in memory, or the next run would
  // start from a token pair that has been superseded.
  EXPECT_EQ(secrets_->secret(kTokensAccount), R"({"accessToken":"acc-2","refreshToken":"ref-2"})");

  // A GET carries no body and no content type.
  auto get = manager_->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_TRUE(get);
  // The manager holds the valid "acc-2" by now, so this request is answered at the first try and
  // element 0 is the only one.
  EXPECT_FALSE(requestsTo("/api/v1/sync/manifest").at(0).Header("content-type"));
}

TEST_F(ManagerTest, ASecond401IsTheCallersAnswer) {
  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  // Refreshing works but every other path refuses every token, so the repeat with the new token
  // fails like the first attempt.
  server_.SetHandler([this](const FaultRequest& r) {
    if (r.target == "/api/v1/auth/refresh") return service_.handle(r);
    return FaultReply::Json(401, R"({"error":"nope"})");
  });
  auto resp = manager_->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  // The second 401 comes back as an ordinary response, not as an error; the caller has to look at
  // the status. Two sendings and one refresh show that there is no loop.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(service_.refreshes, 1);
  EXPECT_EQ(requestsTo("/api/v1/sync/manifest").size(), 2u);
}

// Sorts what a refresh can run into by its effect on the sign-in. Each case has its own server,
// store and manager, because a refusal alters the store for good.
TEST_F(ManagerTest, RefreshOutcomes) {
  const struct {
    const char* name;
    FaultReply reply;
    std::string want;  // whole message, or its prefix when it ends in ": "
    // True when the status itself is a refusal (400, 401, 403). An outage, an unreadable answer
    // and an oversized one say nothing about the refresh token, so the sign-in is kept.
    bool signedOut;
  } kCases[] = {
      {"refused", FaultReply::Json(401, R"({"error":"revoked"})"),
       R"(token refresh failed: refresh failed (HTTP 401): {"error":"revoked"})", true},
      {"bad request", FaultReply::Json(400, R"({"error":"malformed"})"),
       R"(token refresh failed: refresh failed (HTTP 400): {"error":"malformed"})", true},
      {"forbidden", FaultReply::Json(403, R"({"error":"disabled"})"),
       R"(token refresh failed: refresh failed (HTTP 403): {"error":"disabled"})", true},
      // Outages keep the sign-in: the request fails and the refresh is tried again later.
      {"server error", FaultReply::Status(500, "down"),
       "token refresh failed: refresh failed (HTTP 500): down", false},
      {"unavailable", FaultReply::Status(503, "maintenance"),
       "token refresh failed: refresh failed (HTTP 503): maintenance", false},
      {"too many requests", FaultReply::Status(429, "slow down"),
       "token refresh failed: refresh failed (HTTP 429): slow down", false},
      {"not JSON", FaultReply::Status(200, "nope"),
       "token refresh failed: parse refresh response: invalid JSON", false},
      {"answer over the cap",
       FaultReply::Json(200, R"({"accessToken":")" + std::string(kMaxAuthAnswerBytes, 'a') +
                                 R"(","refreshToken":"ref-9"})"),
       "token refresh failed: read refresh response: response body exceeds 65536 bytes", false},
      {"no answer",
       [] {
         FaultReply r;
         r.drop = true;
         return r;
       }(),
       "token refresh failed: refresh request failed: ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both variables are shared between the server's handler and the test body, hence atomic.
    std::atomic<int> refreshes{0};
    std::atomic<bool> recovered{false};  // the service is back: refreshes succeed, acc-2 is accepted
    // Until `recovered` is set every ordinary request gets a 401, which forces a refresh, and the
    // refresh gets the case's reply. Afterwards the refresh hands out "acc-2" and only that token
    // is accepted.
    FaultHttpServer server([&](const FaultRequest& r) {
      if (r.target == "/api/v1/auth/refresh") {
        ++refreshes;
        if (recovered) return FaultReply::Json(200, R"({"accessToken":"acc-2","refreshToken":"ref-2"})");
        return c.reply;
      }
      if (recovered && r.Header("authorization") == "Bearer acc-2") return FaultReply::Json(200, "{}");
      return FaultReply::Json(401, "{}");
    });
    auto secretsOwned = std::make_unique<FakeSecretStore>();
    FakeSecretStore* secrets = secretsOwned.get();
    Manager m(server.BaseURL(), http::NewCurlClient(http::ServiceOptions()), std::move(secretsOwned));
    // Planting the records and loading them gives a signed-in manager without a login exchange, so
    // this server needs no login route.
    ASSERT_TRUE(secrets->Add(kTokensAccount, "t", R"({"accessToken":"acc-1","refreshToken":"ref-1"})"));
    ASSERT_TRUE(secrets->Add(kUserInfoAccount, "u", R"({"id":"u1","email":"ann@example.com"})"));
    ASSERT_TRUE(m.LoadSaved());

    const std::string url = "/api/v1/sync/manifest";
    auto resp = m.AuthenticatedRequest("GET", url, std::nullopt);
    ASSERT_FALSE(resp);
    const std::string& msg = resp.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(msg.find("ref-1"), std::string::npos);
    EXPECT_EQ(resp.error().Is(base::ErrorCode::kUnauthorized), c.signedOut);
    // A passing outage says so, so that callers wait for the service instead of counting a failure.
    const bool outage = c.reply.drop || c.reply.status >= 500 || c.reply.status == 429;
    // The two 200 cases with an unusable body are neither refusal nor outage: both codes must be
    // absent, although the sign-in stays as it does in an outage.
    EXPECT_EQ(resp.error().Is(base::ErrorCode::kUnavailable), outage);
    EXPECT_EQ(m.IsLoggedIn(), !c.signedOut);
    EXPECT_EQ(m.GetUser() == nullptr, c.signedOut);
    EXPECT_EQ(secrets->secret(kTokensAccount).has_value(), !c.signedOut)
        << "a refused refresh deletes the tokens";
    EXPECT_TRUE(secrets->secret(kUserInfoAccount).has_value()) << "the user record always stays";

    // Signed out, nothing more is sent; otherwise the next request tries the refresh again.
    const int refreshesBefore = refreshes.load();
    // After a refusal no access token is held, so the manager turns to the refresh token, finds
    // none either and fails before sending anything. In the other cases "acc-1" is still held, is
    // refused again and leads to another refresh.
    auto after = m.AuthenticatedRequest("GET", url, std::nullopt);
    ASSERT_FALSE(after);
    if (c.signedOut) {
      EXPECT_EQ(after.error().message(), "not authenticated: no refresh token available");
    }
    if (c.signedOut) {
      EXPECT_EQ(refreshes.load(), 1);
    } else {
      EXPECT_GT(refreshes.load(), refreshesBefore);
      // Failed refreshes, two by now, must leave the saved pair exactly as it was planted.
      EXPECT_EQ(secrets->secret(kTokensAccount), R"({"accessToken":"acc-1","refreshToken":"ref-1"})");
      // Once the service is back, the same sign-in carries on without the user.
      recovered = true;
      // A full recovery in one call: "acc-1" is refused, the refresh yields "acc-2", and the
      // repeat gets the 200.
      auto back = m.AuthenticatedRequest("GET", url, std::nullopt);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->status, 200);
      EXPECT_NE(secrets->secret(kTokensAccount)->find("ref-2"), std::string::npos);
    }
  }
}

TEST_F(ManagerTest, EmptyTokensFromLoginEndInNotAuthenticated) {
  // Missing token keys decode to empty strings, so this login succeeds with a pair that holds
  // nothing. The first request then finds no access token, attempts a refresh and stops at the
  // empty refresh token, with no refresh sent.
  service_.login = FaultReply::Json(200, R"({"user":{"id":"u9","email":"x@example.com"}})");
  ASSERT_TRUE(manager_->Login("x@example.com", "pw"));
  EXPECT_TRUE(manager_->IsLoggedIn());
  EXPECT_EQ(secrets_->secret(kTokensAccount), R"({"accessToken":"","refreshToken":""})");
  auto resp = manager_->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "not authenticated: no refresh token available");
  EXPECT_TRUE(resp.error().Is(base::ErrorCode::kUnauthorized));
  EXPECT_EQ(service_.refreshes, 0);
}

TEST_F(ManagerTest, EmptyAccessTokenIsRefreshedBeforeUse) {
  // An empty access token counts as none held, while the refresh token beside it is usable;
  // GetAccessToken must fetch a new pair instead of returning the empty text.
  ASSERT_TRUE(secrets_->Add(kTokensAccount, "t", R"({"accessToken":"","refreshToken":"ref-1"})"));
  ASSERT_TRUE(manager_->LoadSaved());
  EXPECT_EQ(manager_->GetUser(), nullptr) << "no user-info item";
  EXPECT_EQ(*manager_->GetAccessToken(), "acc-2");
  EXPECT_EQ(service_.refreshes, 1);
  // The one recorded request is the refresh made by GetAccessToken.
  EXPECT_TRUE(server_.Requests().size() == 1u) << "loading saved credentials sends nothing by itself";
}

TEST_F(ManagerTest, LoadSavedWithoutTokensStaysSignedOut) {
  // The tokens decide whether a saved sign-in exists. With only the user record present, loading
  // fails, and that record must not show through GetUser either.
  ASSERT_TRUE(secrets_->Add(kUserInfoAccount, "u", R"({"id":"u1","email":"ann@example.com"})"));
  auto st = manager_->LoadSaved();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no tokens found in keychain");
  EXPECT_FALSE(manager_->IsLoggedIn());
  EXPECT_EQ(manager_->GetUser(), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ManagerTest, LogoutTellsTheServiceAndForgetsEverything) {
  // Signed out: nothing is sent, both items still go.
  ASSERT_TRUE(secrets_->Add(kTokensAccount, "t", "{}"));
  // The contents do not matter here: Logout deletes the items without needing a usable record in
  // them.
  ASSERT_TRUE(secrets_->Add(kUserInfoAccount, "u", "{}"));
  ASSERT_TRUE(manager_->Logout());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(secrets_->items.empty());

  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  ASSERT_TRUE(manager_->Logout()) << "the service's 500 is ignored";
  const auto sent = requestsTo("/api/v1/auth/logout");
  // One request in all, so the earlier Logout, made without tokens, added none.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("authorization"), "Bearer acc-1");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_FALSE(manager_->IsLoggedIn());
  EXPECT_EQ(manager_->GetUser(), nullptr);
  EXPECT_FALSE(manager_->GetAccessToken());
  EXPECT_TRUE(secrets_->items.empty());
}

// Reads a pinned record and drops the line ends at its tail, which a text file usually has and the
// request bodies it is compared with do not.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // A file that cannot be opened also reads as empty and is reported here. ASSERT would not
  // compile in a function that returns a value, so the test goes on with the empty text.
  EXPECT_FALSE(s.empty()) << "missing fixture " << name;
  return s;
}

// The sign-in and refresh exchanges match the service's pinned wire records, both ways.
TEST_F(ManagerTest, SignInAndRefreshSpeakThePinnedRecords) {
  service_.login = FaultReply::Json(200, fixture("login_response.json"));
  service_.refresh = FaultReply::Json(200, fixture("refresh_response.json"));
  auto user = manager_->Login("ada@example.com", "correct horse battery");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->ID, "5f0c2a8e9b1d4c3fa6e7b8d9c0a1f2e3");
  EXPECT_EQ(user->Handle, "ada");
  EXPECT_EQ(requestsTo("/api/v1/auth/login").at(0).body, fixture("login_request.json"));
  ASSERT_TRUE(manager_->Refresh());
  // Holds only if the refresh token taken from the login record is the one sent back.
  EXPECT_EQ(requestsTo("/api/v1/auth/refresh").at(0).body, fixture("refresh_request.json"));
  EXPECT_EQ(*manager_->GetAccessToken(), "A1j9W7l6V7o8I0f9X6n7M5x8D4s7L8b2G6s0D7z9Q0h");
}

TEST_F(ManagerTest, TheTokenGoesOnlyToAPathOfTheSignedInServer) {
  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  const std::string_view kRefused[] = {
      "http://elsewhere.test/api/v1/sync/manifest",
      "//elsewhere.test/api/v1/sync/manifest",
      "@elsewhere.test/api/v1/sync/manifest",
      "api/v1/sync/manifest",
      "/api/v1/x\r\nHost: elsewhere.test",
      "/other",
      "/api//elsewhere.test",
      "",
  };
  for (std::string_view path : kRefused) {
    SCOPED_TRACE(path);
    auto resp = manager_->AuthenticatedRequest("GET", path, std::nullopt);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), "not a service path");
  }
  EXPECT_TRUE(requestsTo("/api/v1/sync/manifest").empty());
  auto ok = manager_->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  // Element 0 being this request shows again that no refused path reached the endpoint.
  EXPECT_EQ(requestsTo("/api/v1/sync/manifest").at(0).Header("authorization"), "Bearer acc-1");
}

TEST_F(ManagerTest, ConcurrentRequestsAcrossATokenRotation) {
  ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
  // All threads start with a token the service no longer accepts, so several 401 answers and
  // refreshes can overlap.
  service_.validToken = "rotated";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto resp = manager_->AuthenticatedRequest("POST", "/api/x", std::string("{}"));
        // Losing the new token to another thread's refresh gives a second 401, which is a valid
        // response but is not counted here.
        if (resp && resp->status == 200) ++ok;
        (void)manager_->IsLoggedIn();
        (void)manager_->GetUser();
      }
    });
  }
  // The join has to come before service_.refreshes is read, since that read takes no lock.
  for (auto& th : threads) th.join();
  // Each request either had a valid token or refreshed once; refreshes are not merged, so a
  // request can lose its fresh token to another's refresh and get a second 401.
  EXPECT_GE(ok.load(), 1);
  // Four threads with ten requests each make 40, and each request may refresh at most once.
  EXPECT_LE(service_.refreshes, 40);
  EXPECT_TRUE(manager_->IsLoggedIn());
}

}  // namespace
}  // namespace auth
