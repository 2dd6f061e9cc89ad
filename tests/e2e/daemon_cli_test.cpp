// The nimbrel-sync executable as a user meets it: the usage and exit codes, the daemon's start-up and
// shutdown lines, and the command-line client against a live daemon, a scripted one and none.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Subprocess;

const std::string kUsage =
    "Nimbrel Daemon\n\nUsage:\n"
    "  nimbrel-sync              Start the daemon\n"
    "  nimbrel-sync status       Show sync status\n"
    "  nimbrel-sync pause        Pause syncing\n"
    "  nimbrel-sync resume       Resume syncing\n"
    "  nimbrel-sync login        Login to Nimbrel\n"
    "  nimbrel-sync logout       Logout and stop syncing\n"
    "  nimbrel-sync history PATH                      List the kept versions of a file\n"
    "  nimbrel-sync trash [--since DURATION] [FOLDER] List what was deleted (below FOLDER)\n"
    "  nimbrel-sync restore PATH [--version N]        Bring back version N (default: the newest kept)\n"
    "  nimbrel-sync restore --deleted --since DURATION [FOLDER]\n"
    "                                                 Bring back everything deleted in that time\n"
    "  nimbrel-sync ignore --defaults                 Print the built-in ignore patterns\n"
    "  nimbrel-sync conflicts                         List the conflict copies and their files\n"
    "  nimbrel-sync resolve PATH --keep mine|theirs|both\n"
    "                                                 Settle a conflict: keep one version (the other goes\n"
    "                                                 to the service's trash), or both\n"
    "  nimbrel-sync activity [-n N] [--follow]        Show what the daemon did lately\n"
    "  nimbrel-sync why PATH                          Explain why a file is synced, pending or not synced\n"
    "  nimbrel-sync not-synced [-n N] [--reason CODE] List what is not synced and why\n"
    "  nimbrel-sync help         Show this help\n"
    "\n"
    "PATH and FOLDER are paths in the sync folder, either as on disk (~/Nimbrel/docs/a.txt, ./a.txt)\n"
    "or relative to the sync folder (/docs/a.txt). DURATION is a number and a unit: 90s, 10m, 2h, 3d.\n";

class DaemonCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-e2e-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    logs_ = home_ / "logs";
    fs::create_directories(logs_);
  }
  void TearDown() override { fs::remove_all(home_); }

  std::unique_ptr<Subprocess> spawn(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), NIMBREL_SYNC_BIN);
    return std::make_unique<Subprocess>(args, home_.string(), input, logs_);
  }
  // Runs a short-lived command to its end.
  std::unique_ptr<Subprocess> run(std::vector<std::string> args, const std::string& input = "") {
    auto p = spawn(std::move(args), input);
    EXPECT_TRUE(p->Wait(20s).has_value()) << "command did not end";
    return p;
  }
  std::unique_ptr<Subprocess> startDaemon() {
    auto d = spawn({});
    EXPECT_TRUE(d->WaitForOutput("IPC server listening on")) << d->stdoutText() << d->stderrText();
    return d;
  }
  std::string sock() const { return (home_ / ".nimbrel/daemon.sock").string(); }

  fs::path home_, logs_;
};

TEST_F(DaemonCli, UsageAndExitCodes) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"help", "extra", "words"}, 0, ""},
      {{"HELP"}, 1, "Unknown command: HELP\n"},
      {{"sync now"}, 1, "Unknown command: sync now\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    auto p = run(c.args);
    EXPECT_EQ(p->Wait(), c.status);
    EXPECT_EQ(p->stdoutText(), kUsage);
    EXPECT_EQ(p->stderrText(), c.err);
  }
}

