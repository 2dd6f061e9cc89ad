// The start-up sync end to end: the real nimbrel-server on loopback and two daemons of one account,
// each with its own HOME and its own Secret Service (the test's own session for the first, a private
// one for the second), driven through the command line as a user would.

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "two_devices.h"

namespace {

using e2e::count;
using e2e::Device;
using e2e::findCopy;
using e2e::kAnn;
using e2e::kBob;
using e2e::kPassword;
using e2e::read;
using e2e::write;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EngineSync : public e2e::TwoDevices {};

// Two devices: a first sync each way (files, nested and empty folders, names of every kind, hidden
// names kept local), a second start that changes nothing, and edits, deletions and conflicts carried
// at the next start, with both versions of a conflict kept.
TEST_F(EngineSync, TwoDevicesStayInStepAcrossRestarts) {
  const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"docs/a.txt", "alpha"},    {"docs/deep/b.txt", "beta"},   {"name with spaces.txt", "s"},
      {"-leading-dash.txt", "d"}, {"ünïcødé ファイル.txt", "u"}, {"c-close.txt", "base"},
      {"c-far.txt", "base"},
  };
  for (const auto& [path, content] : kFiles) write(a_.folder() / path, content);
  fs::create_directories(a_.folder() / "empty folder");
  write(a_.folder() / ".hidden", "h");
  write(a_.folder() / "~lock.tmp", "l");
  ASSERT_TRUE(server_->PutFile(kAnn, "/from-service/s.txt", "service"));

  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  EXPECT_NE(a_.daemon->stdoutText().find("State: syncing\n"), std::string::npos);
  // The state line follows the completion line.
  EXPECT_TRUE(a_.daemon->WaitForOutput("State: synced\n")) << a_.daemon->stdoutText();
  for (const auto& [path, content] : kFiles) EXPECT_TRUE(onServer("/" + path)) << path << "\n" << listing();
  EXPECT_TRUE(onServer("/empty folder"));
  EXPECT_FALSE(onServer("/.hidden"));
  EXPECT_FALSE(onServer("/~lock.tmp"));
  EXPECT_EQ(read(a_.folder() / "from-service/s.txt"), "service");
  const std::string st = status(a_);
  EXPECT_TRUE(st.starts_with("\u2713  synced\n") || st.find("synced\n") != std::string::npos) << st;
  EXPECT_NE(st.find("   Last sync: 20"), std::string::npos) << st;

  start(b_);
  login(b_, kAnn);
  waitSynced(b_);
  for (const auto& [path, content] : kFiles) EXPECT_EQ(read(b_.folder() / path), content) << path;
  EXPECT_TRUE(fs::is_directory(b_.folder() / "empty folder"));
  EXPECT_FALSE(fs::exists(b_.folder() / ".hidden"));

  // A second start of either changes nothing.
  stop(a_);
  start(a_);
  waitSynced(a_);
  EXPECT_NE(a_.daemon->stdoutText().find("Found 0 changes to sync\n"), std::string::npos)
      << a_.daemon->stdoutText();

  // Changes made on B while both were stopped reach A at their next starts.
  stop(a_);
  stop(b_);
  write(b_.folder() / "docs/a.txt", "alpha edited on b");
  fs::remove(b_.folder() / "docs/deep/b.txt");
  write(b_.folder() / "new on b.txt", "new");
  // Both sides edit the conflict files; B's far one is an hour later than anything on the service.
  write(a_.folder() / "c-close.txt", "close from a");
  write(a_.folder() / "c-far.txt", "far from a");
  write(b_.folder() / "c-close.txt", "close from b");
  write(b_.folder() / "c-far.txt", "far from b");
  const auto later = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 1h);
  struct utimbuf times {
    later, later
  };
  ASSERT_EQ(::utime((b_.folder() / "c-far.txt").c_str(), &times), 0);

  start(a_);
  waitSynced(a_);  // A's edits go up first
  start(b_);
  waitSynced(b_);
  const std::string bOut = b_.daemon->stdoutText();
  EXPECT_NE(bOut.find("Conflict: created c-close.conflict-"), std::string::npos) << bOut;
  EXPECT_EQ(read(b_.folder() / "c-close.txt"), "close from a");
  const fs::path closeCopy = findCopy(b_.folder(), "c-close.conflict-", ".txt");
  ASSERT_FALSE(closeCopy.empty());
  EXPECT_EQ(read(closeCopy), "close from b");
  EXPECT_EQ(read(b_.folder() / "c-far.txt"), "far from b");
  const fs::path farCopy = findCopy(b_.folder(), "c-far.conflict-", ".txt");
  ASSERT_FALSE(farCopy.empty());
  EXPECT_EQ(read(farCopy), "far from a");

  // The copies are new files of B's folder: its next start sends them up, and A's brings them down.
  stop(b_);
  start(b_);
  waitSynced(b_);
  stop(a_);
  start(a_);
  waitSynced(a_);
  EXPECT_EQ(read(a_.folder() / "docs/a.txt"), "alpha edited on b");
  EXPECT_FALSE(fs::exists(a_.folder() / "docs/deep/b.txt"));
  EXPECT_EQ(read(a_.folder() / "new on b.txt"), "new");
  EXPECT_EQ(read(a_.folder() / "c-far.txt"), "far from b");
  EXPECT_EQ(read(a_.folder() / closeCopy.filename()), "close from b");
  EXPECT_EQ(read(a_.folder() / farCopy.filename()), "far from a");
  stop(a_);
  stop(b_);
}

