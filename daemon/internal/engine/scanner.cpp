/*
 * Turns a folder tree into a list of records, each file's with a SHA-256 and a stamp that lets a
 * later scan reuse the hash without opening the file. ScanFolder drives one Scanner in a fixed
 * order: the walk fills the entries and queues the files that need reading, hashAll then fills in
 * the queued records from several threads, and take hands the result over. The queue refers to
 * records by index, so the entries must not grow or move once hashing starts. The stamp functions
 * below the class set the rule for when a stored hash may stand.
 */
#include "engine/scanner.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/hash.h"
#include "fs/sync_names.h"

namespace engine {

namespace {

int64_t nanos(fs::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool sameFacts(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.size == b.size && a.modTime == b.modTime && a.changeTime == b.changeTime && a.inode == b.inode;
}

// A file the walk found that must be read: the index of its record and how it was met.
struct HashJob {
  // An index rather than a pointer, because the entries vector may reallocate while the walk still
  // appends to it.
  size_t entry;
  bool link;
};

class Scanner {
 public:
  Scanner(fs::FileSystem& folder, const ScanOptions& opts) : folder_(folder), opts_(opts) {}

  // Walks the folder `dir` ("/" for the root).
  base::Status walk(const std::string& dir) {
    auto list = folder_.List(dir);
    if (!list) {
      if (dir == "/") return list.error();
      leaveOut(dir, LeftOutWhy::kUnlistable);
      return {};
    }
    // Empty for the root, so that "/" + name gives "/a.txt" and not "//a.txt".
    const std::string prefix = dir == "/" ? "" : dir;
    for (const fs::DirEntry& e : *list) {
      if (stopped()) return base::Error("scan stopped", base::ErrorCode::kCancelled);
      const std::string path = prefix + "/" + e.name;
      const fs::NameRule rule = fs::JudgeName(e.name);
      if (rule == fs::NameRule::kNotUtf8) {
        result_.notes.push_back("Skipping a name that is not valid UTF-8: " + fs::QuotePath(path));
      } else if (rule == fs::NameRule::kControlCharacter) {
        // The service holds no name with a control character (a line break, a tab ...): such an
        // entry stays local, noted once per scan, instead of failing its upload at every run.
        result_.notes.push_back("Skipping a name with a control character: " + fs::QuotePath(path));
      }
      // The name is judged before the missing info, so a hidden entry that also could not be
      // examined is reported as kHiddenName; kUnexaminable is left for names that would have
      // synced.
      if (rule != fs::NameRule::kSynced || !e.info) {
        leaveOut(path, rule == fs::NameRule::kHidden             ? LeftOutWhy::kHiddenName
                       : rule == fs::NameRule::kNotUtf8          ? LeftOutWhy::kNotUtf8
                       : rule == fs::NameRule::kControlCharacter ? LeftOutWhy::kControlCharacter
                                                                 : LeftOutWhy::kUnexaminable);
        continue;
      }
      const fs::FileInfo& info = *e.info;
      if (ignored(path, info.isDir())) {
        leaveOut(path, LeftOutWhy::kIgnored);
        continue;
      }
      if (info.isDir()) {
        // Recorded before descending, which puts a folder ahead of its content and keeps its
        // record even when the listing inside walk fails.
        result_.entries.push_back({.path = path, .size = info.size, .isDir = true, .modTime = info.modTime});
        // Below the root only a stop comes back as an error; a subfolder that cannot be listed
        // returns success and its siblings are still walked.
        if (auto ok = walk(path); !ok) return ok;
        continue;
      }
      // Tested after the folder branch, so a folder with a temporary name is walked like any
      // other. A link with such a name is left out but not added to `temporaries`.
      const bool temporary = fs::IsTemporaryName(e.name);
      if (temporary || !(info.isRegular() || info.type == fs::FileType::kSymlink)) {
        if (temporary && info.isRegular()) result_.temporaries.push_back(path);
        leaveOut(path, temporary ? LeftOutWhy::kTemporary : LeftOutWhy::kSpecial);
        continue;
      }
      recordFile(path, info);
    }
    return {};
  }

  // Reads the files the walk could not take from their stored rows, on a few threads at once.
  base::Status hashAll() {
    if (jobs_.empty()) return {};
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    unsigned threads = opts_.threads != 0 ? opts_.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, jobs_.size()));
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic counter gives each index to exactly one thread. A stop may leave a claimed job
      // unread, which does no harm because the scan then returns kCancelled instead of its
      // records.
      for (size_t i = next++; i < jobs_.size() && !stopped(); i = next++) hashOne(jobs_[i]);
    };
    {
      // The calling thread works too, so 4 threads means 3 in the pool. Leaving this block joins
      // them, so no thread still writes to a record when the result is taken.
      std::vector<std::jthread> pool;
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
      work();
    }
    if (stopped()) return base::Error("scan stopped", base::ErrorCode::kCancelled);
    return {};
  }

