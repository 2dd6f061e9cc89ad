/*
 * Compares ParseTime with a table of accepted and refused texts and FormatTime with times after,
 * at and before the epoch, then joins the two in a round trip that loses just the fraction of a
 * second.
 */
#include "state/time.h"

#include <gtest/gtest.h>

namespace state {
namespace {

using namespace std::chrono;

TEST(Time, ParsesRfc3339AndSqliteForms) {
  // The rows with an offset come back to this instant: 13:30:05 less 1:30 and 07:00:05 plus 5:00
  // are both 12:00:05 UTC.
  const Time base = sys_days(year{2025} / 3 / 1) + hours(12) + minutes(0) + seconds(5);
  const struct {
    const char* text;
    std::optional<Time> want;
  } kCases[] = {
      {"2025-03-01T12:00:05Z", base},
      {"2025-03-01t12:00:05z", base},
      {"2025-03-01T13:30:05+01:30", base},
      {"2025-03-01T07:00:05-05:00", base},
      {"2025-03-01T12:00:05.250Z", base + milliseconds(250)},
      {"2025-03-01 12:00:05", base},          // SQLite's datetime('now'), UTC
      {"2025-03-01T12:00:05", std::nullopt},  // RFC 3339 needs a zone
      {"2025-02-30T12:00:05Z", std::nullopt},
      {"2025-03-01T24:00:05Z", std::nullopt},
      {"2025-03-01T12:00:05+0100", std::nullopt},
      {"2025-03-01T12:00:05.Z", std::nullopt},
      {"2025-03-01T12:00:05Zjunk", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTime(c.text), c.want);
  }
}

TEST(Time, FormatsUtcWholeSeconds) {
  const Time t = sys_days(year{2025} / 3 / 1) + hours(12) + seconds(5) + milliseconds(999);
  EXPECT_EQ(FormatTime(t), "2025-03-01T12:00:05Z");
  EXPECT_EQ(FormatTime(kZeroTime), "1970-01-01T00:00:00Z");
  // Half a second after 23:00:00 is a negative count here, so cutting toward zero would give
  // 23:00:01.
  EXPECT_EQ(FormatTime(sys_days(year{1969} / 12 / 31) + hours(23) + milliseconds(500)),
            "1969-12-31T23:00:00Z");
  EXPECT_EQ(ParseTime(FormatTime(t)), floor<seconds>(t));
}

}  // namespace
}  // namespace state
