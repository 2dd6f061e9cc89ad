/*
 * Runs the inotify watcher against real folders on disk and checks the events, the list of
 * unwatched folders and the printed lines that come out. A test prepares the tree first, calls
 * start(), changes the tree and then pops the queue through one of the collect helpers, which
 * consume what they return. Tests that expect silence write a marker file after the change: kernel
 * events arrive in order, so whatever precedes the marker is the full answer. The limits and the
 * kernel overflow are provoked through Options, so no setting of the machine has to change.
 */
#include "watcher/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_queue.h"
#include "temp_folder.h"

namespace watcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound for a failing test, not a delay: the waits that use it end as soon as their
// condition holds.
constexpr auto kDeadline = 10s;

// Compares path and type exactly; IsDir and Timestamp are not looked at, so tests that care about
// IsDir check it on the event itself.
bool hasEvent(const std::vector<Event>& events, const std::string& path, EventType type) {
  return std::any_of(events.begin(), events.end(),
                     [&](const Event& e) { return e.Path == path && e.Type == type; });
}

// One line per event for failure messages; a folder gets a trailing slash, so a new folder "/new"
// prints as "create /new/".
std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const Event& e : events)
    out.append(ToString(e.Type)).append(" ").append(e.Path).append(e.IsDir ? "/\n" : "\n");
  return out;
}

// Holds one watcher and what it prints. The print callback refers to mu_ and printed_, which are
// destroyed before watcher_ because they are declared after it, so the watcher's thread must have
// ended by then; TearDown sees to that with Close.
class WatcherTest : public testing::TempFolder {
 protected:
  // Some tests also call this between the rounds of a table. Close may already have been called by
  // the test, which is allowed, and watcher_ is null when start() was never reached.
  void TearDown() override {
    if (watcher_) {
      EXPECT_TRUE(watcher_->Close().has_value());
    }
    // Comes after Close, so whatever the base class does to the folders can no longer reach the
    // queue as events.
    TempFolder::TearDown();
  }

  // Starts a watcher on root(); the lines it prints are kept in printed().
  void start(Options options = {}) {
    {
      // Tests with several rounds call start() more than once; lines of an earlier round must not
      // count in the next.
      std::lock_guard lock(mu_);
      printed_.clear();
    }
    // Replaces any printForTest the caller passed, while the other options stay as given. The line
    // may come from the watcher's thread, hence the lock, and it is copied because the view need
    // not outlive the call.
    options.printForTest = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      printed_.emplace_back(line);
    };
    // Destroys the watcher of an earlier round together with its queue, so the old queue_ must not
    // be used between here and its new value below.
    watcher_ = New(std::move(options));
    auto queue = watcher_->Watch(root().string());
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    queue_ = *queue;
  }

  // Returns a copy made under the lock, so the test can read it while the watcher goes on
  // printing.
  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }

  // Pops events until `done` holds for those popped so far or the deadline passes. `onEvent` sees
  // each event the moment it is popped.
  std::vector<Event> collectUntil(const std::function<bool(const std::vector<Event>&)>& done,
                                  const std::function<void(const Event&)>& onEvent = {}) {
    std::vector<Event> events;
    // One deadline for the whole call, not for a single event; a steady clock is not moved by
    // changes of the wall time.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // `done` is asked before the first pop as well, with an empty list, so a predicate that uses
    // back() must check for empty first.
    while (!done(events) && std::chrono::steady_clock::now() < deadline) {
      // Waits in short slices so that the deadline is looked at even when no event comes; the call
      // can overrun it by about one slice.
      if (auto e = queue_->PopFor(50ms)) {
        // Must run before the move in the next step, which leaves the event's path unspecified.
        if (onEvent) onEvent(*e);
        events.push_back(std::move(*e));
      } else if (queue_->closed()) {
        // Nothing was popped and the queue is closed, so no further event can come.
        break;
      }
    }
    // Also reached at the deadline, so the caller has to check whether its condition was met.
    return events;
  }

  // The condition is checked after each pop, so on success the awaited event is the last one
  // returned; tests rely on that when they read events.back().
  std::vector<Event> collectUntilEvent(const std::string& path, EventType type) {
    auto events = collectUntil([&](const std::vector<Event>& ev) { return hasEvent(ev, path, type); });
    // Not fatal: the test goes on with whatever was collected, and the message lists it.
    EXPECT_TRUE(hasEvent(events, path, type)) << "no " << ToString(type) << " " << path << " in:\n"
                                              << describe(events);
    return events;
  }

  // Every event of the changes made so far: events from one inotify instance arrive in order, so
  // those that precede a new marker file's creation are all there once it arrives. The marker's
  // own events are left out.
  std::vector<Event> collectUpToMarker() {
    // A new number per call, so late events of an earlier marker cannot be taken for this one.
    const std::string name = "marker-" + std::to_string(markers_++);
    write(root() / name, "m");
    auto events = collectUntilEvent("/" + name, EventType::kCreate);
    // Matches the prefix rather than this name: the kModify of "/marker-0" can arrive after its
    // kCreate and is then popped by the call that waits for "/marker-1".
    std::erase_if(events, [](const Event& e) { return e.Path.starts_with("/marker-"); });
    return events;
  }

  // Opens an existing file without replacing it, so the watcher sees a write and no new entry. The
  // temporary stream closes the file at the end of the statement.
  static void append(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
  }

  std::unique_ptr<Watcher> watcher_;
  // Owned by watcher_; valid as long as that watcher lives, also after Close.
  base::BoundedQueue<Event>* queue_ = nullptr;
  int markers_ = 0;
  // Guards printed_, which the print callback and the test share.
  std::mutex mu_;
  std::vector<std::string> printed_;
};

