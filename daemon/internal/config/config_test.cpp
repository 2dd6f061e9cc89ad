/*
 * Checks how the configuration is loaded, decoded, located and saved, using real files. Each test
 * runs with HOME pointed at a fresh temporary directory, so the paths derived from it land there
 * and not in the user's own home. What reaches the disk is compared through slurp(), what is
 * decoded through Get() or DecodeOver(). HOME and the working directory belong to the whole
 * process, so they are put back after use, and the file size limit is set in a forked child.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is closed at the end of the statement, so the text is written out before a
// following Load() reads it.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// lstat describes a link itself, not its target. The mask drops the file type bits: 0100600
// becomes 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-config-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array instead of a string literal.
    home_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    // Copied because the setenv that follows may invalidate the pointer getenv returned.
    if (old) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME and an empty one are different states, which the optional keeps apart.
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    // Owner rights come first, since a directory without them could not be emptied. The error code
    // keeps a failed cleanup from throwing.
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }
  fs::path file() const { return home_ / ".nimbrel" / "config.json"; }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(ConfigTest, FirstStartWritesDefaultsAndSecondStartReadsThemBack) {
  auto first = Load();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(home_ / ".nimbrel"), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  Config c = (*first)->Get();
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      c.DeviceID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << c.DeviceID;
  // Compared byte for byte, so key order, the two-space indent and the missing final newline all
  // count. The device ID is random and therefore spliced in from the loaded configuration.
  const std::string expected =
      "{\n"
      "  \"serverUrl\": \"http://localhost\",\n"
      "  \"syncFolder\": \"" +
      (home_ / "Nimbrel").string() +
      "\",\n"
      "  \"deviceId\": \"" +
      c.DeviceID +
      "\",\n"
      "  \"maxConcurrency\": 4,\n"
      "  \"verifyIntervalSeconds\": 600,\n"
      "  \"selectiveSync\": {\n"
      "    \"include\": [\n"
      "      \"/Vault/\",\n"
      "      \"/Memory/\"\n"
      "    ],\n"
      "    \"exclude\": []\n"
      "  },\n"
      "  \"logLevel\": \"info\",\n"
      "  \"ignoreDefaults\": true,\n"
      "  \"maxUploadKiBps\": 0,\n"
      "  \"maxDownloadKiBps\": 0\n"
      "}";
  EXPECT_EQ(slurp(file()), expected);

  auto second = Load();
  ASSERT_TRUE(second);
  // An equal ID shows that it was read back; the next line shows that a newly generated one would
  // differ.
  EXPECT_EQ((*second)->Get().DeviceID, c.DeviceID);
  EXPECT_NE(NewDeviceID(), NewDeviceID());
}

TEST_F(ConfigTest, DecodesOverDefaults) {
  const struct {
    const char* text;
    std::function<void(const Config&)> check;
  } kCases[] = {
      {R"({"serverUrl":"https://s.example"})",
       [](const Config& c) {
         EXPECT_EQ(c.ServerURL, "https://s.example");
         EXPECT_EQ(c.MaxConcurrency, 4);
         EXPECT_EQ(c.Selective.Include->size(), 2u);
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {R"({"selectiveSync":{"include":null}})",
       [](const Config& c) {
         // A null list means "no list", which is not the same as an empty one; the exclude list,
         // not mentioned in the text, keeps its default.
         EXPECT_FALSE(c.Selective.Include.has_value());
         EXPECT_TRUE(c.Selective.Exclude.has_value());
       }},
      {R"({"selectiveSync":{"include":["/a/"]},"serverUrl":null,"maxConcurrency":null,"unknown":[1]})",
       [](const Config& c) {
         EXPECT_EQ(*c.Selective.Include, std::vector<std::string>{"/a/"});
         // For plain values null leaves the default, unlike for the include list above, and an
         // unknown key is passed over.
         EXPECT_EQ(c.ServerURL, "http://localhost");
         EXPECT_EQ(c.MaxConcurrency, 4);
       }},
      {R"({"selectiveSync":null,"maxConcurrency":-3})",
       [](const Config& c) {
         // Null for the whole object keeps both default folders; only a null "include" inside it
         // clears the list. The -3 comes through as it is, since decoding checks types, not
         // ranges.
         EXPECT_EQ(c.Selective.Include->size(), 2u);
         EXPECT_EQ(c.MaxConcurrency, -3);
         EXPECT_EQ(c.VerifyIntervalSeconds, 600);
       }},
      {R"({"verifyIntervalSeconds":0})", [](const Config& c) { EXPECT_EQ(c.VerifyIntervalSeconds, 0); }},
      {R"({"ignoreDefaults":false,"maxUploadKiBps":512,"maxDownloadKiBps":null})",
       [](const Config& c) {
         EXPECT_FALSE(c.IgnoreDefaults);
         EXPECT_EQ(c.MaxUploadKiBps, 512);
         EXPECT_EQ(c.MaxDownloadKiBps, 0);
       }},
      {"null", [](const Config& c) { EXPECT_EQ(c.LogLevel, "info"); }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.text);
    // Starts from fresh defaults each time, so that no case sees values left by the one before.
    Config c = DefaultConfig();
    auto s = DecodeOver(k.text, c);
    ASSERT_TRUE(s) << s.error().message();
    k.check(c);
  }
}

TEST_F(ConfigTest, BrokenFileFailsToLoadAndIsNeverOverwritten) {
  // Wrong types, a fraction, an exponent (1e3 is refused though it is a whole number), a top level
  // that is no object, cut-off or empty text, and data after the first object. An empty file is an
  // error, whereas a missing one is created with defaults.
  const char* kBroken[] = {
      R"({"maxConcurrency":"4"})",
      R"({"maxConcurrency":1.5})",
      R"({"maxConcurrency":1e3})",
      R"({"serverUrl":5})",
      R"({"selectiveSync":{"exclude":"/a/"}})",
      R"({"selectiveSync":[]})",
      "[]",
      "{\"serverUrl\":",
      "",
      R"({"deviceId":"x"} {})",
  };
  fs::create_directories(file().parent_path());
  for (const char* text : kBroken) {
    SCOPED_TRACE(text);
    spit(file(), text);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(loaded.error().message().rfind("parse config: ", 0), 0u) << loaded.error().message();
    EXPECT_EQ(slurp(file()), text);
  }
}

TEST_F(ConfigTest, PathsFollowHomeAndFallBackToWorkingDirectory) {
  EXPECT_EQ(ConfigPath(), (home_ / ".nimbrel/config.json").string());
  EXPECT_EQ(SocketPath(), (home_ / ".nimbrel/daemon.sock").string());
  EXPECT_EQ(StatePath(), (home_ / ".nimbrel/sync-state.db").string());
  ::setenv("HOME", (home_.string() + "//").c_str(), 1);
  // Trailing slashes of HOME are dropped: "/tmp/x//" gives "/tmp/x/Nimbrel".
  EXPECT_EQ(DefaultSyncFolder(), (home_ / "Nimbrel").string());
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset)
      ::unsetenv("HOME");
    else
      ::setenv("HOME", "", 1);
    EXPECT_EQ(DefaultConfigDir(), ".nimbrel");
    EXPECT_EQ(ConfigPath(), ".nimbrel/config.json");
    EXPECT_EQ(DefaultSyncFolder(), "Nimbrel");
  }
}

TEST_F(ConfigTest, LoadWithoutHomeWorksInTheWorkingDirectory) {
  ::unsetenv("HOME");
  fs::path old = fs::current_path();
  fs::current_path(home_);
  auto loaded = Load();
  // Put back before the assertion, because a failing ASSERT leaves the test at once and the
  // process would stay in a directory that TearDown deletes.
  fs::current_path(old);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(fs::exists(home_ / ".nimbrel/config.json"));
  EXPECT_EQ((*loaded)->Get().SyncFolder, "Nimbrel");
}

TEST_F(ConfigTest, UpdateReplacesTheFileAtomicallyKeepingPermissionsAndLinks) {
  auto shared = Load();
  ASSERT_TRUE(shared);
  // 0640 differs from the 0600 that Load() creates, so finding it after the update proves that the
  // old file's mode was carried over.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto s = (*shared)->Update([](Config& c) {
    c.Selective.Include.reset();
    c.MaxConcurrency = 0;
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(modeOf(file()), 0640u);
  Config back = DefaultConfig();
  ASSERT_TRUE(DecodeOver(slurp(file()), back));
  EXPECT_FALSE(back.Selective.Include.has_value());
  EXPECT_EQ(back.MaxConcurrency, 0);
  // The cleared list must be written as null: were the key left out, the next load would bring
  // back the two default folders.
  EXPECT_NE(slurp(file()).find("\"include\": null"), std::string::npos);

  // A configuration kept elsewhere and linked in stays linked.
  fs::path real = home_ / "dotfiles-config.json";
  fs::rename(file(), real);
  // A save that simply renamed its new file onto this path would replace the link, so both the
  // link and its target's content are checked.
  fs::create_symlink(real, file());
  ASSERT_TRUE((*shared)->Update([](Config& c) { c.LogLevel = "debug"; }));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(slurp(real).find("\"logLevel\": \"debug\""), std::string::npos);

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// A save that breaks off midway (here: the process may not write files past 64 bytes, as on a disk
// that fills up) fails and leaves the old file whole, and no temporary file behind.
TEST_F(ConfigTest, ASaveThatFailsMidwayLeavesTheOldFileUnchanged) {
  auto shared = Load();
  ASSERT_TRUE(shared);
  const std::string before = slurp(file());
  // Keeps a file cut off at 64 bytes from passing for the whole old one.
  ASSERT_GT(before.size(), 64u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The save runs in a child so that the size limit binds nothing of the test's own.
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const rlimit limit{64, 64};
    // Exit codes tell the parent what happened: 0 for the expected failure, 1 for any other
    // outcome of the save, 2 when the limit could not be set. _exit skips exit handlers and the
    // flushing of buffers inherited from the parent.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto s = (*shared)->Update([](Config& c) { c.SyncFolder = "/" + std::string(4000, 'x'); });
    const bool failedAsExpected = !s && s.error().message().find("file too large") != std::string::npos;
    ::_exit(failedAsExpected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with \"file too large\"";

  EXPECT_EQ(slurp(file()), before);
  auto again = LoadFrom(file().string());
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(ConfigTest, UpdateOfAReadOnlyFileChangesMemoryAndNamesTheFile) {
  auto shared = Load();
  ASSERT_TRUE(shared);
  std::string before = slurp(file());
  // Replacing a file by rename needs rights on the directory only, so the "open" error expected
  // below means that Update() must try the file itself first.
  fs::permissions(file(), fs::perms::owner_read);
  auto s = (*shared)->Update([](Config& c) { c.SyncFolder = "/elsewhere"; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + file().string() + ": permission denied");
  // The change in memory is not rolled back when the save fails: after an error the new value is
  // in force but not on disk.
  EXPECT_EQ((*shared)->Get().SyncFolder, "/elsewhere");
  EXPECT_EQ(slurp(file()), before);
}

}  // namespace
}  // namespace config
