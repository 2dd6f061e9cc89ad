/*
 * Decides from text alone whether a name or path takes part in sync. A fixed rule judges names one
 * at a time, while ignore patterns judge a path together with the folders above it. Parse hands
 * pattern text line by line to add, which turns markers into flags and keeps the rest as a glob.
 * Ignored then asks verdict about each enclosing folder, outermost first, and last about the path
 * itself; verdict runs a fresh GlobMatch per pattern tried, so queries leave the parsed rules
 * unchanged.
 */
#include "fs/sync_names.h"

#include <algorithm>
#include <cstdint>

#include "fs/file_system.h"

namespace fs {

namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up cannot turn negative and pass as below
// 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// This text goes through the same parser as a user's file, hence the backslash before the first
// "#": without it add would drop that pattern as a comment.
constexpr std::string_view kBuiltinPatterns =
    "# Emacs: autosaves, lock files and backups\n"
    "\\#*#\n"
    ".#*\n"
    "*~\n"
    "# Vim: swap files\n"
    ".*.sw[a-p]\n"
    "# Office: lock files\n"
    "~$*\n"
    ".~lock.*#\n"
    "# macOS and Windows: folder settings and thumbnails\n"
    ".DS_Store\n"
    "Thumbs.db\n"
    "# Browsers: downloads under way\n"
    "*.crdownload\n"
    "*.part\n";

// Whether the class that opens at glob[i] ("[") matches `c`; sets `end` to just past its "]". False
// with `end` 0 when the class is not closed (the "[" is then an ordinary character).
bool matchClass(std::string_view glob, size_t i, char c, size_t& end) {
  size_t k = i + 1;
  bool negated = false;
  if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) {
    negated = true;
    ++k;
  }
  bool found = false;
  bool first = true;
  for (; k < glob.size(); ++k) {
    // A "]" in first place, also after "!" or "^", is a member of the set: "[]a]" matches "]" or
    // "a".
    if (glob[k] == ']' && !first) {
      end = k + 1;
      // The "/" test comes before negation counts, so even "[!a]" cannot cross into another name.
      return c != '/' && found != negated;
    }
    first = false;
    char lo = glob[k];
    if (lo == '\\' && k + 1 < glob.size()) lo = glob[++k];
    char hi = lo;
    // A "-" just before the closing "]" is an ordinary member: "[a-]" matches "a" or "-".
    if (k + 2 < glob.size() && glob[k + 1] == '-' && glob[k + 2] != ']') {
      k += 2;
      hi = glob[k];
      if (hi == '\\' && k + 1 < glob.size()) hi = glob[++k];
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) found = true;
  }
  end = 0;
  return false;
}

// A glob of the ignore syntax against a text, with a table of the positions already tried, so that
// no pattern costs more than (glob length) x (text length) steps.
class GlobMatch {
 public:
  // One extra row and column, because both positions may stand at the very end; -1 marks a pair
  // not yet tried.
  GlobMatch(std::string_view glob, std::string_view text)
      : glob_(glob), text_(text), seen_((glob.size() + 1) * (text.size() + 1), -1) {}

  bool at(size_t i, size_t j) {
    int8_t& memo = seen_[i * (text_.size() + 1) + j];
    if (memo < 0) memo = step(i, j) ? 1 : 0;
    return memo == 1;
  }

 private:
  bool step(size_t i, size_t j) {
    if (i == glob_.size()) return j == text_.size();
    const char g = glob_[i];
    if (g == '*') {
      size_t next = i;
      while (next < glob_.size() && glob_[next] == '*') ++next;
      const bool segment =
          next - i == 2 && (i == 0 || glob_[i - 1] == '/') && (next == glob_.size() || glob_[next] == '/');
      if (segment) {
        if (next == glob_.size()) return true;  // "/**": everything inside
        // "**/": no folder, or any number of them.
        if (at(next + 1, j)) return true;
        for (size_t k = j; k < text_.size(); ++k) {
          if (text_[k] == '/' && at(next + 1, k + 1)) return true;
        }
        return false;
      }
      for (size_t k = j;; ++k) {
        if (at(next, k)) return true;
        if (k == text_.size() || text_[k] == '/') return false;
      }
    }
    if (j == text_.size()) return false;
    const char t = text_[j];
    if (g == '?') return t != '/' && at(i + 1, j + 1);
    if (g == '[') {
      size_t end = 0;
      const bool in = matchClass(glob_, i, t, end);
      // With end still 0 the class is unclosed, and control falls through to the plain comparison
      // below.
      if (end != 0) return in && at(end, j + 1);
    }
    if (g == '\\' && i + 1 < glob_.size()) return glob_[i + 1] == t && at(i + 2, j + 1);
    return g == t && at(i + 1, j + 1);
  }

