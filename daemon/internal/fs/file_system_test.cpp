/*
 * Checks the path rules, the folder-bound file system and the helpers built on it, mostly against
 * real files on disk. Plain tests feed tables of strings to the validators and name makers. The
 * LocalFileSystemTest cases act through the interface and then look at the disk by separate means,
 * so that a wrong answer and a wrong effect both show; they run once for each resolve mode,
 * because both ways of walking a path must behave alike. Short writes, a full disk and failing
 * calls come from a wrapper around the real file system, denied permissions from a helper that
 * runs a lambda without privileges.
 */
#include "fs/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"
#include "unprivileged.h"

namespace fs {
namespace {

namespace stdfs = std::filesystem;

// Adds the seam's own helpers to the shared fixture.
class FolderTest : public testing::TempFolder {
 protected:
  // Gives the content or, on failure, "error: " and the message, so that a single EXPECT_EQ can
  // compare either outcome. A read of zero bytes is the end of the file, not an error.
  static std::string readAll(FileSystem& fsys, std::string_view path, Follow follow) {
    auto f = fsys.OpenRead(path, follow);
    if (!f) return "error: " + f.error().message();
    std::string out;
    char buf[7];  // small on purpose: several reads
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n) return "error: " + n.error().message();
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }
  // Goes through create, write, sync and close in that order and returns the first failure. The
  // result of Close is passed on too, because a write error may show up only there.
  static base::Status writeFile(FileSystem& fsys, std::string_view path, std::string_view content,
                                Create create = Create::kTruncate) {
    auto f = fsys.CreateFile(path, 0644, create);
    if (!f) return f.error();
    if (auto ok = WriteAll(**f, path, content); !ok) return ok;
    if (auto ok = (*f)->Sync(); !ok) return ok;
    return (*f)->Close();
  }
};

// A path needs one leading slash and no empty, "." or ".." segment, no trailing slash and no NUL
// byte. Dots matter only when they are the whole segment, so "/a..b" and "/..." pass while "/a/.."
// fails.
TEST(RelativePath, RefusesWhatCouldLeaveTheFolder) {
  const struct {
    std::string_view path;
    bool ok;
  } kCases[] = {
      {"/docs/a.txt", true},
      {"/a", true},
      {"/.hidden", true},
      {"/a..b", true},
      {"/...", true},
      {"/a b/ü ñ.txt", true},
      {"", false},
      {"/", false},
      {"docs/a", false},
      {"a", false},
      {"//a", false},
      {"/a//b", false},
      {"/a/", false},
      {"/.", false},
      {"/a/./b", false},
      {"/..", false},
      {"/../etc/passwd", false},
      {"/a/../../b", false},
      {"/a/..", false},
      {std::string_view("/a\0b", 4), false},
      {std::string_view("\0", 1), false},
  };
  for (const auto& c : kCases) {
    // Quoted because some cases are empty or hold a NUL byte, which would be lost in a plain
    // trace.
    SCOPED_TRACE(QuotePath(c.path));
    EXPECT_EQ(ValidateRelativePath(c.path).has_value(), c.ok);
  }
}

// Valid UTF-8 text stays readable, control and stray bytes become \xNN, and quotes and backslashes
// are escaped, so two different paths do not look alike in a message.
TEST(RelativePath, QuoteShowsEveryByte) {
  EXPECT_EQ(QuotePath("/a b/ü.txt"), "\"/a b/ü.txt\"");
  // The length 8 is given by hand: a plain literal would end at the NUL after four bytes, and the
  // \xff, the quote and the backslash would go untested.
  EXPECT_EQ(QuotePath(std::string_view("/a\nb\0\xff\"\\", 8)), "\"/a\\x0ab\\x00\\xff\\\"\\\\\"");
}

// The refused cases are a lead byte with nothing after it, a lead byte with a wrong follower,
// overlong forms, a surrogate, a value past the Unicode range and a byte that can start nothing.
// The last case is U+FFFF, which is no character but is well formed, so it passes.
TEST(RelativePath, Utf8) {
  const struct {
    std::string_view text;
    bool ok;
  } kCases[] = {
      {"plain", true},
      {"ü€😀", true},
      {"\xc3", false},
      {"\xc3\x28", false},
      {"\xc0\xaf", false} /* overlong "/" */,
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false} /* surrogate */,
      {"\xf4\x90\x80\x80", false} /* > U+10FFFF */,
      {"\xff", false},
      {"\xef\xbf\xbf", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(QuotePath(c.text));
    EXPECT_EQ(IsValidUtf8(c.text), c.ok);
  }
}

// Runs each test with openat2() (where the kernel has it) and with the walk by segments.
class LocalFileSystemTest : public FolderTest,
                            public ::testing::WithParamInterface<LocalFileSystem::Resolve> {
 protected:
  // Each call builds a new object on the same root, so what a test sees through it comes from the
  // disk and not from an earlier object.
  LocalFileSystem fsys() const { return LocalFileSystem(root().string(), GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Resolve, LocalFileSystemTest,
                         ::testing::Values(LocalFileSystem::Resolve::kAuto,
                                           LocalFileSystem::Resolve::kPerSegment),
                         [](const auto& param) {
                           // The name ends up in the test's own, as in
                           // Resolve/LocalFileSystemTest.WritesReadsListsAndMoves/Auto, which
                           // tells at once which way of walking failed.
                           return param.param == LocalFileSystem::Resolve::kAuto ? "Auto" : "PerSegment";
                         });

// One long story: each block works on the files the block before it left behind, so the order of
// the steps matters.
TEST_P(LocalFileSystemTest, WritesReadsListsAndMoves) {
  auto f = fsys();
  ASSERT_TRUE(f.MakeDirs("/a/b/c", 0755));
  ASSERT_TRUE(f.MakeDirs("/a/b", 0755));  // existing: fine
  EXPECT_TRUE(stdfs::is_directory(root() / "a/b/c"));

  ASSERT_TRUE(writeFile(f, "/a/b/x.txt", "hello world"));
  EXPECT_EQ(read(root() / "a/b/x.txt"), "hello world");
  EXPECT_EQ(readAll(f, "/a/b/x.txt", Follow::kNo), "hello world");
  // The new text is shorter on purpose. Without truncation the file would read "short world", the
  // tail of the old content still in place.
  ASSERT_TRUE(writeFile(f, "/a/b/x.txt", "short"));  // truncates
  EXPECT_EQ(read(root() / "a/b/x.txt"), "short");
  EXPECT_FALSE(writeFile(f, "/a/b/x.txt", "no", Create::kExclusive));
  EXPECT_EQ(read(root() / "a/b/x.txt"), "short");

  auto st = f.Stat("/a/b/x.txt", Follow::kNo);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isRegular());
  EXPECT_EQ(st->size, 5);
  // "/" is not a valid relative path, yet Stat and List accept it as the name of the folder
  // itself.
  auto rootInfo = f.Stat("/", Follow::kNo);
  ASSERT_TRUE(rootInfo);
  EXPECT_TRUE(rootInfo->isDir());

  // The names tell byte order from other orders: B is 0x42, _ is 0x5f, c is 0x63 and x is 0x78. A
  // sort that ignores case could put "_" elsewhere.
  write(root() / "a/b/B", "");
  write(root() / "a/b/_", "");
  auto list = f.List("/a/b");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) {
    names.push_back(e.name);
    EXPECT_TRUE(e.info);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "c", "x.txt"}));  // byte order
  // Index 2 is "c", the folder made at the start.
  EXPECT_TRUE((*list)[2].info->isDir());
  auto rootList = f.List("/");
  ASSERT_TRUE(rootList);
  ASSERT_EQ(rootList->size(), 1u);
  EXPECT_EQ((*rootList)[0].name, "a");

  write(root() / "a/y.txt", "other");
  // An existing target is an answer, not an error: the result holds a value and that value is
  // false. Both files must keep their content.
  auto moved = f.RenameNoReplace("/a/b/x.txt", "/a/y.txt");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);  // never replaces
  EXPECT_EQ(read(root() / "a/y.txt"), "other");
  EXPECT_EQ(read(root() / "a/b/x.txt"), "short");
  moved = f.RenameNoReplace("/a/b/x.txt", "/a/z.txt");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read(root() / "a/z.txt"), "short");
  ASSERT_TRUE(f.Rename("/a/z.txt", "/a/y.txt"));  // replaces
  EXPECT_EQ(read(root() / "a/y.txt"), "short");

  // The folder can go only once its entries are gone, so the removals below run from the inside
  // out.
  EXPECT_FALSE(f.RemoveDir("/a/b"));  // not empty
  ASSERT_TRUE(f.Remove("/a/b/B"));
  ASSERT_TRUE(f.Remove("/a/b/_"));
  ASSERT_TRUE(f.RemoveDir("/a/b/c"));
  ASSERT_TRUE(f.RemoveDir("/a/b"));
  EXPECT_FALSE(stdfs::exists(root() / "a/b"));
  auto gone = f.Stat("/a/b", Follow::kNo);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorCode::kNotFound));
  // The message names the path as the caller gave it, without the place of the root on the disk.
  EXPECT_EQ(gone.error().message(), "stat /a/b: no such file or directory");
}

