// What is not synced, and why, end to end as a new user meets it: the default selective-sync
// folders, a file at the top of the folder, an ignored file, a file on the service outside the synced
// folders and an upload the service refuses, against the real nimbrel-server through the command line.

#include <gtest/gtest.h>

#include "two_devices.h"

namespace e2e {
namespace {

class NotSynced : public TwoDevices {
 protected:
  // Waits until `done` holds for the output of `nimbrel-sync ARGS`, for at most a minute.
  std::string waitForCli(const std::vector<std::string>& args,
                         const std::function<bool(const std::string&)>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string out;
    for (;;) {
      auto p = cli(a_, args);
      out = p->Wait() == 0 ? p->stdoutText() : p->stderrText();
      if (done(out)) return out;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << what << "\n" << out << "\n" << a_.daemon->stdoutText();
        return out;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(NotSynced, StatusCountsWhyExplainsAndTheListingShowsBothSides) {
  configure(a_, R"(["/Vault/","/Memory/"])", "null");
  ASSERT_TRUE(server_->PutFile(kAnn, "/Vault/in.txt", "in"));
  ASSERT_TRUE(server_->PutFile(kAnn, "/Photos/cat.jpg", "cat"));  // never arrives here
  write(a_.folder() / "notes.txt", "top");                        // never leaves here
  write(a_.folder() / ".nimbrelignore", "*.log\n");
  write(a_.folder() / "Vault" / "build.log", "log");
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  ASSERT_NO_FATAL_FAILURE(waitForCli(
      {"why", "/Vault/in.txt"},
      [](const std::string& o) { return o.starts_with("/Vault/in.txt is synced (as of "); }, "the download"));

  const std::string outside = "2 items are outside the synced folders /Vault/ and /Memory/";
  const std::string st = waitForCli(
      {"status"},
      [&](const std::string& o) {
        return o.starts_with("\u2713  synced\n") && has(o, outside) &&
               has(o, "1 item matches an ignore pattern");
      },
      "the counts in status, once the daemon has handled what it saw");
  EXPECT_TRUE(st.starts_with("\u2713  synced\n")) << st;
  EXPECT_TRUE(has(st, "   Not synced:\n     " + outside + "\n     1 item matches an ignore pattern\n")) << st;
  EXPECT_TRUE(has(st, "   Changed:   ")) << st;

  auto why = cli(a_, {"why", (a_.folder() / "notes.txt").string()});
  ASSERT_EQ(why->Wait(), 0) << why->stderrText();
  EXPECT_EQ(
      why->stdoutText(),
      "/notes.txt is not synced: it is outside the synced folders /Vault/ and /Memory/ (includePaths in "
      "config.json lists the folders that sync)\n");
  why = cli(a_, {"why", "/Vault/build.log"});
  ASSERT_EQ(why->Wait(), 0) << why->stderrText();
  EXPECT_EQ(
      why->stdoutText(),
      "/Vault/build.log is not synced: it matches an ignore pattern (in .nimbrelignore or the built-in list "
      "that nimbrel-sync ignore --defaults prints)\n");
  why = cli(a_, {"why", "/Photos/cat.jpg"});
  ASSERT_EQ(why->Wait(), 0) << why->stderrText();
  EXPECT_TRUE(
      why->stdoutText().starts_with("/Photos/cat.jpg is not synced: it lies in /Photos, which is outside "))
      << why->stdoutText();
  // A path that leads out of the folder is refused, by the command line and by the daemon.
  why = cli(a_, {"why", (a_.folder() / ".." / "elsewhere.txt").string()});
  EXPECT_EQ(why->Wait(), 1);
  EXPECT_TRUE(has(why->stderrText(), "is not inside the sync folder")) << why->stderrText();
  auto direct = cli(a_, {"why", "/Vault/../../etc/passwd"});
  EXPECT_EQ(direct->Wait(), 1);
  EXPECT_TRUE(has(direct->stderrText(), "not inside the sync folder") ||
              has(direct->stderrText(), "leads out"))
      << direct->stderrText();

  auto listed = cli(a_, {"not-synced"});
  ASSERT_EQ(listed->Wait(), 0) << listed->stderrText();
  EXPECT_EQ(
      listed->stdoutText(),
      "3 items are not synced:\n"
      "  /notes.txt is outside the synced folders /Vault/ and /Memory/\n"
      "  /Photos is outside the synced folders /Vault/ and /Memory/ (on the service; it is not downloaded)\n"
      "  /Vault/build.log matches an ignore pattern\n");

  // Moved into a synced folder, the file syncs, and the count follows at once.
  fs::rename(a_.folder() / "notes.txt", a_.folder() / "Vault" / "notes.txt");
  waitForCli(
      {"status"},
      [](const std::string& o) {
        return has(o, "1 item is outside the synced folders /Vault/ and /Memory/");
      },
      "the count after the move");
  waitForCli(
      {"why", "/Vault/notes.txt"}, [](const std::string& o) { return has(o, "is synced (as of "); },
      "the upload");

  // Another device's file outside the synced folders counts as soon as its change comes in.
  ASSERT_TRUE(server_->PutFile(kAnn, "/Archive/new.txt", "new"));
  waitForCli(
      {"status"},
      [](const std::string& o) {
        return has(o, "2 items are outside the synced folders /Vault/ and /Memory/");
      },
      "the count after a change on the service");

  // An upload the service refuses is listed with its attempts and cause until it goes through.
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/upload-url", 2, 403));
  write(a_.folder() / "Vault" / "refused.txt", "no");
  const std::string failing = waitForCli(
      {"not-synced", "--reason", "failing"},
      [](const std::string& o) { return has(o, "Upload of /Vault/refused.txt failed "); },
      "the failing upload");
  EXPECT_TRUE(has(failing, "upload url request failed (HTTP 403)")) << failing;
  EXPECT_TRUE(has(failing, "; next try at ")) << failing;
  why = cli(a_, {"why", "/Vault/refused.txt"});
  ASSERT_EQ(why->Wait(), 0) << why->stderrText();
  EXPECT_TRUE(has(why->stdoutText(), "/Vault/refused.txt is pending: its upload is tried again at "))
      << why->stdoutText();
  EXPECT_TRUE(has(why->stdoutText(), "(HTTP 403)")) << why->stdoutText();
  waitForCli(
      {"why", "/Vault/refused.txt"}, [](const std::string& o) { return has(o, "is synced (as of "); },
      "the upload once the service takes it");
  waitForCli(
      {"not-synced", "--reason", "failing"},
      [](const std::string& o) { return o == "Everything is in sync\n"; }, "nothing failing any more");

  // While the service cannot be reached, what is queued waits for it, and says so.
  ASSERT_TRUE(server_->Stop());
  write(a_.folder() / "Vault" / "offline.txt", "later");
  waitForCli(
      {"status"}, [](const std::string& o) { return has(o, "1 item is waiting for the service"); },
      "the upload waiting for the service");
  why = cli(a_, {"why", "/Vault/offline.txt"});
  ASSERT_EQ(why->Wait(), 0) << why->stderrText();
  EXPECT_TRUE(
      why->stdoutText().starts_with("/Vault/offline.txt is pending: its upload waits for the service ("))
      << why->stdoutText();
  ASSERT_TRUE(server_->Restart());
  waitForCli(
      {"why", "/Vault/offline.txt"}, [](const std::string& o) { return has(o, "is synced (as of "); },
      "the upload once the service is back");
}

}  // namespace
}  // namespace e2e
