#pragma once

// The sign-in records and their JSON forms: the service's sign-in and refresh exchanges, and the
// items the daemon saves in the Secret Service.
//
// Decoding accepts any JSON object: unknown keys are ignored and a missing or null key leaves the
// field empty; a value of another JSON type than text fails the decode. Error texts name the
// offending key or the position of a syntax error, never a value, so no token leaks through them.
// Encoding writes compact JSON with the keys in the order given below. Pure and thread-safe.

#include <string>
#include <string_view>

#include "base/result.h"

namespace protocol {

// The bearer token pair; both tokens are opaque texts.
struct Tokens {
  std::string AccessToken;   // "accessToken"
  std::string RefreshToken;  // "refreshToken"

  bool operator==(const Tokens&) const = default;
};

// The signed-in user.
struct UserInfo {
  std::string ID;      // "id"
  std::string Email;   // "email"
  std::string Handle;  // "handle", left out of the JSON when empty

  bool operator==(const UserInfo&) const = default;
};

// The service's answer to a sign-in: {"user": {...}, "accessToken": "...", "refreshToken": "..."}.
struct LoginAnswer {
  UserInfo User;
  Tokens Token;
};

// {"accessToken":"...","refreshToken":"..."}; fails only for text that is not valid UTF-8.
base::Result<std::string> EncodeTokens(const Tokens& tokens);
// {"id":"...","email":"..."[,"handle":"..."]}; fails only for text that is not valid UTF-8.
base::Result<std::string> EncodeUserInfo(const UserInfo& user);

// The sign-in request {"email":"...","password":"..."} and the refresh request
// {"refreshToken":"..."}, keys in this order; they fail only for text that is not valid UTF-8.
base::Result<std::string> EncodeLoginRequest(const std::string& email, const std::string& password);
base::Result<std::string> EncodeRefreshRequest(const std::string& refreshToken);

base::Result<Tokens> DecodeTokens(std::string_view json);
base::Result<UserInfo> DecodeUserInfo(std::string_view json);
base::Result<LoginAnswer> DecodeLoginAnswer(std::string_view json);

}  // namespace protocol