// Selective sync: only what the include list admits and the exclude list does not goes either way.
TEST_F(EngineSync, SelectiveSyncKeepsTheRestLocal) {
  configure(a_, R"(["/Vault/"])", R"(["/Vault/private"])");
  write(a_.folder() / "Vault/in.txt", "in");
  write(a_.folder() / "Vault/private/secret.txt", "secret");
  write(a_.folder() / "Outside/out.txt", "out");
  ASSERT_TRUE(server_->PutFile(kAnn, "/Vault/from-service.txt", "s"));
  ASSERT_TRUE(server_->PutFile(kAnn, "/Elsewhere/x.txt", "x"));
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  EXPECT_TRUE(onServer("/Vault/in.txt"));
  EXPECT_FALSE(onServer("/Vault/private/secret.txt"));
  EXPECT_FALSE(onServer("/Outside/out.txt"));
  EXPECT_EQ(read(a_.folder() / "Vault/from-service.txt"), "s");
  EXPECT_FALSE(fs::exists(a_.folder() / "Elsewhere"));
  stop(a_);
}

// A logout during a sync stops it; the next login syncs again, once.
TEST_F(EngineSync, LogoutDuringASyncThenLoginResumesOnce) {
  for (int i = 0; i < 40; ++i)
    write(a_.folder() / ("f" + std::to_string(i) + ".bin"), std::string(100000, 'x'));
  start(a_);
  login(a_, kAnn);
  ASSERT_TRUE(a_.daemon->WaitForOutput("Starting full reconciliation...\n"));
  auto out = cli(a_, {"logout"});
  EXPECT_EQ(out->Wait(), 0);
  EXPECT_TRUE(status(a_).starts_with("\u25CB  logged_out\n"));
  login(a_, kAnn);
  waitSynced(a_);
  const std::string text = a_.daemon->stdoutText();
  EXPECT_EQ(count(text, "Starting full reconciliation...\n"), 2u) << text;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(onServer("/f" + std::to_string(i) + ".bin")) << i;
  // One set of engine tasks: every file went up exactly once since the second start.
  const std::string second = text.substr(text.rfind("Starting full reconciliation...\n"));
  for (int i = 0; i < 40; ++i) EXPECT_LE(count(second, "Uploaded: /f" + std::to_string(i) + ".bin\n"), 1u);
  stop(a_);
}

