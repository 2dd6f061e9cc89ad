/*
 * Names conflict copies, reads such names back, decides which side of a conflict wins and saves
 * the local version when it loses. ResolveConflict() asks RemoteWins() first; if the service wins,
 * createConflictCopy() streams the local file into a temporary one, checks that the source held
 * still, and hands it to PlaceConflictCopy(), which tries the names from ConflictCopyPath() until
 * one is free. No state is kept between calls, and once the temporary file exists each failure
 * path tries to remove it.
 */
#include "engine/conflict.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "engine/hash.h"
#include "fs/sync_names.h"
#include "state/time.h"

namespace engine {

namespace {

// Candidate names tried before giving up; only a folder full of copies of one second gets there.
constexpr int kMaxAttempts = 100;

// Rounds down, so 09:26:53.9 becomes 09-26-53, and times before 1970 also fall into the right day.
// With a four-digit year the result has 19 characters, the length ParseConflictCopyPath() expects.
std::string timeMark(fs::Time now) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string ConflictCopyPath(std::string_view path, fs::Time now, int attempt) {
  const size_t nameStart = path.rfind('/') + 1;  // npos + 1 == 0 for a bare name
  const size_t dot = path.rfind('.');
  // A dot counts only within the last path component: in "/a.b/Makefile" it stands at 2, before
  // the name's start at 5, so there is no extension.
  size_t extStart = (dot != std::string_view::npos && dot >= nameStart) ? dot : path.size();
  std::string mark = ".conflict-" + timeMark(now);
  if (attempt > 1) mark += "-" + std::to_string(attempt);
  // An extension too long to keep room for a few bytes of the name stays where it is.
  constexpr size_t kStemRoom = 8;
  if (path.size() - extStart + mark.size() + kStemRoom > fs::kMaxNameBytes) extStart = path.size();
  const std::string_view ext = path.substr(extStart);
  // While an extension is kept, the check above guarantees at least kStemRoom bytes here, so the
  // unsigned subtraction cannot wrap.
  const std::string_view stem =
      fs::FitName(path.substr(nameStart, extStart - nameStart), fs::kMaxNameBytes - mark.size() - ext.size());
  std::string out(path.substr(0, nameStart));
  out += stem;
  out += mark;
  out += ext;
  return out;
}

std::optional<ConflictCopyName> ParseConflictCopyPath(std::string_view path) {
  constexpr std::string_view kMark = ".conflict-";
  constexpr size_t kTimeLength = 19;  // 2025-03-14T09-26-53
  const size_t nameStart = path.rfind('/') + 1;
  const std::string_view name = path.substr(nameStart);
  // Searches from the right, so a copy of a copy yields the newer mark:
  // "a.conflict-T1.conflict-T2.txt" belongs to "a.conflict-T1.txt". A mark at position 0 has no
  // name before it and ends the search.
  for (size_t at = name.rfind(kMark); at != std::string_view::npos && at > 0;
       at = at == 0 ? std::string_view::npos : name.rfind(kMark, at - 1)) {
    const size_t timeStart = at + kMark.size();
    if (name.size() < timeStart + kTimeLength) continue;
    const std::string_view t = name.substr(timeStart, kTimeLength);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char tail = 0;
    const std::string text(t);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6)
      continue;
    // sscanf also takes blanks and signs, so "+9" would pass as a two-digit field; hence each
    // position is checked by itself.
    bool digits = true;
    for (size_t i = 0; i < t.size(); ++i) {
      const bool sep = i == 4 || i == 7 || i == 13 || i == 16;
      digits = digits && (i == 10 ? t[i] == 'T' : sep ? t[i] == '-' : t[i] >= '0' && t[i] <= '9');
    }
    if (!digits) continue;
    // What follows: an optional counter ("-2"), then the extension (empty, or one "." and a name
    // without another ".").
    std::string_view rest = name.substr(timeStart + kTimeLength);
    if (rest.starts_with('-')) {
      size_t n = 1;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      // A "-" without digits after it is not a counter. With "-2.pdf", n ends at 2 and ".pdf"
      // remains.
      if (n == 1) continue;
      rest.remove_prefix(n);
    }
    if (!rest.empty() && (rest[0] != '.' || rest.find('.', 1) != std::string_view::npos)) continue;
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses dates such as February 30. A second of 60 is let through and counts as the start of
    // the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) continue;
    ConflictCopyName out;
    out.original =
        std::string(path.substr(0, nameStart)) + std::string(name.substr(0, at)) + std::string(rest);
    out.madeAt = fs::Time(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(se));
    return out;
  }
  return std::nullopt;
}

bool RemoteWins(fs::Time localTime, std::string_view serviceTime) {
  const auto service = state::ParseTime(serviceTime);
  // The service is the harmless choice for an unreadable time, because the local version is then
  // saved as a copy first.
  if (!service) return true;
  const auto diff = std::chrono::duration_cast<std::chrono::nanoseconds>(localTime - *service);
  // Exactly 2 seconds still counts as a tie. A local time 2 seconds and 1 nanosecond later wins,
  // as the fraction is kept.
  if (diff <= std::chrono::seconds(2) && diff >= -std::chrono::seconds(2)) return true;
  return localTime < *service;
}

base::Result<std::string> PlaceConflictCopy(fs::FileSystem& folder, std::string_view tempPath,
                                            const fs::Written& written, std::string_view path, fs::Time now) {
  if (auto s = fs::CheckWritten(folder, tempPath, written); !s) {
    (void)folder.Remove(tempPath);
    return s.error();
  }
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string copy = ConflictCopyPath(path, now, attempt);
    // The rename is itself the test for a free name, leaving no gap between looking and moving.
    // False means the name is taken and the next counter is tried; an error ends the search.
    auto moved = folder.RenameNoReplace(tempPath, copy);
    if (!moved) {
      (void)folder.Remove(tempPath);
      return moved.error();
    }
    if (*moved) return copy;
  }
  (void)folder.Remove(tempPath);
  return base::Error("no free conflict-copy name for " + std::string(path));
}

