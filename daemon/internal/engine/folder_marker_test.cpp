/*
 * Runs the marker functions on real temporary folders, through a LocalFileSystem opened on the
 * fixture's root. The write test puts a FaultFileSystem in front of it to make single steps fail,
 * and reads the result back through the plain one. The other tests go through tables of marks,
 * texts or stored rows, or change the folder step by step and look at it again after each change.
 */
#include "engine/folder_marker.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "fault_file_system.h"
#include "fs/local_file_system.h"
#include "temp_folder.h"

namespace engine {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own folder_ on the root and a mark that fits it. The base SetUp has to run
// first, because folder_ is built from root().
class FolderMarker : public ::testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    folder_ = std::make_unique<fs::LocalFileSystem>(root().string());
  }
  // Built anew at each call with the same values, so a test can alter its copy without touching
  // what later calls return.
  FolderMark mark() const {
    return {.id = "id-1", .account = "u1", .server = "http://s", .folder = root().string()};
  }

  std::unique_ptr<fs::LocalFileSystem> folder_;
};

TEST_F(FolderMarker, WritesAtomicallyAndReadsBack) {
  ASSERT_TRUE(WriteMark(*folder_, mark()));
  auto read = ReadMark(*folder_);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(mark().Names(*read));
  // The marker alone is left, so the temporary file was renamed and not copied.
  EXPECT_EQ(names(root()), (std::vector<std::string>{".nimbrel-folder"}));

  // A failed write leaves the marker as it was and no temporary file.
  ::testing::FaultFileSystem faults(*folder_);
  // Each fault stops WriteMark one stage later: with the bytes not written, written but not forced
  // to the disk, and complete but not yet in place. In all three the temporary file exists already
  // and has to be removed.
  for (const char* op : {"Write", "Sync", "Rename"}) {
    SCOPED_TRACE(op);
    faults.FailCall(op, EIO);
    FolderMark other = mark();
    // The new id tells the two markers apart: had the rename gone through, the reading below would
    // give "id-2".
    other.id = "id-2";
    EXPECT_FALSE(WriteMark(faults, other));
    EXPECT_EQ(names(root()), (std::vector<std::string>{".nimbrel-folder"}));
    // Read through folder_ and not through faults, so that no injected failure can touch the check
    // itself.
    EXPECT_EQ(ReadMark(*folder_)->id, "id-1");
  }
}

TEST_F(FolderMarker, NamesOnlyTheSameSync) {
  // Every case but "itself" differs from this mark in exactly one field, so a wrong answer points
  // at the comparison of that field.
  const FolderMark m = mark();
  const struct {
    const char* what;
    FolderMark found;
    bool same;
  } kCases[] = {
      {"itself", m, true},
      {"another id", {.id = "id-2", .account = "u1", .server = "http://s", .folder = m.folder}, false},
      {"another account", {.id = "id-1", .account = "u2", .server = "http://s", .folder = m.folder}, false},
      {"an unknown account", {.id = "id-1", .account = "", .server = "http://s", .folder = m.folder}, true},
      {"another server", {.id = "id-1", .account = "u1", .server = "http://t", .folder = m.folder}, false},
      {"another folder",
       {.id = "id-1", .account = "u1", .server = "http://s", .folder = "/elsewhere"},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.Names(c.found), c.same);
    // The reverse direction puts the empty account on the other side, so both halves of that rule
    // in Names are reached.
    EXPECT_EQ(c.found.Names(m), c.same);
  }
}

TEST_F(FolderMarker, RefusesWhatIsNotAMarker) {
  // The first two fail in the parser, "[1]" at the object check, the next for its missing
  // "folder", then one for an empty id and one for an id that is a number.
  const char* kBad[] = {"",
                        "not json",
                        "[1]",
                        R"({"id":"x","account":"a","server":"s"})",
                        R"({"id":"","account":"a","server":"s","folder":"/f"})",
                        R"({"id":1,"account":"a","server":"s","folder":"/f"})"};
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeMark(text));
  }
  // A marker as WriteMark would write it passes, so the refusals above do not come from refusing
  // everything.
  EXPECT_TRUE(DecodeMark(EncodeMark(mark())));
}

