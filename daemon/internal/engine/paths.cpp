/*
 * Resolves the configured folder text and tests relative paths against two prefix lists, keeping
 * no state between calls.
 */
#include "engine/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace engine {

namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // getpwuid_r keeps the strings of its record in this buffer, so found->pw_dir is valid only
  // while buf lives; the return copies it out first.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "";
}

bool anyPrefix(const std::optional<std::vector<std::string>>& list, std::string_view path) {
  if (!list) return false;
  for (const auto& entry : *list) {
    if (path.starts_with(entry)) return true;
  }
  return false;
}

}  // namespace

std::string expandPath(std::string_view path) {
  if (path.size() < 2 || !path.starts_with("~/")) return std::string(path);
  const std::string home = homeFolder();
  if (home.empty()) return std::string(path);
  // Normalising works on the text alone, so links are not resolved. It can leave a final slash,
  // which the loop drops while sparing a bare "/".
  std::string joined = (std::filesystem::path(home) / path.substr(2)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

bool shouldSync(const config::SelectiveSync& lists, std::string_view path) {
  if (anyPrefix(lists.Exclude, path)) return false;
  // Without this test an empty include list would match nothing and refuse every path.
  if (!lists.Include || lists.Include->empty()) return true;
  return anyPrefix(lists.Include, path);
}

}  // namespace engine