// Nothing is deleted on either side when the daemon signs in to another account, when its folder
// setting points at an empty folder, or when the sync folder went missing while it was stopped (that
// holds the sync until Retry Sync).
TEST_F(EngineSync, AnotherAccountAnEmptyFolderOrAMissingFolderDeleteNothing) {
  write(a_.folder() / "mine.txt", "mine");
  write(a_.folder() / "d/deep.txt", "deep");
  ASSERT_TRUE(server_->PutFile(kAnn, "/anns.txt", "ann's"));
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  const std::string annBefore = listing(kAnn);

  ASSERT_EQ(cli(a_, {"logout"})->Wait(), 0);
  login(a_, kBob);
  waitSynced(a_, 2);
  EXPECT_EQ(read(a_.folder() / "mine.txt"), "mine");
  EXPECT_EQ(read(a_.folder() / "anns.txt"), "ann's");
  EXPECT_EQ(listing(kAnn), annBefore);
  EXPECT_TRUE(onServer("/mine.txt", kBob));
  ASSERT_EQ(cli(a_, {"logout"})->Wait(), 0);
  stop(a_);

  // The setting now names an empty folder.
  fs::create_directories(a_.home / "Empty");
  configure(a_, "null", "null", (a_.home / "Empty").string());
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  EXPECT_EQ(listing(kAnn), annBefore);
  EXPECT_EQ(read(a_.home / "Empty/mine.txt"), "mine");
  stop(a_);

  // The folder is gone while the daemon is stopped: nothing changes on either side and the status
  // says why, until Retry Sync (resume) syncs the folder there as a first sync.
  const fs::path folder = a_.home / "Empty";
  fs::remove_all(folder);
  start(a_);
  const std::string problem = "The sync folder " + folder.string() + " is missing";
  ASSERT_TRUE(a_.daemon->WaitForOutput(problem)) << a_.daemon->stdoutText();
  const std::string held = status(a_);
  EXPECT_NE(held.find("error"), std::string::npos) << held;
  EXPECT_NE(held.find(problem), std::string::npos) << held;
  EXPECT_NE(held.find("Retry Sync"), std::string::npos) << held;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(listing(kAnn), annBefore);
  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  waitSynced(a_);
  EXPECT_EQ(read(folder / "d/deep.txt"), "deep");
  EXPECT_EQ(read(folder / "mine.txt"), "mine");
  EXPECT_EQ(listing(kAnn), annBefore);
  EXPECT_EQ(a_.daemon->stdoutText().find("Deleted remotely"), std::string::npos);
  stop(a_);
}

}  // namespace