// The tree is built before start(), so none of the preparation shows up as events.
TEST_F(WatcherTest, ReportsChangesBelowTheRootWithRelativePaths) {
  write(root() / "sub" / "file.txt", "one");
  write(root() / "a.txt", "a");
  stdfs::create_directories(root() / "gone");
  start();

  append(root() / "sub" / "file.txt", "two");
  auto events = collectUntilEvent("/sub/file.txt", EventType::kModify);
  EXPECT_FALSE(events.back().IsDir);

  // A move inside the tree: the old path goes away, the new one appears.
  stdfs::rename(root() / "a.txt", root() / "sub" / "b.txt");
  // A move gives two events, so the test gathers all of them and looks for both without fixing
  // their order.
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/a.txt", EventType::kRename)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/sub/b.txt", EventType::kCreate)) << describe(events);

  stdfs::remove(root() / "sub" / "b.txt");
  stdfs::remove(root() / "gone");
  stdfs::create_directories(root() / "new");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/sub/b.txt", EventType::kDelete)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/gone", EventType::kDelete)) << describe(events);
  // Takes the first event for "/new", so a kModify ahead of the kCreate would fail the checks
  // below.
  auto made = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.Path == "/new"; });
  ASSERT_NE(made, events.end()) << describe(events);
  EXPECT_EQ(made->Type, EventType::kCreate);
  EXPECT_TRUE(made->IsDir);

  // A folder made after the start is watched.
  write(root() / "new" / "x.txt", "x");
  // The folder's kCreate was popped above, so its watch exists by now and the file must be
  // reported itself.
  collectUntilEvent("/new/x.txt", EventType::kCreate);
}