  const std::string_view glob_;
  const std::string_view text_;
  std::vector<int8_t> seen_;
};

}  // namespace

IgnoreRules IgnoreRules::Parse(std::string_view text, bool builtins) {
  IgnoreRules rules;
  auto addAll = [&rules](std::string_view all) {
    size_t start = 0;
    // The "<=" also admits an empty last piece, which add ignores; start then passes the size and
    // the loop ends.
    while (start <= all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      rules.add(all.substr(start, end - start));
      start = end + 1;
    }
  };
  if (builtins) addAll(kBuiltinPatterns);
  addAll(text);
  return rules;
}

void IgnoreRules::add(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return;
  // Trailing blanks go, unless the last is escaped.
  while (line.ends_with(' ')) {
    size_t backslashes = 0;
    for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  Pattern p;
  if (line.starts_with('!')) {
    p.negated = true;
    line.remove_prefix(1);
  }
  // Must precede the search for an inner "/", or "build/" would become anchored and miss
  // "/src/build".
  if (line.ends_with('/')) {
    p.dirOnly = true;
    while (line.ends_with('/')) line.remove_suffix(1);
  }
  if (line.starts_with('/')) {
    p.anchored = true;
    while (line.starts_with('/')) line.remove_prefix(1);
  }
  if (line.find('/') != std::string_view::npos) p.anchored = true;
  if (line.empty()) return;
  p.glob = std::string(line);
  patterns_.push_back(std::move(p));
}

int IgnoreRules::verdict(std::string_view rel, bool isDir) const {
  // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = rel.substr(rel.rfind('/') + 1);
  // Walks backwards, so the first hit is the last matching line and decides.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    const std::string_view target = it->anchored ? rel : name;
    if (GlobMatch(it->glob, target).at(0, 0)) return it->negated ? -1 : 1;
  }
  return 0;
}

bool IgnoreRules::Ignored(std::string_view path, bool isDir) const {
  if (patterns_.empty()) return false;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return false;
  // With "build/" then "!build/keep.txt", the prefix "build" already returns true, so the second
  // line is never consulted for the file.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (verdict(path.substr(0, slash), true) > 0) return true;
  }
  return verdict(path, isDir) > 0;
}

std::string_view BuiltinIgnorePatterns() { return kBuiltinPatterns; }

NameRule JudgeName(std::string_view name) {
  // The order of checks picks the reason reported: a name starting with "." that holds a bad byte
  // gives kNotUtf8, not kHidden.
  if (!IsValidUtf8(name)) return NameRule::kNotUtf8;
  if (std::any_of(name.begin(), name.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); }))
    return NameRule::kControlCharacter;
  if (IsHiddenName(name)) return NameRule::kHidden;
  return NameRule::kSynced;
}

bool IsHiddenName(std::string_view name) { return !name.empty() && (name[0] == '.' || name[0] == '~'); }

bool IsTemporaryName(std::string_view name) { return name.ends_with(kTempSuffix); }

bool IsSyncedPath(std::string_view path) {
  size_t start = path.starts_with('/') ? 1 : 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (JudgeName(path.substr(start, end - start)) != NameRule::kSynced) return false;
    start = end + 1;
  }
  return true;
}

std::string PrintablePath(std::string_view path) {
  bool plain = IsValidUtf8(path);
  // Quotes and backslashes count too, so a path printed unchanged cannot be mistaken for a quoted
  // one.
  for (unsigned char c : path) plain = plain && !isControl(c) && c != '"' && c != '\\';
  return plain ? std::string(path) : QuotePath(path);
}

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  // The root needs its own case: it already ends in "/", so the boundary test below would reject
  // "/x".
  if (folder == "/") return true;
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string_view BaseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Dropping "/" avoids "//b"; the empty text ParentOf gives for a top entry joins correctly as
  // well.
  std::string out = dir == "/" ? std::string() : std::string(dir);
  out.append("/").append(name);
  return out;
}

}  // namespace fs
