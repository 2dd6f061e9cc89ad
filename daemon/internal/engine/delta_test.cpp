/*
 * Checks the plan that the three-way comparison makes from a scan, the stored rows and a manifest.
 * Small builders make the rows of the three tables, and run puts one case through the pure
 * overload and compares the whole list of entries, order included; tests that look at notes or
 * agreeing files call the overload themselves. Hashes are single letters because the comparison
 * only asks whether they are equal or empty: L is the local one, R the service's, S an older
 * stored one and H one that both sides share. One fixture test goes through a real folder and
 * database instead, and covers the errors of reading either.
 */
#include "engine/delta.h"

#include <gtest/gtest.h>

#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {

// Readable failures: gtest finds this by argument-dependent lookup.
void PrintTo(const DeltaEntry& e, std::ostream* os) {
  *os << "{" << e.Path << " " << ToString(e.Action) << " local=" << e.LocalHash << " remote=" << e.RemoteHash
      << " size=" << e.SizeBytes << " dir=" << e.IsDir << " keep=" << e.KeepLocalCopy << "}";
}

namespace {

// Only conflicts and downloads that keep a local copy carry this time. The other expected entries
// leave LocalModTime at its default, so a time that slips into them fails the comparison.
const fs::Time kLocalTime = fs::Time(std::chrono::seconds(1'700'000'000));
constexpr const char* kUpdated = "2025-03-14T09:26:53Z";

// The size of 10 differs from the 20 of rfile, so SizeBytes in a planned entry shows which side it
// was taken from: 10 for an upload, 20 for a download or conflict.
LocalFileInfo file(std::string path, std::string hash) {
  return {.path = std::move(path), .sha256 = std::move(hash), .size = 10, .modTime = kLocalTime};
}
// The size of 4096 must not reach the plan: the expected folder uploads leave SizeBytes at 0.
LocalFileInfo dir(std::string path) { return {.path = std::move(path), .size = 4096, .isDir = true}; }
// A folder's row is made with an empty hash, as in row("/d", "").
state::FileEntry row(std::string path, std::string hash) {
  return {.Path = std::move(path), .SHA256 = std::move(hash)};
}
protocol::ManifestFile rfile(std::string path, std::string hash) {
  return {.Path = std::move(path), .SHA256 = std::move(hash), .SizeBytes = 20, .UpdatedAt = kUpdated};
}
protocol::ManifestFile rdir(std::string path) { return {.Path = std::move(path), .IsDirectory = true}; }

// Cases are filled by position, so a new field belongs at the end, with a default, to leave the
// existing rows valid.
struct Case {
  std::string name;
  std::vector<LocalFileInfo> scan;
  std::vector<state::FileEntry> stored;
  std::vector<protocol::ManifestFile> remote;
  std::vector<DeltaEntry> want;
  // A path here covers itself and everything below it: "/.git" covers "/.git/config" but not
  // "/.git2".
  std::vector<std::string> unscanned = {};
};

// Compares Entries and Notes only; InSync and Restamp go unchecked here, which is why agreeing
// files have a test of their own.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  ScanResult scan{.entries = c.scan, .unscanned = c.unscanned};
  // The cursor has no counterpart in FullDelta, so its value cannot change the outcome.
  const auto delta =
      CalculateFullDelta(scan, c.stored, protocol::FullManifest{.Cursor = 7, .Files = c.remote});
  EXPECT_EQ(delta.Entries, c.want);
  // Holds only while every service path in a case is a valid relative path, since each refused one
  // adds a note.
  EXPECT_TRUE(delta.Notes.empty());
}

// Every row of the comparison, each rule from both sides.
TEST(CalculateFullDelta, DecisionTable) {
  // RemoteHash stays empty because the service has no file at the path, which is also true where
  // it has a folder of that name. An upload over a service file, as in "changed here only",
  // expects R there instead.
  const DeltaEntry uploadL{.Path = "/f", .Action = ActionUpload, .LocalHash = "L", .SizeBytes = 10};
  // Equality covers every field, so a field left out of an expected entry is asserted to hold its
  // default. For one path with local hash L and service hash R, the stored hash alone decides: R
  // gives an upload, L a download, S a conflict, and no row a download that keeps the local copy.
  // "/d/e/f" implies "/d", so that folder needs no upload, while "/dx/f" shares only leading
  // characters with "/d" and implies nothing.
  const Case kCases[] = {
      // Local folders are compared by presence only.
      {"folder on both sides", {dir("/d")}, {}, {rdir("/d")}, {}},
      {"folder implied there by a file below it",
       {dir("/d")},
       {},
       {rfile("/d/e/f", "R")},
       {{.Path = "/d/e/f", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20}}},
      {"folder only here, a sibling's name is a prefix",
       {dir("/d")},
       {},
       {rfile("/dx/f", "R")},
       {{.Path = "/d", .Action = ActionUpload, .IsDir = true},
        {.Path = "/dx/f", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20}}},
      // A file and a folder of one name: the upload has the file make way (as a conflict copy).
      {"folder against a service file",
       {dir("/d")},
       {},
       {rfile("/d", "R")},
       {{.Path = "/d", .Action = ActionUpload, .IsDir = true}}},
      {"file against a service folder", {file("/f", "L")}, {row("/f", "L")}, {rdir("/f")}, {uploadL}},
      {"folder only here", {dir("/d")}, {}, {}, {{.Path = "/d", .Action = ActionUpload, .IsDir = true}}},
      {"folder only here, synced before",
       {dir("/d")},
       {row("/d", "")},
       {},
       {{.Path = "/d", .Action = ActionUpload, .IsDir = true}}},
      // Local file, gone from the service.
      {"deleted there, unchanged here",
       {file("/f", "S")},
       {row("/f", "S")},
       {},
       {{.Path = "/f", .Action = ActionDeleteLocal}}},
      {"deleted there, edited here: the edit is uploaded",
       {file("/f", "L")},
       {row("/f", "S")},
       {},
       {uploadL}},
      {"deleted there, unreadable here: left alone", {file("/f", "")}, {row("/f", "S")}, {}, {}},
      {"new here", {file("/f", "L")}, {}, {}, {uploadL}},
      // Local file on the service.
      {"same content", {file("/f", "H")}, {row("/f", "S")}, {rfile("/f", "H")}, {}},
      {"same content, never stored", {file("/f", "H")}, {}, {rfile("/f", "H")}, {}},
      {"local hash unknown", {file("/f", "")}, {row("/f", "S")}, {rfile("/f", "R")}, {}},
      {"a service folder, edited here", {file("/f", "L")}, {row("/f", "S")}, {rdir("/f")}, {uploadL}},
      {"first sync, different content: download and keep the local one",
       {file("/f", "L")},
       {},
       {rfile("/f", "R")},
       {{.Path = "/f",
         .Action = ActionDownload,
         .LocalHash = "L",
         .RemoteHash = "R",
         .SizeBytes = 20,
         .KeepLocalCopy = true,
         .LocalModTime = kLocalTime,
         .RemoteUpdatedAt = kUpdated}}},
      {"changed here only",
       {file("/f", "L")},
       {row("/f", "R")},
       {rfile("/f", "R")},
       {{.Path = "/f", .Action = ActionUpload, .LocalHash = "L", .RemoteHash = "R", .SizeBytes = 10}}},
      {"changed there only",
       {file("/f", "L")},
       {row("/f", "L")},
       {rfile("/f", "R")},
       {{.Path = "/f", .Action = ActionDownload, .LocalHash = "L", .RemoteHash = "R", .SizeBytes = 20}}},
      {"changed on both sides",
       {file("/f", "L")},
       {row("/f", "S")},
       {rfile("/f", "R")},
       {{.Path = "/f",
         .Action = ActionConflict,
         .LocalHash = "L",
         .RemoteHash = "R",
         .SizeBytes = 20,
         .LocalModTime = kLocalTime,
         .RemoteUpdatedAt = kUpdated}}},
      // On the service only.
      {"deleted here, unchanged there",
       {},
       {row("/f", "R")},
       {rfile("/f", "R")},
       {{.Path = "/f", .Action = ActionDeleteRemote, .RemoteHash = "R"}}},
      {"deleted here, edited there: the edit comes back",
       {},
       {row("/f", "S")},
       {rfile("/f", "R")},
       {{.Path = "/f", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20}}},
      {"folder deleted here",
       {},
       {row("/d", "")},
       {rdir("/d")},
       {{.Path = "/d", .Action = ActionDeleteRemote, .IsDir = true}}},
      {"new there",
       {},
       {},
       {rfile("/f", "R")},
       {{.Path = "/f", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20}}},
      {"new folder there", {}, {}, {rdir("/d")}, {{.Path = "/d", .Action = ActionDownload, .IsDir = true}}},
      {"stored only: nothing", {}, {row("/f", "S")}, {}, {}},
  };
  for (const auto& c : kCases) run(c);
}

// What exists here but was not seen by the scan is neither deleted there nor overwritten here.
// Files that agree with the service are reported so that their rows can be recorded, unless the
// stored row already says so.
TEST(CalculateFullDelta, AgreeingFilesAreNotedAsInSync) {
  // The four files cover the ways to agree: "/new" has no row and "/stale" a row with another
  // hash, so both are noted; "/known" is recorded with H already. "/unread" has an empty hash on
  // both sides, and two unknown hashes must not count as equal content.
  ScanResult scan{
      .entries = {file("/new", "H"), file("/stale", "H"), file("/known", "H"), file("/unread", "")}};
  const std::vector<state::FileEntry> stored = {row("/stale", "OLD"), row("/known", "H")};
  const auto delta =
      CalculateFullDelta(scan, stored,
                         protocol::FullManifest{.Files = {rfile("/new", "H"), rfile("/stale", "H"),
                                                          rfile("/known", "H"), rfile("/unread", "")}});
  EXPECT_TRUE(delta.Entries.empty());
  std::vector<std::string> inSync;
  for (const auto& l : delta.InSync) inSync.push_back(l.path);
  EXPECT_EQ(inSync, (std::vector<std::string>{"/new", "/stale"}));
}

TEST(CalculateFullDelta, EntriesLeftOutOfTheScanAreLeftAlone) {
  // Without the last column these cases would plan real work. "/.env" is stored as R and still R
  // on the service, which reads as deleted here and would give a remote deletion; "/fifo" has no
  // row and would be downloaded over the local entry. "/locked" is both scanned and listed as
  // unscanned: the folder itself was seen, its contents were not.
  const Case kCases[] = {
      {"hidden file downloaded earlier", {}, {row("/.env", "R")}, {rfile("/.env", "R")}, {}, {"/.env"}},
      {"inside a hidden folder", {}, {row("/.git/config", "R")}, {rfile("/.git/config", "R")}, {}, {"/.git"}},
      {"inside an unreadable folder",
       {dir("/locked")},
       {row("/locked/a", "R")},
       {rdir("/locked"), rfile("/locked/a", "R"), rfile("/locked/new", "N")},
       {},
       {"/locked"}},
      {"not stored, but a local entry is in the way", {}, {}, {rfile("/fifo", "R")}, {}, {"/fifo"}},
      {"a neighbour with a similar name is not covered",
       {},
       {row("/.git2", "R")},
       {rfile("/.gitx", "R"), rfile("/.git2", "R")},
       {{.Path = "/.gitx", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20},
        {.Path = "/.git2", .Action = ActionDeleteRemote, .RemoteHash = "R"}},
       {"/.git"}},
  };
  for (const auto& c : kCases) run(c);
}

// A folder deleted here is deleted there only when everything below it goes too.
TEST(CalculateFullDelta, FolderDeletionsKeepWhatChangedBelow) {
  // The plan follows manifest order, so the folder's own deletion stands before those of the
  // entries below it.
  run({"all unchanged",
       {},
       {row("/d", ""), row("/d/a", "A"), row("/d/e", "")},
       {rdir("/d"), rfile("/d/a", "A"), rdir("/d/e")},
       {{.Path = "/d", .Action = ActionDeleteRemote, .IsDir = true},
        {.Path = "/d/a", .Action = ActionDeleteRemote, .RemoteHash = "A"},
        {.Path = "/d/e", .Action = ActionDeleteRemote, .IsDir = true}}});
  // "/d/e/b" went from B to B2 on the service and comes back, which keeps "/d/e" and with it "/d";
  // "/d/new" alone would keep "/d" too. Neither folder gets an entry, yet the unchanged "/d/e/a"
  // and "/d/x" are still deleted one by one.
  run({"one file changed there, one new there",
       {},
       {row("/d", ""), row("/d/e", ""), row("/d/e/a", "A"), row("/d/e/b", "B"), row("/d/x", "X")},
       {rdir("/d"), rdir("/d/e"), rfile("/d/e/a", "A"), rfile("/d/e/b", "B2"), rfile("/d/x", "X"),
        rfile("/d/new", "N")},
       {{.Path = "/d/e/a", .Action = ActionDeleteRemote, .RemoteHash = "A"},
        {.Path = "/d/e/b", .Action = ActionDownload, .RemoteHash = "B2", .SizeBytes = 20},
        {.Path = "/d/x", .Action = ActionDeleteRemote, .RemoteHash = "X"},
        {.Path = "/d/new", .Action = ActionDownload, .RemoteHash = "N", .SizeBytes = 20}}});
}

TEST(CalculateFullDelta, UnsafeServicePathsAreSkippedWithANote) {
  ScanResult scan{.entries = {file("/a", "L")}};
  // Each of the first four paths breaks a different rule; "/ok" comes last to show that a refusal
  // skips one path and not the rest of the manifest.
  const protocol::FullManifest manifest{.Files = {rfile("/../etc/passwd", "X"), rfile("a", "X"),
                                                  rfile("", "X"), rfile("/x//y", "X"), rfile("/ok", "R")}};
  // The stored row matches the service's hash and the scan lacks the path, which would otherwise
  // read as a remote deletion. The path must therefore be refused before its row is considered.
  const auto delta = CalculateFullDelta(scan, {row("/../etc/passwd", "X")}, manifest);
  EXPECT_EQ(delta.Entries,
            (std::vector<DeltaEntry>{
                {.Path = "/a", .Action = ActionUpload, .LocalHash = "L", .SizeBytes = 10},
                {.Path = "/ok", .Action = ActionDownload, .RemoteHash = "R", .SizeBytes = 20}}));
  EXPECT_EQ(delta.Notes,
            (std::vector<std::string>{
                "Skipping a path from the service: invalid path \"/../etc/passwd\": \".\" or \"..\" segment",
                "Skipping a path from the service: invalid path \"a\": must begin with \"/\"",
                "Skipping a path from the service: invalid path \"\": empty",
                "Skipping a path from the service: invalid path \"/x//y\": empty segment"}));
}

TEST(CalculateFullDelta, LaterRowsWinAndOrderIsScanThenManifest) {
  // The later rows of "/b" are B2 in the scan and B2 in the manifest, so they agree and nothing is
  // planned; the earlier pair, B and X, would differ.
  ScanResult scan{.entries = {file("/b", "B"), dir("/a"), file("/b", "B2")}};
  // With C2 the service's "/c" is unchanged since the last sync and is deleted there; had the
  // earlier C won, it would be downloaded.
  const std::vector<state::FileEntry> stored = {row("/c", "C"), row("/c", "C2")};
  const protocol::FullManifest manifest{
      .Files = {rfile("/z", "Z"), rfile("/c", "C2"), rfile("/b", "X"), rfile("/b", "B2"), rfile("/y", "Y")}};
  const auto delta = CalculateFullDelta(scan, stored, manifest);
  // "/z", "/c", "/y" keep the manifest's order, which is not alphabetical, so a sorted result
  // would fail.
  EXPECT_EQ(delta.Entries,
            (std::vector<DeltaEntry>{
                {.Path = "/a", .Action = ActionUpload, .IsDir = true},
                {.Path = "/z", .Action = ActionDownload, .RemoteHash = "Z", .SizeBytes = 20},
                {.Path = "/c", .Action = ActionDeleteRemote, .RemoteHash = "C2"},
                {.Path = "/y", .Action = ActionDownload, .RemoteHash = "Y", .SizeBytes = 20}}));
}

using FullDeltaTest = testing::TempFolder;

// The whole comparison on a real folder and store: a first sync with one file on each side and one
// on both with different content.
TEST_F(FullDeltaTest, ScansReadsAndCompares) {
  write(root() / "here.txt", "abc");
  write(root() / "both.txt", "local");
  // The byte 0xfe never occurs in valid UTF-8, so the scan leaves this name out and reports it in
  // a note.
  write(root() / "bad\xfe", "x");
  auto store = state::Store::Open((base_ / "state" / "sync-state.db").string());
  ASSERT_TRUE(store) << store.error().message();
  fs::LocalFileSystem folder(root().string());
  const protocol::FullManifest manifest{.Files = {rfile("/there.txt", "T"), rfile("/both.txt", "R")}};
  auto delta = CalculateFullDelta(folder, **store, manifest);
  ASSERT_TRUE(delta) << delta.error().message();
  // Asserted rather than expected, because the lines below index into the list.
  ASSERT_EQ(delta->Entries.size(), 3u);
  EXPECT_EQ(delta->Entries[0].Path, "/both.txt");
  EXPECT_TRUE(delta->Entries[0].KeepLocalCopy);
  EXPECT_EQ(delta->Entries[1].Path, "/here.txt");
  // The SHA-256 of the three bytes "abc", in lowercase hex: the scan has really read the file.
  EXPECT_EQ(delta->Entries[1].LocalHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(delta->Entries[2].Path, "/there.txt");
  EXPECT_EQ(delta->Notes, std::vector<std::string>{"Skipping a name that is not valid UTF-8: \"/bad\\xfe\""});

  // A folder that cannot be listed has to fail the call. Taken as an empty scan, it would make
  // every stored file look deleted here.
  fs::LocalFileSystem missing((base_ / "missing").string());
  auto failed = CalculateFullDelta(missing, **store, manifest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "scan local folder: list /: no such file or directory");
  // The same folder was scanned without error above, so the failure that follows can only come
  // from the closed store. Only the prefix is compared, as the rest of the text is the store's
  // own.
  ASSERT_TRUE((*store)->Close());
  failed = CalculateFullDelta(folder, **store, manifest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("get local state: ")) << failed.error().message();
}

// The texts are compared literally, so a changed spelling fails here even though the code that
// uses it still compiles.
TEST(CalculateFullDelta, ActionTexts) {
  EXPECT_EQ(ToString(ActionUpload), "upload");
  EXPECT_EQ(ToString(ActionDownload), "download");
  EXPECT_EQ(ToString(ActionDeleteLocal), "delete_local");
  EXPECT_EQ(ToString(ActionDeleteRemote), "delete_remote");
  EXPECT_EQ(ToString(ActionConflict), "conflict");
}

}  // namespace
}  // namespace engine
