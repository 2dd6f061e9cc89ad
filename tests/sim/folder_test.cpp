// The in-memory folder and its watcher: the folder answers every call as a real folder does (the
// same operations, seeded, on both, compared call by call and then through the engine's scanner), a
// power loss keeps only what was flushed, and the watcher reports what the folder did as the inotify
// watcher would.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/scanner.h"
#include "fs/local_file_system.h"
#include "mem_file_system.h"
#include "scheduler.h"
#include "sim_watcher.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace sim {
namespace {

// The outcome of one call, as far as a caller can tell the real folder and the simulated one apart.
std::string outcome(const base::Status& s) {
  if (s) return "ok";
  return s.error().code() == base::ErrorCode::kNotFound ? "not found" : "failed";
}

base::Status writeFile(fs::FileSystem& f, const std::string& path, const std::string& data, fs::Create how) {
  auto w = f.CreateFile(path, 0644, how);
  if (!w) return w.error();
  if (auto s = fs::WriteAll(**w, path, data); !s) return s;
  if (auto s = (*w)->Sync(); !s) return s;
  return (*w)->Close();
}

// Every entry below `dir`, folders marked with a trailing "/", files with their content.
void walk(fs::FileSystem& f, const std::string& dir, std::vector<std::string>& out) {
  auto l = f.List(dir);
  if (!l) return;
  for (const auto& e : *l) {
    std::string p = (dir == "/" ? "" : dir) + "/" + e.name;
    if (e.info && e.info->isDir()) {
      out.push_back(p + "/");
      walk(f, p, out);
      continue;
    }
    std::string content;
    if (auto r = f.OpenRead(p, fs::Follow::kNo)) {
      char buf[256];
      while (auto n = (*r)->Read(buf)) {
        if (*n == 0) break;
        content.append(buf, *n);
      }
    }
    out.push_back(p + "=" + content);
  }
}

std::vector<std::string> treeOf(fs::FileSystem& f) {
  std::vector<std::string> out;
  walk(f, "/", out);
  return out;
}

// The tree as the engine's scanner sees it (path, content hash, size, kind).
std::vector<std::string> scanned(fs::FileSystem& f) {
  auto r = engine::ScanFolder(f, engine::ScanOptions{.threads = 1});
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& e : r->entries) {
    out.push_back(e.path + (e.isDir ? " dir" : " " + e.sha256 + " " + std::to_string(e.size)));
  }
  return out;
}

TEST(MemFileSystem, AnswersAsARealFolderDoes) {
  const std::vector<std::string> names = {"/a",
                                          "/b",
                                          "/a/c",
                                          "/b/c",
                                          "/a/c/d",
                                          "/a b",
                                          "/.hidden",
                                          "/x.nimbrel-tmp",
                                          "/../out",
                                          "/a//c",
                                          std::string("/n\0l", 4)};
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    fs::LocalFileSystem real(dir.path());
    Scheduler sched(seed);
    SimClock clock(sched);
    MemFileSystem mem(clock);
    for (int step = 0; step < 300; ++step) {
      const std::string& p = names[sched.Below(names.size())];
      const std::string& q = names[sched.Below(names.size())];
      std::string data(sched.Below(3) * 7, static_cast<char>('a' + step % 26));
      std::function<base::Status(fs::FileSystem&)> op;
      std::string what;
      switch (sched.Below(8)) {
        case 0:
          what = "mkdirs " + p;
          op = [&](fs::FileSystem& f) { return f.MakeDirs(p, 0755); };
          break;
        case 1:
          what = "create " + p;
          op = [&](fs::FileSystem& f) { return writeFile(f, p, data, fs::Create::kExclusive); };
          break;
        case 2:
          what = "truncate " + p;
          op = [&](fs::FileSystem& f) { return writeFile(f, p, data, fs::Create::kTruncate); };
          break;
        case 3:
          what = "remove " + p;
          op = [&](fs::FileSystem& f) { return f.Remove(p); };
          break;
        case 4:
          what = "rmdir " + p;
          op = [&](fs::FileSystem& f) { return f.RemoveDir(p); };
          break;
        case 5:
          what = "rename " + p + " " + q;
          op = [&](fs::FileSystem& f) { return f.Rename(p, q); };
          break;
        case 6:
          what = "rename-noreplace " + p + " " + q;
          op = [&](fs::FileSystem& f) -> base::Status {
            auto r = f.RenameNoReplace(p, q);
            if (!r) return r.error();
            return *r ? base::Status{} : base::Status(base::Error("exists"));
          };
          break;
        default:
          what = "stat " + p;
          op = [&](fs::FileSystem& f) -> base::Status {
            auto r = f.Stat(p, fs::Follow::kNo);
            if (!r) return r.error();
            return {};
          };
      }
      auto m = op(mem), r = op(real);
      // A refused path is refused by both, whichever of the checks comes first.
      auto refused = [](const base::Status& x) {
        return !x && x.error().message().find("invalid path") != std::string::npos;
      };
      if (refused(m) || refused(r)) {
        ASSERT_FALSE(m) << what;
        ASSERT_FALSE(r) << what;
        continue;
      }
      ASSERT_EQ(outcome(m), outcome(r))
          << "step " << step << ": " << what << ": " << (m ? "" : m.error().message()) << " / "
          << (r ? "" : r.error().message());
      ASSERT_EQ(treeOf(mem), treeOf(real)) << "step " << step << ": " << what;
    }
    EXPECT_EQ(scanned(mem), scanned(real));
    auto listed = [](fs::FileSystem& f) {
      std::vector<std::string> out;
      auto l = f.List("/");
      if (l) {
        for (const auto& e : *l) out.push_back(e.name);
      }
      return out;
    };
    EXPECT_EQ(listed(mem), listed(real));
  }
}

