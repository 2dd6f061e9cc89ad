/*
 * Settles a conflict by comparing the two modification times and, when the service wins, saves the
 * local content under a new name first. ResolveConflict asks RemoteWins; createConflictCopy then
 * streams the file into a temporary one and hands that to PlaceConflictCopy, which tries the names
 * built by ConflictCopyPath until a rename succeeds. No state is kept between calls, and the time
 * passed in determines the names.
 */
#include "engine/conflict.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/console.h"
#include "state/time.h"

namespace engine {

namespace {

// Candidate names tried before giving up; only a folder full of copies of one second gets there.
constexpr int kMaxAttempts = 100;

// Rounds down to whole seconds, so 09:26:53.999 still gives 09-26-53. With a four-digit year the
// text is 19 characters long, which fits the buffer.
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

std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string ConflictCopyPath(std::string_view path, fs::Time now, int attempt) {
  const size_t nameStart = path.rfind('/') + 1;  // npos + 1 == 0 for a bare name
  const size_t dot = path.rfind('.');
  // A dot counts only inside the last path component: in /a.b/notes the dot at index 2 lies before
  // nameStart 5, so the mark goes at the very end.
  const size_t extStart = (dot != std::string_view::npos && dot >= nameStart) ? dot : path.size();
  std::string out(path.substr(0, extStart));
  out += ".conflict-";
  out += timeMark(now);
  if (attempt > 1) out += "-" + std::to_string(attempt);
  out += path.substr(extStart);
  return out;
}

bool RemoteWins(fs::Time localTime, std::string_view serviceTime) {
  const auto service = state::ParseTime(serviceTime);
  if (!service) return true;
  // Compared in nanoseconds, so a gap of 2 s and 1 ns is not cut down to 2 s and falls outside the
  // window.
  const auto diff = std::chrono::duration_cast<std::chrono::nanoseconds>(localTime - *service);
  if (diff <= std::chrono::seconds(2) && diff >= -std::chrono::seconds(2)) return true;
  return localTime < *service;
}

base::Result<std::string> PlaceConflictCopy(fs::FileSystem& folder, std::string_view tempPath,
                                            std::string_view path, fs::Time now) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string copy = ConflictCopyPath(path, now, attempt);
    auto moved = folder.RenameNoReplace(tempPath, copy);
    if (!moved) {
      (void)folder.Remove(tempPath);
      return moved.error();
    }
    // False means the name is taken, and only that leads to another attempt; the counters run from
    // -2 to -100.
    if (*moved) return copy;
  }
  (void)folder.Remove(tempPath);
  return base::Error("no free conflict-copy name for " + std::string(path));
}

base::Result<std::optional<std::string>> createConflictCopy(fs::FileSystem& folder, std::string_view path,
                                                            fs::Time now) {
  // Only "not found" counts as no file. Any other Stat error falls through to OpenRead, whose
  // error is then the one reported.
  if (auto st = folder.Stat(path, fs::Follow::kLastLink); !st && st.error().Is(base::ErrorCode::kNotFound)) {
    return std::optional<std::string>();
  }
  auto in = folder.OpenRead(path, fs::Follow::kLastLink);
  if (!in) return in.error().Wrap("read original file");

  const std::string temp = ConflictCopyPath(path, now) + std::string(fs::kTempSuffix);
  auto out = folder.CreateFile(temp, 0644, fs::Create::kTruncate);
  if (!out) return out.error().Wrap("write conflict copy");
  // For failures while the output is still open: it closes the file before removing it.
  auto fail = [&](const base::Error& e, std::string_view context) {
    (void)(*out)->Close();
    (void)folder.Remove(temp);
    return e.Wrap(context);
  };
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) return fail(n.error(), "read original file");
    if (*n == 0) break;
    if (auto ok = fs::WriteAll(**out, temp, std::string_view(buf.data(), *n)); !ok) {
      return fail(ok.error(), "write conflict copy");
    }
  }
  // Synced before the rename, so the final name does not appear ahead of its content being
  // flushed.
  if (auto ok = (*out)->Sync(); !ok) return fail(ok.error(), "write conflict copy");
  // Does not go through fail, which would close the file a second time.
  if (auto ok = (*out)->Close(); !ok) {
    (void)folder.Remove(temp);
    return ok.error().Wrap("write conflict copy");
  }
  auto placed = PlaceConflictCopy(folder, temp, path, now);
  // No removal here, because PlaceConflictCopy has already dealt with the temporary file.
  if (!placed) return placed.error().Wrap("write conflict copy");
  // Must come before the return, which moves the string out of placed.
  base::Out("Conflict: created " + std::string(baseName(*placed)) + "\n");
  return std::optional<std::string>(std::move(*placed));
}

base::Result<ConflictOutcome> ResolveConflict(fs::FileSystem& folder, std::string_view path,
                                              fs::Time localTime, std::string_view serviceTime,
                                              fs::Time now) {
  if (!RemoteWins(localTime, serviceTime)) return ConflictOutcome{.RemoteWins = false};
  auto copy = createConflictCopy(folder, path, now);
  if (!copy) return copy.error().Wrap("create conflict copy");
  return ConflictOutcome{.RemoteWins = true, .LocalCopy = copy->value_or("")};
}

}  // namespace engine