// MakeDirs tolerates an entry that already exists, so a file in the way is noticed only when it
// has to be opened as a folder. The root itself is not created: a missing one is reported as not
// found.
TEST_P(LocalFileSystemTest, MakeDirsStopsAtAFileOrAMissingFolder) {
  auto f = fsys();
  write(root() / "file", "x");
  EXPECT_FALSE(f.MakeDirs("/file/sub", 0755));
  EXPECT_EQ(read(root() / "file"), "x");
  LocalFileSystem missing((base_ / "nope").string(), GetParam());
  auto made = missing.MakeDirs("/a", 0755);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(base::ErrorCode::kNotFound));
  EXPECT_FALSE(stdfs::exists(base_ / "nope"));
}

// Every call refuses every unsafe path before touching anything.
TEST_P(LocalFileSystemTest, RefusesUnsafePathsInEveryCall) {
  auto f = fsys();
  write(outside() / "secret", "keep");
  stdfs::create_directories(root() / "a");
  const std::string_view kUnsafe[] = {
      "",           "a",    "/../outside/secret",        "/a/../../outside/secret",
      "/a//secret", "/./a", std::string_view("/a\0x", 4)};
  for (std::string_view p : kUnsafe) {
    SCOPED_TRACE(QuotePath(p));
    // kLastLink is the more permissive of the two modes, so a refusal here does not depend on
    // links being refused.
    EXPECT_FALSE(f.Stat(p, Follow::kLastLink));
    EXPECT_FALSE(f.List(p));
    EXPECT_FALSE(f.OpenRead(p, Follow::kLastLink));
    auto created = f.CreateFile(p, 0644, Create::kTruncate);
    // Asserted, not expected, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(created);
    // The wording shows that the path check refused the call. Without it, an error from the
    // kernel, such as a missing folder, would pass as well.
    EXPECT_NE(created.error().message().find("invalid path"), std::string::npos) << created.error().message();
    EXPECT_FALSE(f.MakeDirs(p, 0755));
    EXPECT_FALSE(f.Remove(p));
    EXPECT_FALSE(f.RemoveDir(p));
    // Each side of a move is tried with the bad path. "/a" exists, so a missing source cannot
    // explain the failures of the next two calls.
    EXPECT_FALSE(f.Rename(p, "/moved"));
    EXPECT_FALSE(f.Rename("/a", p));
    EXPECT_FALSE(f.RenameNoReplace("/a", p));
  }
  EXPECT_EQ(read(outside() / "secret"), "keep");
  EXPECT_TRUE(stdfs::is_directory(root() / "a"));
  EXPECT_FALSE(stdfs::exists(root() / "moved"));
  // The folder itself is for looking only.
  EXPECT_FALSE(f.Remove("/"));
  // Stat and List accept "/", but calls that create or remove need an entry inside a parent
  // folder, and the root has no such entry here.
  EXPECT_FALSE(f.RemoveDir("/"));
  EXPECT_FALSE(f.CreateFile("/", 0644, Create::kTruncate));
  EXPECT_FALSE(f.MakeDirs("/", 0755));
}

