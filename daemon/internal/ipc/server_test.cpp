/*
 * Runs a real Server on a Unix socket in a fresh temporary directory, with a scripted Controller
 * behind it, and compares the answer lines whole or by a fragment. The fixture builds the server
 * without starting it, so a test can swap in one with other Limits before it calls start(). ask()
 * opens a connection per request; tests about order, idling or eviction hold their own
 * connections. The fake is touched by the test thread and by connection threads at once, so what
 * changes while the server runs is atomic or guarded by its mutex. The last test stands apart: it
 * forks and builds its own server in the child.
 */
#include "ipc/server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scripted session: "right" is the one good password; Logout can be held to show that other
// connections are served meanwhile.
class FakeController : public Controller {
 public:
  // The parameters are recorded before the password is checked, so a refused sign-in shows up in
  // logins too. The lock covers only the append; loggedIn is atomic and needs none.
  base::Result<protocol::LoginResult> Login(const protocol::LoginParams& p) override {
    {
      std::lock_guard lock(mu);
      logins.push_back(p);
    }
    if (p.password != "right") return base::Error("login failed: invalid credentials");
    loggedIn = true;
    return protocol::LoginResult{.success = true, .email = p.email, .userId = "u-1"};
  }
  // Stays inside the request for as long as holdLogout is set, looking again every millisecond.
  // logoutCalls counts entries and logouts counts completions, so two held logouts read as 2 and
  // 0.
  base::Status Logout() override {
    ++logoutCalls;  // lets a test see that a logout is being held
    while (holdLogout) std::this_thread::sleep_for(1ms);
    loggedIn = false;
    ++logouts;
    return {};
  }
  void Pause() override { state = protocol::SyncState::kPaused; }
  void Resume() override { state = protocol::SyncState::kSyncing; }
  protocol::StatusResult Status() override {
    // Read once, so that the state and the e-mail of one answer agree even when another connection
    // signs in or out in between. While signed out, the scripted state is hidden behind
    // logged_out.
    bool in = loggedIn;
    return protocol::StatusResult{
        .state = std::string(protocol::ToString(in ? state.load() : protocol::SyncState::kLoggedOut)),
        .pendingUploads = 1,
        .pendingDownloads = 0,
        .syncFolder = syncFolder,
        .serverUrl = "http://localhost",
        .userEmail = in ? "ada@example.org" : "",
    };
  }

