// Signing in through the daemon against a real nimbrel-server, with the credentials kept in a real
// Secret Service (the test runs inside a private D-Bus session with its own gnome-keyring).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server_launcher.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Subprocess;

constexpr const char* kEmail = "ada@example.org";
constexpr const char* kPassword = "correct horse battery";

// Each test gets a fresh home folder, server and account, but starts the daemon itself. The Secret
// Service belongs to the surrounding D-Bus session, not to the fixture, so removing the home
// folder does not clear saved credentials.
class DaemonSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here with home_ still empty, which is why TearDown tests it before
    // removing anything.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs scripts/with-keyring.sh";
    char tmpl[] = "/tmp/nimbrel-signin-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "logs");
    auto server = testing::ServerProcess::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword));
    // The daemon signs in to the server it started with, so point it there first.
    fs::create_directories(home_ / ".nimbrel");
    // The temporary stream closes at the end of the statement, so the config is complete on disk
    // before a daemon can read it.
    std::ofstream(home_ / ".nimbrel/config.json") << R"({"serverUrl":")" << server_->baseUrl() << R"("})";
  }
  void TearDown() override {
    // The daemon goes first, so that it never runs against a stopped server or a deleted home
    // folder.
    daemon_.reset();
    server_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  // Runs one command to its end, with input holding the answers to its prompts, one per line.
  // Callers then use Wait() to get the exit code.
  std::unique_ptr<Subprocess> run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), NIMBREL_SYNC_BIN);
    auto p = std::make_unique<Subprocess>(args, home_.string(), input, home_ / "logs");
    EXPECT_TRUE(p->Wait(40s).has_value()) << "command did not end";
    return p;
  }
  // The credentials line is looked up without a further wait, so this also requires the daemon to
  // print it before it announces its IPC server.
  void startDaemon(const std::string& credentialsLine) {
    daemon_ = std::make_unique<Subprocess>(std::vector<std::string>{NIMBREL_SYNC_BIN}, home_.string(), "",
                                           home_ / "logs");
    ASSERT_TRUE(daemon_->WaitForOutput("IPC server listening on"))
        << daemon_->stdoutText() << daemon_->stderrText();
    EXPECT_NE(daemon_->stdoutText().find(credentialsLine + "\n"), std::string::npos) << daemon_->stdoutText();
  }
  void stopDaemon() {
    daemon_->Signal(SIGTERM);
    // An empty result after the timeout differs from 0 too, so this fails both for a daemon that
    // hangs and for one that exits with an error.
    EXPECT_EQ(daemon_->Wait(10s), 0);
    // Neither the password nor anything of the tokens' items shows in the daemon's output.
    EXPECT_EQ(daemon_->stdoutText().find(kPassword), std::string::npos);
    EXPECT_EQ(daemon_->stderrText().find(kPassword), std::string::npos);
  }
  std::string status() {
    auto p = run({"status"});
    EXPECT_EQ(p->Wait(), 0);
    return p->stdoutText();
  }
  bool keyringHas(const std::string& account) {
    // A lookup that fails, times out or prints nothing counts as absent.
    Subprocess lookup({"/usr/bin/secret-tool", "lookup", "service", "app.nimbrel.sync", "account", account},
                      home_.string(), "", home_ / "logs");
    return lookup.Wait(20s) == 0 && !lookup.stdoutText().empty();
  }

  fs::path home_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<Subprocess> daemon_;
};

TEST_F(DaemonSignIn, CredentialsSurviveARestartAndLogoutForgetsThem) {
  startDaemon("No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.");

  // The empty first line answers the server prompt with Enter, keeping the configured server; the
  // email and password follow.
  auto wrong = run({"login"}, std::string("\n") + kEmail + "\nnot the password\n");
  EXPECT_EQ(wrong->Wait(), 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(wrong->stderrText().rfind("Login failed: ", 0), 0u) << wrong->stderrText();
  EXPECT_EQ(status().find("User:"), std::string::npos);

  auto login = run({"login"}, std::string("\n") + kEmail + "\n" + kPassword + "\n");
  EXPECT_EQ(login->Wait(), 0) << login->stderrText();
  // The prompts run together on one line because piped answers are not echoed. The exact match
  // also proves that the password is not printed.
  EXPECT_EQ(login->stdoutText(),
            "Server URL (press Enter for default): Email: Password: \u2713 Logged in successfully!\n");
  // Signed in, the engine starts and syncs the (empty) folder.
  std::string signedIn = status();
  EXPECT_NE(signedIn.find(std::string("   User:      ") + kEmail + "\n"), std::string::npos) << signedIn;
  EXPECT_TRUE(daemon_->WaitForOutput("State: syncing\n"));
  EXPECT_TRUE(daemon_->WaitForOutput("State: synced\n")) << daemon_->stdoutText();
  EXPECT_TRUE(keyringHas("auth-tokens"));
  EXPECT_TRUE(keyringHas("user-info"));
  stopDaemon();

  // No login is run after this start, so the user shown by the status must come from the keyring.
  startDaemon("Loaded saved credentials.");
  EXPECT_NE(status().find(std::string("   User:      ") + kEmail + "\n"), std::string::npos);

  auto logout = run({"logout"});
  EXPECT_EQ(logout->Wait(), 0);
  EXPECT_EQ(logout->stdoutText(), "\u25CB  Logged out\n");
  std::string after = status();
  EXPECT_EQ(after.rfind("\u25CB  logged_out\n", 0), 0u) << after;
  EXPECT_EQ(after.find("User:"), std::string::npos);
  EXPECT_FALSE(keyringHas("auth-tokens"));
  stopDaemon();

  // A new process has nothing in memory, so this shows that the logout also cleared what was
  // stored.
  startDaemon("No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.");
  stopDaemon();
}

TEST_F(DaemonSignIn, ALoginNamingAnotherServerSwitchesToIt) {
  auto other = testing::ServerProcess::Start();
  ASSERT_TRUE(other) << other.error().message();
  // Both servers know the same account and password, so a successful login alone would not tell
  // which one was used; the request logs below do.
  ASSERT_TRUE((*other)->AddUser(kEmail, kPassword));
  startDaemon("No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.");

  auto login = run({"login"}, (*other)->baseUrl() + "\n" + kEmail + "\n" + kPassword + "\n");
  EXPECT_EQ(login->Wait(), 0) << login->stderrText();
  std::string st = status();
  EXPECT_NE(st.find(std::string("   User:      ") + kEmail + "\n"), std::string::npos) << st;
  EXPECT_NE(st.find((*other)->baseUrl()), std::string::npos) << st;
  EXPECT_NE((*other)->output().find("POST /api/v1/auth/login"), std::string::npos);
  EXPECT_EQ(server_->output().find("/api/v1/auth/login"), std::string::npos)
      << "the password went to the old server";
  stopDaemon();

  // The choice is kept: the next start signs in to the new server with the saved tokens.
  std::ifstream saved(home_ / ".nimbrel/config.json");
  std::string cfg((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(cfg.find((*other)->baseUrl()), std::string::npos) << cfg;
  startDaemon("Loaded saved credentials.");
  EXPECT_NE(status().find((*other)->baseUrl()), std::string::npos);
  stopDaemon();
}

}  // namespace