// A link to a folder outside, used as a folder of the path: nothing goes through it.
TEST_P(LocalFileSystemTest, NeverGoesThroughALinkedFolder) {
  auto f = fsys();
  write(outside() / "secret", "keep");
  stdfs::create_directories(outside() / "dir");
  stdfs::create_directory_symlink(outside(), root() / "out");
  stdfs::create_directories(root() / "in");
  stdfs::create_directory_symlink(root() / "in", root() / "inlink");  // a link inside is a link too
  write(root() / "in" / "mine", "mine");

  // "secret" lies only behind /out and "mine" only behind /inlink. The calls name both, so for
  // each link some of them aim at a file that does exist and would succeed if the link were
  // followed.
  for (std::string_view dir : {"/out", "/inlink"}) {
    const std::string d(dir);
    SCOPED_TRACE(d);
    EXPECT_FALSE(f.Stat(d + "/secret", Follow::kNo));
    EXPECT_FALSE(f.Stat(d + "/secret", Follow::kLastLink));
    // Here the link is the last segment and not a folder on the way; List has no Follow argument
    // and refuses it too.
    EXPECT_FALSE(f.List(d));
    EXPECT_FALSE(f.OpenRead(d + "/secret", Follow::kLastLink));
    EXPECT_FALSE(f.OpenRead(d + "/mine", Follow::kLastLink));
    EXPECT_FALSE(f.CreateFile(d + "/new", 0644, Create::kTruncate));
    // Creating with truncation over an existing file would empty it, which the content checks
    // after the loop would show.
    EXPECT_FALSE(f.CreateFile(d + "/secret", 0644, Create::kTruncate));
    EXPECT_FALSE(f.MakeDirs(d + "/sub", 0755));
    EXPECT_FALSE(f.Remove(d + "/secret"));
    EXPECT_FALSE(f.Remove(d + "/mine"));
    EXPECT_FALSE(f.RemoveDir(d + "/dir"));
    EXPECT_FALSE(f.Rename(d + "/secret", "/stolen"));
    // The source is a good path this time, so these two cover a destination behind a link. Had one
    // of them worked, "mine" would be gone from /in below.
    EXPECT_FALSE(f.Rename("/in/mine", d + "/mine2"));
    EXPECT_FALSE(f.RenameNoReplace("/in/mine", d + "/mine3"));
  }
  // Both modes must give the same words, although openat2() reports the link by its error code and
  // the walk by segments has to look for it.
  auto msg = f.Stat("/out/secret", Follow::kNo);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "stat /out/secret: a folder in the path is a symbolic link");
  EXPECT_EQ(read(outside() / "secret"), "keep");
  EXPECT_EQ(read(root() / "in" / "mine"), "mine");
  EXPECT_TRUE(stdfs::is_directory(outside() / "dir"));
  // Exactly "secret" and "dir" are left outside, so nothing was added there under any name and
  // nothing was taken away.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside()), stdfs::directory_iterator()), 2);
  EXPECT_FALSE(stdfs::exists(root() / "stolen"));
}