// The built-in ignore list needs no daemon; a wrong use says how it goes.
TEST_F(DaemonCli, IgnoreDefaultsPrintsTheBuiltInList) {
  auto p = run({"ignore", "--defaults"});
  EXPECT_EQ(p->Wait(), 0);
  const std::string out = p->stdoutText();
  for (const char* line : {"\\#*#\n", "*~\n", ".*.sw[a-p]\n", "~$*\n", ".~lock.*#\n", ".DS_Store\n",
                           "Thumbs.db\n", "*.crdownload\n", "*.part\n"}) {
    EXPECT_NE(out.find(std::string("\n") + line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("wal"), std::string::npos) << out;
  for (const auto& args : {std::vector<std::string>{"ignore"}, std::vector<std::string>{"ignore", "--all"}}) {
    auto bad = run(args);
    EXPECT_EQ(bad->Wait(), 1);
    EXPECT_EQ(bad->stdoutText(), "");
    EXPECT_EQ(bad->stderrText(), "Usage: nimbrel-sync ignore --defaults\n");
  }
}

TEST_F(DaemonCli, ClientWithoutDaemonSaysItIsNotRunning) {
  const std::string notRunning = "daemon not running (connect to " + sock() + " failed: dial unix " + sock() +
                                 ": connect: no such file or directory)";
  for (const char* cmd : {"status", "pause", "resume", "logout"}) {
    SCOPED_TRACE(cmd);
    auto p = run({cmd});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->stdoutText(), "");
    EXPECT_EQ(p->stderrText(), "Error: " + notRunning + "\n");
  }
  auto login = run({"login"}, "\nada@example.org\nsecret\n");
  EXPECT_EQ(login->Wait(), 1);
  EXPECT_EQ(login->stdoutText(), "Server URL (press Enter for default): Email: Password: ");
  EXPECT_EQ(login->stderrText(), "Login failed: " + notRunning + "\n");
}

TEST_F(DaemonCli, DaemonServesTheClientAndStopsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto daemon = startDaemon();
    const std::string folder = (home_ / "Nimbrel").string();
    EXPECT_EQ(
        daemon->stdoutText(),
        "Nimbrel Daemon starting...\n"
        "Config loaded: server=http://localhost, sync=" +
            folder +
            "\n"
            "No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.\n"
            "IPC server listening on " +
            sock() + "\n");

    auto status = run({"status"});
    EXPECT_EQ(status->Wait(), 0);
    EXPECT_EQ(status->stdoutText(),
              "\u25CB  logged_out\n   Folder:    " + folder + "\n   Server:    http://localhost\n");
    const struct {
      const char* cmd;
      const char* out;
    } kSimple[] = {{"pause", "\u23F8  Sync paused\n"},
                   {"resume", "\u25B6  Sync resumed\n"},
                   {"logout", "\u25CB  Logged out\n"}};
    for (const auto& c : kSimple) {
      auto p = run({c.cmd});
      EXPECT_EQ(p->Wait(), 0) << c.cmd;
      EXPECT_EQ(p->stdoutText(), c.out);
    }

    // An idle client holding a connection does not hold up the shutdown.
    int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock().copy(addr.sun_path, sock().size());
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    daemon->Signal(sig);
    EXPECT_EQ(daemon->Wait(10s), 0);
    std::string out = daemon->stdoutText();
    std::string expectedEnd = std::string("\nReceived ") + (sig == SIGINT ? "interrupt" : "terminated") +
                              ", shutting down gracefully...\nNimbrel Daemon stopped.\n";
    ASSERT_GE(out.size(), expectedEnd.size());
    EXPECT_EQ(out.substr(out.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(daemon->stderrText(), "");
    EXPECT_FALSE(fs::exists(sock()));
    ::close(idle);
  }
}

TEST_F(DaemonCli, BrokenConfigEndsStartupBeforeTheSocketExists) {
  fs::create_directories(home_ / ".nimbrel");
  std::ofstream(home_ / ".nimbrel/config.json") << R"({"maxConcurrency":"four"})";
  auto daemon = run({});
  EXPECT_EQ(daemon->Wait(), 1);
  EXPECT_EQ(daemon->stderrText().rfind("Failed to load config: parse config: ", 0), 0u)
      << daemon->stderrText();
  EXPECT_FALSE(fs::exists(sock()));
  std::ifstream in(home_ / ".nimbrel/config.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"maxConcurrency":"four"})");
}

TEST_F(DaemonCli, StaleSocketFromAKilledDaemonIsReplaced) {
  auto first = startDaemon();
  first->Signal(SIGKILL);
  first->Wait();
  ASSERT_TRUE(fs::exists(sock()));
  auto second = startDaemon();
  EXPECT_EQ(run({"status"})->Wait(), 0);
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s), 0);
}