  // Knows a single path; any other one fails with a text that must reach the client unchanged. The
  // positional values are version, current, creation time, size, hash and device.
  base::Result<protocol::HistoryResult> History(const protocol::HistoryParams& p) override {
    if (p.path != "/docs/a.txt")
      return base::Error("get versions: versions request failed (HTTP 404): not found");
    return protocol::HistoryResult{p.path, {{2, true, "2026-12-15T05:31:00Z", 5, "aa", "dev"}}};
  }
  // Builds the entry's path from the folder it was given, so "/docs" comes back as "/docs/old" and
  // proves that the parameter arrived.
  base::Result<protocol::TrashResult> Trash(const protocol::TrashParams& p) override {
    return protocol::TrashResult{1, false, {{p.folder + "/old", true, "2026-12-15T05:40:00Z", 0, "", ""}}};
  }
  // Echoes the path with version 3 and leaves the failed list and its count at their defaults,
  // which the expected answer shows as [] and 0.
  base::Result<protocol::RestoreResult> Restore(const protocol::RestoreParams& p,
                                                const base::StopSignal&) override {
    return protocol::RestoreResult{.restoredCount = 1, .restored = {{p.path, false, 3}}};
  }
  base::Result<protocol::ConflictsResult> Conflicts() override {
    return protocol::ConflictsResult{
        .total = 1,
        .entries = {{"/a.conflict-2025-03-01T12-00-00.txt", "/a.txt", "2025-03-01T12:00:00Z", true}}};
  }
  base::Result<protocol::ActivityResult> Activity(const protocol::ActivityParams& p) override {
    return protocol::ActivityResult{.lastId = p.afterId};
  }
  // Refuses a path that contains ".." anywhere, by plain substring search. NotSynced is
  // deliberately not overridden in this class: the base class answers it, and the history test
  // expects that answer, "not available".
  base::Result<protocol::WhyResult> Why(const protocol::WhyParams& p) override {
    if (p.path.find("..") != std::string::npos) return base::Error(p.path + " leads out of the sync folder");
    return protocol::WhyResult{
        .path = p.path, .state = "synced", .reason = "", .text = p.path + " is synced"};
  }
  // Appends "/Docs" to whatever it gets, so an unchecked "/../x" would produce a folder entry
  // instead of an error.
  base::Result<protocol::ListFoldersResult> ListFolders(const protocol::ListFoldersParams& p) override {
    return protocol::ListFoldersResult{.folders = {{p.path + "/Docs", true, false}}};
  }
  // The sign-in is checked before anything is recorded, so a refused URL leaves no trace in
  // servers.
  base::Status SetServerURL(const std::string& url) override {
    if (loggedIn) return base::Error("log out before changing the server");
    std::lock_guard lock(mu);
    servers.push_back(url);
    return {};
  }
  // Only "theirs" fails; any other choice is echoed back in kept.
  base::Result<protocol::ResolveResult> Resolve(const protocol::ResolveParams& p) override {
    if (p.keep == "theirs") return base::Error("/a.txt has changes that are not synced yet");
    return protocol::ResolveResult{.path = p.path, .original = "/a.txt", .kept = p.keep};
  }

  std::mutex mu;
  std::vector<protocol::LoginParams> logins;  // guarded by mu
  std::vector<std::string> servers;           // guarded by mu: the accepted SetServerURL calls
  // Needs no lock: SetUp writes it before the server starts, and from then on it is only read.
  std::string syncFolder;
  // Pause and Resume overwrite this even while signed out; Status shows it only once loggedIn is
  // true.
  std::atomic<protocol::SyncState> state{protocol::SyncState::kSynced};
  // A test that sets holdLogout must clear it before the server is stopped, since Stop waits for
  // the connection threads and a held one does not end.
  std::atomic<bool> loggedIn{false}, holdLogout{false};
  std::atomic<int> logouts{0}, logoutCalls{0};
};

