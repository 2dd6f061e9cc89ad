// Live sync end to end: the real nimbrel-server and two daemons of one account; changes on either
// device, and on the service itself (its administrative `file` commands), reach the others while
// everything runs, without a restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "two_devices.h"

namespace {

using e2e::count;
using e2e::Device;
using e2e::kAnn;
using e2e::kPassword;
using e2e::read;
using e2e::write;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveSync : public e2e::TwoDevices {
 protected:
  void TearDown() override {
    // What the daemons printed is the first thing to read when something did not arrive.
    if (HasFailure()) {
      for (Device* d : {&a_, &b_}) {
        if (!d->daemon) continue;
        const std::string out = d->daemon->stdoutText();
        std::cerr << "--- " << d->home.filename().string() << " printed (last part):\n"
                  << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
      }
    }
    e2e::TwoDevices::TearDown();
  }
  // Polls `done` until it holds; false, with a failure naming `what`, after `timeout`.
  static bool eventually(const std::function<bool()>& done, const std::string& what,
                         std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for: " << what;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static bool holds(const fs::path& p, const std::string& content) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && read(p) == content;
  }
  // A file written on `from` reaches `to`, which shows that `from` has handled everything it saw
  // before it (its local changes are handled in the order they settle).
  void barrier(Device& from, Device& to) {
    static int n = 0;
    const std::string name = "barrier-" + std::to_string(++n) + ".txt";
    write(from.folder() / name, name);
    ASSERT_TRUE(eventually([&] { return holds(to.folder() / name, name); }, "barrier " + name));
  }
  void bothSignedIn() {
    start(a_);
    login(a_, kAnn);
    waitSynced(a_);
    start(b_);
    login(b_, kAnn);
    waitSynced(b_);
  }
  // Every regular file below `dir` whose content is `content`.
  static std::vector<fs::path> filesHolding(const fs::path& dir, const std::string& content) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && read(e.path()) == content) found.push_back(e.path());
    }
    return found;
  }
};

// Edits, new nested folders, folder renames, moves and deletions on one device reach the other; a
// burst of saves is uploaded once; a repository made inside the folder stays local.
TEST_F(LiveSync, LocalChangesReachTheOtherDevice) {
  bothSignedIn();

  write(a_.folder() / "notes.txt", "first");
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "notes.txt", "first"); }, "a new file"));
  write(a_.folder() / "notes.txt", "second, longer");
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "notes.txt", "second, longer"); }, "an edit"));

  // Three saves within 300 ms: one upload, of the last.
  for (const char* v : {"save 1", "save 2", "save 3"}) {
    write(a_.folder() / "burst.txt", v);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "burst.txt", "save 3"); }, "the last save"));
  barrier(a_, b_);
  EXPECT_EQ(count(a_.daemon->stdoutText(), "Uploaded: /burst.txt\n"), 1u) << a_.daemon->stdoutText();

  // A folder made with files already inside it, at several depths.
  fs::create_directories(a_.folder() / "new/nested/deep");
  write(a_.folder() / "new/top.txt", "top");
  write(a_.folder() / "new/nested/deep/leaf.txt", "leaf");
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "new/nested/deep/leaf.txt", "leaf"); }, "a nested file"));
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "new/top.txt", "top"); }, "a file of a new folder"));

  // The folder renamed inside the sync folder.
  fs::rename(a_.folder() / "new", a_.folder() / "renamed");
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "renamed/nested/deep/leaf.txt", "leaf"); },
                         "a renamed folder"));
  ASSERT_TRUE(
      eventually([&] { return !onServer("/new/top.txt") && !fs::exists(b_.folder() / "new/top.txt"); },
                 "the old folder's files gone"));

  // A local move: the new path goes up, the old one goes away everywhere.
  fs::create_directories(a_.folder() / "moved");
  fs::rename(a_.folder() / "notes.txt", a_.folder() / "moved/notes.txt");
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "moved/notes.txt", "second, longer"); }, "a moved file"));
  ASSERT_TRUE(eventually([&] { return !fs::exists(b_.folder() / "notes.txt") && !onServer("/notes.txt"); },
                         "the old path gone"));

  // A deletion on the other device.
  fs::remove(b_.folder() / "burst.txt");
  ASSERT_TRUE(eventually([&] { return !fs::exists(a_.folder() / "burst.txt"); }, "a deletion"));

  // A repository made inside the sync folder uploads nothing of its own.
  if (::access("/usr/bin/git", X_OK) == 0) {
    auto git = std::make_unique<e2e::Subprocess>(
        std::vector<std::string>{"/usr/bin/git", "init", "-q", (a_.folder() / "project").string()},
        a_.home.string(), "", a_.home / "logs");
    ASSERT_EQ(git->Wait(20s), 0);
  } else {
    write(a_.folder() / "project/.git/objects/ab/cdef", "object");
    write(a_.folder() / "project/.git/HEAD", "ref: refs/heads/main\n");
  }
  barrier(a_, b_);
  EXPECT_EQ(listing().find(".git"), std::string::npos) << listing();
  EXPECT_FALSE(fs::exists(b_.folder() / "project/.git"));

  EXPECT_EQ(a_.daemon->stdoutText().find("Transfer error"), std::string::npos) << a_.daemon->stdoutText();
  stop(a_);
  stop(b_);
}

