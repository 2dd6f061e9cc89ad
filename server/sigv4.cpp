#include "sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include "crypto.h"

namespace server {
namespace {

std::string hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len) == nullptr) {
    std::abort();  // bug: HMAC-SHA256 is always available in OpenSSL 3
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Header values are signed trimmed, with runs of blanks inside made one.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct Stamp {
  std::string date;  // 20130524
  std::string time;  // 20130524T000000Z
};

Stamp stampOf(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return Stamp{std::string(buf, 8), buf};
}

std::string scopeOf(const Stamp& s, const SigV4Key& k) {
  return s.date + "/" + k.region + "/" + k.service + "/aws4_request";
}

// Host and the request's headers as signed: lower-case names, sorted, values trimmed.
std::vector<std::pair<std::string, std::string>> signedHeaders(const SigV4Request& r) {
  std::vector<std::pair<std::string, std::string>> h{{"host", r.host}};
  for (const auto& [name, value] : r.headers) h.emplace_back(lower(name), trimValue(value));
  std::sort(h.begin(), h.end());
  return h;
}

std::string headerNames(const std::vector<std::pair<std::string, std::string>>& h) {
  std::string out;
  for (const auto& [name, value] : h) out += (out.empty() ? "" : ";") + name;
  return out;
}

std::string signature(const SigV4Request& r, const std::string& canonical_query,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& payload, const Stamp& s, const SigV4Key& k) {
  std::string canonical = r.method + "\n" + r.path + "\n" + canonical_query + "\n";
  for (const auto& [name, value] : headers) canonical += name + ":" + value + "\n";
  canonical += "\n" + headerNames(headers) + "\n" + payload;
  std::string to_sign = "AWS4-HMAC-SHA256\n" + s.time + "\n" + scopeOf(s, k) + "\n" + Sha256Hex(canonical);
  std::string key = hmac("AWS4" + k.secret_access_key, s.date);
  key = hmac(key, k.region);
  key = hmac(key, k.service);
  key = hmac(key, "aws4_request");
  return HexEncode(hmac(key, to_sign));
}

}  // namespace

std::string SigV4Encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string SigV4CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query)
    encoded.emplace_back(SigV4Encode(name, false), SigV4Encode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

std::string SigV4PresignQuery(const SigV4Request& r, const SigV4Key& k, std::time_t now,
                              std::int64_t expires_seconds) {
  Stamp s = stampOf(now);
  auto headers = signedHeaders(r);
  auto query = r.query;
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", k.access_key_id + "/" + scopeOf(s, k));
  query.emplace_back("X-Amz-Date", s.time);
  query.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  query.emplace_back("X-Amz-SignedHeaders", headerNames(headers));
  std::string canonical_query = SigV4CanonicalQuery(query);
  return canonical_query +
         "&X-Amz-Signature=" + signature(r, canonical_query, headers, "UNSIGNED-PAYLOAD", s, k);
}

std::vector<std::pair<std::string, std::string>> SigV4SignHeaders(const SigV4Request& r, const SigV4Key& k,
                                                                  std::time_t now,
                                                                  const std::string& payload_sha256) {
  Stamp s = stampOf(now);
  SigV4Request with = r;
  with.headers.emplace_back("x-amz-content-sha256", payload_sha256);
  with.headers.emplace_back("x-amz-date", s.time);
  auto headers = signedHeaders(with);
  std::string sig = signature(with, SigV4CanonicalQuery(r.query), headers, payload_sha256, s, k);
  return {{"x-amz-content-sha256", payload_sha256},
          {"x-amz-date", s.time},
          {"Authorization", "AWS4-HMAC-SHA256 Credential=" + k.access_key_id + "/" + scopeOf(s, k) +
                                ", SignedHeaders=" + headerNames(headers) + ", Signature=" + sig}};
}

}  // namespace server