// A client connection with a receive deadline, so that a missing answer fails the test instead of hanging it.
class Conn {
 public:
  // Keeps the outcome of connect instead of asserting it, because one test expects it to fail.
  // Success only means that the kernel queued the connection; the server may still refuse or close
  // it. The zeroed address supplies the terminating NUL, so the path must be shorter than
  // sun_path.
  explicit Conn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Repeats after a partial send and gives up silently on an error, since some tests write to a
  // connection the server may already have closed. Without MSG_NOSIGNAL such a write would raise
  // SIGPIPE and kill the test process.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line without its line feed; nothing on end of file or when 5 s pass.
  std::optional<std::string> ReadLine() {
    // One deadline covers the whole line, so an answer that arrives in small pieces cannot stretch
    // the wait beyond 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // Bytes after the line feed stay buffered for the next call: if "A\nB\n" arrives in one
        // read, this call returns A and the next returns B without touching the socket.
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!waitReadable(deadline)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection (end of file) within 5 s.
  bool ClosedByPeer() {
    // Data that arrives before the end is read and dropped, so this tells that the connection
    // ended but not whether an answer came first.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    char c;
    while (waitReadable(deadline)) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      // An error counts as closed as well as end of file: when the server closes with input still
      // unread, Linux can report a connection reset here.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returning here also keeps a negative timeout away from poll, which would take it as "wait
    // forever". The remainder is cut to whole milliseconds, so less than 1 ms left counts as
    // expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A hang-up makes poll return 1 too, which is how the callers get to the recv that reports the
    // end of file.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so socket and configuration files of tests running side by
  // side do not meet. The short path under /tmp also keeps the socket's name within the limit of
  // sun_path.
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-ipc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_ = std::make_shared<config::Shared>((dir_ / "config.json").string(), config::DefaultConfig());
    controller_.syncFolder = cfg_->Get().SyncFolder;
    server_ = std::make_unique<Server>(sock(), &controller_, cfg_.get());
  }
  void TearDown() override {
    // The server goes first: its threads use the controller and the configuration, and its socket
    // file lies in the directory removed next.
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string sock() const { return (dir_ / "daemon.sock").string(); }
  // A failed ASSERT in a helper leaves only the helper. The failure is recorded, but the calling
  // test goes on with a server that does not listen.
  void start() {
    auto s = server_->Start();
    ASSERT_TRUE(s) << s.error().message();
  }
  // Uses a new connection each time and closes it after one answer. A missing answer turns into a
  // visible text, so a failed comparison shows what happened. It changes no fixture member, which
  // lets a test call it from a second thread.
  std::string ask(const std::string& line) {
    Conn c(sock());
    c.Send(line + "\n");
    return c.ReadLine().value_or("<no answer>");
  }

  fs::path dir_;
  FakeController controller_;
  std::shared_ptr<config::Shared> cfg_;
  // Declared last, so member destruction also ends the server before the controller and the
  // configuration it borrows.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersInOrderOnOneConnectionAndSkipsEmptyLines) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  // Checked before any client connects: the socket must never be open to other users.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both requests travel in one write, separated by a line of blanks with a carriage return and an
  // empty line. Exactly the two answers must follow, in order; an answer to a blank line would be
  // read in place of the one to id 7.
  Conn c(sock());
  c.Send(R"({"jsonrpc":"2.0","method":"status","id":1})"
         "\n  \r\n\n"
         R"({"jsonrpc":"2.0","method":"pause","id":7})"
         "\r\n");
  // The fake's state is kSynced, yet logged_out is expected because nobody has signed in. The
  // user's e-mail is left out of the answer altogether when there is none.
  EXPECT_EQ(
      c.ReadLine(),
      R"({"jsonrpc":"2.0","result":{"state":"logged_out","pendingUploads":1,"pendingDownloads":0,"syncFolder":")" +
          cfg_->Get().SyncFolder +
          R"(","serverUrl":"http://localhost","pendingFiles":0,"pendingBytes":0,"transfers":[],"notSynced":[]},"id":1})");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":7})");
  // The connection stays open for further requests.
  c.Send(R"({"method":"get_config"})"
         "\n");
  auto cfg = c.ReadLine();
  ASSERT_TRUE(cfg);
  // Only the tail is compared, since it holds the values this test is about. The request had no
  // id, so the answer carries 0.
  EXPECT_NE(cfg->find(R"("includePaths":["/Vault/","/Memory/"],"excludePaths":[],"maxUploadKiBps":0,)"
                      R"("maxDownloadKiBps":0,"ignoreDefaults":true},"id":0})"),
            std::string::npos)
      << *cfg;
  // With an id, the answer carries the same id.
  c.Send(R"({"jsonrpc":"2.0","method":"get_config","id":4242})"
         "\n");
  cfg = c.ReadLine();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->ends_with(R"("ignoreDefaults":true},"id":4242})")) << *cfg;
}

