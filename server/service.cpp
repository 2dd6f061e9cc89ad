#include "service.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "crypto.h"
#include "paths.h"
#include "rfc3339.h"
#include "wire.h"

namespace server {
namespace {

using nlohmann::json;

HttpResponse answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse fail(int status, const std::string& message) { return answer(status, wire::ErrorBody(message)); }

HttpResponse internalError(const base::Error& e) {
  (void)e;  // the access log shows the status; the cause stays inside
  return fail(500, "internal error");
}

// Reads a JSON object body; on failure fills `err` with a 400 or 413 answer.
std::optional<json> parseObject(const std::string& body, std::size_t limit, HttpResponse& err) {
  // Checked before parsing, so an oversized body costs no parse; a body of exactly `limit` bytes
  // still passes.
  if (body.size() > limit) {
    err = fail(413, "request body too large");
    return std::nullopt;
  }
  // The parser throws on malformed text. Turning that into an answer here leaves callers with one
  // case to handle: an empty result means that `err` is filled.
  try {
    json j = json::parse(body);
    if (!j.is_object()) {
      err = fail(400, "request body must be a JSON object");
      return std::nullopt;
    }
    return j;
  } catch (const json::exception&) {
    err = fail(400, "request body is not valid JSON");
    return std::nullopt;
  }
}

// Field readers: a missing or null key leaves `out` unchanged and is an error only when required; a
// value of the wrong type is always an error (a fraction is not an integer).
bool readString(const json& j, const char* key, std::string& out, bool required, HttpResponse& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) err = fail(400, std::string("\"") + key + "\" is required");
    return !required;
  }
  if (!it->is_string()) {
    err = fail(400, std::string("\"") + key + "\" must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool readInt(const json& j, const char* key, std::int64_t& out, bool required, HttpResponse& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) err = fail(400, std::string("\"") + key + "\" is required");
    return !required;
  }
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808 arrives here and is
  // refused instead of wrapping to a negative number, while -5 goes on to the signed branch. This
  // test has to come first because is_number_integer() is true for unsigned values as well.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      err = fail(400, std::string("\"") + key + "\" is out of range");
      return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) {
    err = fail(400, std::string("\"") + key + "\" must be an integer");
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

bool readBool(const json& j, const char* key, bool& out, HttpResponse& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    err = fail(400, std::string("\"") + key + "\" must be true or false");
    return false;
  }
  out = it->get<bool>();
  return true;
}

// An optional SHA-256 a request expects the path to hold; with `empty_ok`, "" (no committed file) too.
// A missing or null key leaves `out` empty: the request expects nothing.
bool readExpectedHash(const json& j, const char* key, bool empty_ok, ExpectedVersion& out,
                      HttpResponse& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Read into a local first: `out` becomes set only after the value has passed the check, and a
  // set `out` means that the request expects a version, even when its text is "".
  std::string v;
  if (!readString(j, key, v, true, err)) return false;
  if (!IsSha256Hex(v) && !(empty_ok && v.empty())) {
    err = fail(400, std::string("\"") + key + "\" must be " + (empty_ok ? "\"\" or " : "") +
                        "64 lower-case hexadecimal digits");
    return false;
  }
  out = std::move(v);
  return true;
}

HttpResponse conflict() { return fail(409, "the path holds another version"); }

bool readPath(const json& j, std::string& out, HttpResponse& err) {
  if (!readString(j, "path", out, true, err)) return false;
  if (auto s = ValidatePath(out); !s) {
    err = fail(400, "invalid path: " + s.error().message());
    return false;
  }
  return true;
}

// Accepts a decimal number with an optional "-" and nothing around it. from_chars takes no leading
// space or "+", the comparison with the end refuses "12x", and a value beyond 64 bits such as
// "9223372036854775808" comes back as an error code.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Host header values that may go into a URL: a name or address and a port, nothing else.
bool safeHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // "/", "?", "#" and "@" are not in this set, so a Host value cannot add a path, a query or a
    // user part to the URL. Brackets and colons are there for forms such as "[::1]:8080".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Gives the text after "Bearer ", or "" when the header is missing, uses another scheme or ends
// right after the prefix. The prefix is compared with its case, so "bearer x" gives "" too;
// callers take "" as no token.
std::string bearerToken(const std::string& authorization) {
  static constexpr std::string_view kPrefix = "Bearer ";
  if (authorization.size() <= kPrefix.size() || authorization.compare(0, kPrefix.size(), kPrefix) != 0)
    return "";
  return authorization.substr(kPrefix.size());
}

// {"GET", "ab"} becomes "3:GET2:ab". A ":" or a digit inside a field does no harm: {"a", "b"}
// gives "1:a1:b", while the single field "a1:b" gives "4:a1:b".
std::string lengthPrefixed(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    out += std::to_string(f.size());
    out += ':';
    out.append(f);
  }
  return out;
}

// Changes A-Z alone, so the bytes of other UTF-8 letters stay as they are and the result does not
// depend on the locale.
std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

HttpResponse busy(int status, const std::string& message, std::int64_t retry_after) {
  HttpResponse r = fail(status, message);
  r.retry_after_seconds = retry_after;
  return r;
}

}  // namespace

std::string UploadSignedText(const UploadTicket& t, std::int64_t expires) {
  std::string text = lengthPrefixed({"PUT", t.user_id, t.path, t.sha256, std::to_string(t.size_bytes),
                                     t.mime_type, std::to_string(expires)});
  if (t.base_sha256) text += lengthPrefixed({*t.base_sha256});
  if (!t.device_id.empty()) text += lengthPrefixed({"device", t.device_id});
  return text;
}

