#pragma once

// Two devices of one account against the real nimbrel-server on loopback: each device is a HOME with
// its configuration, sync folder and nimbrel-sync daemon, with its own Secret Service (the test's own
// session for the first, a private one for the second), driven through the command line as a user
// would. Shared by the end-to-end sync tests.
//
// With NIMBREL_TEST_INSTANCES=2 (and NIMBREL_TEST_METADATA=postgresql) the service is two instances on
// one database and data folder behind a balancer that sends each request to the next instance, so
// that every request sequence of a device, and every change one device makes, crosses instances.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "keyring_session.h"
#include "server_launcher.h"
#include "subprocess.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";
constexpr const char* kPassword = "correct horse battery";

inline void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}
// The one file in `dir` whose name starts with `prefix` and ends with `suffix`, or empty.
inline fs::path findCopy(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return e.path();
  }
  return {};
}

// One device: a HOME with its configuration, sync folder and daemon.
struct Device {
  fs::path home;
  std::vector<std::string> env;  // the daemon's Secret Service, when not the test's own
  std::unique_ptr<Subprocess> daemon;
  fs::path folder() const { return home / "Sync"; }
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    char tmpl[] = "/tmp/nimbrel-sync-e2e-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    auto server = testing::ServerProcess::Start(serverOptions());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kAnn, kPassword));
    ASSERT_TRUE(server_->AddUser(kBob, kPassword));
    // Device A uses the test's own Secret Service, shared by the tests of this binary: a sign-in saved
    // by an earlier test must not sign A in to this test's fresh service.
    for (const char* account : {"auth-tokens", "user-info"}) {
      Subprocess clear({"/usr/bin/secret-tool", "clear", "service", "app.nimbrel.sync", "account", account},
                       base_.string(), "", base_);
      ASSERT_TRUE(clear.Wait(20s).has_value());
    }
    a_.home = base_ / "a";
    b_.home = base_ / "b";
    for (Device* d : {&a_, &b_}) {
      fs::create_directories(d->home / "logs");
      configure(*d, "null", "null");
    }
    std::string error;
    ASSERT_TRUE(keyring_.Start(base_ / "keyring-b", error)) << error;
    b_.env = keyring_.env();
  }
  // How the test's server runs (a test may put its contents in an object store, say).
  virtual testing::ServerProcess::Options serverOptions() { return {}; }

  void TearDown() override {
    a_.daemon.reset();
    b_.daemon.reset();
    server_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }

  void configure(const Device& d, const std::string& include, const std::string& exclude,
                 const std::string& folder = "") {
    fs::create_directories(d.home / ".nimbrel");
    std::ofstream(d.home / ".nimbrel/config.json")
        << R"({"serverUrl":")" << server_->baseUrl() << R"(","syncFolder":")"
        << (folder.empty() ? d.folder().string() : folder) << R"(","selectiveSync":{"include":)" << include
        << R"(,"exclude":)" << exclude << "}}";
  }
  std::unique_ptr<Subprocess> cli(const Device& d, std::vector<std::string> args,
                                  const std::string& input = "") {
    args.insert(args.begin(), NIMBREL_SYNC_BIN);
    auto p = std::make_unique<Subprocess>(args, d.home.string(), input, d.home / "logs", d.env);
    EXPECT_TRUE(p->Wait(40s).has_value()) << "command did not end";
    return p;
  }
  void start(Device& d) {
    d.daemon = std::make_unique<Subprocess>(std::vector<std::string>{NIMBREL_SYNC_BIN}, d.home.string(), "",
                                            d.home / "logs", d.env);
    ASSERT_TRUE(d.daemon->WaitForOutput("IPC server listening on")) << d.daemon->stderrText();
  }
  void stop(Device& d) {
    d.daemon->Signal(SIGTERM);
    EXPECT_EQ(d.daemon->Wait(30s), 0) << d.daemon->stdoutText() << d.daemon->stderrText();
  }
  void login(Device& d, const std::string& email) {
    auto p = cli(d, {"login"}, std::string("\n") + email + "\n" + kPassword + "\n");
    ASSERT_EQ(p->Wait(), 0) << p->stderrText();
  }
  // Waits until the daemon has completed `n` start-up syncs since it started.
  void waitSynced(Device& d, size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count(d.daemon->stdoutText(), "Full reconciliation complete\n") < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << d.daemon->stdoutText();
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string status(const Device& d) {
    auto p = cli(d, {"status"});
    EXPECT_EQ(p->Wait(), 0);
    return p->stdoutText();
  }
  std::string listing(const std::string& email = kAnn) {
    auto out = server_->RunCommand({"file", "ls", email});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
  bool onServer(const std::string& path, const std::string& email = kAnn) {
    // Whole lines only: "/moved/notes.txt" is not "/notes.txt".
    const std::string ls = "\n" + listing(email);
    return ls.find("\n" + path + "\t") != std::string::npos ||
           ls.find("\n" + path + "/\t") != std::string::npos;
  }

  fs::path base_;
  std::unique_ptr<testing::ServerProcess> server_;
  e2e::PrivateKeyring keyring_;
  Device a_, b_;
};

}  // namespace e2e