// The table has three groups. A line that cannot be decoded gets -32700 with id 0, even where it
// holds a usable id such as 3. A decoded line with an unknown method gets -32601 and its own id;
// "null" decodes to a request without a method, and names are case-sensitive. Failures inside a
// known method get -1 and the request's id.
TEST_F(ServerTest, BadLinesGetTheProtocolsAnswerAndTheConnectionGoesOn) {
  start();
  const struct {
    std::string line;
    std::string answer;
  } kCases[] = {
      {"not json", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {R"({"method":5,"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {R"({"method":"status","id":"3"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {R"({"method":"status","id":2.5})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {R"({"method":"status"} x)",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {"{\"method\":\"\xC3\x28\"}",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":0})"},
      {"null", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: "},"id":0})"},
      {R"({"method":"Status","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Status"},"id":4})"},
      {R"({"method":"login","params":[],"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid login params: params must be an object"},"id":5})"},
      {R"({"method":"login","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"email and password required"},"id":6})"},
      {R"({"method":"login","params":{"email":"a@b","password":"wrong"},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"login failed: invalid credentials"},"id":8})"},
      {R"({"method":"set_config","params":{"maxConcurrency":"4"},"id":9})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid config params: \"maxConcurrency\" must be a 64-bit integer"},"id":9})"},
  };
  // All cases share this connection, so each one also proves that the line before it left the
  // connection usable and no stray answer behind.
  Conn c(sock());
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.line);
    c.Send(k.line + "\n");
    EXPECT_EQ(c.ReadLine(), k.answer);
  }
}

TEST_F(ServerTest, OverlongLineClosesWithoutAnswerAfterEarlierAnswers) {
  start();
  {
    Conn c(sock());
    c.Send(R"({"method":"pause","id":1})"
           "\n");
    EXPECT_TRUE(c.ReadLine());
    // The limit includes the line feed, so this many bytes without one can no longer become an
    // allowed line.
    c.Send(std::string(protocol::kMaxLineBytes, 'x'));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // The longest allowed line, its line feed included, is still answered.
    Conn c(sock());
    std::string line = R"({"method":"status","pad":")";
    // The padding is the limit less 1 for the line feed, the prefix already in line, and 2 for the
    // closing quote and brace. With a limit of 100 and the prefix of 26 that gives 71, and 26 + 71
    // + 2 + 1 = 100.
    line += std::string(protocol::kMaxLineBytes - 1 - line.size() - 2, 'p') + "\"}";
    ASSERT_EQ(line.size() + 1, protocol::kMaxLineBytes);
    c.Send(line + "\n");
    EXPECT_TRUE(c.ReadLine());
  }
  // A client that disconnects mid-line, or sends nothing, disturbs nobody else.
  { Conn(sock()).Send(R"({"method":"sta)"); }
  // Stays open and silent until the end of the test while another client is served.
  Conn idle(sock());
  EXPECT_NE(ask(R"({"method":"status","id":3})").find("\"id\":3"), std::string::npos);
}

