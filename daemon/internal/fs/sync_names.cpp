#include "fs/sync_names.h"

#include <algorithm>

#include "fs/file_system.h"

namespace fs {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

NameRule JudgeName(std::string_view name) {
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
  for (unsigned char c : path) plain = plain && !isControl(c) && c != '"' && c != '\\';
  return plain ? std::string(path) : QuotePath(path);
}

bool IsAtOrBelow(std::string_view path, std::string_view folder) {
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
  std::string out = dir == "/" ? std::string() : std::string(dir);
  out.append("/").append(name);
  return out;
}

}  // namespace fs
