#include "engine/scanner.h"

#include <algorithm>

#include "engine/hash.h"

namespace engine {

namespace {

class Scanner {
 public:
  Scanner(fs::FileSystem& folder, const base::StopSignal* stop) : folder_(folder), stop_(stop) {}

  // Walks the folder `dir` ("/" for the root).
  base::Status walk(const std::string& dir) {
    auto list = folder_.List(dir);
    if (!list) {
      if (dir == "/") return list.error();
      result_.unscanned.push_back(dir);
      return {};
    }
    const std::string prefix = dir == "/" ? "" : dir;
    for (const fs::DirEntry& e : *list) {
      if (stop_ != nullptr && stop_->stopped())
        return base::Error("scan stopped", base::ErrorCode::kCancelled);
      const std::string path = prefix + "/" + e.name;
      if (!fs::IsValidUtf8(e.name)) {
        result_.notes.push_back("Skipping a name that is not valid UTF-8: " + fs::QuotePath(path));
        result_.unscanned.push_back(path);
        continue;
      }
      // The service holds no name with a control character (a line break, a tab ...): such an
      // entry stays local, noted once per scan, instead of failing its upload at every run.
      if (std::any_of(e.name.begin(), e.name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        result_.notes.push_back("Skipping a name with a control character: " + fs::QuotePath(path));
        result_.unscanned.push_back(path);
        continue;
      }
      if (e.name[0] == '.' || e.name[0] == '~' || !e.info) {
        result_.unscanned.push_back(path);
        continue;
      }
      const fs::FileInfo& info = *e.info;
      if (info.isDir()) {
        result_.entries.push_back({.path = path, .size = info.size, .isDir = true, .modTime = info.modTime});
        if (auto ok = walk(path); !ok) return ok;
        continue;
      }
      if (path.ends_with(fs::kTempSuffix) || !(info.isRegular() || info.type == fs::FileType::kSymlink)) {
        result_.unscanned.push_back(path);
        continue;
      }
      recordFile(path, info);
    }
    return {};
  }

  ScanResult take() { return std::move(result_); }

 private:
  // A regular file, or a link that may lead to one.
  void recordFile(const std::string& path, const fs::FileInfo& info) {
    LocalFileInfo rec{.path = path, .size = info.size, .modTime = info.modTime};
    if (info.type == fs::FileType::kSymlink) {
      auto target = folder_.Stat(path, fs::Follow::kLastLink);
      if (!target || !target->isRegular()) {
        result_.unscanned.push_back(path);
        return;
      }
      rec.size = target->size;
      rec.modTime = target->modTime;
    }
    // A file that cannot be opened or read is still recorded, with an empty hash.
    auto file = folder_.OpenRead(path, fs::Follow::kLastLink);
    if (file) {
      if (auto opened = (*file)->Stat(); opened && info.type == fs::FileType::kSymlink) {
        rec.size = opened->size;
        rec.modTime = opened->modTime;
      }
      if (auto hash = HashOpenFile(**file, path)) rec.sha256 = std::move(*hash);
    }
    result_.entries.push_back(std::move(rec));
  }

  fs::FileSystem& folder_;
  const base::StopSignal* stop_;
  ScanResult result_;
};

}  // namespace

base::Result<ScanResult> ScanFolder(fs::FileSystem& folder, const base::StopSignal* stop) {
  Scanner scanner(folder, stop);
  if (auto ok = scanner.walk("/"); !ok) return ok.error();
  return scanner.take();
}

}  // namespace engine