// A link to a file: looked at and read only when asked, never written through.
TEST_P(LocalFileSystemTest, ReadsThroughAFileLinkOnlyWhenAsked) {
  auto f = fsys();
  write(outside() / "target", "target");
  stdfs::create_symlink(outside() / "target", root() / "link");

  // Without following, the facts are those of the link itself.
  auto st = f.Stat("/link", Follow::kNo);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::kSymlink);
  st = f.Stat("/link", Follow::kLastLink);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->isRegular());
  // Six bytes is the length of the content "target". The link's own size would be the length of
  // the path it holds.
  EXPECT_EQ(st->size, 6);

  EXPECT_EQ(readAll(f, "/link", Follow::kNo), "error: open /link: is a symbolic link");
  EXPECT_EQ(readAll(f, "/link", Follow::kLastLink), "target");

  // The two modes are refused in different ways: truncation by a look at the entry first,
  // exclusive creation because the name is already taken.
  EXPECT_FALSE(f.CreateFile("/link", 0644, Create::kTruncate));
  EXPECT_FALSE(f.CreateFile("/link", 0644, Create::kExclusive));
  EXPECT_FALSE(f.MakeDirs("/link", 0755));
  EXPECT_EQ(read(outside() / "target"), "target");

  // Removing the link removes the link, not the file.
  ASSERT_TRUE(f.Remove("/link"));
  // is_symlink() looks at the entry itself, so it would also notice a link that was left behind.
  EXPECT_FALSE(stdfs::is_symlink(root() / "link"));
  EXPECT_EQ(read(outside() / "target"), "target");
}