// A scripted daemon on the control socket: answers one connection with `answer`, written in two
// pieces so that the client must read up to the line feed, and hands back the request it got.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& path, std::string answer) {
    fs::create_directories(fs::path(path).parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    thread_ = std::thread([this, answer = std::move(answer)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      std::string got;
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_ = got;
      std::size_t half = answer.size() / 2;
      ::send(c, answer.data(), half, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      ::send(c, answer.data() + half, answer.size() - half, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~ScriptedDaemon() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  nlohmann::json Request() {
    if (thread_.joinable()) thread_.join();
    return nlohmann::json::parse(request_, nullptr, false);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST_F(DaemonCli, StatusPrintsEveryDetailLineThatHasAValue) {
  ScriptedDaemon d(
      sock(), R"({"jsonrpc":"2.0","result":{"state":"error","pendingUploads":1,"pendingDownloads":0,)"
              R"("lastSync":"2026-12-15T05:00:00Z","syncFolder":"~/Nimbrel","serverUrl":"https://s.example",)"
              R"("userEmail":"ada@example.org","errorMessage":"fetch manifest: refused"},"id":1})"
              "\n");
  auto p = run({"status"});
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->stdoutText(),
            "\u26A0  error\n"
            "   User:      ada@example.org\n"
            "   Folder:    ~/Nimbrel\n"
            "   Server:    https://s.example\n"
            "   Pending:   \u21911 \u21930\n"
            "   Last sync: 2026-12-15T05:00:00Z\n"
            "   Error:     fetch manifest: refused\n");
  EXPECT_EQ(d.Request()["method"], "status");
  fs::remove(sock());

  // Transfers under way, printed as plain lines when the output is not a terminal.
  ScriptedDaemon busy(
      sock(),
      R"({"jsonrpc":"2.0","result":{"state":"syncing","pendingUploads":1,"pendingDownloads":0,)"
      R"("syncFolder":"~/Nimbrel","serverUrl":"https://s.example","pendingFiles":1,)"
      R"("pendingBytes":524288000,"transfers":[{"path":"/Vault/big.iso","direction":"up",)"
      R"("doneBytes":52428800,"totalBytes":524288000,"bytesPerSecond":1048576,"secondsLeft":450}]},"id":1})"
      "\n");
  auto b = run({"status"});
  EXPECT_EQ(b->Wait(), 0);
  EXPECT_EQ(b->stdoutText(),
            "\u21BB  syncing\n"
            "   Folder:    ~/Nimbrel\n"
            "   Server:    https://s.example\n"
            "   Pending:   \u21911 \u21930\n"
            "   Queued:    1 file, 500 MiB to transfer\n"
            "   \u2191 /Vault/big.iso: 50 MiB of 500 MiB (10%), 1.0 MiB/s, 7m 30s left\n");
  fs::remove(sock());

  ScriptedDaemon hostile(
      sock(), R"({"jsonrpc":"2.0","result":{"state":"synced\u001b[31m","syncFolder":"/f",)"
              R"("serverUrl":"https://s","userEmail":"ada\u001b]0;x\u0007@example.org\u202e"},"id":1})"
              "\n");
  auto q = run({"status"});
  EXPECT_EQ(q->Wait(), 0);
  EXPECT_EQ(q->stdoutText(),
            "  synced\\x1b[31m\n"
            "   User:      ada\\x1b]0;x\\x07@example.org\\u202e\n"
            "   Folder:    /f\n"
            "   Server:    https://s\n");
}

TEST_F(DaemonCli, LoginSendsTheAnswersAndReportsTheOutcome) {
  const struct {
    std::string input;
    std::string answer;
    int status;
    std::string out, err;
    nlohmann::json params;
  } kCases[] = {
      {"\n  ada@example.org  \ncorrect horse battery\n",
       R"({"jsonrpc":"2.0","result":{"success":true,"email":"ada@example.org","userId":"u1"},"id":1})"
       "\n",
       0,
       "\u2713 Logged in successfully!\n",
       "",
       {{"email", "ada@example.org"}, {"password", "correct horse battery"}}},
      {"http://127.0.0.1:8470 trailing\nada@example.org\n pw \n",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"login failed: invalid credentials"},"id":1})"
       "\n",
       1,
       "",
       "Login failed: login failed: invalid credentials\n",
       {{"email", "ada@example.org"}, {"password", " pw "}, {"serverUrl", "http://127.0.0.1:8470"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    ScriptedDaemon d(sock(), c.answer);
    auto p = run({"login"}, c.input);
    EXPECT_EQ(p->Wait(), c.status);
    EXPECT_EQ(p->stdoutText(), "Server URL (press Enter for default): Email: Password: " + c.out);
    EXPECT_EQ(p->stderrText(), c.err);
    auto req = d.Request();
    EXPECT_EQ(req["method"], "login");
    EXPECT_EQ(req["params"], c.params);
    fs::remove(sock());
  }
}

TEST_F(DaemonCli, ClientReportsBrokenAnswers) {
  const struct {
    std::string answer;
    std::string err;
  } kCases[] = {
      {"", "Error: read response: EOF\n"},
      {"garbage\n", "Error: parse response: malformed JSON\n"},
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"},"id":1})"
       "\n",
       "Error: boom\n"},
      // A service's text inside the answer never reaches the terminal as control characters.
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"failed (HTTP 500): \u001b[2J\nok\u0007"},"id":1})"
       "\n",
       "Error: failed (HTTP 500): \\x1b[2J\\nok\\x07\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    ScriptedDaemon d(sock(), c.answer);
    auto p = run({"pause"});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->stderrText(), c.err);
    fs::remove(sock());
  }
}

}  // namespace
