// Credential storage against a real Secret Service. Each suite runs in a process of its own
// (see CMakeLists.txt): Keyring and LockedKeyring inside a private D-Bus session with an unlocked
// gnome-keyring, NoDefaultKeyring with a secrets service that the bus starts on demand and that has
// no keyring yet, NoSecretService with a session bus address that leads nowhere.

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "auth/credentials.h"
#include "auth/manager.h"
#include "auth/secret_store.h"
#include "fault_http_server.h"

namespace auth {
namespace {

using namespace std::chrono;

// SECRET_SCHEMA_DONT_MATCH_NAME makes libsecret compare the attributes alone, so a search by
// service and account also finds items stored under another schema name. The null entry ends the
// attribute list, and the schema is static because callers keep the pointer.
const SecretSchema* looseSchema() {
  static const SecretSchema kSchema = {"test.any",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &kSchema;
}

// Copies of an item's texts, which stay valid after the libsecret objects are released.
struct RawItem {
  std::string label;
  std::string secret;
};

// Every item of (service, account), read straight from the Secret Service.
std::vector<RawItem> rawItems(const char* service, const char* account) {
  // The table has no destroy functions and merely borrows its strings, so both arguments must live
  // until it is released below.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account));
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_NE(svc, nullptr);
  // SECRET_SEARCH_ALL returns every match instead of the first, which lets a test see duplicates.
  // Without SECRET_SEARCH_LOAD_SECRETS the items would come back without their secret values.
  GList* items = secret_service_search_sync(
      svc, looseSchema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err);
  std::vector<RawItem> out;
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    RawItem raw;
    gchar* label = secret_item_get_label(item);
    raw.label = label;
    g_free(label);
    // An item whose secret was not loaded, for example because it is locked, keeps an empty text
    // here. The value is a reference of its own and is released after the copy.
    if (SecretValue* v = secret_item_get_secret(item)) {
      raw.secret = secret_value_get_text(v);
      secret_value_unref(v);
    }
    out.push_back(raw);
  }
  // Drops the reference held on each item together with the list cells.
  g_list_free_full(items, g_object_unref);
  g_object_unref(svc);
  g_hash_table_unref(attrs);
  return out;
}

// Writes an item past the code under test, under a service of the test's choice. A failed
// assertion in this helper returns from the helper alone; the calling test goes on.
void storeRaw(const char* service, const char* account, const char* secret) {
  GError* err = nullptr;
  ASSERT_TRUE(secret_password_store_sync(looseSchema(), SECRET_COLLECTION_DEFAULT, "other", secret, nullptr,
                                         &err, "service", service, "account", account, nullptr));
}

bool hasSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// "description (number)" at the end of an error text.
const std::regex kStatusForm(R"(.+ \(-?[0-9]+\)$)");

// Walks one item of each kind through its life and compares what Credentials returns with what the
// Secret Service really holds. The first checks expect a keyring without these items.
TEST(Keyring, StoresLoadsReplacesAndDeletes) {
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session bus: run through scripts/with-keyring.sh";
  auto store = NewSecretServiceStore();
  Credentials creds(*store);

  auto missing = creds.loadTokens();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no tokens found in keychain");
  EXPECT_EQ(creds.loadUserInfo().error().message(), "no user info found in keychain");

  ASSERT_TRUE(creds.storeTokens({"a1", "r1"}));
  // The second store for the same account must leave one item holding a2 and r2, not two items or
  // the old pair.
  ASSERT_TRUE(creds.storeTokens({"a2", "r2"}));
  auto items = rawItems(kKeychainService, kTokensAccount);
  ASSERT_EQ(items.size(), 1u) << "a store replaces the item";
  EXPECT_EQ(items[0].label, "Nimbrel - Auth Tokens");
  EXPECT_EQ(items[0].secret, R"({"accessToken":"a2","refreshToken":"r2"})");
  EXPECT_EQ(*creds.loadTokens(), (Tokens{"a2", "r2"}));

  // An empty handle is left out of the JSON and reads back as empty. The second case also
  // overwrites the first, so the handle "ann" must be gone.
  const struct {
    UserInfo user;
    const char* json;
  } kUsers[] = {
      {{"u1", "ann@example.com", "ann"}, R"({"id":"u1","email":"ann@example.com","handle":"ann"})"},
      {{"u1", "ann@example.com", ""}, R"({"id":"u1","email":"ann@example.com"})"},
  };
  for (const auto& c : kUsers) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(creds.storeUserInfo(c.user));
    items = rawItems(kKeychainService, kUserInfoAccount);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Nimbrel - User Info");
    EXPECT_EQ(items[0].secret, c.json);
    EXPECT_EQ(*creds.loadUserInfo(), c.user);
  }

