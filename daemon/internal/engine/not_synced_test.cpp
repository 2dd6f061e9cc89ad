/*
 * Checks the reasons given for entries that do not sync, from judging them to wording them. The
 * first two tests pass a scanned folder and a service manifest through the judging functions and
 * compare the whole result, so an unexpected item fails as surely as a missing one. The others
 * check the selection rule alone, the table that keeps entries per side with their counts, and the
 * exact sentences. The tests share only constant lists and a map helper, so they may run in any
 * order.
 */
#include "engine/not_synced.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "engine/folder_marker.h"
#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;

using NotSyncedTest = testing::TempFolder;

// The trailing slashes matter: they set the folder boundary for the prefix rule and are printed as
// they stand in the expected sentences.
const config::SelectiveSync kDefaultLists{.Include = std::vector<std::string>{"/Vault/", "/Memory/"}};

// Keys the entries by path so that a comparison does not depend on the order they were judged in.
// A path given twice keeps its last reason.
std::map<std::string, NotSyncedReason> byPath(const std::vector<NotSyncedEntry>& entries) {
  std::map<std::string, NotSyncedReason> out;
  for (const auto& e : entries) out[e.path] = e.reason;
  return out;
}

// Every kind of entry the scan meets, and the reason each is not synced for: one item per outermost
// entry, nothing for what syncs or for the sync's own files.
TEST_F(NotSyncedTest, ScanGivesOneReasonPerOutermostEntry) {
  write(root() / "notes.txt", "top");                    // outside the synced folders
  write(root() / "Photos" / "a.jpg", "a");               // a folder outside: one item
  write(root() / "Photos" / "deep" / "b.jpg", "b");      // ... nothing below it again
  write(root() / "Photos" / ".hidden", "h");             // ... not even a hidden name
  write(root() / "Vault" / "ok.txt", "ok");              // synced
  write(root() / "Vault" / ".git" / "config", "x");      // local name
  write(root() / "Vault" / "~lock", "x");                // local name
  write(root() / "Vault" / "build.log", "x");            // ignored
  // The hex escape ends at the "n", which is no hex digit. A name starting with a to f or a digit
  // would be swallowed into the escape.
  write(root() / "Vault" / "ctl\x01name", "x");          // refused name
  write(root() / "Vault" / "bad\xff", "x");              // refused name
  write(root() / "Vault" / "locked" / "in.txt", "x");    // a folder that cannot be listed
  write(root() / "Vault" / "unreadable.txt", "x");       // a file that cannot be read
  write(root() / "Vault" / "x.nimbrel-tmp", "partial");  // the sync's own: nothing
  write(root() / ".nimbrel-folder", "marker");           // the sync's own: nothing
  write(root() / ".nimbrelignore", "*.log\n");           // the sync's own: nothing
  // mkfifo creates no parent folders, so it has to come after the writes that made Vault.
  ASSERT_EQ(::mkfifo((root() / "Vault" / "pipe").c_str(), 0644), 0);
  stdfs::create_directories(outside() / "dir");
  // One link points to a folder and the other to a pipe. Both are expected as special files under
  // the link's own path, with nothing listed from behind them.
  stdfs::create_directory_symlink(outside() / "dir", root() / "Vault" / "linkdir");
  stdfs::create_symlink(root() / "Vault" / "pipe", root() / "Vault" / "linkpipe");

  fs::LocalFileSystem real(root().string());
  ::testing::FaultFileSystem folder(real);
  // The errors are injected rather than made with permission bits, which would not stop a test
  // running as root.
  folder.FailCall("List", EACCES, 1, -1, "/Vault/locked");
  folder.FailCall("OpenRead", EACCES, 1, -1, "/Vault/unreadable.txt");
  // The options hold only a pointer to these rules, so they must outlive the ScanFolder call. The
  // selection lists are not part of the scan; they come in when its result is judged.
  const fs::IgnoreRules ignore = fs::IgnoreRules::Parse("*.log\n", false);
  auto scan = ScanFolder(folder, ScanOptions{.ignore = &ignore});
  ASSERT_TRUE(scan) << scan.error().message();

  const auto found = byPath(JudgeLocalSide(*scan, kDefaultLists));
  const std::map<std::string, NotSyncedReason> want{
      {"/notes.txt", NotSyncedReason::kOutsideSelection},
      {"/Photos", NotSyncedReason::kOutsideSelection},
      {"/Vault/.git", NotSyncedReason::kLocalName},
      {"/Vault/~lock", NotSyncedReason::kLocalName},
      {"/Vault/build.log", NotSyncedReason::kIgnored},
      {"/Vault/ctl\x01name", NotSyncedReason::kRefusedName},
      {"/Vault/bad\xff", NotSyncedReason::kRefusedName},
      {"/Vault/locked", NotSyncedReason::kUnreadable},
      {"/Vault/unreadable.txt", NotSyncedReason::kUnreadable},
      {"/Vault/pipe", NotSyncedReason::kSpecialFile},
      {"/Vault/linkdir", NotSyncedReason::kSpecialFile},
      {"/Vault/linkpipe", NotSyncedReason::kSpecialFile},
  };
  EXPECT_EQ(found, want);
}

