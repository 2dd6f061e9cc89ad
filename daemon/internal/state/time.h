#pragma once

// The daemon's own time texts: RFC 3339 in UTC with whole seconds and the zone letter Z,
// for example 2025-03-01T12:00:05Z.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace state {

using Time = std::chrono::system_clock::time_point;

// The zero time: what an unreadable stored time becomes. It formats as 1970-01-01T00:00:00Z.
inline constexpr Time kZeroTime{};

// Formats `t` in UTC; fractions of a second are dropped (rounded toward the past).
std::string FormatTime(Time t);

// Parses an RFC 3339 time ("T" or a blank between date and time, "Z" or a numeric offset,
// optional fraction of a second) and SQLite's "YYYY-MM-DD HH:MM:SS" (read as UTC).
// Anything else, out-of-range fields included, gives none.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace state