// Changes made on the service itself arrive: creations, deletions and a move, which is applied as a
// local move and keeps an edit that was not uploaded yet.
TEST_F(LiveSync, ServiceChangesArriveAndAMoveKeepsAnUnuploadedEdit) {
  ASSERT_TRUE(server_->PutFile(kAnn, "/m/old.txt", "original"));
  ASSERT_TRUE(server_->PutFile(kAnn, "/gone.txt", "to be deleted"));
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);

  ASSERT_TRUE(server_->PutFile(kAnn, "/fresh/from-service.txt", "fresh"));
  ASSERT_TRUE(eventually([&] { return holds(a_.folder() / "fresh/from-service.txt", "fresh"); },
                         "a remote creation"));
  ASSERT_TRUE(server_->RunCommand({"file", "rm", kAnn, "/gone.txt"}));
  ASSERT_TRUE(eventually([&] { return !fs::exists(a_.folder() / "gone.txt"); }, "a remote deletion"));

  // A plain remote move is applied as a local move: the file is not fetched again.
  ASSERT_TRUE(server_->PutFile(kAnn, "/plain.txt", "plain"));
  // The daemon prints its line just after the file is in place: both, before counting.
  ASSERT_TRUE(eventually(
      [&] {
        return holds(a_.folder() / "plain.txt", "plain") &&
               a_.daemon->stdoutText().find("Downloaded: /plain.txt\n") != std::string::npos;
      },
      "plain.txt"));
  const auto downloadsBefore = count(a_.daemon->stdoutText(), "Downloaded: ");
  ASSERT_TRUE(server_->RunCommand({"file", "mv", kAnn, "/plain.txt", "/plain moved.txt"}));
  ASSERT_TRUE(eventually(
      [&] {
        return holds(a_.folder() / "plain moved.txt", "plain") && !fs::exists(a_.folder() / "plain.txt");
      },
      "a remote move"));
  EXPECT_EQ(count(a_.daemon->stdoutText(), "Downloaded: "), downloadsBefore) << a_.daemon->stdoutText();

  // While paused, the local file is edited and the service moves it; after resume both survive.
  ASSERT_EQ(cli(a_, {"pause"})->Wait(), 0);
  write(a_.folder() / "m/old.txt", "edited while paused");
  ASSERT_TRUE(server_->RunCommand({"file", "mv", kAnn, "/m/old.txt", "/m/new.txt"}));
  std::this_thread::sleep_for(1s);  // let the watcher and the stream deliver while paused
  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(a_.folder() / "m/new.txt"); }, "the moved path"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto local = filesHolding(a_.folder(), "edited while paused");
        if (local.empty()) return false;
        const std::string rel = "/" + fs::relative(local.front(), a_.folder()).string();
        return onServer(rel);
      },
      "the edit kept locally and on the service"));
  EXPECT_TRUE(eventually([&] { return a_.daemon->stdoutText().find("State: synced\n") != std::string::npos; },
                         "the state synced"));
  stop(a_);
}