// The service's entries that never arrive, judged by the same rules; what the local side counts
// already is not counted twice.
TEST(NotSynced, ServiceSideGivesOneReasonPerOutermostEntry) {
  protocol::FullManifest m;
  // Only the first item names std::pair: the element type is deduced from it, and the other braces
  // convert to it.
  for (auto [path, dir] : {std::pair{"/Vault", true},
                           {"/Vault/a.txt", false},
                           {"/Photos/2026/b.jpg", false},  // listed before its folder
                           {"/Photos", true},
                           {"/Photos/2026", true},
                           {"/top.txt", false},
                           {"/Vault/.obsidian/app.json", false},  // arrives: it stays here
                           {"/.cache/x", false},                  // outside, hidden or not
                           {"/Vault/cache/x.log", false},
                           {"/Vault/build/out.o", false},
                           {"/Vault/ok/../../etc", false},
                           {"/Vault/tab\tname", false},
                           {"/Memory/both.log", false}}) {
    m.Files.push_back({.Path = path, .IsDirectory = dir});
  }
  // The two patterns show where an item is reported. "*.log" matches the file, so
  // /Vault/cache/x.log is named itself; "build/" matches a folder, so /Vault/build/out.o is
  // reported as /Vault/build, though the manifest has no row for that folder.
  const fs::IgnoreRules ignore = fs::IgnoreRules::Parse("*.log\nbuild/\n", false);
  // This path also matches "*.log" in the manifest. It must be missing from the result because the
  // local side has it already.
  const std::vector<NotSyncedEntry> local{{.path = "/Memory/both.log", .reason = NotSyncedReason::kIgnored}};
  const auto found = byPath(JudgeServiceSide(m, kDefaultLists, ignore, local));
  const std::map<std::string, NotSyncedReason> want{
      {"/Photos", NotSyncedReason::kOutsideSelection},
      {"/top.txt", NotSyncedReason::kOutsideSelection},
      {"/.cache", NotSyncedReason::kOutsideSelection},
      {"/Vault/cache/x.log", NotSyncedReason::kIgnored},
      {"/Vault/build", NotSyncedReason::kIgnored},
      {"/Vault/ok/../../etc", NotSyncedReason::kRefusedName},
      {"/Vault/tab\tname", NotSyncedReason::kRefusedName},
  };
  EXPECT_EQ(found, want);
}