// What LookAtFolder finds: each problem from its own cause, and a marker behind a link is never read.
TEST_F(FolderMarker, LooksAtTheFolderAndItsMarker) {
  const FolderMark m = mark();
  EXPECT_EQ(LookAtFolder(root().string(), *folder_, m).problem, FolderProblem::kUnmarked);
  ASSERT_TRUE(WriteMark(*folder_, m));
  const FolderLook ok = LookAtFolder(root().string(), *folder_, m);
  EXPECT_EQ(ok.problem, FolderProblem::kNone);
  EXPECT_NE(ok.inode, 0u);
  FolderMark other = m;
  other.id = "id-2";
  // The marker on the disk still has "id-1"; only the expectation changed.
  EXPECT_EQ(LookAtFolder(root().string(), *folder_, other).problem, FolderProblem::kOtherSync);

  // A link in the marker's place, to a valid marker elsewhere.
  stdfs::rename(root() / ".nimbrel-folder", outside() / "marker");
  // The target is a valid marker of this very sync, so following the link would give kNone. Only
  // refusing the link gives kUnreadable.
  stdfs::create_symlink(outside() / "marker", root() / ".nimbrel-folder");
  EXPECT_EQ(LookAtFolder(root().string(), *folder_, m).problem, FolderProblem::kUnreadable);

  // Removes the root with the link in it. LookAtFolder then ends at its stat of the root and does
  // not use folder_ any more.
  stdfs::remove_all(root());
  const FolderLook gone = LookAtFolder(root().string(), *folder_, m);
  EXPECT_EQ(gone.problem, FolderProblem::kMissing);
  const std::string text = DescribeFolderProblem(root().string(), gone);
  // The cause in brackets is the system's own text for ENOENT, passed on from statRoot.
  EXPECT_EQ(text,
            "The sync folder " + root().string() +
                " is missing (No such file or directory: is a drive unmounted, or was it moved?); nothing "
                "is changed until it is back or you choose Retry Sync");
}

// The rule for a database that never marked its folder: at least one stored entry, and at least
// half of them, there as stored.
TEST_F(FolderMarker, AnUnmarkedFolderPlainlyHoldsTheSyncedFilesOrNot) {
  // Both files hold 2 bytes, so a row matches with size 2 and fails with the 3 and the 1 of "other
  // sizes".
  write(root() / "a.txt", "aa");
  write(root() / "b.txt", "bb");
  stdfs::create_directories(root() / "d");
  auto file = [](const char* path, int64_t size) {
    return state::FileEntry{.Path = path, .SizeBytes = size};
  };
  const state::FileEntry dir{.Path = "/d", .IsDirectory = true};
  // The limit lies between "half there", where 1 * 2 >= 2 holds, and "a third there", where 1 * 2
  // >= 3 does not.
  const struct {
    const char* what;
    std::vector<state::FileEntry> rows;
    bool holds;
  } kCases[] = {
      {"all there", {file("/a.txt", 2), file("/b.txt", 2), dir}, true},
      {"half there", {file("/a.txt", 2), file("/gone1", 1)}, true},
      {"a folder is one of them", {dir, file("/gone1", 1)}, true},
      {"a third there", {file("/a.txt", 2), file("/gone1", 1), file("/gone2", 1)}, false},
      {"other sizes", {file("/a.txt", 3), file("/b.txt", 1)}, false},
      {"none there", {file("/gone1", 1), file("/gone2", 1)}, false},
      {"a file where a folder was", {state::FileEntry{.Path = "/a.txt", .IsDirectory = true}}, false},
      {"no rows", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HoldsSyncedFiles(*folder_, c.rows), c.holds);
  }
}

}  // namespace
}  // namespace engine
