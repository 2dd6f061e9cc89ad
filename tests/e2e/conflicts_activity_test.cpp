// Conflicts, their settling, the activity and an ignore pattern end to end, as a user meets them:
// the real nimbrel-server, one daemon and its command line, with the service's own command standing
// in for another device.

#include <gtest/gtest.h>

#include <regex>

#include "two_devices.h"

namespace e2e {
namespace {

class ConflictsAndActivity : public TwoDevices {
 protected:
  // Waits until `done` holds, for at most a minute.
  void waitFor(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what << "\n" << a_.daemon->stdoutText();
      std::this_thread::sleep_for(20ms);
    }
  }
  // The conflict copy of /notes.txt in the sync folder, or empty.
  std::string copyName() {
    for (const auto& e : fs::directory_iterator(a_.folder())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("notes.conflict-")) return name;
    }
    return "";
  }
};

TEST_F(ConflictsAndActivity, AConflictIsListedSettledAndShownAsActivityAndIgnoredFilesStayHere) {
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  write(a_.folder() / "notes.txt", "base");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return onServer("/notes.txt"); }, "first upload"));

  // Edited here while paused and on another device meanwhile: the other edit comes in on resume,
  // and this device's is kept as a conflict copy.
  ASSERT_EQ(cli(a_, {"pause"})->Wait(), 0);
  write(a_.folder() / "notes.txt", "mine");
  ASSERT_TRUE(server_->RunCommand({"file", "put", kAnn, "/notes.txt"}, "theirs!"));
  ASSERT_EQ(cli(a_, {"resume"})->Wait(), 0);
  ASSERT_NO_FATAL_FAILURE(waitFor(
      [&] {
        const std::string copy = copyName();
        return !copy.empty() && read(a_.folder() / copy) == "mine" &&
               read(a_.folder() / "notes.txt") == "theirs!" && onServer("/" + copy);
      },
      "the conflict copy on both sides"));
  const std::string copy = "/" + copyName();

  auto list = cli(a_, {"conflicts"});
  ASSERT_EQ(list->Wait(), 0) << list->stderrText();
  EXPECT_TRUE(std::regex_search(list->stdoutText(), std::regex("^1 conflict copy:\n  " + copy +
                                                               "\n      of /notes.txt, made [0-9-]+ ")))
      << list->stdoutText();

  // Mine kept: the copy takes the file's place, and the other device's version stays in the history.
  std::unique_ptr<Subprocess> resolve;
  ASSERT_NO_FATAL_FAILURE(waitFor(
      [&] {
        resolve = cli(a_, {"resolve", (a_.folder() / "notes.txt").string(), "--keep", "mine"});
        return resolve->Wait() == 0 || resolve->stderrText().find("not synced yet") == std::string::npos;
      },
      "the copy's rows"));
  ASSERT_EQ(resolve->Wait(), 0) << resolve->stderrText();
  EXPECT_EQ(resolve->stdoutText(),
            "\u2713 Kept mine: /notes.txt now holds the copy's version (the one it replaced stays in its "
            "history); " +
                copy + " goes to the service's trash\n");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return !onServer(copy); }, "the copy's deletion on the service"));
  EXPECT_EQ(read(a_.folder() / "notes.txt"), "mine");
  auto history = cli(a_, {"history", "/notes.txt"});
  ASSERT_EQ(history->Wait(), 0) << history->stderrText();
  EXPECT_TRUE(std::regex_search(history->stdoutText(), std::regex(R"(  v\d+ .*7 B )")))
      << history->stdoutText();
  auto trash = cli(a_, {"trash"});
  ASSERT_EQ(trash->Wait(), 0) << trash->stderrText();
  EXPECT_NE(trash->stdoutText().find(copy), std::string::npos) << trash->stdoutText();
  auto none = cli(a_, {"conflicts"});
  ASSERT_EQ(none->Wait(), 0);
  EXPECT_EQ(none->stdoutText(), "No conflict copies\n");

  // An ignored file stays here; a file written after it is on the service, so it was judged.
  write(a_.folder() / ".nimbrelignore", "*.log\n");
  write(a_.folder() / "build.log", "log");
  write(a_.folder() / "after.txt", "after");
  ASSERT_NO_FATAL_FAILURE(waitFor([&] { return onServer("/after.txt"); }, "the file after the ignored one"));
  EXPECT_FALSE(onServer("/build.log")) << listing();

  // What happened, oldest first.
  ASSERT_NO_FATAL_FAILURE(waitFor(
      [&] {
        auto p = cli(a_, {"activity", "-n", "100"});
        return p->Wait() == 0 && p->stdoutText().find("Uploaded /after.txt") != std::string::npos;
      },
      "the activity of the last upload"));
  auto activity = cli(a_, {"activity", "-n", "100"});
  ASSERT_EQ(activity->Wait(), 0) << activity->stderrText();
  const std::string out = activity->stdoutText();
  EXPECT_NE(out.find("\u2191 Uploaded /notes.txt (4 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\u26A0 Conflict on /notes.txt: a version is kept as " + copy +
                     " (changed on both sides: this device's version is kept as the copy)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\u2193 Downloaded /notes.txt (7 B)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2715 Deleted on the service " + copy + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("build.log"), std::string::npos) << out;
  // The copy went by the move over the file, not by a deletion here.
  EXPECT_EQ(out.find("Deleted here"), std::string::npos) << out;
  EXPECT_LT(out.find("Uploaded /notes.txt (4 B)"), out.find("Conflict on /notes.txt")) << out;
  auto last = cli(a_, {"activity", "-n", "1"});
  ASSERT_EQ(last->Wait(), 0);
  const std::string one = last->stdoutText();
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1) << one;
}

}  // namespace
}  // namespace e2e
