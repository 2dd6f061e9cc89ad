#pragma once

// The sync folder's ignore patterns as they are at the moment of asking: the ignore file at the
// folder's root (fs::kIgnoreFileName) after the built-in list, when the configuration has it on.
// The file is read again whenever its facts (size, times, inode) differ from those of the last
// reading, so an edit counts from the next question on; nothing watches it.
//
// Threads: Current may be called from any thread; the rules it hands out are immutable.
// Errors: a file that cannot be read keeps the rules of the last reading (the built-in list alone
// before any), with one printed line, so that a passing failure never lets ignored files through.
// Blocking: one stat per call, and a read of the file when it changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "fs/file_system.h"
#include "fs/sync_names.h"

namespace engine {

// How much of the ignore file is read; the rest is left out with a printed line.
inline constexpr int64_t kMaxIgnoreFileBytes = int64_t{1} << 20;

class IgnoreFile {
 public:
  std::shared_ptr<const fs::IgnoreRules> Current(fs::FileSystem& folder, bool builtins);

 private:
  struct Facts {
    bool exists = false;
    int64_t size = 0;
    fs::Time modTime{};
    fs::Time changeTime{};
    uint64_t inode = 0;
    bool builtins = true;
    bool operator==(const Facts&) const = default;
  };

  // The rules of the last good reading's text, with the built-in list as asked now.
  std::shared_ptr<const fs::IgnoreRules> keepEarlier(bool builtins, const base::Error& e);

  base::Mutex mu_;
  std::optional<Facts> facts_ GUARDED_BY(mu_);  // of the last good reading
  std::shared_ptr<const fs::IgnoreRules> rules_ GUARDED_BY(mu_);
  bool rulesBuiltins_ GUARDED_BY(mu_) = true;  // whether rules_ has the list
  std::string text_ GUARDED_BY(mu_);           // the last good reading's text
  bool failing_ GUARDED_BY(mu_) = false;       // the last reading failed
};

}  // namespace engine
