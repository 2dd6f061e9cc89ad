/*
 * Puts a layer over a real file system that decides, call by call, whether to pass the call on or
 * to return an error in its place. Path calls and the Read, Write, Sync and Close of opened files
 * all go through check, which runs due hooks, records the call and picks a fault. Opened files are
 * wrapped so that they report back to the same object and share its lock, counters and log. Writes
 * then pass a second gate, allowWrite, which may shorten them.
 */
#include "fault_file_system.h"

#include <cerrno>

namespace testing {

using base::Result;
using base::Status;
using base::SystemError;

namespace {

// The verb a real failure of each call starts with.
std::string_view verb(std::string_view op) {
  static const std::map<std::string_view, std::string_view> kVerbs = {
      {"Stat", "stat"},
      {"List", "list"},
      {"OpenRead", "open"},
      {"Read", "read"},
      {"CreateFile", "create"},
      {"Write", "write"},
      {"Sync", "sync"},
      {"Close", "close"},
      {"MakeDirs", "mkdir"},
      {"Remove", "remove"},
      {"RemoveDir", "remove"},
      {"Rename", "rename"},
      {"RenameNoReplace", "rename"},
  };
  // An op without an entry is used as its own verb.
  auto it = kVerbs.find(op);
  return it == kVerbs.end() ? op : it->second;
}

}  // namespace

// Keeps the path it was opened with, so faults still match that name after a rename. Its Stat goes
// straight to the real file, neither counted nor able to fail by injection.
class FaultReadFile final : public fs::ReadFile {
 public:
  FaultReadFile(FaultFileSystem& owner, std::unique_ptr<fs::ReadFile> real, std::string path)
      : owner_(owner), real_(std::move(real)), path_(std::move(path)) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (int err = owner_.check("Read", path_)) return SystemError("read", path_, err);
    return real_->Read(buf);
  }
  Result<fs::FileInfo> Stat() override { return real_->Stat(); }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<fs::ReadFile> real_;
  const std::string path_;
};

class FaultWriteFile final : public fs::WriteFile {
 public:
  FaultWriteFile(FaultFileSystem& owner, std::unique_ptr<fs::WriteFile> real, std::string path)
      : owner_(owner), real_(std::move(real)), path_(std::move(path)) {}

