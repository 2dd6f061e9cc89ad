/*
 * Converts sign-in records and request bodies to and from JSON text. Decoding goes through
 * parseObject, then the field readers, and the first error ends it, so no half-filled record is
 * returned. Encoding fills an ordered_json, which keeps keys in the order they are added, and ends
 * in dump, which turns the library's exception into an error result.
 */
#include "protocol/signin.h"

#include <nlohmann/json.hpp>

#include "protocol/fields.h"

namespace protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Result<json> parseObject(std::string_view text) {
  // Without exceptions a syntax error yields a discarded value, tested first so that it gets its
  // own message. Valid JSON such as null or [] is refused by the second test.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error("invalid JSON");
  if (!doc.is_object()) return base::Error("not a JSON object");
  return doc;
}

base::Result<Tokens> tokensFrom(const json& obj) {
  const Fields<json> in(obj);
  Tokens t;
  if (auto st = in.Text("accessToken", t.AccessToken); !st) return st.error();
  if (auto st = in.Text("refreshToken", t.RefreshToken); !st) return st.error();
  return t;
}

base::Result<UserInfo> userFrom(const json& obj, std::string prefix = "") {
  const Fields<json> in(obj, std::move(prefix));
  UserInfo u;
  if (auto st = in.Text("id", u.ID); !st) return st.error();
  if (auto st = in.Text("email", u.Email); !st) return st.error();
  if (auto st = in.Text("handle", u.Handle); !st) return st.error();
  return u;
}

base::Result<std::string> dump(const ordered_json& doc) {
  try {
    // The library's dump throws on invalid UTF-8 by default.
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
  ordered_json doc = ordered_json::object();
  doc["id"] = user.ID;
  doc["email"] = user.Email;
  // An empty handle leaves the key out, giving {"id":"7","email":"e"} for ID 7.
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
  auto user = protocol::Fields<json>(*doc).Object("user");
  if (!user) return user.error();
  // Without a user object the answer still succeeds, with the tokens set and User at its default.
  if (*user != nullptr) {
    auto u = userFrom(**user, "user.");
    if (!u) return u.error();
    answer.User = std::move(*u);
  }
  return answer;
}

base::Result<std::string> EncodeLoginRequest(const std::string& email, const std::string& password) {
  ordered_json doc = ordered_json::object();
  doc["email"] = email;
  doc["password"] = password;
  auto text = dump(doc);
  // Replaces dump's general message with one that names the inputs but not their values.
  if (!text) return base::Error("e-mail address or password is not valid UTF-8");
  return text;
}

base::Result<std::string> EncodeRefreshRequest(const std::string& refreshToken) {
  ordered_json doc = ordered_json::object();
  doc["refreshToken"] = refreshToken;
  auto text = dump(doc);
  if (!text) return base::Error("refresh token is not valid UTF-8");
  return text;
}

}  // namespace protocol
