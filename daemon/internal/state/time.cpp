/*
 * Converts between time points and UTC text with a trailing Z. Formatting drops any fraction of a
 * second, so a round trip through both functions keeps whole seconds only. Parsing checks fixed
 * character positions first, then reads an optional fraction and zone, and yields nullopt on any
 * mismatch.
 */
#include "state/time.h"

#include <cstdio>

namespace state {

namespace {

// Leaves out unwritten on failure, and checks the length itself, so callers may pass a position
// past the end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTime(Time t) {
  using namespace std::chrono;
  // floor rounds toward the past even before 1970, which keeps the time of day non-negative: half
  // a second before the epoch prints as 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The size test must precede the direct indexing, which reaches s[16].
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted and carries over in the sum below, so 23:59:60 becomes midnight of the
  // next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t ns = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored.
      if (scale < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions to nanoseconds: ".25" leaves 25 with scale 2, then becomes 250000000.
    for (; scale < 9; ++scale) ns *= 10;
    frac = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos == s.size()) {
    if (s[10] != ' ') return std::nullopt;  // only SQLite's form may omit the zone
  } else if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00.
  return time_point_cast<Time::duration>(local - offset + frac);
}

}  // namespace state