// FIFOs and sockets are never opened for reading or writing, also behind a link, and never block.
TEST_P(LocalFileSystemTest, RefusesFifosWithoutWaiting) {
  auto f = fsys();
  // Nobody has the other end open, so an ordinary blocking open of the FIFO for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0644), 0);
  stdfs::create_symlink(root() / "fifo", root() / "fifolink");
  for (std::string_view p : {"/fifo", "/fifolink"}) {
    SCOPED_TRACE(p);
    auto opened = f.OpenRead(p, Follow::kLastLink);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "open " + std::string(p) + ": not a regular file");
    // /fifo is refused for its type, /fifolink for being a link, since creation does not follow
    // one even in the last place.
    EXPECT_FALSE(f.CreateFile(p, 0644, Create::kTruncate));
  }
  auto st = f.Stat("/fifolink", Follow::kLastLink);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::kOther);
  EXPECT_FALSE(f.OpenRead("/", Follow::kNo));
}

// A folder that cannot be read fails its listing; one whose entries cannot be examined (no search
// permission) lists their names, each with the error in place of its facts, so that nobody takes
// them for gone. Run with permissions that bind, also when the suite runs as root.
TEST_F(FolderTest, ListReportsEntriesItCannotExamineAndFailsOnUnreadableFolders) {
  stdfs::create_directories(root() / "locked");
  write(root() / "locked" / "x", "x");
  // The lambda returns the first thing that went wrong as text, and the comparison at the end
  // prints it.
  const std::string failure = testing::RunUnprivileged(base_, [&]() -> std::string {
    LocalFileSystem f(root().string());
    // Without read permission the folder cannot be opened for listing, so the whole call fails.
    stdfs::permissions(root() / "locked", stdfs::perms::none);
    auto list = f.List("/locked");
    if (list) return "an unreadable folder was listed";
    if (list.error().message() != "list /locked: permission denied") return list.error().message();
    stdfs::permissions(root() / "locked", stdfs::perms::owner_read);  // names readable, entries not
    list = f.List("/locked");
    if (!list) return list.error().message();
    if (list->size() != 1 || (*list)[0].name != "x") return std::to_string(list->size()) + " entries listed";
    // Reading names needs the read bit, examining an entry needs the search bit. With the read bit
    // alone the name must come back and its facts must not.
    if ((*list)[0].info) return "an entry that cannot be examined came with facts";
    if ((*list)[0].info.error().message() != "stat /locked/x: permission denied")
      return (*list)[0].info.error().message();
    stdfs::permissions(root() / "locked", stdfs::perms::owner_all);
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(FolderTest, WriteAllGoesOnAfterShortWritesAndStopsAtAFullDisk) {
  LocalFileSystem real(root().string());
  testing::FaultFileSystem f(real);
  f.ShortWrite(1, 3);
  ASSERT_TRUE(writeFile(f, "/a", "0123456789"));
  EXPECT_EQ(read(root() / "a"), "0123456789");
  // At least two calls prove that the first write really was cut short and that WriteAll sent the
  // rest in another.
  EXPECT_GE(f.Calls("Write"), 2);

  // Room for four of the ten bytes: the file ends up as "0123" and the error is reported. WriteAll
  // does not remove the partial file.
  f.SetFreeSpace(4);
  auto full = writeFile(f, "/b", "0123456789");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "write /b: no space left on device");
  EXPECT_EQ(read(root() / "b"), "0123");
  f.SetFreeSpace(-1);

  // The fault hits the second call alone: /a to /c works, /c to /d fails, and the same move then
  // works, which also shows that the failed call left /c in place. The failed call counts as well,
  // hence three.
  f.FailCall("Rename", EIO, 2);
  EXPECT_TRUE(f.Rename("/a", "/c"));
  auto failed = f.Rename("/c", "/d");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rename /c to /d: input/output error");
  EXPECT_TRUE(f.Rename("/c", "/d"));
  EXPECT_EQ(f.Calls("Rename"), 3);
}

// Temporary names are unique to each call, lie beside the file, end in the temporary suffix and
// fit the longest name a file may have, cut only between characters.
TEST(TempPathFor, UniqueBesideTheFileAndShortEnough) {
  const std::string kLongest(kMaxNameBytes, 'n');
  std::string wide;  // 255 bytes of three-byte characters and one more byte: cut between characters
  while (wide.size() + 3 <= kMaxNameBytes) wide += "\xe3\x83\x95";
  wide += "x";
  const struct {
    std::string path;
    std::string folder;  // what the temporary path starts with
  } kCases[] = {
      {"/report.pdf", "/report.pdf."},
      {"/docs/a b/report.pdf", "/docs/a b/report.pdf."},
      {"/d/" + kLongest, "/d/" + kLongest.substr(0, 100)},
      {"/" + wide, "/\xe3\x83\x95"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(QuotePath(c.path));
    // The same path is given twice, so any difference comes from the call and not from the name.
    const std::string a = TempPathFor(c.path), b = TempPathFor(c.path);
    EXPECT_NE(a, b);
    for (const std::string& t : {a, b}) {
      EXPECT_TRUE(t.starts_with(c.folder)) << t;
      EXPECT_TRUE(t.ends_with(kTempSuffix)) << t;
      // The last slash stands at the same place, so the temporary file lies in the file's own
      // folder and can later be renamed over it within one file system.
      EXPECT_EQ(t.rfind('/'), c.path.rfind('/')) << t;
      // The limit holds for the name without its folder: for "/d/ab" that is 5 - 2 - 1 = 2 bytes.
      EXPECT_LE(t.size() - t.rfind('/') - 1, kMaxNameBytes) << t;
      EXPECT_TRUE(IsValidUtf8(t)) << QuotePath(t);
      EXPECT_TRUE(ValidateRelativePath(t)) << t;
      // What TempPathFor makes, IsTempPathName must recognise, also for names that had to be cut.
      EXPECT_TRUE(IsTempPathName(t)) << t;
    }
  }
  // Only the names it gives count as its own, not a user's file that merely ends in the suffix.
  for (const char* name :
       {"/x.nimbrel-tmp", "/a.0123456789abcdeg.nimbrel-tmp", "/a.0123456789ABCDEF.nimbrel-tmp",
        "/a_0123456789abcdef.nimbrel-tmp", "/.0123456789abcdef.nimbrel-tmp",
        "/a.0123456789abcdef.nimbrel-tmp/b", "/a.0123456789abcdef"})
    EXPECT_FALSE(IsTempPathName(name)) << name;
  // The character after "ab" takes three bytes, five in all. A limit of 4 would split it, so the
  // whole character is dropped; a limit of 5 keeps everything.
  EXPECT_EQ(FitName("ab\xe3\x83\x95", 4), "ab");
  EXPECT_EQ(FitName("ab\xe3\x83\x95", 5), "ab\xe3\x83\x95");
  EXPECT_EQ(FitName("abc", 2), "ab");
}

// A writer's temporary file is put in place only while it is the file it wrote, at the size it
// wrote: another program that replaced, truncated, extended or removed it is noticed.
TEST_F(FolderTest, CheckWrittenNoticesAnyOtherWriter) {
  LocalFileSystem f(root().string());
  const struct {
    std::string name;
    std::function<void(const stdfs::path&)> other;  // what another program does to the file
    // Empty where the check must pass.
    std::string error;
  } kCases[] = {
      {"nobody", [](const stdfs::path&) {}, ""},
      {"appended to", [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "!"; },
       "/t.nimbrel-tmp was changed by another program after it was written"},
      {"truncated", [](const stdfs::path& p) { stdfs::resize_file(p, 3); },
       "/t.nimbrel-tmp was changed by another program after it was written"},
      {"replaced by a file of the same size",
       [](const stdfs::path& p) {
         // The other file is made while the first still exists, so it cannot get the same inode
         // number. The sizes are equal, which leaves the inode as the only sign of the swap.
         write(p.string() + ".other", "0123456789");
         stdfs::rename(p.string() + ".other", p);
       },
       "/t.nimbrel-tmp was changed by another program after it was written"},
      {"replaced by a link to the same content",
       [](const stdfs::path& p) {
         // The file that was written still exists with its inode and size and can be reached
         // through the link. The check notices only if it looks at the link itself.
         stdfs::rename(p, p.string() + ".moved");
         stdfs::create_symlink(p.string() + ".moved", p);
       },
       "/t.nimbrel-tmp was changed by another program after it was written"},
      {"removed", [](const stdfs::path& p) { stdfs::remove(p); },
       "stat /t.nimbrel-tmp: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an empty folder: a file left by the case before would make the
    // exclusive creation fail.
    stdfs::remove_all(root());
    stdfs::create_directories(root());
    auto out = f.CreateFile("/t.nimbrel-tmp", 0644, Create::kExclusive);
    ASSERT_TRUE(out);
    ASSERT_TRUE(WriteAll(**out, "/t.nimbrel-tmp", "0123456789"));
    // Taken from the open file before it is closed, so the inode is that of the file written,
    // whatever the name stands for later.
    auto info = (*out)->Stat();
    ASSERT_TRUE(info);
    ASSERT_TRUE((*out)->Close());
    c.other(root() / "t.nimbrel-tmp");
    // Ten is the length of "0123456789", the size the file must still have.
    auto s = CheckWritten(f, "/t.nimbrel-tmp", Written{.inode = info->inode, .size = 10});
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
  }
}

TEST_F(FolderTest, MakeAllDirs) {
  ASSERT_TRUE(MakeAllDirs((base_ / "x/y/z").string(), 0700));
  EXPECT_TRUE(stdfs::is_directory(base_ / "x/y/z"));
  // The folders made on the way get the mode too, not just the last one.
  EXPECT_EQ(stdfs::status(base_ / "x/y").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // A path that already exists and ends in a slash is fine.
  ASSERT_TRUE(MakeAllDirs((base_ / "x/y/z").string() + "/", 0700));
  write(base_ / "file", "");
  auto failed = MakeAllDirs((base_ / "file/sub").string(), 0700);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("not a directory"), std::string::npos) << failed.error().message();
  // An existing last entry counts as success only when it is a folder.
  EXPECT_FALSE(MakeAllDirs((base_ / "file").string(), 0700));
}

}  // namespace
}  // namespace fs