  ScanResult take() { return std::move(result_); }

 private:
  bool stopped() const { return opts_.stop != nullptr && opts_.stop->stopped(); }

  void leaveOut(const std::string& path, LeftOutWhy why) {
    result_.unscanned.push_back(path);
    result_.leftOut.push_back({.path = path, .why = why});
  }

  bool ignored(const std::string& path, bool isDir) const {
    if (opts_.ignore == nullptr || opts_.ignore->empty()) return false;
    // With `under` "/docs", the scanned path "/a.txt" is matched as "/docs/a.txt".
    return opts_.ignore->Ignored(opts_.under.empty() ? path : std::string(opts_.under) + path, isDir);
  }

  // A regular file, or a link that may lead to one: recorded now, read later unless its stored
  // row's stamp still holds.
  void recordFile(const std::string& path, const fs::FileInfo& info) {
    LocalFileInfo rec{.path = path, .size = info.size, .modTime = info.modTime};
    // For a link these become the target's facts, since the stored stamp was made from the opened
    // file and not from the link.
    fs::FileInfo facts = info;
    const bool link = info.type == fs::FileType::kSymlink;
    if (link) {
      auto target = folder_.Stat(path, fs::Follow::kLastLink);
      if (!target || !target->isRegular()) {
        // A link to a FIFO, socket or device is that; one to a folder or to nothing is a link
        // that is not followed.
        const bool special = target && !target->isDir();
        leaveOut(path, special ? LeftOutWhy::kSpecial : LeftOutWhy::kLink);
        return;
      }
      facts = *target;
      rec.size = target->size;
      rec.modTime = target->modTime;
    }
    if (opts_.stored != nullptr) {
      auto it = opts_.stored->find(path);
      if (it != opts_.stored->end()) {
        const state::FileEntry& row = *it->second;
        if (!row.IsDirectory && !row.SHA256.empty() && row.Stamp && StampHolds(*row.Stamp, facts)) {
          rec.sha256 = row.SHA256;
          rec.stamp = row.Stamp;
          result_.entries.push_back(std::move(rec));
          return;
        }
      }
    }
    // The index is taken before the record is appended, so it is the position the record is about
    // to get.
    jobs_.push_back({.entry = result_.entries.size(), .link = link});
    result_.entries.push_back(std::move(rec));
  }

  // Runs on any of the scan's threads; touches only its own record.
  void hashOne(const HashJob& job) {
    // Needs no lock: the vector keeps its size during hashing and no two jobs share an entry.
    LocalFileInfo& rec = result_.entries[job.entry];
    const fs::Time hashedAt = std::chrono::system_clock::now();
    // A file that cannot be opened or read is still recorded, with an empty hash.
    auto file = folder_.OpenRead(rec.path, fs::Follow::kLastLink);
    if (!file) return;
    auto hashed = HashStamped(**file, rec.path, hashedAt);
    if (!hashed) return;
    // The link may lead to another file by now, so size and time are taken from the file actually
    // opened, to match the hash.
    if (job.link) {
      rec.size = hashed->info.size;
      rec.modTime = hashed->info.modTime;
    }
    rec.sha256 = std::move(hashed->sha256);
    rec.stamp = hashed->stamp;
    rec.hashed = true;
  }