TEST(NotSynced, SelectionRuleForFilesAndFolders) {
  // Both entries end in "/", so /Vaultx is not taken for part of /Vault/, nor /Vault/tmpx for part
  // of /Vault/tmp/. The exclude entry lies inside the include entry and has to win there.
  const config::SelectiveSync withExclude{.Include = std::vector<std::string>{"/Vault/"},
                                          .Exclude = std::vector<std::string>{"/Vault/tmp/"}};
  const struct {
    std::string_view path;
    bool isDir;
    bool outside;
  } kCases[] = {
      {"/Vault", true, false},  // on the way to an included folder
      {"/Vault", false, true},  // a file of that name is not in it
      {"/Vault/a", false, false},    {"/Vaultx", true, true},
      {"/a.txt", false, true},       {"/Vault/tmp", true, true},  // the excluded folder itself
      {"/Vault/tmp/a", false, true}, {"/Vault/tmpx", false, false},
  };
  for (const auto& c : kCases) {
    // The trace names the failing case. It includes the kind because /Vault appears twice, with
    // opposite answers for a folder and a file.
    SCOPED_TRACE(std::string(c.path) + (c.isDir ? " (folder)" : ""));
    EXPECT_EQ(OutsideSelection(withExclude, c.path, c.isDir), c.outside);
  }
  // No lists: everything syncs.
  EXPECT_FALSE(OutsideSelection({}, "/a.txt", false));
}

// The counts follow every change: an entry recorded again is not counted twice, one that goes or
// syncs now is no longer counted, and so is nothing below a folder that went.
TEST(NotSynced, TableCountsStayExactAsEntriesComeAndGo) {
  NotSyncedTable t;
  // Reads the counts afresh on each call, using the reason's enum value as the index into the
  // array.
  auto count = [&](NotSyncedReason r) { return t.Counts()[static_cast<size_t>(r)]; };
  // /Photos/a.jpg comes before the folder that covers it, so the count may not depend on the order
  // of the list.
  t.Replace(Side::kLocal, {{.path = "/notes.txt", .reason = NotSyncedReason::kOutsideSelection},
                           {.path = "/Photos/a.jpg", .reason = NotSyncedReason::kOutsideSelection},
                           {.path = "/Photos", .reason = NotSyncedReason::kOutsideSelection},
                           {.path = "/Vault/a.log", .reason = NotSyncedReason::kIgnored}});
  t.Replace(Side::kService, {{.path = "/Archive", .reason = NotSyncedReason::kOutsideSelection}});
  // The three are /notes.txt, /Photos and the service's /Archive: both sides add to one count.
  EXPECT_EQ(count(NotSyncedReason::kOutsideSelection), 3);  // /Photos/a.jpg lies in /Photos
  EXPECT_EQ(count(NotSyncedReason::kIgnored), 1);

  t.Update(Side::kLocal, "/notes.txt",
           NotSyncedEntry{.path = "/notes.txt", .reason = NotSyncedReason::kOutsideSelection});
  EXPECT_EQ(count(NotSyncedReason::kOutsideSelection), 3);
  // An entry that arrives below one already listed is covered by it, so the count stays at 3.
  t.Update(Side::kLocal, "/Photos/new.jpg",
           NotSyncedEntry{.path = "/Photos/new.jpg", .reason = NotSyncedReason::kOutsideSelection});
  EXPECT_EQ(count(NotSyncedReason::kOutsideSelection), 3);
  t.Update(Side::kLocal, "/notes.txt", std::nullopt);  // deleted, or moved into a synced folder
  EXPECT_EQ(count(NotSyncedReason::kOutsideSelection), 2);
  // A new reason for a known path moves the item from one count to the other instead of adding a
  // second.
  t.Update(Side::kLocal, "/Vault/a.log",
           NotSyncedEntry{.path = "/Vault/a.log", .reason = NotSyncedReason::kSpecialFile});
  EXPECT_EQ(count(NotSyncedReason::kIgnored), 0);
  EXPECT_EQ(count(NotSyncedReason::kSpecialFile), 1);
  // Replacing what lies below /Vault drops /Vault/a.log, and its special-file count with it, and
  // puts /Vault/.git in its place.
  t.ReplaceBelow(Side::kLocal, "/Vault", {{.path = "/Vault/.git", .reason = NotSyncedReason::kLocalName}});
  EXPECT_EQ(count(NotSyncedReason::kSpecialFile), 0);
  EXPECT_EQ(count(NotSyncedReason::kLocalName), 1);
  // /Photos takes a.jpg and new.jpg with it. Were they to surface as items of their own, the count
  // would be 3 rather than 1.
  t.Update(Side::kLocal, "/Photos", std::nullopt);
  EXPECT_EQ(count(NotSyncedReason::kOutsideSelection), 1);  // the service's /Archive
  EXPECT_EQ(t.Covering("/Archive/x/y", Side::kService)->path, "/Archive");
  EXPECT_FALSE(t.Covering("/Archive/x/y", Side::kLocal));

  // The 7 comes back as the waiting count although no waiting entry is handed over; the failing
  // one brings its attempts and cause.
  t.SetQueue({{.path = "/Vault/b", .reason = NotSyncedReason::kFailing, .attempts = 2, .cause = "boom"}}, 1,
             7);
  EXPECT_EQ(count(NotSyncedReason::kFailing), 1);
  EXPECT_EQ(count(NotSyncedReason::kWaiting), 7);
  EXPECT_EQ(t.ProblemOf("/Vault/b")->attempts, 2);

  int64_t total = 0;
  // The limit of 2 cuts the rows but not the total, which is still 10. Each call sets the total
  // again, so the filtered one below gives 1.
  auto listed = t.List(std::nullopt, 2, total);
  EXPECT_EQ(total, 1 + 1 + 1 + 7);  // outside, local name, failing, waiting
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].entry.path, "/Archive");
  EXPECT_EQ(listed[0].side, Side::kService);
  EXPECT_EQ(listed[1].entry.path, "/Vault/.git");
  listed = t.List(NotSyncedReason::kFailing, 10, total);
  EXPECT_EQ(total, 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].problem->cause, "boom");

  // Clearing has to reset the queue's counts as well as both sides, since the whole array is
  // compared with zeros.
  t.Clear();
  EXPECT_EQ(t.Counts(), (std::array<int64_t, kNotSyncedReasonCount>{}));
}