TEST_F(ServerTest, LoginHandsTheParametersOverAndAnswersTheOutcome) {
  start();
  EXPECT_EQ(
      ask(R"({"method":"login","params":{"email":"a@b","password":"wrong","serverUrl":"http://10.0.0.1:9"},"id":3})"),
      R"({"jsonrpc":"2.0","error":{"code":-1,"message":"login failed: invalid credentials"},"id":3})");
  EXPECT_EQ(ask(R"({"method":"login","params":{"email":"ada@example.org","password":"right"},"id":2})"),
            R"({"jsonrpc":"2.0","result":{"success":true,"email":"ada@example.org","userId":"u-1"},"id":2})");
  {
    // The connection threads that appended are not joined by ask(), so the lock is what orders
    // their writes before these reads. Both attempts are listed, the refused one first.
    std::lock_guard lock(controller_.mu);
    ASSERT_EQ(controller_.logins.size(), 2u);
    EXPECT_EQ(controller_.logins[0].serverUrl, "http://10.0.0.1:9");
    EXPECT_EQ(controller_.logins[1].email, "ada@example.org");
    EXPECT_EQ(controller_.logins[1].serverUrl, "");
  }
  auto status = ask(R"({"method":"status"})");
  EXPECT_NE(status.find(R"("state":"synced")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("userEmail":"ada@example.org")"), std::string::npos) << status;
}

// Covers both places a request can fail. Version -1, the missing path and the unknown reason are
// turned down while the parameters are decoded, and the message names the method; the 404 and the
// ".." path come from the controller with its text unaltered.
TEST_F(ServerTest, HistoryMethodsHandTypedParametersOverAndAnswerTheOutcome) {
  start();
  const struct {
    std::string line, answer;
  } kCases[] = {
      {R"({"method":"history","params":{"path":"/docs/a.txt"},"id":1})",
       R"({"jsonrpc":"2.0","result":{"path":"/docs/a.txt","versions":[{"version":2,"current":true,)"
       R"("createdAt":"2026-12-15T05:31:00Z","sizeBytes":5,"sha256":"aa","deviceId":"dev"}]},"id":1})"},
      {R"({"method":"history","params":{"path":"/nope"},"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"get versions: versions request failed (HTTP 404): not found"},"id":2})"},
      {R"({"method":"trash","params":{"folder":"/docs","sinceSeconds":60},"id":3})",
       R"({"jsonrpc":"2.0","result":{"total":1,"truncated":false,"entries":[{"path":"/docs/old","isDirectory":true,)"
       R"("deletedAt":"2026-12-15T05:40:00Z","sizeBytes":0,"sha256":""}]},"id":3})"},
      {R"({"method":"restore","params":{"path":"/a.txt"},"id":4})",
       R"({"jsonrpc":"2.0","result":{"restoredCount":1,"failedCount":0,"truncated":false,)"
       R"("restored":[{"path":"/a.txt","isDirectory":false,"version":3}],"failed":[]},"id":4})"},
      {R"({"method":"restore","params":{"path":"/a.txt","version":-1},"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid restore params: \"version\" must be 1 or more"},"id":5})"},
      {R"({"method":"why","params":{"path":"/a.txt"},"id":6})",
       R"({"jsonrpc":"2.0","result":{"path":"/a.txt","state":"synced","reason":"","text":"/a.txt is synced"},"id":6})"},
      {R"({"method":"why","params":{"path":"/../x"},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"/../x leads out of the sync folder"},"id":7})"},
      {R"({"method":"why","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid why params: \"path\" is required"},"id":8})"},
      // A controller that cannot tell says so.
      {R"({"method":"not_synced","params":{"limit":5},"id":9})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"not available"},"id":9})"},
      {R"({"method":"not_synced","params":{"reason":"x"},"id":10})",
       R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid not_synced params: \"reason\" is no known reason"},"id":10})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), c.answer);
  }
}