  fs::FileSystem& folder_;
  const ScanOptions& opts_;
  ScanResult result_;
  std::vector<HashJob> jobs_;
};

}  // namespace

state::FileStamp StampOf(const fs::FileInfo& info, fs::Time hashedAt) {
  return {.SizeBytes = info.size,
          .ModTimeNs = nanos(info.modTime),
          .ChangeTimeNs = nanos(info.changeTime),
          .Inode = info.inode,
          .HashedAtNs = nanos(hashedAt)};
}

bool StampHolds(const state::FileStamp& stamp, const fs::FileInfo& now) {
  if (stamp.SizeBytes != now.size || stamp.ModTimeNs != nanos(now.modTime) ||
      stamp.ChangeTimeNs != nanos(now.changeTime) || stamp.Inode != now.inode) {
    return false;
  }
  // With a granularity of 2 s and hashing begun at second 10, `settled` is 8: a file last changed
  // at 7.9 holds, one at exactly 8 is read again.
  const int64_t settled =
      stamp.HashedAtNs - std::chrono::duration_cast<std::chrono::nanoseconds>(kTimestampGranularity).count();
  return stamp.ModTimeNs < settled && stamp.ChangeTimeNs < settled;
}

// Three seconds back in all: at second 100 this gives 97, while a write at 100 on a two-second
// step shows 98 at the earliest.
fs::Time PinnedModTime(fs::Time now) { return now - kTimestampGranularity - std::chrono::seconds(1); }

std::optional<state::FileStamp> PlacedStamp(const fs::FileInfo& placed, fs::Time pinned, uint64_t inode,
                                            int64_t size) {
  if (!placed.isRegular() || placed.modTime != pinned || placed.inode != inode || placed.size != size)
    return std::nullopt;
  state::FileStamp stamp = StampOf(placed, placed.changeTime);
  // Replaces the moment passed to StampOf. StampHolds subtracts the granularity again and compares
  // strictly, so the extra nanosecond is what lets the later of the two times pass.
  stamp.HashedAtNs = std::max(stamp.ModTimeNs, stamp.ChangeTimeNs) +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(kTimestampGranularity).count() + 1;
  return stamp;
}

base::Result<StampedHash> HashStamped(fs::ReadFile& file, std::string_view path, fs::Time hashedAt) {
  auto before = file.Stat();
  if (!before) return before.error();
  auto hash = HashOpenFile(file, path);
  if (!hash) return hash.error();
  StampedHash out{.sha256 = std::move(*hash), .info = *before};
  // Facts are taken on both sides of the read. If they differ, or the second Stat fails, the hash
  // is still returned but without a stamp, so a later scan cannot reuse it.
  if (auto after = file.Stat(); after && sameFacts(*before, *after)) out.stamp = StampOf(*before, hashedAt);
  return out;
}

base::Result<StampedHash> HashStamped(fs::FileSystem& folder, std::string_view path) {
  const fs::Time hashedAt = std::chrono::system_clock::now();  // wall-clock, as file times are
  auto file = folder.OpenRead(path, fs::Follow::kLastLink);
  if (!file) return file.error();
  return HashStamped(**file, path, hashedAt);
}

base::Result<ScanResult> ScanFolder(fs::FileSystem& folder, const ScanOptions& options) {
  Scanner scanner(folder, options);
  if (auto ok = scanner.walk("/"); !ok) return ok.error();
  if (auto ok = scanner.hashAll(); !ok) return ok.error();
  return scanner.take();
}

}  // namespace engine
