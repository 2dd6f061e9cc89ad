/*
 * Supports safe writing into the sync folder and guards the form of its paths. A new file's data
 * goes under a name from TempPathFor by way of WriteAll, and CheckWritten then confirms it before
 * the move into place. ValidateRelativePath words its refusals through QuotePath, which shares one
 * UTF-8 decoder with IsValidUtf8. The only state kept between calls is the atomic counter in
 * randomTag.
 */
#include "fs/file_system.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace fs {

using base::Error;
using base::Status;
using base::SystemError;

Status WriteAll(WriteFile& file, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    auto n = file.Write(data);
    if (!n) return n.error();
    // Without this a writer that keeps taking nothing would hold the loop forever.
    if (*n == 0) return SystemError("write", path, ENOSPC);
    // Removing more than the view holds is undefined, so a count larger than what was offered is
    // cut down to it.
    data.remove_prefix(std::min(*n, data.size()));
  }
  return {};
}

Status CheckWritten(FileSystem& folder, std::string_view path, const Written& written) {
  // With kNo a link put at the path is reported as a link and fails the regular-file test, even if
  // it points to the right file.
  auto now = folder.Stat(path, Follow::kNo);
  if (!now) return now.error();
  if (!now->isRegular() || now->inode != written.inode || now->size != written.size) {
    return Error(std::string(path) + " was changed by another program after it was written");
  }
  return {};
}

namespace {

// 64 random bits for a temporary file's tag. Should the kernel's generator fail, a counter with the
// time and the process keeps tags apart all the same; an exclusive create catches the rest.
uint64_t randomTag() {
  uint64_t tag = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the generator is not ready; a short
  // or failed read goes on to the fallback.
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tag)) return tag;
  static std::atomic<uint64_t> counter{0};
  const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return t ^ (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

}  // namespace

std::string_view FitName(std::string_view name, size_t maxBytes) {
  if (name.size() <= maxBytes) return name;
  // name[end] is the first byte cut off, and it exists because the name is longer than maxBytes.
  // For "aé" (3 bytes) and a limit of 2 it is the second byte of "é", so end drops to 1 and "a" is
  // left.
  size_t end = maxBytes;
  // Back off over continuation bytes (10xxxxxx), so that no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::string TempPathFor(std::string_view path) {
  const size_t nameStart = path.rfind('/') + 1;  // npos + 1 == 0 for a bare name
  char tag[18];
  std::snprintf(tag, sizeof tag, ".%016llx", static_cast<unsigned long long>(randomTag()));
  // The tag array counts its closing NUL, hence the minus one: 255 - 17 - 12 leaves 226 bytes for
  // the name.
  const size_t room = kMaxNameBytes - (sizeof tag - 1) - kTempSuffix.size();
  std::string out(path.substr(0, nameStart));
  out += FitName(path.substr(nameStart), room);
  out += tag;
  out += kTempSuffix;
  return out;
}

bool IsTempPathName(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  constexpr size_t kTag = 17;  // "." and sixteen hex digits
  // The length test asks for at least one byte before the tag, so 29 bytes are refused and 30 can
  // pass. It also keeps the subtraction below from wrapping around.
  if (!name.ends_with(kTempSuffix) || name.size() <= kTag + kTempSuffix.size()) return false;
  const std::string_view tag = name.substr(name.size() - kTempSuffix.size() - kTag, kTag);
  return tag[0] == '.' && std::all_of(tag.begin() + 1, tag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status ValidateRelativePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return Error("invalid path " + QuotePath(path) + ": " + std::string(why));
  };
  if (path.empty()) return refuse("empty");
  if (path.find('\0') != std::string_view::npos) return refuse("contains a NUL byte");
  if (path.front() != '/') return refuse("must begin with \"/\"");
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // This also refuses a trailing slash and "/" itself, as both leave an empty last segment.
    if (segment.empty()) return refuse("empty segment");
    if (segment == "." || segment == "..") return refuse("\".\" or \"..\" segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8Sequence(std::string_view s) {
  // The text must not be empty, since the first byte is read unchecked; both callers loop only
  // while something is left.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the reads below stay within bounds.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = utf8Sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string QuotePath(std::string_view path) {
  std::string out = "\"";
  while (!path.empty()) {
    const size_t n = utf8Sequence(path);
    const auto c = static_cast<unsigned char>(path[0]);
    // Only one byte is escaped at a time, so decoding resumes at the very next one: a stray 0xC3
    // before "a" gives \xc3a, with the "a" kept.
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F))) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      path.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(path.substr(0, n));
    path.remove_prefix(n);
  }
  out += '"';
  return out;
}

Status MakeAllDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return SystemError("mkdir", dir, ENOENT);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a" and then "/a/b". With a
    // doubled or trailing slash the part ends in "/" and is skipped.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return SystemError("mkdir", part, errno);
  }
  // EEXIST above does not tell a folder from a file, so the final path is examined here. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SystemError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SystemError("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace fs
