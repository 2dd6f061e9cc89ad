#include "engine/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/delta.h"
#include "engine/hash.h"
#include "engine/whole_second_folder.h"
#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"
#include "unprivileged.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using ScannerTest = testing::TempFolder;

std::vector<std::string> paths(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.path);
  return out;
}

const LocalFileInfo* find(const ScanResult& r, std::string_view path) {
  for (const auto& e : r.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// One folder with every kind of entry the walk meets.
TEST_F(ScannerTest, RecordsFilesAndFoldersAndLeavesOutEverythingElse) {
  write(root() / "a.txt", "abc");
  write(root() / "docs" / "b.txt", "bb");
  stdfs::create_directories(root() / "docs" / "sub");
  write(root() / "docs" / "~lock", "x");
  write(root() / "docs" / ".DS_Store", "x");
  write(root() / ".hidden", "x");
  write(root() / ".git" / "config", "x");
  write(root() / "ok" / ".git" / "objects" / "o", "x");
  write(root() / "ok" / "x.nimbrel-tmp", "partial");
  write(root() / "ok" / "y.txt", "y");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  write(outside() / "target", "abc");
  stdfs::last_write_time(outside() / "target", stdfs::file_time_type::clock::now() - std::chrono::hours(24));
  stdfs::create_directories(outside() / "dir");
  write(outside() / "dir" / "inner", "x");
  stdfs::create_symlink(outside() / "target", root() / "linkfile");
  stdfs::create_directory_symlink(outside() / "dir", root() / "linkdir");
  stdfs::create_symlink(root() / "fifo", root() / "linkfifo");
  stdfs::create_symlink(base_ / "nothing", root() / "dangling");
  write(root() / "bad\xff.txt", "x");
  write(root() / "badfolder\xc3(" / "inside", "x");
  write(root() / "name with\nnewline", "nl");
  write(root() / "-leading dash", "d");

  fs::LocalFileSystem folder(root().string());
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan) << scan.error().message();

  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"/-leading dash", "/a.txt", "/docs", "/docs/b.txt",
                                                    "/docs/sub", "/linkfile", "/ok", "/ok/y.txt"}));
  const auto* a = find(*scan, "/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->sha256, kAbc);
  EXPECT_EQ(a->size, 3);
  EXPECT_FALSE(a->isDir);
  EXPECT_TRUE(find(*scan, "/docs")->isDir);
  EXPECT_EQ(find(*scan, "/docs")->sha256, "");
  // A link to a file is the file: its content, size and time.
  const auto* link = find(*scan, "/linkfile");
  EXPECT_EQ(link->sha256, kAbc);
  EXPECT_EQ(link->size, 3);
  EXPECT_EQ(link->modTime, folder.Stat("/linkfile", fs::Follow::kLastLink)->modTime);
  EXPECT_NE(link->modTime, folder.Stat("/linkfile", fs::Follow::kNo)->modTime);

  std::vector<std::string> unscanned = scan->unscanned;
  std::sort(unscanned.begin(), unscanned.end());
  EXPECT_EQ(unscanned,
            (std::vector<std::string>{"/.git", "/.hidden", "/badfolder\xc3(", "/bad\xff.txt", "/dangling",
                                      "/docs/.DS_Store", "/docs/~lock", "/fifo", "/linkdir", "/linkfifo",
                                      "/name with\nnewline", "/ok/.git", "/ok/x.nimbrel-tmp"}));
  EXPECT_EQ(scan->temporaries, std::vector<std::string>{"/ok/x.nimbrel-tmp"});
  // In walk order, which is byte order: "f" (0x66) comes before 0xff.
  EXPECT_EQ(scan->notes, (std::vector<std::string>{
                             "Skipping a name that is not valid UTF-8: \"/badfolder\\xc3(\"",
                             "Skipping a name that is not valid UTF-8: \"/bad\\xff.txt\"",
                             "Skipping a name with a control character: \"/name with\\x0anewline\""}));
}

TEST_F(ScannerTest, TheFolderItselfIsExemptFromTheNameRule) {
  write(base_ / ".sync" / "a.txt", "abc");
  fs::LocalFileSystem folder((base_ / ".sync").string());
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan);
  EXPECT_EQ(paths(*scan), std::vector<std::string>{"/a.txt"});
}

