#pragma once

#include <cstdint>
#include <string>

namespace server {

// Seconds since the epoch as RFC 3339 text in UTC with whole seconds, e.g. "2026-12-15T05:30:00Z".
std::string Rfc3339(std::int64_t unix_seconds);
// Reads RFC 3339 text back into seconds since the epoch: that form, and also a fraction of a second
// (dropped) and a "+hh:mm"/"-hh:mm" offset. False for anything else.
bool ParseRfc3339(const std::string& text, std::int64_t& unix_seconds);

}  // namespace server