// Local and remote changes made while paused are all carried out on resume.
TEST_F(LiveSync, PauseDropsNothing) {
  bothSignedIn();
  write(a_.folder() / "kept.txt", "before");
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "kept.txt", "before"); }, "kept.txt"));

  ASSERT_EQ(cli(a_, {"pause"})->Wait(), 0);
  write(a_.folder() / "kept.txt", "edited while paused");
  write(a_.folder() / "made while paused.txt", "new");
  write(b_.folder() / "from b while a paused.txt", "from b");
  ASSERT_TRUE(eventually([&] { return onServer("/from b while a paused.txt"); }, "B's file on the service"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(a_.folder() / "from b while a paused.txt")) << "applied while paused";
  EXPECT_EQ(read(b_.folder() / "kept.txt"), "before") << "uploaded while paused";

  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "kept.txt", "edited while paused"); }, "the paused edit"));
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "made while paused.txt", "new"); }, "the paused creation"));
  ASSERT_TRUE(eventually([&] { return holds(a_.folder() / "from b while a paused.txt", "from b"); },
                         "the remote change"));
  stop(a_);
  stop(b_);
}

// The service closes the event stream and refuses new ones for a while; a change made meanwhile still
// arrives once the stream is back, long before the next minute's poll.
TEST_F(LiveSync, AStreamCutByTheServiceIsReconnectedAndTheMissedChangeArrives) {
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  ASSERT_TRUE(server_->PutFile(kAnn, "/before.txt", "before"));
  ASSERT_TRUE(
      eventually([&] { return holds(a_.folder() / "before.txt", "before"); }, "a change over the stream"));

  ASSERT_TRUE(server_->RefuseEventStreams(kAnn, 3s));
  ASSERT_TRUE(server_->CloseEventStreams(kAnn));
  ASSERT_TRUE(server_->PutFile(kAnn, "/missed.txt", "made while the stream was down"));
  ASSERT_TRUE(eventually([&] { return holds(a_.folder() / "missed.txt", "made while the stream was down"); },
                         "the missed change", 40s));
  ASSERT_TRUE(server_->PutFile(kAnn, "/after.txt", "after"));
  ASSERT_TRUE(
      eventually([&] { return holds(a_.folder() / "after.txt", "after"); }, "a change over the new stream"));
  stop(a_);
}

// A file written while the start-up sync is still running (a long download from a throttled service)
// is uploaded once that sync is done.
TEST_F(LiveSync, AnEditMadeDuringTheStartUpSyncArrives) {
  server_.reset();
  auto throttled = testing::ServerProcess::Start({.extra_args = {"--transfer-rate", "262144"}});
  ASSERT_TRUE(throttled) << throttled.error().message();
  server_ = std::move(*throttled);
  ASSERT_TRUE(server_->AddUser(kAnn, kPassword));
  configure(a_, "null", "null");
  ASSERT_TRUE(server_->PutFile(kAnn, "/big.bin", std::string(1 << 20, 'b')));

  start(a_);
  login(a_, kAnn);
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(a_.folder(), ec)) {
          if (e.path().filename().string().ends_with(".nimbrel-tmp")) return true;
        }
        return false;
      },
      "the download under way"));
  write(a_.folder() / "during.txt", "written during the start-up sync");
  waitSynced(a_);
  ASSERT_TRUE(eventually([&] { return onServer("/during.txt"); }, "the edit made during the start-up sync"));
  stop(a_);
}

// A file with two names (hard links): an edit made through one name changes the other as well, which
// the watcher reports for the name written through only. The periodic verification finds the other
// name changed, so both reach the other device.
TEST_F(LiveSync, AnEditThroughOneHardLinkReachesEveryNameOfTheFile) {
  std::ofstream(a_.home / ".nimbrel/config.json")
      << R"({"serverUrl":")" << server_->baseUrl() << R"(","syncFolder":")" << a_.folder().string()
      << R"(","verifyIntervalSeconds":2,"selectiveSync":{"include":null,"exclude":null}})";
  bothSignedIn();
  write(a_.folder() / "one.txt", "before");
  fs::create_hard_link(a_.folder() / "one.txt", a_.folder() / "two.txt");
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "two.txt", "before"); }, "the second name"));
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "one.txt", "before"); }, "the first name"));

  {
    std::ofstream out(a_.folder() / "one.txt", std::ios::binary | std::ios::app);
    out << ", and after";
  }
  ASSERT_TRUE(holds(a_.folder() / "two.txt", "before, and after"));
  ASSERT_TRUE(
      eventually([&] { return holds(b_.folder() / "one.txt", "before, and after"); }, "the name written"));
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "two.txt", "before, and after"); },
                         "the other name, at the next verification"));
  stop(a_);
  stop(b_);
}

}  // namespace