// A folder whose content cannot be listed is recorded, and its content is marked as not seen; a
// file that cannot be read is recorded without a hash.
TEST_F(ScannerTest, UnreadableEntriesAreMarkedNotSeen) {
  write(root() / "locked" / "inner.txt", "x");
  write(root() / "open" / "f.txt", "abc");
  write(root() / "unreadable.txt", "abc");
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  folder.FailCall("List", EACCES, 1, -1, "/locked");
  folder.FailCall("OpenRead", EACCES, 1, -1, "/unreadable.txt");
  auto scan = ScanFolder(folder);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(paths(*scan), (std::vector<std::string>{"/locked", "/open", "/open/f.txt", "/unreadable.txt"}));
  EXPECT_EQ(scan->unscanned, std::vector<std::string>{"/locked"});
  EXPECT_EQ(find(*scan, "/unreadable.txt")->sha256, "");
  EXPECT_EQ(find(*scan, "/unreadable.txt")->size, 3);
}

// Folders met for real that this user may not examine: one whose entries cannot be examined (no
// search permission) and one that cannot be read at all. What is in them is not seen, and the
// comparison with the stored rows and the service's manifest neither deletes it on the service nor
// downloads over it. Run with permissions that bind, also when the suite runs as root.
TEST_F(ScannerTest, EntriesOfFoldersThatCannotBeExaminedAreNotSeenAndNeverDeleted) {
  write(root() / "nosearch" / "a.txt", "abc");
  write(root() / "unreadable" / "deep" / "b.txt", "abc");
  write(root() / "open.txt", "abc");
  const std::string failure = testing::RunUnprivileged(base_, [&]() -> std::string {
    stdfs::permissions(root() / "nosearch", stdfs::perms::owner_read);
    stdfs::permissions(root() / "unreadable", stdfs::perms::none);
    fs::LocalFileSystem folder(root().string());
    auto scan = ScanFolder(folder);
    stdfs::permissions(root() / "nosearch", stdfs::perms::owner_all);
    stdfs::permissions(root() / "unreadable", stdfs::perms::owner_all);
    if (!scan) return "scan: " + scan.error().message();
    std::string out;
    for (const auto& e : scan->entries) {
      if (e.path.starts_with("/nosearch/") || e.path.starts_with("/unreadable/"))
        out += "seen " + e.path + "\n";
    }
    const std::string hash(kAbc);
    const std::vector<state::FileEntry> stored = {
        {.Path = "/nosearch/a.txt", .SHA256 = hash, .SizeBytes = 3},
        {.Path = "/unreadable/deep/b.txt", .SHA256 = hash, .SizeBytes = 3},
        {.Path = "/open.txt", .SHA256 = hash, .SizeBytes = 3}};
    const protocol::FullManifest manifest{
        .Files = {
            {.Path = "/nosearch/a.txt", .SHA256 = hash, .SizeBytes = 3},
            {.Path = "/unreadable/deep/b.txt", .SHA256 = hash, .SizeBytes = 3},
            {.Path = "/unreadable/new.txt", .SHA256 = hash, .SizeBytes = 3},
            {.Path = "/open.txt", .SHA256 = hash, .SizeBytes = 3},
        }};
    const FullDelta delta = CalculateFullDelta(*scan, stored, manifest);
    for (const auto& e : delta.Entries) out += std::string(ToString(e.Action)) + " " + e.Path + "\n";
    return out;
  });
  EXPECT_EQ(failure, "");
}

TEST_F(ScannerTest, FailsWhenTheFolderCannotBeListedOrWhenStopped) {
  fs::LocalFileSystem missing((base_ / "missing").string());
  auto scan = ScanFolder(missing);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "list /: no such file or directory");

  write(root() / "a", "a");
  fs::LocalFileSystem folder(root().string());
  base::StopSignal stop;
  stop.Stop();
  scan = ScanFolder(folder, &stop);
  ASSERT_FALSE(scan);
  EXPECT_TRUE(scan.error().Is(base::ErrorCode::kCancelled));
}

// ---- Reading again only what changed ----

using namespace std::chrono_literals;

