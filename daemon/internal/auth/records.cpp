/*
 * Turns token pairs, user records and sign-in answers into JSON text and back. Decoding runs from
 * the whole text to an object and then field by field, stopping at the first field of the wrong
 * type; unknown keys are ignored and absent ones become empty strings. Encoding fixes the key
 * order. Nothing is shared between calls.
 */
#include "auth/records.h"

#include <nlohmann/json.hpp>

namespace auth {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Result<json> parseObject(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error("invalid JSON");
  // A lookup in an array or number finds nothing, so without this check "[]" would decode as a
  // record of empty fields.
  if (!doc.is_object()) return base::Error("not a JSON object");
  return doc;
}

// Copies the text of `key` into `out`; a missing or null key leaves it empty.
base::Status readText(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error(std::string("key \"") + key + "\": not a text");
  out = it->get<std::string>();
  return {};
}

base::Result<Tokens> tokensFrom(const json& obj) {
  Tokens t;
  if (auto st = readText(obj, "accessToken", t.AccessToken); !st) return st.error();
  if (auto st = readText(obj, "refreshToken", t.RefreshToken); !st) return st.error();
  return t;
}

base::Result<UserInfo> userFrom(const json& obj) {
  UserInfo u;
  if (auto st = readText(obj, "id", u.ID); !st) return st.error();
  if (auto st = readText(obj, "email", u.Email); !st) return st.error();
  if (auto st = readText(obj, "handle", u.Handle); !st) return st.error();
  return u;
}

base::Result<std::string> dump(const ordered_json& doc) {
  // nlohmann's dump throws on text that is not UTF-8. The error returned instead quotes none of
  // the value, which may be a token.
  try {
    return doc.dump();
  } catch (const json::exception&) {
    return base::Error("text is not valid UTF-8");
  }
}

}  // namespace

base::Result<std::string> EncodeTokens(const Tokens& tokens) {
  ordered_json doc = ordered_json::object();
  doc["accessToken"] = tokens.AccessToken;
  doc["refreshToken"] = tokens.RefreshToken;
  return dump(doc);
}

base::Result<std::string> EncodeUserInfo(const UserInfo& user) {
  // The ordered type keeps insertion order; plain json would sort the keys to email, handle, id.
  ordered_json doc = ordered_json::object();
  doc["id"] = user.ID;
  doc["email"] = user.Email;
  // An empty handle is left out and decodes to empty again.
  if (!user.Handle.empty()) doc["handle"] = user.Handle;
  return dump(doc);
}

base::Result<Tokens> DecodeTokens(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return doc.error();
  return tokensFrom(*doc);
}

base::Result<UserInfo> DecodeUserInfo(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return doc.error();
  return userFrom(*doc);
}

base::Result<LoginAnswer> DecodeLoginAnswer(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc) return doc.error();
  LoginAnswer answer;
  auto tokens = tokensFrom(*doc);
  if (!tokens) return tokens.error();
  answer.Token = std::move(*tokens);
  const auto user = doc->find("user");
  // A missing or null user is accepted and leaves a blank record beside the tokens.
  if (user != doc->end() && !user->is_null()) {
    if (!user->is_object()) return base::Error("key \"user\": not an object");
    auto u = userFrom(*user);
    if (!u) return u.error().Wrap("key \"user\"");
    answer.User = std::move(*u);
  }
  return answer;
}

}  // namespace auth
