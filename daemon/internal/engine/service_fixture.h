#pragma once

// Test fixtures for the parts of the engine that talk to the service: a sync folder and a state
// database in a temporary folder, and either the real nimbrel-server on loopback (RealService) or a
// scripted one for the faults a real service will not produce (ScriptedService). Both sign in for
// real with an in-memory secret store.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "auth/manager.h"
#include "fault_file_system.h"
#include "fault_http_server.h"
#include "fs/local_file_system.h"
#include "memory_secrets.h"
#include "remote/client.h"
#include "server_launcher.h"
#include "state/store.h"
#include "temp_folder.h"

namespace engine::test {

inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// `text` with the random tag of every temporary file name written as "<tag>".
inline std::string untagged(const std::string& text) {
  static const std::regex kTag(R"(\.[0-9a-f]{16}\.nimbrel-tmp)");
  return std::regex_replace(text, kTag, ".<tag>.nimbrel-tmp");
}

// A FileSystem that forwards to one it borrows, for handing a test's folder to an owner.
class BorrowedFolder final : public fs::FileSystem {
 public:
  explicit BorrowedFolder(fs::FileSystem& real) : real_(real) {}
  base::Result<fs::FileInfo> Stat(std::string_view p, fs::Follow f) override { return real_.Stat(p, f); }
  base::Result<std::vector<fs::DirEntry>> List(std::string_view p) override { return real_.List(p); }
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view p, fs::Follow f) override {
    return real_.OpenRead(p, f);
  }
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view p, mode_t m,
                                                          fs::Create c) override {
    return real_.CreateFile(p, m, c);
  }
  base::Status MakeDirs(std::string_view p, mode_t m) override { return real_.MakeDirs(p, m); }
  base::Status Remove(std::string_view p) override { return real_.Remove(p); }
  base::Status RemoveDir(std::string_view p) override { return real_.RemoveDir(p); }
  base::Status Rename(std::string_view a, std::string_view b) override { return real_.Rename(a, b); }
  base::Result<bool> RenameNoReplace(std::string_view a, std::string_view b) override {
    return real_.RenameNoReplace(a, b);
  }

 private:
  fs::FileSystem& real_;
};

// Waits up to `timeout` for `done` to hold, looking every few milliseconds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The folder, its file-system seam (with faults on demand) and the state database.
class FolderAndStore : public ::testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    auto store = state::Store::Open((base_ / "state" / "sync-state.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    local_ = std::make_unique<fs::LocalFileSystem>(root().string());
    faults_ = std::make_unique<::testing::FaultFileSystem>(*local_);
  }
  void TearDown() override {
    store_.reset();
    TempFolder::TearDown();
  }

  // Every file below the folder whose name ends in the temporary suffix.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.size() >= 12 && name.ends_with(".nimbrel-tmp")) out.push_back(e.path().string());
    }
    return out;
  }
  state::PendingOp opOf(const std::string& path, state::OpKind kind) {
    auto ops = store_->GetPendingOps();
    for (const auto& op : *ops) {
      if (op.Path == path && op.Kind == kind) return op;
    }
    return {};
  }

  std::unique_ptr<state::Store> store_;
  std::unique_ptr<fs::LocalFileSystem> local_;
  std::unique_ptr<::testing::FaultFileSystem> faults_;
};

// The real service, signed in as kEmail.
class RealService : public FolderAndStore {
 protected:
  static constexpr const char* kEmail = "ann@example.com";
  static constexpr const char* kPassword = "correct horse battery";

  void SetUp() override {
    FolderAndStore::SetUp();
    if (HasFatalFailure()) return;
    auto server = ::testing::ServerProcess::Start(serverOptions());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword));
    manager_ = signIn(kEmail, kPassword);
    ASSERT_TRUE(manager_);
    client_ = remote::NewClient(manager_.get());
  }
  // How the service is started; a fixture may throttle it or add fault rules.
  virtual ::testing::ServerProcess::Options serverOptions() const { return {}; }

  void TearDown() override {
    client_.reset();
    manager_.reset();
    server_.reset();
    FolderAndStore::TearDown();
  }

  std::unique_ptr<auth::Manager> signIn(const std::string& email, const std::string& password) {
    auto m = std::make_unique<auth::Manager>(server_->baseUrl(), http::NewCurlClient(http::ServiceOptions()),
                                             std::make_unique<::testing::MemorySecrets>());
    auto user = m->Login(email, password);
    EXPECT_TRUE(user) << user.error().message();
    return user ? std::move(m) : nullptr;
  }

  // "path\tsize\tsha256\tupdated" or "path/\t-\t-\tupdated" per entry of the account's store, as the
  // server lists it.
  std::string listing(const std::string& email = kEmail) {
    auto out = server_->RunCommand({"file", "ls", email});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
  std::string serverLine(const std::string& path, const std::string& content) {
    return path + "\t" + std::to_string(content.size()) + "\t" + sha256Hex(content) + "\t";
  }

  std::unique_ptr<::testing::ServerProcess> server_;
  std::unique_ptr<auth::Manager> manager_;
  std::unique_ptr<remote::Client> client_;
};

// A scripted service: sign-in succeeds, every other request goes to the route the test sets. The
// transfer client gives up on a transfer that moves nothing for a second.
class ScriptedService : public FolderAndStore {
 protected:
  using Route = std::function<::testing::FaultReply(const ::testing::FaultRequest&)>;

  void SetUp() override {
    FolderAndStore::SetUp();
    if (HasFatalFailure()) return;
    manager_ = std::make_unique<auth::Manager>(server_.BaseURL(), http::NewCurlClient(http::ServiceOptions()),
                                               std::make_unique<::testing::MemorySecrets>());
    ASSERT_TRUE(manager_->Login("ann@example.com", "pw"));
    http::Options transfer = http::TransferOptions();
    transfer.stallTimeout = std::chrono::seconds(1);
    client_ = std::make_unique<remote::Client>(manager_.get(), http::NewCurlClient(transfer));
  }

  void setRoute(Route route) {
    std::lock_guard lock(mu_);
    route_ = std::move(route);
  }
  ::testing::FaultReply handle(const ::testing::FaultRequest& r) {
    if (r.target == "/api/v1/auth/login") {
      return ::testing::FaultReply::Json(
          200,
          R"({"user":{"id":"u1","email":"ann@example.com"},"accessToken":"acc-1","refreshToken":"ref-1"})");
    }
    Route route;
    {
      std::lock_guard lock(mu_);
      route = route_;
    }
    return route ? route(r) : ::testing::FaultReply::Status(404, "no route");
  }
  // The value of the JSON field "path" in a request body (enough for the bodies the client sends).
  static std::string pathOf(const ::testing::FaultRequest& r) {
    const auto key = r.body.find("\"path\":\"");
    if (key == std::string::npos) return "";
    const auto start = key + 8;
    return r.body.substr(start, r.body.find('"', start) - start);
  }
  // The URL of the scripted storage for `path`.
  std::string blobURL(const std::string& name) const { return server_.BaseURL() + "/blob/" + name; }

  std::mutex mu_;
  Route route_;  // guarded by mu_
  ::testing::FaultHttpServer server_{[this](const ::testing::FaultRequest& r) { return handle(r); }};
  std::unique_ptr<auth::Manager> manager_;
  std::unique_ptr<remote::Client> client_;
};

// A gate a scripted route can hold requests at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Blocks the caller until Open (at most 20 seconds).
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  // Waits until `n` callers are held.
  bool WaitForHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace engine::test
