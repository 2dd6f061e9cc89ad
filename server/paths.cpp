/*
 * Checks paths and content types on their bytes and answers questions about the path hierarchy by
 * comparing text, without touching a file system. ParentPath and IsBelow do no validation
 * themselves.
 */
#include "paths.h"

#include <cstdint>

namespace server {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxContentTypeBytes = 255;

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the string, or the loop below would read past the
    // end.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values beyond Unicode: the bytes C0 AF decode to
    // 0x2F, a slash, which is below the two-byte minimum 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

base::Status ValidatePath(std::string_view path) {
  if (path.empty()) return base::Error("path is empty");
  if (path.size() > kMaxPathBytes) return base::Error("path is longer than 4096 bytes");
  if (path.front() != '/') return base::Error("path must start with \"/\"");
  for (char c : path) {
    if (IsControl(c)) return base::Error("path contains a control character");
  }
  if (!validUtf8(path)) return base::Error("path is not valid UTF-8");
  // Starts after the leading slash. Both "/" and "/a/" end in an empty segment and are refused.
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view seg =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return base::Error("path has an empty segment");
    if (seg == "." || seg == "..") return base::Error("path has a \".\" or \"..\" segment");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
  // without this cast.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

base::Status ValidateContentType(std::string_view type) {
  if (type.size() > kMaxContentTypeBytes) return base::Error("content type is longer than 255 bytes");
  for (char c : type) {
    if (IsControl(c)) return base::Error("content type contains a control character");
  }
  return {};
}

// "/a/b" gives "/a"; "/a" gives "", as does a path without a slash.
std::string ParentPath(std::string_view path) {
  std::size_t pos = path.rfind('/');
  if (pos == std::string_view::npos || pos == 0) return "";
  return std::string(path.substr(0, pos));
}

// The slash check keeps "/ab" from counting as below "/a". A path is not below itself, and the
// size test keeps the index in range.
bool IsBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder &&
         path[folder.size()] == '/';
}

}  // namespace server