TEST(NotSynced, Sentences) {
  EXPECT_EQ(CountText(NotSyncedReason::kOutsideSelection, 3, kDefaultLists),
            "3 items are outside the synced folders /Vault/ and /Memory/");
  EXPECT_EQ(CountText(NotSyncedReason::kOutsideSelection, 1, kDefaultLists),
            "1 item is outside the synced folders /Vault/ and /Memory/");
  EXPECT_EQ(CountText(NotSyncedReason::kIgnored, 1, kDefaultLists), "1 item matches an ignore pattern");
  EXPECT_EQ(CountText(NotSyncedReason::kIgnored, 2, kDefaultLists), "2 items match an ignore pattern");
  // A single include entry gives "folder" in the singular, and an exclude entry adds its own
  // clause.
  EXPECT_EQ(
      CountText(NotSyncedReason::kOutsideSelection, 1,
                {.Include = std::vector<std::string>{"/A/"}, .Exclude = std::vector<std::string>{"/A/t/"}}),
      "1 item is outside the synced folder /A/ or in the excluded folder /A/t/");
  // No reason is set here, yet the outside-selection sentence is expected, so this rests on the
  // entry's default reason.
  EXPECT_EQ(
      EntryText({.path = "/Photos"}, Side::kService, kDefaultLists),
      "/Photos is outside the synced folders /Vault/ and /Memory/ (on the service; it is not downloaded)");
  EXPECT_EQ(
      ProblemText({.path = "/a",
                   .kind = state::OpKind::kUpload,
                   .attempts = 5,
                   .cause = "upload url request failed (HTTP 403): forbidden"}),
      "Upload of /a failed 5 times: upload url request failed (HTTP 403): forbidden; it is tried again on "
      "Retry Sync");
  // Each reason's code must lead back to the same reason, so a newly added reason is checked here
  // as soon as the count includes it.
  for (size_t i = 0; i < kNotSyncedReasonCount; ++i) {
    const auto r = static_cast<NotSyncedReason>(i);
    EXPECT_EQ(ReasonFromCode(ReasonCode(r)), r);
  }
}

}  // namespace
}  // namespace engine