// The cases run in order on one tree and build on each other: ".hidden.txt" and ".git" from early
// cases are renamed or written again later, so they cannot be reordered freely.
TEST_F(WatcherTest, LeavesOutHiddenTemporaryAndAttributeOnlyChanges) {
  write(root() / "keep.txt", "k");
  write(root() / "sub" / "doc.txt", "d");
  stdfs::create_directories(root() / "visible" / "inner");
  stdfs::create_directories(root() / ".cache");
  stdfs::create_directories(outside() / "elsewhere" / "deeper");
  stdfs::create_directory_symlink(outside() / "elsewhere", root() / "old-link");
  start();

  const struct {
    const char* what;
    std::function<void()> change;
    // Paths are compared, not event types, and a path may be reported several times.
    std::vector<std::string> reported;  // paths that must be reported; nothing else may be
  } kCases[] = {
      {"permissions changed only",
       [&] {
         // Changes the mode and leaves content and name alone.
         stdfs::permissions(root() / "keep.txt", stdfs::perms::owner_read, stdfs::perm_options::replace);
       },
       {}},
      {"hidden, editor and temporary files",
       [&] {
         write(root() / ".hidden.txt", "h");
         write(root() / "~$report.docx", "t");
         write(root() / "sub" / ".doc.txt.swp", "s");
         // The name does not begin with "." or "~", so the suffix alone must keep it out.
         write(root() / "report.pdf.nimbrel-tmp", "partial");
         write(root() / ".cache" / "blob", "c");
       },
       {}},
      {"a .git folder made after the start, and what is written into it later",
       [&] {
         // The folder and the file inside it appear together, so this covers both the new entry
         // and the walk into a new folder.
         write(root() / ".git" / "HEAD", "ref: refs/heads/main\n");
         write(root() / ".git" / "objects" / "ab" / "cdef", "obj");
         stdfs::create_directories(root() / "sub" / "~tmp" / "deep");
       },
       {}},
      {"the same .git folder written into again",
       [&] {
         // By now the folders have existed since before the last marker; a watch wrongly placed on
         // them would show here even if the first writes were too early for it.
         write(root() / ".git" / "objects" / "ab" / "0123", "obj");
         write(root() / ".git" / "index", "idx");
         write(root() / "sub" / "~tmp" / "deep" / "file", "f");
       },
       {}},
      {"a link to a folder outside, made after the start, is an entry",
       [&] { stdfs::create_directory_symlink(outside() / "elsewhere", root() / "new-link"); },
       {"/new-link"}},
      {"but nothing behind links is watched",
       [&] {
         // "old-link" existed before start() and "new-link" was made after it, and both lead here,
         // so one write checks the first walk and the handling of new entries.
         write(outside() / "elsewhere" / "x.txt", "x");
         write(outside() / "elsewhere" / "deeper" / "y.txt", "y");
       },
       {}},
      {"a hidden file renamed to a visible name appears",
       [&] { stdfs::rename(root() / ".hidden.txt", root() / "shown.txt"); },
       {"/shown.txt"}},
      {"a visible folder renamed to a hidden name goes away",
       [&] { stdfs::rename(root() / "visible", root() / ".visible"); },
       {"/visible"}},
      {"and what is written into it later is not reported",
       [&] { write(root() / ".visible" / "inner" / "late.txt", "l"); },
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.change();
    const auto events = collectUpToMarker();
    // A set, because one written file usually gives a kCreate and a kModify for the same path.
    std::set<std::string> paths;
    for (const Event& e : events) paths.insert(e.Path);
    // Equality fails on a missing path as well as on an extra one.
    EXPECT_EQ(paths, std::set<std::string>(c.reported.begin(), c.reported.end())) << describe(events);
  }
}

// Races a writer against the watcher on purpose and plays the reader's part of the contract: a
// file counts as covered when it is reported or found by a scan.
TEST_F(WatcherTest, FolderMadeAndFilledAtOnceMissesNoFile) {
  start();
  // The files are written while the watcher adds the new folders' watches; each one must either be
  // reported or already be there when the kCreate of a folder above it arrives (the reader scans
  // that folder then).
  std::vector<stdfs::path> files;
  for (int i = 0; i < 40; ++i) files.push_back(root() / "burst" / ("f" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) files.push_back(root() / "burst" / "a" / "b" / ("g" + std::to_string(i)));
  std::thread writer([&] {
    stdfs::create_directories(root() / "burst");
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Index 40 is the first "g" file, so the deeper folders appear after 40 files have been
      // written and "/burst" may already be watched.
      if (i == 40) stdfs::create_directories(root() / "burst" / "a" / "b");
      write(files[i], "x");
    }
  });

  std::vector<std::string> wanted;
  // Purely textual, so it works before the files exist; the first entry is "/burst/f0".
  for (const stdfs::path& f : files) wanted.push_back("/" + f.lexically_relative(root()).string());
  std::set<std::string> covered;
  // Has to run at the pop: the promise is about what is on disk when the kCreate arrives, and a
  // later scan could hide a missed file.
  auto onEvent = [&](const Event& e) {
    covered.insert(e.Path);
    if (e.Type != EventType::kCreate || !e.IsDir) return;
    // The tree changes during the scan; the error code ends the loop where the plain forms would
    // throw.
    std::error_code ec;
    // Joined as text because e.Path begins with "/", and the path operator "/" would drop root()
    // in front of an absolute path.
    for (auto it = stdfs::recursive_directory_iterator(root().string() + e.Path, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
      covered.insert("/" + it->path().lexically_relative(root()).string());
  };
  // Ignores the popped events and looks at `covered`, which onEvent fills before each check.
  const auto done = [&](const std::vector<Event>&) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& f) { return covered.count(f) != 0; });
  };
  auto events = collectUntil(done, onEvent);
  // Must be joined before the function is left, because destroying a running std::thread ends the
  // program.
  writer.join();
  EXPECT_TRUE(done(events)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/burst", EventType::kCreate)) << describe(events);
}

// Moving a tree in gives the kernel one entry to report, the top folder; the deeper ones must be
// found by walking it.
TEST_F(WatcherTest, TreeMovedInIsWatchedAtEveryDepth) {
  write(outside() / "tree" / "a" / "b" / "c" / "old.txt", "o");
  write(outside() / "tree" / ".git" / "HEAD", "h");
  start();

  // A rename works within one file system only, so root() and outside() have to share one.
  stdfs::rename(outside() / "tree", root() / "tree");
  // Waiting here matters: the watches are promised before this kCreate, so the files written next
  // cannot be excused as covered by a scan.
  auto events = collectUntilEvent("/tree", EventType::kCreate);
  EXPECT_TRUE(events.back().IsDir);

  write(root() / "tree" / "a" / "b" / "c" / "new.txt", "n");
  write(root() / "tree" / ".git" / "index", "i");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/tree/a/b/c/new.txt", EventType::kCreate)) << describe(events);
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.Path.starts_with("/tree/.git");
  })) << describe(events);
}