std::string DeviceIdFromHeader(std::string_view h) {
  if (h.size() != 36) return "";
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return "";
    }
    out.push_back(c);
  }
  return out;
}

std::string DownloadSignedText(const std::string& user_id, const std::string& sha256, std::int64_t expires) {
  return lengthPrefixed({"GET", user_id, sha256, std::to_string(expires)});
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` keeps bytes from 0x80 up positive, so `c >> 4` stays a valid index from 0 to
  // 15. The two bytes of "ü" (0xC3 0xBC) become "%C3%BC", and "/" becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ParseQuery(std::string_view query, std::map<std::string, std::string>& out) {
  auto decode = [](std::string_view in, std::string& res) {
    res.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
      // A "+" stays a plus sign and is not read as a space. This agrees with UrlEncode, which
      // writes a space as "%20" and a plus as "%2B".
      if (in[i] != '%') {
        res.push_back(in[i]);
        continue;
      }
      // Both digits must lie inside `in`: "%4" fails because 0 + 2 >= 2, while "%41" has size 3,
      // passes and gives "A".
      if (i + 2 >= in.size()) return false;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      res.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    return true;
  };
  std::size_t start = 0;
  // After a trailing "&", `start` equals the size and the loop runs once more on an empty part,
  // which is skipped. The second condition keeps an empty query out of the loop.
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    std::string_view part =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) {
      // The first "=" splits the part, so "a=b=c" gives "a" the value "b=c", and a part without
      // "=" is a key with an empty value. Decoding comes after the splitting, so "%26" and "%3D"
      // can stand for "&" and "=" inside a value.
      std::size_t eq = part.find('=');
      std::string key, value;
      if (!decode(part.substr(0, eq), key)) return false;
      if (eq != std::string_view::npos && !decode(part.substr(eq + 1), value)) return false;
      if (out.count(key)) return false;  // a repeated key could mean two things; refuse it
      out[key] = value;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

namespace {

// A received file of `size` bytes, read whole (only for small ones).
base::Result<std::string> readSmall(const std::string& path, std::int64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)) || in.peek() != EOF)
    return base::Error("read received file " + path + ": short or unreadable");
  return bytes;
}

std::unique_ptr<SignInLimits> makeSignInLimits(MetadataStore& store, const ServiceOptions& options) {
  auto shared = store.SharedSignInLimits(options.max_login_failures, options.login_window_seconds);
  if (shared) return shared;
  return std::make_unique<FailureLimiter>(options.max_login_failures, options.login_window_seconds);
}

}  // namespace

Service::Service(MetadataStore& store, BlobStore& blobs, ChangeFeed& feed, std::string signing_key,
                 ServiceOptions options)
    : store_(store),
      blobs_(blobs),
      feed_(feed),
      signing_key_(std::move(signing_key)),
      options_(std::move(options)),
      dummy_hash_(options_.unknown_user_hash.empty() ? HashPassword(NewToken()).value()
                                                     : options_.unknown_user_hash),
      login_failures_(makeSignInLimits(store, options_)),
      commits_(store),
      hashers_(options_.login_threads, options_.login_queue) {}

// Whole seconds of the system clock. Session and URL expiry and the login window all use it, so a
// change of the clock moves them together.
std::int64_t Service::now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

// A signature matches only under the key that made it: starting the service with another
// `signing_key` ends the URLs handed out before.
std::string Service::Sign(const std::string& canonical) const {
  return HmacSha256Hex(signing_key_, canonical);
}

// A configured `public_url` wins over the request. Otherwise the client's Host value is used if
// safeHost accepts it, and "localhost" if it is empty or refused. The signed texts do not contain
// the host, so a URL's signature holds under whichever name the service is reached.
std::string Service::baseUrl(const HttpRequest& r) const {
  if (!options_.public_url.empty()) return options_.public_url;
  std::string host = safeHost(r.host) ? r.host : "localhost";
  return (options_.tls ? "https://" : "http://") + host;
}

base::Result<User> Service::Authenticate(const std::string& authorization) {
  std::string token = bearerToken(authorization);
  if (token.empty()) return base::Error("missing bearer token", base::ErrorCode::kUnauthorized);
  // The store is asked by the token's SHA-256, the same form in which CreateSession and
  // RotateRefresh receive new tokens.
  auto user_id = store_.UserForAccess(Sha256Hex(token), now());
  if (!user_id) return user_id.error();
  auto user = store_.FindUserById(*user_id);
  // A token whose user no longer exists is treated as an invalid one (401). Other store errors
  // pass through unchanged and become a 500 in withUser.
  if (!user && user.error().Is(base::ErrorCode::kNotFound)) {
    return base::Error("invalid or expired token", base::ErrorCode::kUnauthorized);
  }
  return user;
}

// Runs `h` only once the token has led to a user, so handlers can rely on `u` and use its id for
// their store calls. The user lives in this frame: a handler must not keep the reference after it
// returns.
HttpResponse Service::withUser(const HttpRequest& r, Handler h) {
  auto user = Authenticate(r.authorization);
  if (!user) {
    if (user.error().Is(base::ErrorCode::kUnauthorized)) return fail(401, user.error().message());
    return internalError(user.error());
  }
  return (this->*h)(r, *user);
}

HttpResponse Service::Handle(const HttpRequest& r) {
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::map<std::string, std::string> query;
  if (q != std::string_view::npos && !ParseQuery(target.substr(q + 1), query))
    return fail(400, "malformed query");

  auto is = [&](std::string_view p, std::string_view m) { return path == p && r.method == m; };

  if (is("/api/v1/auth/login", "POST")) return login(r);
  if (is("/api/v1/auth/refresh", "POST")) return refresh(r);
  if (is("/api/v1/auth/logout", "POST")) return logout(r);
  if (is("/api/v1/sync/manifest", "GET")) return withUser(r, &Service::manifest);
  if (is("/api/v1/files", "POST")) return withUser(r, &Service::createFile);
  if (is("/api/v1/sync/upload-url", "POST")) return withUser(r, &Service::uploadUrl);
  if (is("/api/v1/sync/download-url", "POST")) return withUser(r, &Service::downloadUrl);
  if (is("/api/v1/sync/cursor", "POST")) return withUser(r, &Service::cursor);
  if (is("/api/v1/sync/delete", "DELETE")) return withUser(r, &Service::deletePath);
  if (is("/api/v1/history/versions", "POST")) return withUser(r, &Service::versions);
  if (is("/api/v1/history/trash", "POST")) return withUser(r, &Service::trash);
  if (is("/api/v1/history/restore", "POST")) return withUser(r, &Service::restore);
  if (is("/storage/download", "GET")) return download(r, query);
  if (is("/api/v1/health", "GET")) return answer(200, R"({"status":"ok"})");

  static constexpr std::string_view kKnown[] = {"/api/v1/auth/login",
                                                "/api/v1/auth/refresh",
                                                "/api/v1/auth/logout",
                                                "/api/v1/sync/manifest",
                                                "/api/v1/files",
                                                "/api/v1/sync/upload-url",
                                                "/api/v1/sync/download-url",
                                                "/api/v1/sync/cursor",
                                                "/api/v1/sync/delete",
                                                "/storage/download",
                                                "/storage/upload",
                                                "/api/v1/health",
                                                "/api/v1/sync/events",
                                                "/api/v1/history/versions",
                                                "/api/v1/history/trash",
                                                "/api/v1/history/restore"};
  for (auto k : kKnown) {
    if (path == k) return fail(405, "method not allowed");
  }
  return fail(404, "not found");
}

// Leaves the query out of the comparison, as Handle does, so "/api/v1/auth/login?x=1" is a sign-in
// too.
bool Service::IsLogin(const std::string& method, const std::string& target) {
  std::string_view t = target;
  return method == "POST" && t.substr(0, t.find('?')) == "/api/v1/auth/login";
}

std::optional<HttpResponse> Service::beginLogin(const HttpRequest& r, LoginAttempt& a) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  if (!readString(*j, "email", a.email, true, err) || !readString(*j, "password", a.password, true, err))
    return err;
  a.limit_keys = {"account " + lowerAscii(a.email), r.remote.empty() ? std::string() : "address " + r.remote};
  if (std::int64_t wait = login_failures_->TryBegin(a.limit_keys, now()); wait > 0) {
    return busy(429, "too many failed sign-ins; try again later", wait);
  }
  return std::nullopt;
}

HttpResponse Service::finishLogin(const LoginAttempt& a) {
  bool failed = true;
  HttpResponse resp = [&] {
    auto user = store_.FindUserByEmail(a.email);
    if (!user) {
      if (!user.error().Is(base::ErrorCode::kNotFound)) return internalError(user.error());
      (void)VerifyPassword(a.password, dummy_hash_);
      return fail(401, "invalid e-mail address or password");
    }
    if (!VerifyPassword(a.password, user->password_hash))
      return fail(401, "invalid e-mail address or password");
    failed = false;
    std::string access = NewToken(), refresh_token = NewToken();
    std::int64_t t = now();
    if (auto s = store_.CreateSession(user->id, Sha256Hex(access), t + options_.access_ttl_seconds,
                                      Sha256Hex(refresh_token), t + options_.refresh_ttl_seconds);
        !s) {
      return internalError(s.error());
    }
    return answer(200, wire::LoginAnswer(*user, access, refresh_token, options_.access_ttl_seconds));
  }();
  login_failures_->End(a.limit_keys,
                       failed ? SignInLimits::Outcome::kFailed : SignInLimits::Outcome::kSucceeded, now());
  return resp;
}

// Takes the same two steps as SubmitLogin but checks the password on the calling thread, so
// `login_threads` and `login_queue` do not bound it.
HttpResponse Service::login(const HttpRequest& r) {
  LoginAttempt a;
  if (auto refused = beginLogin(r, a)) return *refused;
  return finishLogin(a);
}

void Service::SubmitLogin(HttpRequest r, std::function<void(HttpResponse)> done) {
  auto a = std::make_shared<LoginAttempt>();
  if (auto refused = beginLogin(r, *a)) return done(std::move(*refused));
  auto job = [this, a, done] {
    HttpResponse resp;
    try {
      resp = finishLogin(*a);
    } catch (const std::exception&) {
      login_failures_->End(a->limit_keys, SignInLimits::Outcome::kNotTried, now());
      resp = fail(500, "internal error");
    }
    done(std::move(resp));
  };
  if (!hashers_.Submit(std::move(job))) {
    login_failures_->End(a->limit_keys, SignInLimits::Outcome::kNotTried, now());
    done(busy(503, "the service is busy; try again later", 1));
  }
}

HttpResponse Service::refresh(const HttpRequest& r) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string old;
  if (!readString(*j, "refreshToken", old, true, err)) return err;
  // Both tokens are renewed, not just the access token. The store gets the old hash and the new
  // pair in one call, and the client sees the new tokens only if that call succeeds; it must then
  // use the new refresh token next time.
  std::string access = NewToken(), refresh_token = NewToken();
  std::int64_t t = now();
  auto user = store_.RotateRefresh(Sha256Hex(old), t, Sha256Hex(access), t + options_.access_ttl_seconds,
                                   Sha256Hex(refresh_token), t + options_.refresh_ttl_seconds);
  if (!user) {
    if (user.error().Is(base::ErrorCode::kUnauthorized)) return fail(401, user.error().message());
    return internalError(user.error());
  }
  return answer(200, wire::TokenPair(access, refresh_token, options_.access_ttl_seconds));
}

// Reads the token itself and is routed without withUser, because Authenticate would turn an
// expired token away.
HttpResponse Service::logout(const HttpRequest& r) {
  std::string token = bearerToken(r.authorization);
  if (token.empty()) return fail(401, "missing bearer token");
  // An expired access token still ends its session: signing out must work after an idle hour.
  if (auto s = store_.RevokeSessionOfAccess(Sha256Hex(token)); !s) return internalError(s.error());
  return answer(200, "{}");
}

HttpResponse Service::manifest(const HttpRequest& r, const User& u) {
  std::size_t q = r.target.find('?');
  std::map<std::string, std::string> query;
  if (q != std::string::npos) ParseQuery(std::string_view(r.target).substr(q + 1), query);
  auto since = query.find("since");
  if (since == query.end()) {
    // A device takes the store's answer to its PUT as "uploaded" and records the new version as the
    // service's, while the service commits it only once it has checked the bytes. A manifest read in
    // between would show the older version (or none), and the device would fetch that over its file
    // (or delete it). So the account's uploads that have arrived are settled first; while one cannot
    // be, the device is asked to come back rather than handed a manifest without it.
    if (blobs_.Direct() != nullptr) {
      // Only this account's uploads whose bytes arrived: those still awaited cannot be in the answer.
      SettleLook look{u.id, true, {}};
      auto settled = SettleDirectUploads(look);
      // Another instance's settler may have taken an upload from under this one: a second look no
      // longer lists what it settled.
      if (settled && !settled->failed.empty()) settled = SettleDirectUploads(look);
      if (!settled) return internalError(settled.error());
      if (!settled->failed.empty()) {
        base::Err("nimbrel-server: " + settled->failed.front().second.message() + "\n");
        HttpResponse busy = fail(503, "an upload is still being checked; try again shortly");
        busy.retry_after_seconds = 2;
        return busy;
      }
    }
    // Encoded as the rows are read: the answer's text is all that is held of a large manifest.
    wire::FullManifestWriter w;
    auto s = store_.VisitManifest(
        u.id, [&](std::int64_t cursor) { w.Begin(cursor); }, [&](const FileEntry& f) { w.Add(f); });
    if (!s) return internalError(s.error());
    return answer(200, w.Finish());
  }
  std::int64_t position = 0;
  if (!parseInt64(since->second, position)) return fail(400, "\"since\" must be an integer");
  auto page = store_.ChangesSince(u.id, position);
  if (!page) return internalError(page.error());
  // A list with a hole would let a device that takes a list's cursor as read step over the trimmed
  // changes; it is told to read the whole manifest instead, and its position stays where it was.
  if (page->trimmed) {
    return fail(410, "the changes after " + std::to_string(position) +
                         " are no longer kept (the log is trimmed up to " + std::to_string(page->trimmed_to) +
                         "): read the whole manifest");
  }
  return answer(200, wire::IncrementalManifest(*page));
}

HttpResponse Service::createFile(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path, mime;
  bool is_dir = false;
  // `||` stops at the first reader that fails, so `err` describes the first bad field in this
  // order. The later readers do not run and cannot overwrite it.
  if (!readPath(*j, path, err) || !readBool(*j, "isDirectory", is_dir, err) ||
      !readString(*j, "mimeType", mime, false, err)) {
    return err;
  }
  if (auto s = ValidateContentType(mime); !s)
    return fail(400, "invalid \"mimeType\": " + s.error().message());
  std::optional<Change> change;
  auto outcome = store_.EnsureRecord(u.id, path, is_dir, mime, &change);
  if (!outcome) return internalError(outcome.error());
  switch (*outcome) {
    case EnsureOutcome::kCreated:
      // A record can be created without a change being reported, and then there is nothing to wake
      // the feed for.
      if (change) feed_.Notify();
      // By default dump throws on text that is not valid UTF-8; `replace` writes U+FFFD in its
      // place. The -1 keeps the JSON on one line.
      return answer(201, json{{"path", path}, {"isDirectory", is_dir}}.dump(-1, ' ', false,
                                                                            json::error_handler_t::replace));
    case EnsureOutcome::kExists:
      return fail(409, "a record for this path exists already");
    case EnsureOutcome::kBlocked:
      return fail(409, "a file lies on the way to this path, or entries lie below it");
  }
  // Reached only for a value outside the three cases above; it gives the function a return on that
  // path too.
  return internalError(base::Error("unreachable"));
}

HttpResponse Service::uploadUrl(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path, sha, mime;
  std::int64_t size = -1;
  ExpectedVersion base;
  if (!readPath(*j, path, err) || !readString(*j, "sha256", sha, true, err) ||
      !readInt(*j, "sizeBytes", size, true, err) || !readString(*j, "contentType", mime, false, err) ||
      !readExpectedHash(*j, "baseSha256", true, base, err)) {
    return err;
  }
  if (!IsSha256Hex(sha)) return fail(400, "\"sha256\" must be 64 lower-case hexadecimal digits");
  if (size < 0) return fail(400, "\"sizeBytes\" must not be negative");
  if (size > options_.max_upload_bytes) return fail(413, "file larger than this service accepts");
  if (auto s = ValidateContentType(mime); !s)
    return fail(400, "invalid \"contentType\": " + s.error().message());
  auto existing = store_.GetFile(u.id, path);
  if (!existing) return internalError(existing.error());
  if (existing->has_value() && (*existing)->is_directory) return fail(409, "the path is a folder");
  // Refuse now what the commit would refuse, before the device sends the bytes. The same content
  // again is a retry whose answer was lost, and succeeds whatever the device expected.
  bool same = existing->has_value() && (*existing)->committed && (*existing)->sha256 == sha;
  if (base && !same && !HoldsVersion(*existing, *base)) return conflict();
  for (std::string a = ParentPath(path); !a.empty(); a = ParentPath(a)) {
    auto f = store_.GetFile(u.id, a);
    if (!f) return internalError(f.error());
    if (f->has_value() && !(*f)->is_directory) return fail(409, "a file lies on the way to this path");
  }
  std::int64_t expires = now() + options_.url_ttl_seconds;
  std::string device = DeviceIdFromHeader(r.device_id);
  std::string canonical = UploadSignedText(UploadTicket{u.id, path, sha, size, mime, base, device}, expires);
  std::string own = baseUrl(r) + "/storage/upload?u=" + u.id + "&p=" + UrlEncode(path) + "&h=" + sha +
                    "&n=" + std::to_string(size) + "&t=" + UrlEncode(mime) + "&e=" + std::to_string(expires) +
                    (base ? "&b=" + *base : std::string()) + (device.empty() ? "" : "&d=" + device) +
                    "&s=" + Sign(canonical);
  auto url = blobs_.PresignUpload(UploadTicket{u.id, path, sha, size, mime, base, device}, expires, own);
  if (!url) return internalError(url.error());
  if (blobs_.Direct() != nullptr && upload_url_listener_) upload_url_listener_();
  // The commit makes the record when there is none, so a device may leave out POST /api/v1/files.
  return answer(200, json{{"createsRecord", true}, {"uploadUrl", *url}}.dump());
}

HttpResponse Service::downloadUrl(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path;
  ExpectedVersion expected;
  if (!readPath(*j, path, err) || !readExpectedHash(*j, "sha256", false, expected, err)) return err;
  auto f = store_.GetFile(u.id, path);
  if (!f) return internalError(f.error());
  if (!f->has_value() || !(*f)->committed) return fail(404, "no such file");
  if ((*f)->is_directory) return fail(400, "the path is a folder");
  // A device that asks for one version gets that one or none: never bytes it would take for another.
  if (expected && (*f)->sha256 != *expected) return conflict();
  std::int64_t expires = now() + options_.url_ttl_seconds;
  const std::string& sha = (*f)->sha256;
  std::string canonical = DownloadSignedText(u.id, sha, expires);
  std::string own = baseUrl(r) + "/storage/download?u=" + u.id + "&h=" + sha +
                    "&e=" + std::to_string(expires) + "&s=" + Sign(canonical);
  auto url = blobs_.PresignDownload(sha, expires, own);
  if (!url) return internalError(url.error());
  return answer(200, json{{"downloadUrl", *url}}.dump());
}

HttpResponse Service::cursor(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string device;
  std::int64_t position = 0;
  if (!readString(*j, "deviceId", device, true, err) || !readInt(*j, "cursor", position, true, err))
    return err;
  // readString accepts any string, "" included, so the length has to be checked here.
  if (device.empty() || device.size() > 200) return fail(400, "\"deviceId\" must be 1 to 200 characters");
  if (auto s = store_.SetCursor(u.id, device, position); !s) return internalError(s.error());
  return answer(200, "{}");
}

HttpResponse Service::deletePath(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path;
  ExpectedVersion base;
  if (!readPath(*j, path, err) || !readExpectedHash(*j, "baseSha256", true, base, err)) return err;
  // A folder's deletion may be conditional: only while nothing at or below it changed after the
  // change-log position the device had seen. Devices that send no position delete regardless.
  std::optional<std::int64_t> unchanged_since;
  if (j->contains("unchangedSince")) {
    std::int64_t since = 0;
    if (!readInt(*j, "unchangedSince", since, true, err)) return err;
    unchanged_since = since;
  }
  auto result = store_.DeletePath(u.id, path, base, DeviceIdFromHeader(r.device_id), unchanged_since);
  if (!result) return internalError(result.error());
  if (result->conflict) return conflict();
  if (!result->changes.empty()) feed_.Notify();
  // Deleting what is already gone succeeds: a device that lost the first answer may ask again.
  return answer(200, json{{"deleted", result->changes.size()}, {"keptDays", options_.keep_days}}.dump());
}

HttpResponse Service::versions(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path;
  if (!readPath(*j, path, err)) return err;
  auto list = store_.ListVersions(u.id, path);
  if (!list) return internalError(list.error());
  return answer(200, wire::VersionsAnswer(path, *list));
}

HttpResponse Service::trash(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string folder, since_text;
  if (!readString(*j, "folder", folder, false, err) || !readString(*j, "since", since_text, false, err))
    return err;
  if (!folder.empty() && folder != "/") {
    if (auto s = ValidatePath(folder); !s) return fail(400, "invalid folder: " + s.error().message());
  }
  std::int64_t since = 0;
  if (!since_text.empty() && !ParseRfc3339(since_text, since))
    return fail(400, "\"since\" must be an RFC 3339 time such as 2026-12-15T05:00:00Z, or \"\"");
  auto list = store_.ListTrash(u.id, folder, since);
  if (!list) return internalError(list.error());
  return answer(200, wire::TrashAnswer(*list));
}

HttpResponse Service::restore(const HttpRequest& r, const User& u) {
  HttpResponse err;
  auto j = parseObject(r.body, options_.max_json_bytes, err);
  if (!j) return err;
  std::string path;
  std::int64_t number = 0;
  bool has_version = j->contains("version") && !(*j)["version"].is_null();
  ExpectedVersion base;
  if (!readPath(*j, path, err) || !readInt(*j, "version", number, false, err) ||
      !readExpectedHash(*j, "baseSha256", true, base, err)) {
    return err;
  }
  // A restore replaces whatever the path holds, so the restoring side must say what it saw there.
  if (!base) return fail(400, "\"baseSha256\" is required");
  if (has_version && number < 1) return fail(400, "\"version\" must be 1 or more");
  auto result = store_.Restore(u.id, path, has_version ? std::optional<std::int64_t>(number) : std::nullopt,
                               base, DeviceIdFromHeader(r.device_id));
  if (!result) return internalError(result.error());
  switch (result->outcome) {
    case RestoreOutcome::kNotFound:
      return fail(404, has_version ? "no such version is kept" : "nothing is kept at this path");
    case RestoreOutcome::kConflict:
      return conflict();
    case RestoreOutcome::kBlocked:
      return fail(409, result->is_directory
                           ? "a file or a pending upload is at this path, or on the way to it"
                           : "the path is a folder, or a file lies on the way to it");
    case RestoreOutcome::kRestored:
      feed_.Notify();
      [[fallthrough]];
    case RestoreOutcome::kUnchanged:
      return answer(200, wire::RestoreAnswer(path, result->is_directory, result->sha256, result->size_bytes,
                                             result->version, result->seq));
  }
  return internalError(base::Error("unreachable"));
}

HttpResponse Service::download(const HttpRequest& r, const std::map<std::string, std::string>& query) {
  (void)r;
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  std::string user = get("u"), sha = get("h"), exp = get("e"), sig = get("s");
  std::int64_t expires = 0;
  if (!parseInt64(exp, expires) || !IsSha256Hex(sha) || sig.empty()) return fail(403, "invalid signature");
  std::string canonical = DownloadSignedText(user, sha, expires);
  if (!ConstantTimeEquals(Sign(canonical), sig)) return fail(403, "invalid signature");
  if (expires < now()) return fail(403, "the link has expired");
  LocalObjects* local = blobs_.Local();
  if (local == nullptr) return fail(404, "contents are not served here");
  HttpResponse resp;
  resp.status = 200;
  resp.content_type = "application/octet-stream";
  auto path = local->LocalPath(sha);
  if (path) {
    resp.file_path = *path;
    return resp;
  }
  if (!path.error().Is(base::ErrorCode::kNotFound)) return internalError(path.error());
  // A small content kept in the metadata store.
  auto kept = store_.InlineContent(sha);
  if (!kept) return internalError(kept.error());
  if (!*kept) return fail(404, "no such object");
  resp.object = std::make_shared<const std::string>(std::move(**kept));
  return resp;
}

bool Service::IsUpload(const std::string& method, const std::string& target) {
  std::string_view t = target;
  return method == "PUT" && t.substr(0, t.find('?')) == "/storage/upload";
}

std::optional<UploadTicket> Service::CheckUpload(const std::string& target,
                                                 std::optional<std::int64_t> content_length,
                                                 HttpResponse& refusal) {
  if (blobs_.Local() == nullptr) {
    refusal = fail(404, "contents are not received here");
    return std::nullopt;
  }
  std::size_t q = target.find('?');
  std::map<std::string, std::string> query;
  if (q == std::string::npos || !ParseQuery(std::string_view(target).substr(q + 1), query)) {
    refusal = fail(403, "invalid signature");
    return std::nullopt;
  }
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  UploadTicket t{get("u"), get("p"), get("h"), 0, get("t"), kAnyVersion, get("d")};
  if (query.count("b")) t.base_sha256 = get("b");
  std::string size = get("n"), exp = get("e"), sig = get("s");
  std::int64_t expires = 0;
  if (sig.empty() || !parseInt64(size, t.size_bytes) || !parseInt64(exp, expires)) {
    refusal = fail(403, "invalid signature");
    return std::nullopt;
  }
  if (!ConstantTimeEquals(Sign(UploadSignedText(t, expires)), sig)) {
    refusal = fail(403, "invalid signature");
    return std::nullopt;
  }
  if (expires < now()) {
    refusal = fail(403, "the link has expired");
    return std::nullopt;
  }
  // What the signature covers is checked as the upload-url endpoint checks it: a URL signed under other
  // rules (an older service, a larger size limit) stores nothing this service would not sign now.
  if (auto s = ValidatePath(t.path); !s) {
    refusal = fail(400, "invalid path: " + s.error().message());
    return std::nullopt;
  }
  if (auto s = ValidateContentType(t.mime_type); !s) {
    refusal = fail(400, "invalid content type: " + s.error().message());
    return std::nullopt;
  }
  if (!IsSha256Hex(t.sha256) || t.size_bytes < 0 ||
      (t.base_sha256 && !t.base_sha256->empty() && !IsSha256Hex(*t.base_sha256)) ||
      DeviceIdFromHeader(t.device_id) != t.device_id) {
    refusal = fail(400, "invalid hash or size");
    return std::nullopt;
  }
  if (t.size_bytes > options_.max_upload_bytes) {
    refusal = fail(413, "file larger than this service accepts");
    return std::nullopt;
  }
  if (content_length && *content_length != t.size_bytes) {
    refusal = fail(400, "the body size differs from the announced size");
    return std::nullopt;
  }
  return t;
}

std::string Service::NewUploadTempPath() {
  LocalObjects* local = blobs_.Local();
  if (local == nullptr) std::abort();  // bug: CheckUpload refuses uploads for a store without one
  return local->NewTempPath();
}

HttpResponse Service::FinishUpload(const UploadTicket& t, const std::string& temp_path,
                                   const std::optional<std::string>& received_sha256) {
  auto drop = [&](HttpResponse r) {
    std::remove(temp_path.c_str());
    return r;
  };
  std::error_code ec;
  auto size = std::filesystem::file_size(temp_path, ec);
  if (ec) return drop(internalError(base::Error(ec.message())));
  if (static_cast<std::int64_t>(size) != t.size_bytes) {
    return drop(fail(400, "the body size differs from the announced size"));
  }
  auto sha = received_sha256 ? base::Result<std::string>(*received_sha256) : Sha256File(temp_path);
  if (!sha) return drop(internalError(sha.error()));
  if (*sha != t.sha256) return drop(fail(400, "the body's SHA-256 differs from the announced one"));
  // (A limit of 0 means the store keeps none, not even an empty content: those go to the blob store.)
  if (const std::int64_t limit = store_.InlineContentLimit(); limit > 0 && t.size_bytes <= limit) {
    // A small content goes into the store with its record, in the same transaction: one flush for
    // both (shared with the uploads finishing at the same time) instead of two of its own, and no
    // window in which the collection of unreferenced contents could take it.
    auto bytes = readSmall(temp_path, t.size_bytes);
    std::remove(temp_path.c_str());
    if (!bytes) return internalError(bytes.error());
    if (Sha256Hex(*bytes) != t.sha256) return internalError(base::Error("the received file changed on disk"));
    return answerCommit(commits_.Commit(ContentCommit{t.user_id, t.path, t.sha256, t.size_bytes, t.mime_type,
                                                      t.base_sha256, t.device_id, 0, std::move(*bytes)}));
  }
  // The hold keeps the collection of unreferenced contents away from this object from before it is
  // stored until the commit refers to it (or has failed): otherwise an expired copy of the same
  // content could be removed between the two, and the committed file would have no bytes.
  auto hold = store_.HoldContent(t.sha256, now() + options_.hold_seconds);
  if (!hold) return drop(internalError(hold.error()));
  auto release = [&] { (void)store_.ReleaseContent(*hold); };  // a stale hold ends by itself
  LocalObjects* local = blobs_.Local();
  if (local == nullptr) {
    release();
    return drop(fail(404, "contents are not received here"));
  }
  // The object is on disk (flushed, and its name too) before the record that refers to it commits,
  // and the record is on disk before the answer: a device that was told its version is stored may
  // forget its own copy's state.
  if (auto s = local->Commit(temp_path, t.sha256); !s) {
    release();
    return internalError(s.error());
  }
  // The expected version is checked again in the commit's own transaction: another device may have
  // committed since the URL was handed out. The commit shares its flush with the uploads finishing
  // at the same time, and ends the hold in the same transaction.
  return answerCommit(commits_.Commit(ContentCommit{t.user_id, t.path, t.sha256, t.size_bytes, t.mime_type,
                                                    t.base_sha256, t.device_id, *hold}));
}

HttpResponse Service::answerCommit(const base::Result<CommitResult>& result) {
  if (!result) return internalError(result.error());
  if (result->outcome == CommitOutcome::kBlocked)
    return fail(409, "the path is a folder or lies below a file");
  if (result->outcome == CommitOutcome::kConflict) return conflict();
  if (result->change) feed_.Notify();
  return answer(200, "{}");
}

std::string ConflictCopyPath(const std::string& path, std::int64_t when, int attempt) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A name's leading dot begins no extension.
  if (dot == std::string::npos || dot <= slash + 1) dot = path.size();
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string mark = std::string(".conflict-") + stamp + (attempt > 0 ? "-" + std::to_string(attempt) : "");
  return path.substr(0, dot) + mark + path.substr(dot);
}

base::Result<SettleReport> Service::SettleDirectUploads(const SettleLook& look) {
  DirectUploads* direct = blobs_.Direct();
  if (direct == nullptr) return SettleReport{};
  auto uploads = direct->ListUploads({look.user_id, look.arrived_only});
  if (!uploads) return uploads.error().Wrap("list uploads");
  SettleReport report;
  // Uploads of one path go one after the other, in the order their URLs were handed out (a device's
  // second change of a file names its first as the version it replaces); the paths go side by side.
  std::map<std::pair<std::string, std::string>, std::vector<const ReceivedUpload*>> by_path;
  for (const ReceivedUpload& u : *uploads) {
    if (!look.user_id.empty() && u.ticket.user_id != look.user_id) continue;
    if (u.size_bytes < 0 && u.expires >= now()) ++report.waiting;
    by_path[{u.ticket.user_id, u.ticket.path}].push_back(&u);
  }
  std::vector<std::vector<const ReceivedUpload*>> groups;
  for (auto& [key, group] : by_path) {
    std::stable_sort(group.begin(), group.end(), [](const ReceivedUpload* a, const ReceivedUpload* b) {
      return a->expires < b->expires;
    });
    groups.push_back(std::move(group));
  }
  std::mutex mu;  // guards report and next
  std::size_t next = 0;
  auto work = [&] {
    while (true) {
      std::vector<const ReceivedUpload*>* group = nullptr;
      {
        std::lock_guard lock(mu);
        if (next == groups.size()) return;
        if (look.stop && look.stop()) {
          report.stopped = true;
          return;
        }
        group = &groups[next++];
      }
      for (std::size_t k = 0; k < group->size(); ++k) {
        const ReceivedUpload& u = *(*group)[k];
        if (k > 0 && look.stop && look.stop()) {
          std::lock_guard lock(mu);
          report.stopped = true;
          return;
        }
        // One upload that cannot be settled now holds up none of the other paths; the later uploads
        // of its own path wait for it, so that none lands before it (as a conflict copy of it).
        auto settled = settleOnce(*direct, u);
        std::lock_guard lock(mu);
        if (!settled) {
          report.failed.emplace_back(u.id,
                                     settled.error().Wrap("upload of " + u.ticket.path + " (" + u.id + ")"));
          break;
        } else if (*settled) {
          ++report.committed;
        }
      }
    }
  };
  // Each upload waits mostly on the store's answers, so a few are settled at once.
  constexpr std::size_t kSettleThreads = 8;
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(kSettleThreads, groups.size()); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the ones there are take the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  return report;
}

base::Result<bool> Service::settleOnce(DirectUploads& direct, const ReceivedUpload& u) {
  std::shared_ptr<Settling> mine;
  {
    std::unique_lock lock(settling_mu_);
    while (true) {
      auto it = settling_.find(u.id);
      if (it == settling_.end()) break;
      std::shared_ptr<Settling> other = it->second;
      settling_cv_.wait(lock, [&] { return other->done; });
      // Its result stands for this call too; one that failed is tried again.
      if (other->result) return false;
    }
    mine = std::make_shared<Settling>();
    settling_[u.id] = mine;
  }
  auto result = settleUpload(direct, u);
  {
    std::lock_guard lock(settling_mu_);
    mine->result = result;
    mine->done = true;
    settling_.erase(u.id);
  }
  settling_cv_.notify_all();
  return result;
}

base::Result<bool> Service::settleUpload(DirectUploads& direct, const ReceivedUpload& u) {
  const UploadTicket& t = u.ticket;
  std::string what = "upload of " + t.path + " (" + u.id + ")";
  if (u.size_bytes < 0) {
    // Nothing arrived yet. A PUT begun just before its URL ended may still be under way, so the
    // ticket stays for the hold time beyond the end.
    if (u.expires + options_.hold_seconds < now()) {
      if (auto s = direct.DropUpload(u.id); !s) return s.error().Wrap("drop");
    }
    return false;
  }
  if (u.size_bytes != t.size_bytes) {
    base::Err("nimbrel-server: " + what + " refused: " + std::to_string(u.size_bytes) + " bytes arrived, " +
              std::to_string(t.size_bytes) + " were announced\n");
    if (auto s = direct.DropUpload(u.id); !s) return s.error().Wrap("drop");
    return false;
  }
  // Held from before the object is stored until the commit refers to it (see FinishUpload).
  auto hold = store_.HoldContent(t.sha256, now() + options_.hold_seconds);
  if (!hold) return hold.error().Wrap("hold content");
  struct Release {
    MetadataStore& store;
    std::int64_t id;
    ~Release() { (void)store.ReleaseContent(id); }  // a stale hold ends by itself
  } release{store_, *hold};
  auto got = direct.HashReceived(u.id);
  if (!got) return got.error().Wrap("check");
  if (got->size_bytes != t.size_bytes || got->sha256 != t.sha256) {
    base::Err("nimbrel-server: " + what + " refused: its bytes differ from the announced SHA-256\n");
    if (auto s = direct.DropUpload(u.id); !s) return s.error().Wrap("drop");
    return false;
  }
  if (auto s = direct.StoreReceived(*got); !s) return s.error().Wrap("store");
  auto result = store_.CommitContent(t.user_id, t.path, t.sha256, t.size_bytes, t.mime_type, t.base_sha256,
                                     t.device_id);
  // The device was told its upload succeeded when the store took the bytes, so a commit the path
  // refuses now (another device committed first, or a folder took the path) must not drop them: they
  // become a conflict copy beside the path (at the top when that is blocked too), as a device keeps
  // the losing side of a conflict.
  std::string kept_as = t.path;
  std::string where = t.path;
  for (int attempt = 0;
       result && (result->outcome == CommitOutcome::kConflict || result->outcome == CommitOutcome::kBlocked);
       ++attempt) {
    if (attempt == 20) return base::Error("commit: no free name for a conflict copy");
    if (attempt > 0 && result->outcome == CommitOutcome::kBlocked) where = t.path.substr(t.path.rfind('/'));
    kept_as = ConflictCopyPath(where, now(), attempt);
    result = store_.CommitContent(t.user_id, kept_as, t.sha256, t.size_bytes, t.mime_type,
                                  ExpectedVersion(""), t.device_id);
  }
  if (!result) return result.error().Wrap("commit");
  if (kept_as != t.path)
    base::Err("nimbrel-server: " + what + " kept as " + kept_as + ": the path changed meanwhile\n");
  if (result->change) feed_.Notify();
  if (auto s = direct.DropUpload(u.id); !s) return s.error().Wrap("drop");
  return true;
}

}  // namespace server