TEST(MemFileSystem, APowerLossKeepsWhatWasFlushed) {
  Scheduler sched(1);
  SimClock clock(sched);
  MemFileSystem mem(clock);
  ASSERT_TRUE(mem.MakeDirs("/d", 0755));
  ASSERT_TRUE(writeFile(mem, "/d/synced.txt", "kept", fs::Create::kExclusive));
  // A temporary file flushed and then renamed into place survives; the rename carries it.
  ASSERT_TRUE(writeFile(mem, "/d/t.tmp", "saved atomically", fs::Create::kExclusive));
  ASSERT_TRUE(mem.Rename("/d/t.tmp", "/d/atomic.txt"));
  // Written but never flushed: lost; and a file open at the crash cannot be written afterwards.
  auto w = mem.CreateFile("/d/unflushed.txt", 0644, fs::Create::kExclusive);
  ASSERT_TRUE(w);
  ASSERT_TRUE(fs::WriteAll(**w, "/d/unflushed.txt", "gone"));
  auto appended = mem.CreateFile("/d/synced.txt", 0644, fs::Create::kTruncate);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(fs::WriteAll(**appended, "/d/synced.txt", "rewritten, not flushed"));
  mem.Crash(true);
  EXPECT_FALSE((*w)->Write("more"));
  auto tree = mem.Tree();
  EXPECT_EQ(tree["/d/synced.txt"], "kept");
  EXPECT_EQ(tree["/d/atomic.txt"], "saved atomically");
  EXPECT_EQ(tree["/d/unflushed.txt"], "");
  EXPECT_FALSE(tree.contains("/d/t.tmp"));
}

class WatcherTest : public ::testing::Test {
 protected:
  // What the watcher reports, read as a reader does until nothing more comes. A watcher whose
  // buffer waits for room keeps looking, so the world is run for a while rather than until idle.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (bool more = true; more;) {
      sched_.RunUntilIdle(sched_.Now() + std::chrono::seconds(1));
      more = false;
      while (auto e = queue_->PopFor(0ms)) {
        more = true;
        out.push_back(std::string(watcher::ToString(e->Type)) + " " + e->Path + (e->IsDir ? " dir" : ""));
      }
    }
    return out;
  }
  void start(WatcherFaults faults = {}) {
    watcher_ = std::make_unique<SimWatcher>(sched_, clock_, mem_, faults);
    auto q = watcher_->Watch("/sim/device");
    ASSERT_TRUE(q);
    queue_ = *q;
  }

  Scheduler sched_{5};
  SimClock clock_{sched_};
  MemFileSystem mem_{clock_};
  std::unique_ptr<SimWatcher> watcher_;
  base::BoundedQueue<watcher::Event>* queue_ = nullptr;
};

TEST_F(WatcherTest, ReportsAsTheRealWatcherDoes) {
  start();
  ASSERT_TRUE(mem_.MakeDirs("/docs", 0755));
  EXPECT_EQ(events(), (std::vector<std::string>{"create /docs dir"}));
  ASSERT_TRUE(writeFile(mem_, "/docs/a.txt", "x", fs::Create::kExclusive));
  EXPECT_EQ(events(), (std::vector<std::string>{"create /docs/a.txt", "modify /docs/a.txt"}));
  ASSERT_TRUE(mem_.Rename("/docs", "/papers"));
  // The old path is no folder any more when its event is queued, as the real watcher finds it.
  EXPECT_EQ(events(), (std::vector<std::string>{"rename /docs", "create /papers dir"}));
  // Hidden names in any segment and temporary download files are never reported.
  ASSERT_TRUE(mem_.MakeDirs("/.git/objects", 0755));
  ASSERT_TRUE(writeFile(mem_, "/.git/objects/x", "x", fs::Create::kExclusive));
  ASSERT_TRUE(writeFile(mem_, "/papers/a.txt.0123.nimbrel-tmp", "x", fs::Create::kExclusive));
  ASSERT_TRUE(mem_.Rename("/papers/a.txt.0123.nimbrel-tmp", "/papers/b.txt"));
  EXPECT_EQ(events(), (std::vector<std::string>{"create /papers/b.txt"}));
  ASSERT_TRUE(mem_.Remove("/papers/b.txt"));
  EXPECT_EQ(events(), (std::vector<std::string>{"delete /papers/b.txt"}));
}

TEST_F(WatcherTest, LostEventsBecomeARescan) {
  start({.overflow = 1});
  ASSERT_TRUE(writeFile(mem_, "/a.txt", "x", fs::Create::kExclusive));
  auto got = events();
  ASSERT_FALSE(got.empty());
  for (const auto& e : got) EXPECT_EQ(e, "rescan / dir");
  EXPECT_GE(watcher_->Overflows(), 1u);
}

TEST_F(WatcherTest, AReaderFarBehindGetsOneRescan) {
  start({.maxPendingPaths = 8});
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(writeFile(mem_, "/f" + std::to_string(i), "x", fs::Create::kExclusive));
  }
  auto got = events();
  ASSERT_FALSE(got.empty());
  // The queue took what fitted; the rest collapsed into a rescan, and nothing is lost without one.
  EXPECT_NE(std::find(got.begin(), got.end(), "rescan / dir"), got.end());
  EXPECT_LE(got.size(), watcher::Watcher::kQueueCapacity + 8);
  EXPECT_EQ(got.back(), "rescan / dir");
}

}  // namespace
}  // namespace sim