  // Items of the same account under another service are neither read nor deleted.
  storeRaw("other.service", kTokensAccount, R"({"accessToken":"theirs"})");
  // Both services now have an item for this account; the delete must match on service as well as
  // account.
  creds.deleteTokens();
  EXPECT_EQ(creds.loadTokens().error().message(), "no tokens found in keychain");
  EXPECT_EQ(rawItems("other.service", kTokensAccount).size(), 1u);
  EXPECT_EQ(rawItems(kKeychainService, kUserInfoAccount).size(), 1u) << "only the tokens item goes";
  creds.deleteUserInfo();
  creds.deleteUserInfo();  // deleting nothing is fine
  EXPECT_TRUE(rawItems(kKeychainService, kUserInfoAccount).empty());
}

// Puts texts into the store directly, since Credentials itself writes nothing but encoded records,
// and checks that each kind of damage gets its own message.
TEST(Keyring, DamagedItemsFailToDecode) {
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session bus: run through scripts/with-keyring.sh";
  auto store = NewSecretServiceStore();
  Credentials creds(*store);
  const struct {
    const char* stored;
    const char* wantTokens;
  } kCases[] = {
      {"not json", "unmarshal tokens: invalid JSON"},
      {"[1,2]", "unmarshal tokens: not a JSON object"},
      {R"({"accessToken":5})", "unmarshal tokens: \"accessToken\" must be a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    // On the first pass there may be nothing to remove, and Remove has to report success for that
    // too.
    ASSERT_TRUE(store->Remove(kTokensAccount));
    ASSERT_TRUE(store->Add(kTokensAccount, "x", c.stored));
    auto got = creds.loadTokens();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantTokens);
  }
  ASSERT_TRUE(store->Remove(kTokensAccount));
  // Unknown members are skipped and a null string reads as empty, so this text decodes to "a" and
  // "".
  ASSERT_TRUE(store->Add(kTokensAccount, "x", R"({"accessToken":"a","extra":[1],"refreshToken":null})"));
  EXPECT_EQ(*creds.loadTokens(), (Tokens{"a", ""}));
  creds.deleteTokens();
}

// Login hands out acc-1 but the server accepts acc-2 alone, so the first authenticated request
// must go through a refresh. Later the server refuses everything, which ends the sign-in and
// leaves the user record.
TEST(Keyring, SignInSurvivesARestartAndARefusedRefreshKeepsTheUser) {
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session bus: run through scripts/with-keyring.sh";
  ::testing::FaultHttpServer server([](const ::testing::FaultRequest& r) {
    if (r.target == "/api/v1/auth/login") {
      return ::testing::FaultReply::Json(
          200,
          R"({"user":{"id":"u1","email":"ann@example.com"},"accessToken":"acc-1","refreshToken":"ref-1"})");
    }
    if (r.target == "/api/v1/auth/refresh") {
      return ::testing::FaultReply::Json(200, R"({"accessToken":"acc-2","refreshToken":"ref-2"})");
    }
    return ::testing::FaultReply::Json(r.Header("authorization") == "Bearer acc-2" ? 200 : 401, "{}");
  });
  // Each manager starts with empty memory and shares nothing but the keyring with the one before,
  // which is what a restarted daemon finds.
  auto newManager = [&] {
    return std::make_unique<Manager>(server.BaseURL(), http::NewCurlClient(http::ServiceOptions()),
                                     NewSecretServiceStore());
  };
  {
    // The inner block destroys this manager before the next one is made.
    auto first = newManager();
    ASSERT_TRUE(first->Login("ann@example.com", "pw"));
  }
  auto second = newManager();  // the next daemon run
  ASSERT_TRUE(second->LoadSaved());
  EXPECT_TRUE(second->IsLoggedIn());
  EXPECT_EQ(second->GetUser()->Email, "ann@example.com");
  // Sent with acc-1 and answered 401, then refreshed with ref-1, then sent again with acc-2 and
  // answered 200.
  auto resp = second->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << "refreshed once and resent";
  // The refreshed pair must reach the keyring as well as memory, or the next run would start from
  // the replaced tokens.
  EXPECT_EQ(rawItems(kKeychainService, kTokensAccount).at(0).secret,
            R"({"accessToken":"acc-2","refreshToken":"ref-2"})");

  // From here each target answers 401, so both the request with acc-2 and the refresh that follows
  // are refused.
  server.SetHandler([](const ::testing::FaultRequest&) {
    return ::testing::FaultReply::Json(401, R"({"error":"revoked"})");
  });
  auto refused = second->AuthenticatedRequest("GET", "/api/v1/sync/manifest", std::nullopt);
  ASSERT_FALSE(refused);
  // The outer prefix comes from AuthenticatedRequest, the inner one with the status and body from
  // Refresh.
  EXPECT_EQ(refused.error().message(),
            R"(token refresh failed: refresh failed (HTTP 401): {"error":"revoked"})");
  EXPECT_FALSE(second->IsLoggedIn());
  EXPECT_TRUE(rawItems(kKeychainService, kTokensAccount).empty());
  EXPECT_EQ(rawItems(kKeychainService, kUserInfoAccount).size(), 1u);

  // A user record alone is not a sign-in: loading stops at the missing tokens.
  auto third = newManager();
  EXPECT_EQ(third->LoadSaved().error().message(), "no tokens found in keychain");
  // This manager has no tokens in memory, so Logout sends no request, yet it still removes the
  // saved user record.
  ASSERT_TRUE(third->Logout());
  EXPECT_TRUE(rawItems(kKeychainService, kUserInfoAccount).empty());
}

// Saves tokens while the keyring is open, locks it, and then expects both a store and a load to
// fail in time instead of waiting for someone to unlock it.
TEST(LockedKeyring, FailsFastWithoutPrompting) {
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session bus: run through scripts/with-keyring.sh";
  auto store = NewSecretServiceStore(seconds(3));
  Credentials creds(*store);
  ASSERT_TRUE(creds.storeTokens({"a", "r"}));

  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(svc, nullptr);
  // The alias is resolved to the real collection, because locking takes the object and not its
  // name.
  SecretCollection* coll =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr);
  // The list borrows the collection, so g_list_free releases only the cells and the collection is
  // released separately.
  GList* objects = g_list_append(nullptr, coll);
  ASSERT_TRUE(secret_service_lock_sync(svc, objects, nullptr, nullptr, &err));
  g_list_free(objects);
  g_object_unref(coll);
  g_object_unref(svc);