int64_t ns(fs::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The row the engine records for a scanned file.
state::FileEntry rowOf(const LocalFileInfo& l) {
  return {.Path = l.path, .SHA256 = l.sha256, .SizeBytes = l.size, .ModTime = l.modTime, .Stamp = l.stamp};
}

ScanResult scanWith(fs::FileSystem& folder, const std::vector<state::FileEntry>& rows, unsigned threads = 0) {
  std::unordered_map<std::string_view, const state::FileEntry*> byPath;
  for (const auto& r : rows) byPath[r.Path] = &r;
  auto scan = ScanFolder(folder, ScanOptions{.stored = &byPath, .threads = threads});
  EXPECT_TRUE(scan) << scan.error().message();
  return scan ? std::move(*scan) : ScanResult{};
}

// Whether the stamp's facts are those the file shows now: the edit left size, times and inode as
// they were, so only the racy timestamp rule can tell.
bool factsUnchanged(const state::FileStamp& st, const fs::FileInfo& now) {
  return st.SizeBytes == now.size && st.ModTimeNs == ns(now.modTime) &&
         st.ChangeTimeNs == ns(now.changeTime) && st.Inode == now.inode;
}

TEST(StampHolds, OnlyUnchangedFactsClearlyOlderThanTheHashing) {
  const fs::Time hashedAt = std::chrono::sys_days(std::chrono::year{2025} / 3 / 1);
  fs::FileInfo old{.type = fs::FileType::kRegular,
                   .size = 10,
                   .modTime = hashedAt - 1h,
                   .changeTime = hashedAt - 1h,
                   .inode = 77};
  const state::FileStamp stamp = StampOf(old, hashedAt);
  const struct {
    const char* name;
    void (*change)(fs::FileInfo&);
    bool holds;
  } kCases[] = {
      {"unchanged", [](fs::FileInfo&) {}, true},
      {"size", [](fs::FileInfo& i) { i.size += 1; }, false},
      {"modification time, by a nanosecond", [](fs::FileInfo& i) { i.modTime += 1ns; }, false},
      {"change time only (content edited, modification time put back)",
       [](fs::FileInfo& i) { i.changeTime += 1s; }, false},
      {"inode (replaced by another file)", [](fs::FileInfo& i) { i.inode += 1; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::FileInfo now = old;
    c.change(now);
    EXPECT_EQ(StampHolds(stamp, now), c.holds);
  }
  // Times within the granularity before the hashing, or after it, never let the hash stand.
  for (auto age :
       {0ns, std::chrono::nanoseconds(kTimestampGranularity) - 1ns, std::chrono::nanoseconds(-5s)}) {
    SCOPED_TRACE(age.count());
    fs::FileInfo young = old;
    young.modTime = hashedAt - age;
    EXPECT_FALSE(StampHolds(StampOf(young, hashedAt), young));
    young = old;
    young.changeTime = hashedAt - age;
    EXPECT_FALSE(StampHolds(StampOf(young, hashedAt), young));
  }
}

// A same-size edit right after the file was hashed, within the same second, on a file system of
// whole-second times: size, times and inode all stay as they were, and the edit is still read.
TEST_F(ScannerTest, ASameSizeEditInTheSecondOfTheHashingIsReadAgain) {
  fs::LocalFileSystem real(root().string());
  test::WholeSecondFolder folder(real);
  bool sameSecond = false;
  // A second may end between the hashing and the edit; then the times differ and it is tried again.
  for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
    write(root() / "a.txt", "aaaa");
    ScanResult first = scanWith(folder, {});
    ASSERT_EQ(first.entries.size(), 1u);
    ASSERT_TRUE(first.entries[0].stamp.has_value());
    write(root() / "a.txt", "bbbb");
    auto now = folder.Stat("/a.txt", fs::Follow::kNo);
    ASSERT_TRUE(now);
    sameSecond = factsUnchanged(*first.entries[0].stamp, *now);
    if (!sameSecond) continue;
    ScanResult second = scanWith(folder, {rowOf(first.entries[0])});
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].sha256, *HashFile(real, "/a.txt"));
    EXPECT_NE(second.entries[0].sha256, first.entries[0].sha256);
    EXPECT_TRUE(second.entries[0].hashed);
  }
  EXPECT_TRUE(sameSecond) << "no attempt kept the edit within one second";
}