TEST_F(ServerTest, ASlowLogoutHoldsUpNoOtherConnection) {
  start();
  controller_.loggedIn = true;
  controller_.holdLogout = true;
  // Needs a thread of its own because ask() blocks until the answer comes, and this one is held
  // back until the flag is cleared.
  std::thread logout([&] {
    EXPECT_EQ(ask(R"({"method":"logout","id":1})"), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  });
  auto status = ask(R"({"method":"status","id":2})");
  EXPECT_NE(status.find(R"("id":2)"), std::string::npos) << status;
  EXPECT_EQ(controller_.logouts, 0);
  // Must come before the join: a logout still held would let ask() run into its 5 s deadline and
  // report no answer.
  controller_.holdLogout = false;
  logout.join();
  EXPECT_EQ(controller_.logouts, 1);
}

TEST_F(ServerTest, SetConfigChangesOnlyGivenKeysAndSaves) {
  start();
  // Tells three kinds of value apart: 0 is a setting and not an absent key, [] stores a list that
  // is present but empty, and null leaves the sync folder at its default.
  EXPECT_EQ(
      ask(R"({"method":"set_config","params":{"maxConcurrency":0,"includePaths":[],"syncFolder":null},"id":1})"),
      R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  config::Config c = cfg_->Get();
  EXPECT_EQ(c.MaxConcurrency, 0);
  EXPECT_TRUE(c.Selective.Include && c.Selective.Include->empty());
  EXPECT_EQ(c.SyncFolder, config::DefaultSyncFolder());
  // The file is decoded over fresh defaults, independently of cfg_, so the check sees what was
  // written to disk and not what is held in memory.
  config::Config saved = config::DefaultConfig();
  std::ifstream in(dir_ / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(config::DecodeOver(text, saved));
  EXPECT_EQ(saved.MaxConcurrency, 0);
  // The caps and the built-in ignore list, read by the transfers and the scan at each use.
  EXPECT_EQ(ask(R"({"method":"set_config","params":{"maxUploadKiBps":64,"maxDownloadKiBps":128,)"
                R"("ignoreDefaults":false},"id":3})"),
            R"({"jsonrpc":"2.0","result":{"ok":true},"id":3})");
  // The settings are in KiB per second and the accessors in bytes: 64 becomes 65536 and 128
  // becomes 131072.
  EXPECT_EQ(cfg_->UploadBytesPerSecond(), 64 * 1024);
  EXPECT_EQ(cfg_->DownloadBytesPerSecond(), 128 * 1024);
  EXPECT_FALSE(cfg_->Get().IgnoreDefaults);
  // Still 0 from the first request, as the second did not name this key.
  EXPECT_EQ(cfg_->Get().MaxConcurrency, 0);
  // Pause while signed out is accepted, and status still says logged_out.
  EXPECT_EQ(ask(R"({"method":"pause","id":2})"), R"({"jsonrpc":"2.0","result":{"ok":true},"id":2})");
  EXPECT_NE(ask(R"({"method":"status"})").find(R"("state":"logged_out")"), std::string::npos);
}

// The server URL goes to the session, which refuses it while signed in; a refused request changes
// none of its other keys either.
TEST_F(ServerTest, SetConfigServerUrlIsTheSessionsDecisionAndAllOrNothing) {
  start();
  EXPECT_EQ(
      ask(R"({"method":"set_config","params":{"serverUrl":"http://127.0.0.1:8080","maxConcurrency":2},"id":1})"),
      R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  EXPECT_EQ(cfg_->Get().MaxConcurrency, 2);
  controller_.loggedIn = true;
  // The URL is refused, so the 7 sent along with it must not be stored either; the 2 from the
  // first request has to survive.
  EXPECT_EQ(ask(R"({"method":"set_config","params":{"serverUrl":"http://other","maxConcurrency":7},"id":2})"),
            R"({"jsonrpc":"2.0","error":{"code":-1,"message":"log out before changing the server"},"id":2})");
  EXPECT_EQ(cfg_->Get().MaxConcurrency, 2);
  std::lock_guard lock(controller_.mu);
  EXPECT_EQ(controller_.servers, std::vector<std::string>{"http://127.0.0.1:8080"});
}

TEST_F(ServerTest, ListFoldersHandsTheCheckedPathOver) {
  start();
  EXPECT_EQ(ask(R"({"method":"list_folders","params":{"path":"/Work"},"id":4})"),
            R"({"jsonrpc":"2.0","result":{"folders":[{"path":"/Work/Docs","local":true,"service":false}],)"
            R"("truncated":false},"id":4})");
  // Turned down by the parameter check; had it reached the fake, the answer would list
  // "/../x/Docs".
  EXPECT_EQ(ask(R"({"method":"list_folders","params":{"path":"/../x"},"id":5})"),
            R"({"jsonrpc":"2.0","error":{"code":-1,"message":"invalid list_folders params: \"path\" has an )"
            R"(empty, \".\" or \"..\" segment"},"id":5})");
}

TEST_F(ServerTest, StaleSocketIsReplacedButALiveDaemonIsNot) {
  {
    // A socket file left by a killed daemon: bound, then the process is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock().copy(addr.sun_path, sock().size());
    // bind creates the file and close does not remove it, so the path exists while nobody listens
    // there. This is the state Start has to tell from a live daemon.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  start();
  Server second(sock(), &controller_, cfg_.get());
  auto s = second.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen on " + sock() + ": another daemon is already listening");
  // The first server must still be reachable by path, which shows that the failed Start did not
  // remove or replace its socket file.
  EXPECT_NE(ask(R"({"method":"status","id":1})").find("\"id\":1"), std::string::npos);

  // 200 characters do not fit into sun_path, which has 108 bytes on Linux, so Start has to fail
  // before it binds anything.
  Server tooLong(std::string(200, 'x'), &controller_, cfg_.get());
  auto t = tooLong.Start();
  ASSERT_FALSE(t);
  // rfind from position 0 is a starts-with test; the reason after the colon is left open.
  EXPECT_EQ(t.error().message().rfind("listen on " + std::string(200, 'x') + ": ", 0), 0u);
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndRemovesTheSocket) {
  start();
  Conn idle(sock());
  ASSERT_TRUE(idle.connected());
  Conn midLine(sock());
  midLine.Send(R"({"method":"stat)");
  // Connections are accepted in the order they were made, so an answer here means that the two
  // before it have been accepted and Stop meets them as open connections.
  EXPECT_TRUE(ask(R"({"method":"status"})").size() > 0);
  auto t0 = std::chrono::steady_clock::now();
  // The fixture's TearDown destroys the server later and so stops it again; Stop has to bear a
  // second call.
  server_->Stop();
  // Far below the default idle limit of 60 s, so the two waiting connections must have been shut
  // down by Stop and not have timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_FALSE(Conn(sock()).connected());
}

// Threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  // Linux keeps one directory here per live thread. A thread counts until it has really ended, so
  // a check after closing connections has to wait for the number to fall.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The id is 0 whatever the client asked: below, a request with id 3 gets exactly this line.
constexpr char kRefusal[] =
    R"({"jsonrpc":"2.0","error":{"code":-1,"message":"too many control connections; try again"},"id":0})";

TEST_F(ServerTest, ManyIdleClientsNeitherPileUpThreadsNorCrowdOutAStatusRequest) {
  start();
  // Taken after start(), so the accept thread is already included and any growth comes from
  // connection threads.
  const std::size_t before = threadCount();
  std::vector<std::unique_ptr<Conn>> idle;
  // With the default cap of 64, most of these 300 have to be closed to let later ones in.
  // Connecting must succeed for each, as the server makes room instead of refusing while there are
  // idle connections.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Conn>(sock()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_NE(ask(R"({"method":"status","id":7})").find(R"("id":7})"), std::string::npos);
  // The longest idle made room for the newer ones; the newest are still served.
  EXPECT_TRUE(idle.front()->ClosedByPeer());
  // The newest of the 300; the status request above came after it and took the place of an older
  // one.
  idle.back()->Send(R"({"method":"pause","id":8})"
                    "\n");
  EXPECT_EQ(idle.back()->ReadLine(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":8})");
  // The threads of the closed connections end; at most the cap's worth stay.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Making room only shuts a connection down and its thread ends a little later, so the count is
  // polled for up to 10 s instead of being read once.
  while (threadCount() > before + Limits{}.maxConnections && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount(), before + Limits{}.maxConnections);
}

TEST_F(ServerTest, ConnectionsBusyAtTheCapRefuseANewOneWithAnAnswer) {
  // Replaces the fixture's server, which was never started and so holds no socket on the same
  // path.
  server_ = std::make_unique<Server>(sock(), &controller_, cfg_.get(), Limits{.maxConnections = 2});
  start();
  controller_.loggedIn = true;
  controller_.holdLogout = true;  // each logout stays inside the engine's Stop
  Conn a(sock()), b(sock());
  a.Send(R"({"method":"logout","id":1})"
         "\n");
  b.Send(R"({"method":"logout","id":2})"
         "\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Both handlers must be inside Logout before the third client connects. A connection still
  // waiting for its request would count as idle and be closed, and the newcomer would be served
  // instead of refused.
  while (controller_.logoutCalls < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(controller_.logoutCalls, 2);
  Conn c(sock());
  c.Send(R"({"method":"status","id":3})"
         "\n");
  auto answer = c.ReadLine();
  EXPECT_EQ(answer, kRefusal);
  controller_.holdLogout = false;
  EXPECT_EQ(a.ReadLine(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  EXPECT_EQ(b.ReadLine(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":2})");
  // The two first connections are still open and fill the cap, but they are idle again, so one of
  // them can give way to this request.
  EXPECT_NE(ask(R"({"method":"status","id":4})").find(R"("id":4})"), std::string::npos);
}

TEST_F(ServerTest, IdleConnectionsAreClosedAfterTheLimit) {
  server_ = std::make_unique<Server>(sock(), &controller_, cfg_.get(), Limits{.idleTimeout = 300ms});
  start();
  // Three ways to be idle: never sending, sending an unfinished line, and falling silent after an
  // answer.
  Conn silent(sock()), trickle(sock()), served(sock());
  served.Send(R"({"method":"pause","id":1})"
              "\n");
  EXPECT_EQ(served.ReadLine(), R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  // A line that never ends is no request: a byte now and then does not keep the connection.
  for (int i = 0; i < 5; ++i) {
    // Five bytes 100 ms apart take about 500 ms, past the 300 ms limit, so the last ones may go to
    // a connection that is already closed; Send tolerates that.
    trickle.Send("{");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(trickle.ClosedByPeer());
  EXPECT_TRUE(served.ClosedByPeer());
  EXPECT_NE(ask(R"({"method":"status","id":2})").find(R"("id":2})"), std::string::npos);
}

// A connection thread that cannot be made is refused with an answer; the server goes on. Threads
// are denied with the process limit of an unprivileged user, in a child process of its own.
TEST(ServerThreads, AThreadThatCannotStartRefusesTheConnectionAndTheServerGoesOn) {
  char tmpl[] = "/tmp/nimbrel-ipc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  // Linux does not hold root to the process limit, so under root the child changes to an
  // unprivileged user. The directory must belong to that user before the server can create its
  // socket there.
  if (root) {
    ASSERT_EQ(::chown(tmpl, kNobody, kNobody), 0);
  }
  // The limit is lowered in a child so that it cannot hamper the test process or the tests that
  // follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: a failed ASSERT would return into the test runner and
  // carry on with the remaining tests in a second process. The user is changed last, after the
  // groups, because changing those needs root.
  if (pid == 0) {
    // Exit codes name the step that failed.
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(10);
    FakeController controller;
    config::Shared cfg((dir / "config.json").string(), config::DefaultConfig());
    const std::string path = (dir / "daemon.sock").string();
    Server server(path, &controller, &cfg);
    // Start comes before the limit is lowered, since it needs a thread for the accept loop.
    if (!server.Start()) ::_exit(11);
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    // The limit counts threads of the user, and the main and accept threads already exceed 1, so
    // the next one cannot be created. The hard limit stays as it was; an unprivileged process
    // could not raise it again afterwards.
    const rlimit none{1, limit.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(12);
    {
      Conn c(path);
      c.Send(R"({"method":"status","id":1})"
             "\n");
      if (c.ReadLine() != kRefusal) ::_exit(13);
    }
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(14);
    // With the old limit back, a new connection is served by the same server, which must have kept
    // no trace of the failed thread that would block it.
    Conn c(path);
    c.Send(R"({"method":"status","id":2})"
           "\n");
    auto answer = c.ReadLine();
    if (!answer || answer->find(R"("id":2})") == std::string::npos) ::_exit(15);
    // Called explicitly because _exit runs no destructors; a Stop that waited for the thread that
    // never started would hang here.
    server.Stop();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Comes before the assertions, which would otherwise leave the directory behind on failure.
  fs::remove_all(dir);
  // An exception escaping from a failed thread start would end the child by a signal and not by an
  // exit code, and that is what this catches.
  ASSERT_TRUE(WIFEXITED(status)) << "the server's process died";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace ipc