base::Result<std::optional<std::string>> createConflictCopy(fs::FileSystem& folder, std::string_view path,
                                                            fs::Time now, std::string_view sha256) {
  // Only "not found" means there is nothing to copy; other errors go on to the open below.
  if (auto st = folder.Stat(path, fs::Follow::kLastLink); !st && st.error().Is(base::ErrorCode::kNotFound)) {
    return std::optional<std::string>();
  }
  auto in = folder.OpenRead(path, fs::Follow::kLastLink);
  if (!in) return in.error().Wrap("read original file");
  // Taken from the open handle, so it describes the file being read even if the path is replaced
  // meanwhile.
  auto before = (*in)->Stat();
  if (!before) return before.error().Wrap("read original file");

  // A temporary file of this copy alone: another copy of the same name made at the same second (or
  // a download of another device's copy of that name) writes a file of its own.
  const std::string temp = fs::TempPathFor(ConflictCopyPath(path, now));
  auto out = folder.CreateFile(temp, 0644, fs::Create::kExclusive);
  if (!out) return out.error().Wrap("write conflict copy");
  // Closes before removing and returns the first error; results of the cleanup are dropped so they
  // cannot hide it.
  auto fail = [&](const base::Error& e, std::string_view context) {
    (void)(*out)->Close();
    (void)folder.Remove(temp);
    return context.empty() ? e : e.Wrap(context);
  };
  auto opened = (*out)->Stat();
  if (!opened) return fail(opened.error(), "write conflict copy");
  // The inode lets PlaceConflictCopy() check that the temporary path still holds the file written
  // here.
  fs::Written written{.inode = opened->inode};
  Sha256 digest;
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) return fail(n.error(), "read original file");
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    if (auto ok = fs::WriteAll(**out, temp, chunk); !ok) return fail(ok.error(), "write conflict copy");
    // Hashes the very bytes just written, so the copy need not be read again.
    digest.Update(chunk);
    written.size += static_cast<int64_t>(*n);
  }
  // The copy is one version of the file: the one compared, or at least one that did not change
  // while it was read.
  auto after = (*in)->Stat();
  if (!after) return fail(after.error(), "read original file");
  // If a file of 100 bytes grows to 120 during the reading, the second size gives it away; an edit
  // that keeps the size shows in the modification time.
  if (after->size != before->size || after->modTime != before->modTime || written.size != before->size) {
    return fail(base::Error(std::string(path) + " changed while it was copied"), "");
  }
  // Catches an edit made between the caller's comparison and the open, which the two Stat() calls
  // cannot see.
  if (!sha256.empty() && digest.HexDigest() != sha256) {
    return fail(base::Error(std::string(path) + " changed since it was compared"), "");
  }
  // Flushed before the move, so that a crash does not leave the final name on incomplete content.
  if (auto ok = (*out)->Sync(); !ok) return fail(ok.error(), "write conflict copy");
  // Does not go through fail(), which would close the file a second time.
  if (auto ok = (*out)->Close(); !ok) {
    (void)folder.Remove(temp);
    return ok.error().Wrap("write conflict copy");
  }
  // From here PlaceConflictCopy() removes the temporary file on failure, so the error is only
  // wrapped.
  auto placed = PlaceConflictCopy(folder, temp, written, path, now);
  if (!placed) return placed.error().Wrap("write conflict copy");
  base::Out("Conflict: created " + fs::PrintablePath(fs::BaseName(*placed)) + "\n");
  return std::optional<std::string>(std::move(*placed));
}

base::Result<ConflictOutcome> ResolveConflict(fs::FileSystem& folder, std::string_view path,
                                              fs::Time localTime, std::string_view serviceTime, fs::Time now,
                                              std::string_view localSha256) {
  if (!RemoteWins(localTime, serviceTime)) return ConflictOutcome{.RemoteWins = false};
  auto copy = createConflictCopy(folder, path, now, localSha256);
  if (!copy) return copy.error().Wrap("create conflict copy");
  // An empty LocalCopy with RemoteWins set means the local file was already gone and there was
  // nothing to save.
  return ConflictOutcome{.RemoteWins = true, .LocalCopy = copy->value_or("")};
}

}  // namespace engine