// An inotify watch belongs to the folder itself, not to its name, so it survives a rename; what
// has to change is the path the watcher keeps for it, at every depth.
TEST_F(WatcherTest, RenamedFolderReportsItsNewPath) {
  write(root() / "old" / "inner" / "deep" / "f.txt", "f");
  stdfs::create_directories(root() / "sub");
  start();

  stdfs::rename(root() / "old", root() / "new");
  auto events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/old", EventType::kRename)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/new", EventType::kCreate)) << describe(events);

  // The watches moved with the folder: every depth reports under the new path.
  write(root() / "new" / "top.txt", "t");
  write(root() / "new" / "inner" / "deep" / "g.txt", "g");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/new/top.txt", EventType::kCreate)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/new/inner/deep/g.txt", EventType::kCreate)) << describe(events);
  // The final slash leaves out the kRename of "/old" itself.
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.Path.starts_with("/old/");
  })) << describe(events);

  // And again, into another folder.
  stdfs::rename(root() / "new", root() / "sub" / "newer");
  // Drops the events of the second move, so the next batch holds what was written after it.
  collectUpToMarker();
  write(root() / "sub" / "newer" / "inner" / "h.txt", "h");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/sub/newer/inner/h.txt", EventType::kCreate)) << describe(events);
}

TEST_F(WatcherTest, FolderMovedOutReportsNothingMore) {
  write(root() / "m" / "sub" / "f.txt", "f");
  start();

  stdfs::rename(root() / "m", outside() / "m");
  auto events = collectUpToMarker();
  // Exactly one event: the contents of the moved folder must not be reported one by one.
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].Path, "/m");
  EXPECT_EQ(events[0].Type, EventType::kRename);
  EXPECT_FALSE(events[0].IsDir) << "a moved-away path is no folder here any more";

  write(outside() / "m" / "x.txt", "x");
  write(outside() / "m" / "sub" / "y.txt", "y");
  stdfs::create_directories(outside() / "m" / "made");
  events = collectUpToMarker();
  EXPECT_TRUE(events.empty()) << describe(events);

  // A new folder of the same name is watched as any other.
  write(root() / "m" / "z.txt", "z");
  // "z.txt" may have been written before the new watch existed, so the folder alone is required;
  // "z2.txt" comes later and must be reported itself.
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/m", EventType::kCreate)) << describe(events);
  write(root() / "m" / "z2.txt", "z");
  collectUntilEvent("/m/z2.txt", EventType::kCreate);
}