  Result<size_t> Write(std::string_view data) override {
    if (int err = owner_.check("Write", path_)) return SystemError("write", path_, err);
    // Asked only after check lets the call through, so a Write failed by FailCall uses up no free
    // space and does not advance the count ShortWrite relies on.
    size_t n = owner_.allowWrite(data.size());
    // With 10 bytes free, writes of 8, 8 and 8 bytes give 8, then 2, then ENOSPC. An empty write
    // also gets 0 here but is no error and goes on to the real file.
    if (n == 0 && !data.empty()) return SystemError("write", path_, ENOSPC);
    return real_->Write(data.substr(0, n));
  }
  Status Sync() override {
    if (int err = owner_.check("Sync", path_)) return SystemError("sync", path_, err);
    return real_->Sync();
  }
  Result<fs::FileInfo> Stat() override { return real_->Stat(); }
  void StartWriteback() override { real_->StartWriteback(); }
  Status SetModTime(fs::Time t) override { return real_->SetModTime(t); }
  Status Close() override {
    // The real file is closed even when a failure is injected, so no descriptor stays open; its
    // own result is dropped in favour of the injected one.
    if (int err = owner_.check("Close", path_)) {
      (void)real_->Close();
      return SystemError("close", path_, err);
    }
    return real_->Close();
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<fs::WriteFile> real_;
  const std::string path_;
};

void FaultFileSystem::FailCall(std::string op, int err, int nth, int times, std::string pathPart) {
  std::lock_guard lock(mu_);
  faults_.push_back(
      Fault{.op = std::move(op), .pathPart = std::move(pathPart), .err = err, .nth = nth, .times = times});
}

void FaultFileSystem::OnCall(std::string op, std::string pathPart,
                             std::function<void(std::string_view path)> action, int nth) {
  std::lock_guard lock(mu_);
  hooks_.push_back(
      Hook{.op = std::move(op), .pathPart = std::move(pathPart), .action = std::move(action), .nth = nth});
}

void FaultFileSystem::ShortWrite(int nth, size_t bytes) {
  std::lock_guard lock(mu_);
  // Turned into an absolute write number: after 3 writes, an `nth` of 2 stores 5. A later call
  // replaces the earlier setting.
  shortNth_ = writesSeen_ + nth;
  shortBytes_ = bytes;
}

void FaultFileSystem::SetFreeSpace(int64_t bytes) {
  std::lock_guard lock(mu_);
  free_ = bytes;
}

int FaultFileSystem::Calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<FaultFileSystem::Call> FaultFileSystem::CallLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

int FaultFileSystem::check(std::string_view op, std::string_view path, std::string_view from) {
  std::vector<std::function<void(std::string_view)>> due;
  {
    std::lock_guard lock(mu_);
    for (Hook& h : hooks_) {
      // The count rises only for matching calls, and the test on `action` comes first, so a hook
      // that has run is passed over from then on.
      if (h.action && h.op == op && path.find(h.pathPart) != std::string_view::npos && ++h.seen == h.nth) {
        due.push_back(std::move(h.action));
        h.action = nullptr;
      }
    }
  }
  // Runs unlocked on moved-out copies, because an action may call back into this object, which
  // would deadlock on the mutex or grow `hooks_` during the loop.
  for (auto& action : due) action(path);
  std::lock_guard lock(mu_);
  // Recorded after the hooks, so calls an action makes stand before this one in the log, and a
  // fault it adds can already hit this call.
  ++calls_[std::string(op)];
  log_.push_back({std::string(op), std::string(path), std::string(from)});
  for (Fault& f : faults_) {
    if (f.op != op || path.find(f.pathPart) == std::string_view::npos) continue;
    // With `nth` 2 and `times` 2, call 1 passes, calls 2 and 3 fail, and call 4 passes because
    // `fired` has reached 2. The first fault that fires ends the loop, so faults added after it do
    // not count that call.
    if (++f.seen < f.nth) continue;
    if (f.times >= 0 && f.fired >= f.times) continue;
    ++f.fired;
    return f.err;
  }
  return 0;
}

size_t FaultFileSystem::allowWrite(size_t want) {
  std::lock_guard lock(mu_);
  size_t n = want;
  // Incremented before the comparison, so the first write is number 1 and a `shortNth_` of 0
  // matches none.
  if (++writesSeen_ == shortNth_) n = std::min(n, shortBytes_);
  if (free_ >= 0) {
    n = std::min(n, static_cast<size_t>(free_));
    free_ -= static_cast<int64_t>(n);
  }
  return n;
}

Result<fs::FileInfo> FaultFileSystem::Stat(std::string_view path, fs::Follow follow) {
  if (int err = check("Stat", path)) return SystemError(verb("Stat"), path, err);
  return real_.Stat(path, follow);
}

Result<std::vector<fs::DirEntry>> FaultFileSystem::List(std::string_view path) {
  if (int err = check("List", path)) return SystemError(verb("List"), path, err);
  return real_.List(path);
}

Result<std::unique_ptr<fs::ReadFile>> FaultFileSystem::OpenRead(std::string_view path, fs::Follow follow) {
  if (int err = check("OpenRead", path)) return SystemError(verb("OpenRead"), path, err);
  auto f = real_.OpenRead(path, follow);
  if (!f) return f.error();
  // The wrapper holds a reference to this object, which must therefore outlive the file.
  return std::unique_ptr<fs::ReadFile>(
      std::make_unique<FaultReadFile>(*this, std::move(*f), std::string(path)));
}

Result<std::unique_ptr<fs::WriteFile>> FaultFileSystem::CreateFile(std::string_view path, mode_t mode,
                                                                   fs::Create create) {
  if (int err = check("CreateFile", path)) return SystemError(verb("CreateFile"), path, err);
  auto f = real_.CreateFile(path, mode, create);
  if (!f) return f.error();
  return std::unique_ptr<fs::WriteFile>(
      std::make_unique<FaultWriteFile>(*this, std::move(*f), std::string(path)));
}

Status FaultFileSystem::MakeDirs(std::string_view path, mode_t mode) {
  if (int err = check("MakeDirs", path)) return SystemError(verb("MakeDirs"), path, err);
  return real_.MakeDirs(path, mode);
}

Status FaultFileSystem::Remove(std::string_view path) {
  if (int err = check("Remove", path)) return SystemError(verb("Remove"), path, err);
  return real_.Remove(path);
}

Status FaultFileSystem::RemoveDir(std::string_view path) {
  if (int err = check("RemoveDir", path)) return SystemError(verb("RemoveDir"), path, err);
  return real_.RemoveDir(path);
}

Status FaultFileSystem::Rename(std::string_view from, std::string_view to) {
  // The destination is what hooks and faults match; the source is only logged, though the error
  // text names both.
  if (int err = check("Rename", to, from))
    return SystemError(verb("Rename"), std::string(from) + " to " + std::string(to), err);
  return real_.Rename(from, to);
}

Result<bool> FaultFileSystem::RenameNoReplace(std::string_view from, std::string_view to) {
  if (int err = check("RenameNoReplace", to, from)) {
    return SystemError(verb("RenameNoReplace"), std::string(from) + " to " + std::string(to), err);
  }
  return real_.RenameNoReplace(from, to);
}

}  // namespace testing
