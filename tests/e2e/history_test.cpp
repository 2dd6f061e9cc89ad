// History, trash and restore end to end, as a user types them: the real nimbrel-server, one daemon
// and its command line. A version list and a restore of one version, a restore the service refuses
// because it would replace a version this device has not seen, and the undo of a large folder
// deletion in one command.

#include <gtest/gtest.h>

#include <regex>

#include "two_devices.h"

namespace e2e {
namespace {

class History : public TwoDevices {
 protected:
  // Waits until `done` holds, for at most a minute.
  void waitFor(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what << "\n" << a_.daemon->stdoutText();
      std::this_thread::sleep_for(20ms);
    }
  }
  // The hash column of `path` in the service's listing.
  std::string hashOnServer(const std::string& path) {
    std::istringstream in(listing());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(path + "\t")) {
        std::vector<std::string> cols;
        std::istringstream fields(line);
        for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
        return cols.size() > 2 ? cols[2] : "";
      }
    }
    return "";
  }
};

TEST_F(History, VersionsRestoresAndTheUndoOfALargeDeletion) {
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);

  write(a_.folder() / "docs/a.txt", "one");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return onServer("/docs/a.txt"); }, "first upload"));
  const std::string first = hashOnServer("/docs/a.txt");
  write(a_.folder() / "docs/a.txt", "two");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return hashOnServer("/docs/a.txt") != first; }, "second upload"));

  // The version list, given as a path on disk.
  auto history = cli(a_, {"history", (a_.folder() / "docs/a.txt").string()});
  ASSERT_EQ(history->Wait(), 0) << history->stderrText();
  const std::string versions = history->stdoutText();
  EXPECT_NE(versions.find("Versions of /docs/a.txt (2 versions, newest first):\n"), std::string::npos)
      << versions;
  EXPECT_TRUE(std::regex_search(versions, std::regex(R"(  v2 .*3 B .*this device .*current\n)"))) << versions;
  EXPECT_TRUE(std::regex_search(versions, std::regex(R"(  v1 .*3 B .*this device .*\n)"))) << versions;

  // One version back: a new version that the daemon downloads like any change.
  auto restore = cli(a_, {"restore", "/docs/a.txt", "--version", "1"});
  ASSERT_EQ(restore->Wait(), 0) << restore->stderrText();
  EXPECT_EQ(restore->stdoutText(), "\u21BA Restored /docs/a.txt (now version 3)\n");
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return read(a_.folder() / "docs/a.txt") == "one"; }, "restored content"));

  // A version this device has not seen yet is never replaced: paused, the daemon has not taken in
  // another device's edit, and the service refuses the restore.
  ASSERT_EQ(cli(a_, {"pause"})->Wait(), 0);
  ASSERT_TRUE(server_->RunCommand({"file", "put", kAnn, "/docs/a.txt"}, "three"));
  auto refused = cli(a_, {"restore", "/docs/a.txt", "--version", "2"});
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_NE(
      refused->stderrText().find("Not restored: /docs/a.txt was changed on the service since this device "
                                 "last synced it"),
      std::string::npos)
      << refused->stderrText();
  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return read(a_.folder() / "docs/a.txt") == "three"; }, "the other edit"));

  // A folder of 120 files deleted at once: one line says how to get them back, and that command
  // brings back every file (and the folder first).
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i)
    write(a_.folder() / "big" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(waitFor(
      [&] {
        return onServer("/big/f" + std::to_string(kFiles - 1) + ".txt") &&
               count(listing(), "/big/f") == kFiles;
      },
      "the folder's upload"));
  // Deleted while the daemon is stopped, the folder goes in the start-up sync's one run.
  stop(a_);
  fs::remove_all(a_.folder() / "big");
  start(a_);
  // The files go one by one or with their folder, as the start-up sync finds them: 120 or 121 entries.
  const std::regex notice(
      R"(\nDeleted 12[01] files on the service \(kept 30 days: nimbrel-sync restore --deleted --since 10m\)\n)");
  ASSERT_NO_FATAL_FAILURE(
      waitFor([&] { return std::regex_search(a_.daemon->stdoutText(), notice); }, "the deletion notice"));
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return count(listing(), "/big/f") == 0; }, "the files' deletion"));

  auto trash = cli(a_, {"trash", "--since", "10m", "/big"});
  ASSERT_EQ(trash->Wait(), 0) << trash->stderrText();
  EXPECT_TRUE(std::regex_search(
      trash->stdoutText(),
      std::regex(R"(^Deleted below /big in the last 10m, newest first \(12[01] entries\):\n)")))
      << trash->stdoutText();

  auto undo = cli(a_, {"restore", "--deleted", "--since", "10m"});
  ASSERT_EQ(undo->Wait(), 0) << undo->stderrText();
  const std::string undone = undo->stdoutText();
  EXPECT_TRUE(std::regex_search(undone, std::regex(R"(\nRestored 12[01], not restored 0\n$)"))) << undone;
  if (undone.find("\u21BA Restored /big/ ") != std::string::npos) {
    EXPECT_LT(undone.find("\u21BA Restored /big/ "), undone.find("\u21BA Restored /big/f0.txt ")) << undone;
  }
  ASSERT_NO_FATAL_FAILURE(waitFor(
      [&] {
        for (int i = 0; i < kFiles; ++i) {
          if (read(a_.folder() / "big" / ("f" + std::to_string(i) + ".txt")) != std::to_string(i))
            return false;
        }
        return true;
      },
      "every file back on disk"));
  stop(a_);
}

}  // namespace
}  // namespace e2e