TEST_F(WatcherTest, WatchLimitIsNamedOnceAndTheRestStaysWatched) {
  for (const char* name : {"a", "b", "c", "d"}) stdfs::create_directories(root() / name);
  // Four folders and the root need five watches, so two folders stay without one.
  start({.maxWatchesForTest = 3});  // the root and two folders

  // Which two folders lose depends on the order of the walk, so the test asks instead of assuming
  // names.
  auto unwatched = watcher_->UnwatchedFolders();
  ASSERT_EQ(unwatched.size(), 2u);
  auto events = collectUntil([&](const std::vector<Event>& ev) {
    return hasEvent(ev, unwatched[0], EventType::kRescan) && hasEvent(ev, unwatched[1], EventType::kRescan);
  });
  EXPECT_EQ(events.size(), 2u) << describe(events);
  std::vector<std::string> watched;
  for (const char* name : {"/a", "/b", "/c", "/d"})
    if (std::find(unwatched.begin(), unwatched.end(), name) == unwatched.end()) watched.push_back(name);
  for (const std::string& folder : watched) write(root().string() + folder + "/w.txt", "w");
  events = collectUpToMarker();
  for (const std::string& folder : watched)
    EXPECT_TRUE(hasEvent(events, folder + "/w.txt", EventType::kCreate)) << describe(events);

  // A folder made later meets the limit too: listed and rescanned, and the line is not repeated.
  stdfs::create_directories(root() / "e");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/e", EventType::kRescan)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/e", EventType::kCreate)) << describe(events);
  EXPECT_EQ(watcher_->UnwatchedFolders().size(), 3u);

  // Deleted, it leaves the list.
  stdfs::remove(root() / "e");
  collectUpToMarker();
  // Compares with the list from the start, order included.
  EXPECT_EQ(watcher_->UnwatchedFolders(), unwatched);

  // A watch freed by a deletion goes to a folder that had none, which is then rescanned.
  stdfs::remove_all(root() / watched[0].substr(1));
  events = collectUpToMarker();
  const auto left = watcher_->UnwatchedFolders();
  // One freed watch serves one of the two waiting folders, so one is left.
  ASSERT_EQ(left.size(), 1u);
  const std::string now_watched = left[0] == unwatched[0] ? unwatched[1] : unwatched[0];
  EXPECT_TRUE(hasEvent(events, now_watched, EventType::kRescan)) << describe(events);
  write(root().string() + now_watched + "/late.txt", "l");
  collectUntilEvent(now_watched + "/late.txt", EventType::kCreate);

  const auto lines = printed();
  // Three folders met the limit, yet one line was printed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("fs.inotify.max_user_watches"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sudo sysctl fs.inotify.max_user_watches="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("/etc/sysctl.d"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\n"));
}

TEST_F(WatcherTest, ReaderFallingBehindCostsBoundedMemory) {
  const struct {
    std::size_t maxPendingPaths;
    // Whether the pending buffer must have given way to a rescan.
    bool rescan;
  } kCases[] = {{4, true}, {Options{}.maxPendingPaths, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.maxPendingPaths);
    // Gives each round a closed watcher and a fresh folder; the first round just repeats what the
    // framework had set up.
    TearDown();
    SetUp();
    start({.maxPendingPaths = c.maxPendingPaths});
    // Far more events than the queue holds, written before the reader pops any.
    constexpr int kFiles = 1500;
    // The queue takes 256 events, so until the reader starts at least 1245 of the 1501 paths must
    // wait: more than 4, far fewer than 65536.
    for (int i = 0; i < kFiles; ++i) write(root() / ("f" + std::to_string(i)), "x");
    write(root() / "last", "x");
    std::set<std::string> paths;
    // Stops at a rescan too; without that the small buffer would run to the deadline, since
    // "/last" may have been dropped.
    auto events = collectUntil([&](const std::vector<Event>& ev) {
      return !ev.empty() && (ev.back().Path == "/last" || ev.back().Type == EventType::kRescan);
    });
    for (const Event& e : events) paths.insert(e.Path);
    if (c.rescan) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Path, "/");
      EXPECT_EQ(events.back().Type, EventType::kRescan);
    } else {
      EXPECT_FALSE(hasEvent(events, "/", EventType::kRescan));
      for (int i = 0; i < kFiles; ++i) EXPECT_EQ(paths.count("/f" + std::to_string(i)), 1u) << i;
    }
  }
}

TEST_F(WatcherTest, CloseEndsABlockedReaderAndIsSafeTwice) {
  start();
  auto reader = std::async(std::launch::async, [q = queue_] { return q->Pop(); });
  // A timeout here shows that the reader is really blocked in Pop before Close is called.
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(watcher_->Close().has_value());
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  // An empty result is how Pop tells that the queue has ended.
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_TRUE(watcher_->Close().has_value());
  EXPECT_FALSE(watcher_->Watch(root().string()).has_value());

  // Closed without a Watch, twice: nothing to stop, and the queue ends.
  auto unused = New();
  EXPECT_TRUE(unused->Close().has_value());
  EXPECT_TRUE(unused->Close().has_value());
}

