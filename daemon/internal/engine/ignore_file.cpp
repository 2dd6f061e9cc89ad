/*
 * Keeps the parsed rules of the ignore file and renews them when the file's facts change. Current
 * stats the file and returns the kept rules if the facts agree; otherwise it reads and parses the
 * text and stores text, rules and facts together. A failed stat or read goes to keepEarlier, which
 * answers from the last good text. The lock is not held while the file is read, so two callers may
 * both read it, and the later one's result stays.
 */
#include "engine/ignore_file.h"

#include <array>

#include "base/console.h"

namespace engine {

namespace {

const std::string kIgnorePath = "/" + std::string(fs::kIgnoreFileName);

// The file's text, up to kMaxIgnoreFileBytes.
base::Result<std::string> readText(fs::FileSystem& folder) {
  auto file = folder.OpenRead(kIgnorePath, fs::Follow::kLastLink);
  if (!file) return file.error();
  std::string text;
  std::array<char, 16384> buf{};
  while (static_cast<int64_t>(text.size()) < kMaxIgnoreFileBytes) {
    auto n = (*file)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) return text;
    text.append(buf.data(), *n);
  }
  base::Out("Reading only the first " + std::to_string(kMaxIgnoreFileBytes) + " bytes of " + kIgnorePath +
            "\n");
  // The last piece can reach past the limit when earlier reads came back short.
  text.resize(static_cast<size_t>(kMaxIgnoreFileBytes));
  // A line cut in the middle is left out.
  text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return text;
}

}  // namespace

std::shared_ptr<const fs::IgnoreRules> IgnoreFile::Current(fs::FileSystem& folder, bool builtins) {
  // The setting is one of the facts, so switching the built-in list causes a new parse even when
  // the file is unchanged.
  Facts now{.builtins = builtins};
  auto info = folder.Stat(kIgnorePath, fs::Follow::kLastLink);
  if (info) {
    now.exists = true;
    now.size = info->size;
    now.modTime = info->modTime;
    now.changeTime = info->changeTime;
    now.inode = info->inode;
  } else if (!info.error().Is(base::ErrorCode::kNotFound)) {
    return keepEarlier(builtins, info.error());
  }
  {
    base::MutexLock lock(mu_);
    if (facts_ == now && rules_) return rules_;
  }
  std::string text;
  if (now.exists) {
    auto read = readText(folder);
    if (!read) return keepEarlier(builtins, read.error());
    text = std::move(*read);
  }
  auto rules = std::make_shared<const fs::IgnoreRules>(fs::IgnoreRules::Parse(text, builtins));
  base::MutexLock lock(mu_);
  rules_ = rules;
  rulesBuiltins_ = builtins;
  text_ = std::move(text);
  // These facts were taken before the reading, so an edit made during it shows as a difference at
  // the next call.
  facts_ = now;
  failing_ = false;
  return rules;
}

std::shared_ptr<const fs::IgnoreRules> IgnoreFile::keepEarlier(bool builtins, const base::Error& e) {
  bool report = false;
  std::shared_ptr<const fs::IgnoreRules> rules;
  {
    base::MutexLock lock(mu_);
    report = !failing_;
    failing_ = true;
    if (rules_ && rulesBuiltins_ == builtins) {
      rules = rules_;
    } else {
      rules = std::make_shared<const fs::IgnoreRules>(fs::IgnoreRules::Parse(text_, builtins));
      rules_ = rules;
      rulesBuiltins_ = builtins;
    }
    facts_.reset();  // the file is tried again at the next call
  }
  // One line when the failure begins, not one per question.
  if (report)
    base::Out("Could not read " + kIgnorePath + ", keeping its earlier patterns: " + e.message() + "\n");
  return rules;
}

}  // namespace engine
