/*
 * Guards the JSON parser with a cheap scan for nesting depth, then turns the parser's exceptions
 * into error results. Decoders pass the parsed value on to IsObjectOrNull before they read its
 * fields.
 */
#include "protocol/json_text.h"

#include <exception>

namespace protocol {

base::Status CheckJsonDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth)
          return base::Error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        break;
      case ']':
      case '}':
        // A stray closer can take the count below zero; the parser then stops at that byte with a
        // syntax error.
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

base::Result<nlohmann::json> ParseJson(std::string_view text) {
  if (auto deep = CheckJsonDepth(text); !deep) return deep.error();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    // Reached by failures other than syntax, such as a number too large for a double, which carry
    // no byte offset.
    return base::Error("invalid JSON");
  }
}

base::Result<bool> IsObjectOrNull(const nlohmann::json& v, const std::string& where) {
  if (v.is_null()) return false;
  if (!v.is_object())
    return base::Error(where.empty() ? std::string("expected a JSON object")
                                     : "\"" + where + "\" must be an object");
  return true;
}

}  // namespace protocol
