/*
 * Wraps OpenSSL's digests, HMAC, scrypt and random generator in functions that take and return
 * plain strings. Digests, ids and stored password hashes are written by HexEncode, and hexDecode
 * reads that form back when VerifyPassword takes a stored hash apart. Salts, tokens and ids all
 * draw on RandomBytes. The functions share no mutable state, so they need no particular order of
 * calls.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace server {
namespace {

// scrypt cost: N = 2^15, r = 8 needs 32 MiB and about a tenth of a second, the common interactive setting.
constexpr std::uint64_t kScryptN = 1u << 15;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kScryptLen = 32;
// scrypt needs a little over 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB, and OpenSSL refuses
// parameters above this limit. Doubling N to 2^16 would pass it, so raise both together.
// VerifyPassword is bound by the same limit for costs read from a stored hash.
constexpr std::uint64_t kScryptMaxMem = 64ull * 1024 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint64_t r,
            std::uint64_t p, unsigned char* out, std::size_t out_len) {
  return EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                        salt.size(), n, r, p, kScryptMaxMem, out, out_len) == 1;
}

// Accepts only the lower-case digits that HexEncode writes: "3f" gives 3 * 16 + 15 = 63, while
// "3F" fails. Empty input succeeds with an empty result. After a failure `out` may hold the bytes
// decoded so far, so callers must not use it.
bool hexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the start of kDigits. Byte 0xab
  // gives 'a' from the high half, then 'b' from the low one.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

base::Result<std::string> Sha256File(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return base::Error("open " + path + " for hashing");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (true) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read means either end of file or an error, so ferror must decide before the digest
    // is finished; otherwise a partly read file would get a plausible hash. A file of exactly 1
    // MiB takes a second read, which returns 0 and ends the loop.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return base::Error("read " + path + " for hashing");
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "bug: no random bytes available\n");
    std::abort();
  }
  return out;
}

std::string NewToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = RandomBytes(32);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    // `acc` collects bits and `bits` counts those not yet written. The first byte gives one
    // character and leaves 2 bits, the second leaves 4, the third leaves none. Older bits shifted
    // out at the top of `acc` have already been written.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // 32 bytes are 256 bits: 42 full groups of 6 use 252, and the last 4 bits are padded with two
  // zero bits to make character 43.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string NewId() { return HexEncode(RandomBytes(16)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> HashPassword(std::string_view password) {
  std::string salt = RandomBytes(16);
  unsigned char out[kScryptLen];
  if (!scrypt(password, salt, kScryptN, kScryptR, kScryptP, out, sizeof out)) {
    return base::Error("hash password: scrypt failed");
  }
  // The costs are stored with the hash, so changing the constants later leaves older hashes
  // verifiable.
  return "scrypt$" + std::to_string(kScryptN) + "$" + std::to_string(kScryptR) + "$" +
         std::to_string(kScryptP) + "$" + HexEncode(salt) + "$" +
         HexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

// Splits the text at '$', then runs scrypt again with the stored costs and salt and compares the
// results.
bool VerifyPassword(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = encoded.find('$', start);
    parts.push_back(
        encoded.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  // Empty pieces count as parts, so "scrypt$" yields two and is refused here.
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  std::uint64_t nrp[3];
  for (int i = 0; i < 3; ++i) {
    std::string s(parts[1 + i]);
    // At most nine digits keeps the value below 10^9, so stoull can neither throw nor overflow.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    nrp[i] = std::stoull(s);
  }
  std::string salt, want;
  // An empty hash must be refused: comparing zero bytes would report a match for any password.
  if (!hexDecode(parts[4], salt) || !hexDecode(parts[5], want) || want.empty() || want.size() > 64)
    return false;
  std::vector<unsigned char> got(want.size());
  if (!scrypt(password, salt, nrp[0], nrp[1], nrp[2], got.data(), got.size())) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace server
