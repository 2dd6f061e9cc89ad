#pragma once

// Reading the service's JSON text, for every decoder of its records (and the fuzz target's
// reference decoder): nesting is bounded before any parser sees the text, and errors name a byte
// offset but never quote the input.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace protocol {

// Nesting beyond this is refused before parsing: the service's records are at most three levels
// deep, and re-serialising an "envelope" whose data nests a million levels would exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// "JSON nested deeper than 64 levels" when a bracket outside a string opens a level past
// kMaxJsonDepth; fine otherwise. Reads the text once, allocates nothing.
base::Status CheckJsonDepth(std::string_view text);

// CheckJsonDepth, then the document; errors: "invalid JSON at byte N", "invalid JSON".
base::Result<nlohmann::json> ParseJson(std::string_view text);

// A record must be an object; null decodes to the empty record (false). Errors: "expected a JSON
// object" at the top (`where` empty), "\"<where>\" must be an object" inside.
base::Result<bool> IsObjectOrNull(const nlohmann::json& v, const std::string& where);

}  // namespace protocol