TEST_F(WatcherTest, WatchFailsOnARootItCannotWatch) {
  write(root() / "file", "f");
  const struct {
    const char* what;
    stdfs::path root;
  } kCases[] = {{"missing", root() / "missing"}, {"a file", root() / "file"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto w = New();
    auto queue = w->Watch(c.root.string());
    ASSERT_FALSE(queue.has_value());
    EXPECT_TRUE(queue.error().message().starts_with("walk directory tree: ")) << queue.error().message();
  }
  auto w = New();
  ASSERT_TRUE(w->Watch(root().string()).has_value());
  EXPECT_FALSE(w->Watch(root().string()).has_value());
}

TEST_F(WatcherTest, RootDeletedOrMovedAwayAsksForARescan) {
  const struct {
    const char* what;
    // The table is built before the folders of a round are set up, so the paths come in as
    // arguments at the call.
    std::function<void(const stdfs::path&, const stdfs::path&)> lose;
  } kCases[] = {
      {"deleted", [](const stdfs::path& root, const stdfs::path&) { stdfs::remove_all(root); }},
      {"moved away",
       [](const stdfs::path& root, const stdfs::path& outside) { stdfs::rename(root, outside / "r"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    write(root() / "sub" / "f.txt", "f");
    start();
    c.lose(root(), outside());
    auto events = collectUntilEvent("/", EventType::kRescan);
    // The folder no longer exists at its path when the event is handled, so it counts as no
    // folder.
    EXPECT_FALSE(events.back().IsDir);
    const auto lines = printed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("watcher error: ")) << lines[0];
    EXPECT_TRUE(watcher_->UnwatchedFolders().empty());
    // True in the round that moves the folder; after a deletion there is nothing left to change.
    if (stdfs::exists(outside() / "r")) {
      // The moved folder is not the sync folder any more: a deletion in it must not reach the reader
      // as a deletion in the sync folder. Nothing is watched now, so there is no later event to wait
      // for; a short quiet spell stands in for it (an event would come within milliseconds).
      stdfs::remove(outside() / "r" / "sub" / "f.txt");
      write(outside() / "r" / "new.txt", "n");
      auto late = queue_->PopFor(300ms);
      EXPECT_FALSE(late.has_value()) << ToString(late->Type) << " " << late->Path;
    }
  }
}

// The kernel's queue overflows while folders are made, renamed and removed: none of the lost events
// is reported, one rescan of the whole tree is asked for instead, and the tree is watched as it is
// now, so the changes after the overflow arrive under their true paths.
TEST_F(WatcherTest, KernelOverflowAsksForAFullRescanAndWatchesTheTreeAsItIsNow) {
  write(root() / "old" / "inner" / "f.txt", "f");
  stdfs::create_directories(root() / "doomed" / "sub");
  testing::KernelQueue kernel;
  // The hook must be in place before Watch, as options are taken when the watcher is made.
  start({.overflowForTest = kernel.Hook()});

  kernel.Hold();
  write(root() / "a.txt", "lost");
  stdfs::rename(root() / "old", root() / "new");
  write(root() / "made" / "deep" / "g.txt", "g");
  stdfs::remove_all(root() / "doomed");
  kernel.Overflow();
  auto events = collectUntilEvent("/", EventType::kRescan);
  kernel.Normal();
  // A single event: none of the changes made during the loss may come through beside the rescan.
  EXPECT_EQ(events.size(), 1u) << describe(events);
  // Unlike after the loss of the root, the folder is still there.
  EXPECT_TRUE(events.back().IsDir);

  // One path below a folder renamed, and one below a folder made, while events were lost; both
  // need watches the watcher had to work out from the tree.
  write(root() / "new" / "inner" / "h.txt", "h");
  write(root() / "made" / "deep" / "i.txt", "i");
  events = collectUpToMarker();
  EXPECT_TRUE(hasEvent(events, "/new/inner/h.txt", EventType::kCreate)) << describe(events);
  EXPECT_TRUE(hasEvent(events, "/made/deep/i.txt", EventType::kCreate)) << describe(events);
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.Path.starts_with("/old") || e.Path == "/" || e.Path == "/a.txt";
  })) << describe(events);
  // The message is evaluated on failure only, so front() is not called on an empty list.
  EXPECT_TRUE(printed().empty()) << printed().front();
}

}  // namespace
}  // namespace watcher
