#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.h"

namespace testing {

// FaultFileSystem wraps a real FileSystem and makes chosen calls fail, for faults that a real
// folder will not produce on demand: a full disk, short writes, an I/O error in the middle of a
// read, a rename or sync that fails. Calls that are not told to fail go to the wrapped one.
//
// Calls are named after the interface: "Stat", "List", "OpenRead", "CreateFile", "MakeDirs",
// "Remove", "RemoveDir", "Rename", "RenameNoReplace", and on open files "Read", "Write", "Sync",
// "Close". An injected failure does nothing (a failed Close still closes) and reads like the real
// one, for example "write /a.txt: no space left on device". A call can also run a step of the test
// first (another writer, another program touching a file), to interleave two writers exactly.
//
// Threads: any thread; the settings and counters are guarded by one lock. Borrows `real`, which
// outlives it and every file opened through it.
class FaultFileSystem final : public fs::FileSystem {
 public:
  explicit FaultFileSystem(fs::FileSystem& real) : real_(real) {}

  // Counting from now, the `nth` call of `op` whose path contains `pathPart` fails with `err`, and
  // so do the `times - 1` matching calls after it (`times` -1: every one from then on). A rename is
  // matched by its destination; Read, Write, Sync and Close by the open file's path.
  void FailCall(std::string op, int err, int nth = 1, int times = 1, std::string pathPart = "");
  // Counting from now, before the `nth` call of `op` whose path contains `pathPart` goes on, runs
  // `action` once with the call's path (without holding any lock of this object, so it may use
  // this file system).
  void OnCall(std::string op, std::string pathPart, std::function<void(std::string_view path)> action,
              int nth = 1);
  // The `nth` Write from now on writes only the first `bytes` of what it is given.
  void ShortWrite(int nth, size_t bytes);
  // A disk with `bytes` free from now on: a write that does not fit writes what fits and the next
  // one fails with ENOSPC. Negative: no limit.
  void SetFreeSpace(int64_t bytes);
  // How many calls of `op` were made so far, failed ones included.
  int Calls(std::string_view op) const;
  // Every call so far in the order made, failed ones included: what it was and on which path (a
  // rename's destination, with its source in `from`), so a test can check that one came before another.
  struct Call {
    std::string op, path, from;
  };
  std::vector<Call> CallLog() const;

  base::Result<fs::FileInfo> Stat(std::string_view path, fs::Follow follow) override;
  base::Result<std::vector<fs::DirEntry>> List(std::string_view path) override;
  base::Result<std::unique_ptr<fs::ReadFile>> OpenRead(std::string_view path, fs::Follow follow) override;
  base::Result<std::unique_ptr<fs::WriteFile>> CreateFile(std::string_view path, mode_t mode,
                                                          fs::Create create) override;
  base::Status MakeDirs(std::string_view path, mode_t mode) override;
  base::Status Remove(std::string_view path) override;
  base::Status RemoveDir(std::string_view path) override;
  base::Status Rename(std::string_view from, std::string_view to) override;
  base::Result<bool> RenameNoReplace(std::string_view from, std::string_view to) override;

 private:
  friend class FaultReadFile;
  friend class FaultWriteFile;

  struct Fault {
    std::string op, pathPart;
    int err, nth, times;
    int seen = 0, fired = 0;
  };
  struct Hook {
    std::string op, pathPart;
    std::function<void(std::string_view)> action;
    int nth;
    int seen = 0;
  };

  // Counts and logs the call and runs the hooks due; the injected errno, or 0 when it goes through.
  int check(std::string_view op, std::string_view path, std::string_view from = {});
  // How many of `want` bytes the next write may write (0: the disk is full), counting them as used.
  size_t allowWrite(size_t want);

  fs::FileSystem& real_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;                      // guarded by mu_
  std::vector<Hook> hooks_;                        // guarded by mu_
  std::map<std::string, int, std::less<>> calls_;  // guarded by mu_
  std::vector<Call> log_;                          // guarded by mu_
  int shortNth_ = 0;                               // guarded by mu_; 0: none
  size_t shortBytes_ = 0;                          // guarded by mu_
  int writesSeen_ = 0;                             // guarded by mu_
  int64_t free_ = -1;                              // guarded by mu_
};

}  // namespace testing
