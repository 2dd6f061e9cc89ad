// Two daemons in sync through a service whose contents live in an S3 object store (a one-node Swift):
// the daemons send and fetch the bytes at the store itself, as they would at the service.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "swift_launcher.h"
#include "two_devices.h"

namespace {

using e2e::Device;
using e2e::kAnn;
using e2e::read;
using e2e::write;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One Swift node serves the whole suite, while each test gets a fresh fixture with its own bucket
// name. The base SetUp calls serverOptions() before it starts the server, so the store must
// already be running by then.
class ObjectStoreSync : public e2e::TwoDevices {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::SwiftStore::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Ownership passes to the static pointer, and TearDownTestSuite deletes it. If the start
    // failed, the assertion above has already returned and the pointer stays null.
    swift_ = s->release();
  }
  static void TearDownTestSuite() {
    delete swift_;
    swift_ = nullptr;
  }
  // Every server of one test (a second instance too) on the test's own bucket.
  testing::ServerProcess::Options serverOptions() override {
    static int n = 0;
    // The name is made once per fixture, so a later call in the same test returns the same bucket.
    // The process id keeps parallel runs apart and the counter keeps tests apart: process 4711
    // gives "e2e-4711-1", then "e2e-4711-2".
    if (bucket_.empty()) bucket_ = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    testing::ServerProcess::Options o;
    if (swift_ != nullptr) o.extra_args = swift_->ServeArgs(bucket_);
    return o;
  }
  void TearDown() override {
    // This has to come before the base TearDown, which drops the daemons and deletes the folder
    // that holds their output files.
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
  static bool eventually(const std::function<bool()>& done, const std::string& what,
                         std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is evaluated at least once even with a
    // zero timeout.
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
    // With an error code, a file that is not there yet gives false instead of an exception, so the
    // polling goes on.
    std::error_code ec;
    return fs::is_regular_file(p, ec) && read(p) == content;
  }

  static testing::SwiftStore* swift_;
  std::string bucket_;
};

testing::SwiftStore* ObjectStoreSync::swift_ = nullptr;

TEST_F(ObjectStoreSync, ChangesOnEitherDeviceReachTheOtherThroughTheStore) {
  ASSERT_NE(swift_, nullptr);
  std::string big(2 * 1024 * 1024 + 3, 'b');
  // Every 1000th byte varies, so misplaced pieces would show: offset 1000 gets 'm', since 1000 %
  // 26 is 12.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
  write(a_.folder() / "before.txt", "there before the first sync");
  start(a_);
  login(a_, kAnn);
  waitSynced(a_);
  start(b_);
  login(b_, kAnn);
  waitSynced(b_);
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "before.txt", "there before the first sync"); },
                         "a file of the first sync"));

  write(a_.folder() / "docs/notes.txt", "first");
  write(a_.folder() / "big.bin", big);
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "docs/notes.txt", "first"); }, "a new file"));
  ASSERT_TRUE(eventually([&] { return holds(b_.folder() / "big.bin", big); }, "a large file"));
  write(b_.folder() / "docs/notes.txt", "second, from b");
  ASSERT_TRUE(eventually([&] { return holds(a_.folder() / "docs/notes.txt", "second, from b"); }, "an edit"));
  // B is known to hold the file by now, so its absence there can only mean that the deletion
  // arrived.
  fs::remove(a_.folder() / "big.bin");
  ASSERT_TRUE(eventually([&] { return !fs::exists(b_.folder() / "big.bin"); }, "a deletion"));

  // A fresh start finds both sides equal and moves nothing.
  stop(b_);
  start(b_);
  waitSynced(b_);
  EXPECT_TRUE(holds(b_.folder() / "docs/notes.txt", "second, from b"));
  EXPECT_FALSE(fs::exists(b_.folder() / "big.bin"));
  for (Device* d : {&a_, &b_}) {
    // B's restart opened a new output file, so this covers only its second run, but the whole run
    // of A.
    const std::string out = d->daemon->stdoutText();
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Conflict"), std::string::npos) << out;
  }
  EXPECT_EQ(server_->output().find("/storage/"), std::string::npos) << "the service carried file bytes";
  stop(a_);
  stop(b_);
}

}  // namespace
