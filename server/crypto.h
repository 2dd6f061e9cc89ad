#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// Hashing, signing and random numbers for the service, all through OpenSSL 3.
namespace server {

// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// Lower-case hexadecimal SHA-256 of a whole file, read in large blocks.
base::Result<std::string> Sha256File(const std::string& path);

// Lower-case hexadecimal HMAC-SHA256 of `message` under `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// `n` bytes from the operating system's random source; aborts when none is available, because no
// safe fallback exists for keys and tokens.
std::string RandomBytes(std::size_t n);

// A fresh opaque token: 32 random bytes in URL-safe base64 without padding (43 characters).
std::string NewToken();

// 16 random bytes in hexadecimal, for identifiers.
std::string NewId();

std::string HexEncode(std::string_view bytes);

// True when both texts are equal; the time taken does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// A memory-hard password hash (scrypt, 32 MiB), self-describing: "scrypt$N$r$p$salt$hash" in hex.
base::Result<std::string> HashPassword(std::string_view password);

// True when `password` matches a hash made by HashPassword. A malformed hash never matches.
bool VerifyPassword(std::string_view password, std::string_view encoded);

// True when `text` is 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view text);

}  // namespace server