// A long first sync against a throttled service: status says "syncing" with the pending count while
// it runs; a daemon killed in the middle of a download leaves no partial file at the destination,
// and its next start completes the sync and reports "synced" with the time.
TEST_F(EngineSync, AKilledDownloadLeavesNoPartialFileAndTheNextStartCompletes) {
  server_.reset();
  auto throttled = testing::ServerProcess::Start({.extra_args = {"--transfer-rate", "262144"}});
  ASSERT_TRUE(throttled) << throttled.error().message();
  server_ = std::move(*throttled);
  ASSERT_TRUE(server_->AddUser(kAnn, kPassword));
  configure(a_, "null", "null");
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(server_->PutFile(kAnn, "/big.bin", big));
  ASSERT_TRUE(server_->PutFile(kAnn, "/notes.txt", "small"));

  start(a_);
  login(a_, kAnn);
  // The download's temporary file, whose name carries a random tag: "big.bin.<tag>.nimbrel-tmp".
  auto findPartial = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a_.folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("big.bin.") && name.ends_with(".nimbrel-tmp")) return e.path();
    }
    return fs::path();
  };
  fs::path partial;
  auto partialStarted = [&] {
    partial = findPartial();
    std::error_code ec;
    return !partial.empty() && fs::file_size(partial, ec) > 0 && !ec;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!partialStarted()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << a_.daemon->stdoutText();
    std::this_thread::sleep_for(10ms);
  }
  const std::string during = status(a_);
  EXPECT_NE(during.find("syncing\n"), std::string::npos) << during;
  EXPECT_NE(during.find("\u2193"), std::string::npos) << during;
  EXPECT_EQ(during.find("Last sync:"), std::string::npos) << during;

  a_.daemon->Signal(SIGKILL);
  a_.daemon->Wait(10s);
  EXPECT_FALSE(fs::exists(a_.folder() / "big.bin")) << "a partial download reached its destination";

  start(a_);  // signs in with the saved credentials
  waitSynced(a_);
  EXPECT_EQ(read(a_.folder() / "big.bin"), big);
  EXPECT_EQ(read(a_.folder() / "notes.txt"), "small");
  EXPECT_FALSE(fs::exists(partial));  // removed as a leftover at the start
  EXPECT_EQ(findPartial(), fs::path());
  // The download's own file events may still wait in the settle delay after the start-up sync:
  // the state says "synced" once they are handled.
  std::string after = status(a_);
  for (const auto settledBy = std::chrono::steady_clock::now() + 30s;
       after.find("synced\n") == std::string::npos && std::chrono::steady_clock::now() < settledBy;) {
    std::this_thread::sleep_for(50ms);
    after = status(a_);
  }
  EXPECT_NE(after.find("synced\n"), std::string::npos) << after;
  EXPECT_NE(after.find("Last sync: "), std::string::npos) << after;
  stop(a_);
}

// While the daemon runs, the folder is moved aside and a link to another folder holding one file
// takes its place, as the real folder watcher sees it: nothing is deleted on the service and nothing
// lands in the other folder; the status says why. With the folder back, Retry Sync goes on and
// deletes nothing either.
TEST_F(EngineSync, AFolderSwappedForALinkWhileRunningDeletesNothing) {
  write(a_.folder() / "a.txt", "a");
  write(a_.folder() / "d/b.txt", "b");
  ASSERT_TRUE(server_->PutFile(kAnn, "/s.txt", "s"));
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  const std::string before = listing(kAnn);

  const fs::path aside = a_.home / "Aside";
  const fs::path other = a_.home / "Other";
  write(other / "one.txt", "one");
  fs::rename(a_.folder(), aside);
  fs::create_directory_symlink(other, a_.folder());
  ASSERT_TRUE(a_.daemon->WaitForOutput("its marker is missing")) << a_.daemon->stdoutText();
  const std::string held = status(a_);
  EXPECT_NE(held.find("error"), std::string::npos) << held;
  EXPECT_NE(held.find("The sync folder " + a_.folder().string() + " is not the one synced before"),
            std::string::npos)
      << held;
  EXPECT_EQ(listing(kAnn), before);
  ASSERT_TRUE(server_->PutFile(kAnn, "/while-held.txt", "h"));
  EXPECT_FALSE(fs::exists(other / "a.txt"));
  EXPECT_FALSE(fs::exists(other / "while-held.txt"));

  fs::remove(a_.folder());
  fs::rename(aside, a_.folder());
  write(a_.folder() / "new.txt", "n");
  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  waitSynced(a_, 2);
  for (const char* path : {"/a.txt", "/d/b.txt", "/s.txt", "/new.txt", "/while-held.txt"}) {
    EXPECT_TRUE(onServer(path)) << path << "\n" << listing(kAnn);
  }
  EXPECT_EQ(read(a_.folder() / "while-held.txt"), "h");
  EXPECT_EQ(a_.daemon->stdoutText().find("Deleted remotely"), std::string::npos) << a_.daemon->stdoutText();
  stop(a_);
}