// Settled files (written long before their hashing) are not read at a warm start; an edit that
// keeps the size and puts the modification time back still changes the change time and is read;
// old rows without a stamp are read once and their stamp is offered for recording.
TEST_F(ScannerTest, AWarmScanReadsOnlyWhatChanged) {
  for (int i = 0; i < 20; ++i)
    write(root() / "d" / ("f" + std::to_string(i)), "content " + std::to_string(i));
  fs::LocalFileSystem real(root().string());
  testing::FaultFileSystem folder(real);
  ScanResult cold = scanWith(folder, {});
  std::vector<state::FileEntry> rows;
  for (const auto& l : cold.entries) {
    if (l.isDir) continue;
    ASSERT_TRUE(l.stamp.has_value()) << l.path;
    rows.push_back(rowOf(l));
    // As if the files had been written an hour before this hashing.
    rows.back().Stamp->HashedAtNs += std::chrono::nanoseconds(1h).count();
  }
  const int opens = folder.Calls("OpenRead"), reads = folder.Calls("Read");

  ScanResult warm = scanWith(folder, rows);
  EXPECT_EQ(folder.Calls("OpenRead"), opens) << "no file opened";
  EXPECT_EQ(folder.Calls("Read"), reads) << "no content read";
  ASSERT_EQ(warm.entries.size(), cold.entries.size());
  for (size_t i = 0; i < warm.entries.size(); ++i) {
    EXPECT_EQ(warm.entries[i].sha256, cold.entries[i].sha256) << warm.entries[i].path;
    EXPECT_FALSE(warm.entries[i].hashed);
  }

  // Same size, modification time put back to the nanosecond ("touch -d"): the change time moved.
  const auto p = root() / "d" / "f3";
  const fs::FileInfo before = *real.Stat("/d/f3", fs::Follow::kNo);
  bool ctimeMoved = false;
  for (int attempt = 0; attempt < 50 && !ctimeMoved; ++attempt) {
    write(p, "CONTENT 3");
    const struct timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = ns(before.modTime) / 1'000'000'000, .tv_nsec = ns(before.modTime) % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    ctimeMoved = real.Stat("/d/f3", fs::Follow::kNo)->changeTime != before.changeTime;
  }
  ASSERT_TRUE(ctimeMoved);
  ASSERT_EQ(real.Stat("/d/f3", fs::Follow::kNo)->modTime, before.modTime);
  ScanResult edited = scanWith(folder, rows);
  EXPECT_EQ(folder.Calls("OpenRead"), opens + 1) << "only the edited file is opened";
  for (const auto& l : edited.entries) {
    if (l.path == "/d/f3") {
      EXPECT_EQ(l.sha256, *HashFile(real, "/d/f3"));
      EXPECT_TRUE(l.hashed);
    }
  }

  // Rows of an older database carry no stamp: those files are read, and the comparison offers the
  // new stamps for recording (f3's row holds other content, so it gets none).
  std::vector<state::FileEntry> unstamped = rows;
  for (auto& r : unstamped) r.Stamp.reset();
  auto scan = scanWith(folder, unstamped);
  protocol::FullManifest manifest;
  for (const auto& r : unstamped) manifest.Files.push_back({.Path = r.Path, .SHA256 = r.SHA256});
  FullDelta delta = CalculateFullDelta(scan, unstamped, manifest);
  EXPECT_EQ(delta.Restamp.size(), rows.size() - 1);
  for (const auto& l : delta.Restamp) EXPECT_NE(l.path, "/d/f3");
}

// Hashing on several threads gives the walk-order records of hashing on one.
TEST_F(ScannerTest, ParallelHashingKeepsWalkOrderAndResults) {
  for (int i = 0; i < 150; ++i) {
    write(root() / ("t" + std::to_string(i % 3)) / ("u" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
          std::string(static_cast<size_t>(i) * 97, static_cast<char>('a' + i % 26)));
  }
  fs::LocalFileSystem folder(root().string());
  ScanResult one = scanWith(folder, {}, 1);
  ScanResult many = scanWith(folder, {}, 8);
  ASSERT_EQ(one.entries.size(), many.entries.size());
  for (size_t i = 0; i < one.entries.size(); ++i) {
    EXPECT_EQ(one.entries[i].path, many.entries[i].path);
    EXPECT_EQ(one.entries[i].sha256, many.entries[i].sha256);
    if (!one.entries[i].isDir) {
      EXPECT_EQ(many.entries[i].sha256, *HashFile(folder, many.entries[i].path));
    }
  }
  EXPECT_EQ(paths(one), paths(many));
}

}  // namespace
}  // namespace engine