  // The clock starts after the set-up, so the limit covers just the two calls on the locked
  // keyring.
  const auto start = steady_clock::now();
  auto st = creds.storeTokens({"b", "s"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add keychain item: default keyring is locked (-3)");
  auto loaded = creds.loadTokens();
  ASSERT_FALSE(loaded);
  // For the load only the form is fixed: some text followed by a number in parentheses.
  EXPECT_TRUE(std::regex_match(loaded.error().message(), kStatusForm)) << loaded.error().message();
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

// Storing needs a default keyring and must fail rather than ask the user to create one. Loading
// searches what exists, finds nothing, and so reports plainly missing tokens.
TEST(NoDefaultKeyring, FailsFastWithoutPrompting) {
  if (!hasSessionBus()) GTEST_SKIP() << "no D-Bus session bus: run through scripts/with-keyring.sh";
  auto store = NewSecretServiceStore(seconds(5));
  Credentials creds(*store);
  const auto start = steady_clock::now();
  auto st = creds.storeTokens({"a", "r"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add keychain item: no default keyring (-1)");
  EXPECT_EQ(creds.loadTokens().error().message(), "no tokens found in keychain");
  EXPECT_LT(steady_clock::now() - start, seconds(5));
}

// Nothing listens at this path, so connecting fails straight away. The address is replaced for the
// whole process, which is why it is set before the store is made and why this suite needs no
// session bus.
TEST(NoSecretService, DeadBusFailsFast) {
  const std::string dead = (std::filesystem::temp_directory_path() / "nimbrel-no-bus-here").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dead).c_str(), 1);
  auto store = NewSecretServiceStore();
  Credentials creds(*store);
  const auto start = steady_clock::now();
  auto st = creds.storeTokens({"a", "r"});
  ASSERT_FALSE(st);
  // Finding the prefix at position 0 means the text starts with it; the rest depends on the bus
  // error and is checked by form only.
  EXPECT_EQ(st.error().message().rfind("add keychain item: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(std::regex_match(st.error().message(), kStatusForm)) << st.error().message();
  auto loaded = creds.loadTokens();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("query keychain: ", 0), 0u) << loaded.error().message();
  EXPECT_TRUE(std::regex_match(loaded.error().message(), kStatusForm)) << loaded.error().message();
  // Deleting returns no error to check; it is called so that its duration counts towards the limit
  // below.
  creds.deleteTokens();
  EXPECT_LT(steady_clock::now() - start, seconds(2));
}

TEST(NoSecretService, SilentBusEndsAtTheDeadline) {
  // A socket that takes connections and never says a word: the D-Bus handshake would wait forever.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("nimbrel-silent-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes running side by side off each other's socket.
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections from the backlog without an accept call, so the client
  // connects and then waits for bytes that never come.
  ASSERT_EQ(::listen(fd, 16), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  auto store = NewSecretServiceStore(milliseconds(1000));
  Credentials creds(*store);
  const auto start = steady_clock::now();
  auto loaded = creds.loadTokens();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "query keychain: secret service did not answer within 1000 ms (-2)");
  EXPECT_TRUE(loaded.error().Is(base::ErrorCode::kTimeout));
  // Once the service is known to be silent, later calls fail at once instead of waiting again.
  auto st = creds.storeTokens({"a", "r"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add keychain item: secret service did not answer within 1000 ms (-2)");
  EXPECT_FALSE(creds.loadUserInfo());
  // Three calls that each waited 1000 ms would take 3000 ms and break this limit; a single wait
  // leaves 1500 ms to spare.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500)) << "one deadline in all";
  ::close(fd);
  // Closing the descriptor does not remove the socket's file, so the directory is deleted with it.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace auth
