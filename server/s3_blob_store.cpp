/*
 * Keeps file contents in an S3 bucket, using libcurl and SigV4-signed requests. PresignUpload
 * stores a ticket and returns a URL, and the bytes sent there arrive under the same id below
 * another prefix. HashReceived then copies them aside and hashes the copy, StoreReceived copies
 * that to a key named by its SHA-256, and DropUpload clears what is left of the upload. The
 * service's own requests go through request(), which reports transport failures as errors and
 * leaves the HTTP status to its caller. The ticket map is a cache guarded by a mutex; the lasting
 * copy of a ticket is in the bucket.
 */
#include "s3_blob_store.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "crypto.h"

namespace server {
namespace {

using nlohmann::json;

// An upload and its ticket have the same id below their two prefixes, so ListUploads gets from one
// to the other by cutting one prefix off and putting the other on.
constexpr const char* kObjects = "objects/";
constexpr const char* kUploads = "uploads/";
constexpr const char* kTickets = "tickets/";
constexpr const char* kChecked = "checked/";

// The static initialiser runs once even when several threads arrive together, so later calls cost
// just a check.
void initCurl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!done) std::abort();  // bug: libcurl cannot start without it
}

// Works in a single pass, so "&amp;lt;" becomes the text "&lt;" and is not decoded a second time.
// An "&" that starts none of the five entities is kept as it stands.
std::string unescapeXml(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool known = false;
    for (const auto& [name, c] : kEntities) {
      if (s.substr(i, name.size()) == name) {
        out.push_back(c);
        // The loop's own ++i steps over the last character: for "&amp;" at 0, i becomes 4 here and
        // 5 on the next round.
        i += name.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) out.push_back('&');
  }
  return out;
}

// The text of the first <tag> element in `xml` from `from` on; npos in `at` when there is none.
std::string element(std::string_view xml, std::string_view tag, std::size_t from = 0,
                    std::size_t* at = nullptr) {
  // Appended piece by piece: GCC 12 at -O3 takes "<" + std::string(...) for an overlapping copy.
  std::string open = "<", close = "</";
  open.append(tag).push_back('>');
  close.append(tag).push_back('>');
  std::size_t b = xml.find(open, from);
  std::size_t e = b == std::string_view::npos ? b : xml.find(close, b);
  // The position just past the closing tag, which a caller passes back as `from` to find the next
  // element. It also tells an absent element from an empty one, as both return "".
  if (at) *at = e == std::string_view::npos ? e : e + close.size();
  if (e == std::string_view::npos) return "";
  return unescapeXml(xml.substr(b + open.size(), e - b - open.size()));
}

// Gives for instance "HTTP 403 AccessDenied". An answer without a body, such as one to HEAD,
// leaves just the number.
std::string statusText(long status, const std::string& body) {
  std::string code = element(body, "Code");
  return "HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code);
}

// The one-letter names are the stored format that parseTicket reads back, so both must change
// together, and tickets already in the bucket still carry the old ones. "b" is left out when there
// is no base, which keeps "no base" apart from an empty one.
std::string ticketJson(const UploadTicket& t, std::int64_t expires) {
  json j{{"u", t.user_id},   {"p", t.path},      {"h", t.sha256}, {"n", t.size_bytes},
         {"t", t.mime_type}, {"d", t.device_id}, {"e", expires}};
  if (t.base_sha256) j["b"] = *t.base_sha256;
  return j.dump();
}

// at() throws on a missing name and get() on a wrong type, so a damaged ticket ends as an error
// and not as an exception. Apart from "b", a ticket must hold all the names.
base::Result<ReceivedUpload> parseTicket(const std::string& id, const std::string& text) {
  try {
    json j = json::parse(text);
    ReceivedUpload u;
    u.id = id;
    u.ticket.user_id = j.at("u").get<std::string>();
    u.ticket.path = j.at("p").get<std::string>();
    u.ticket.sha256 = j.at("h").get<std::string>();
    u.ticket.size_bytes = j.at("n").get<std::int64_t>();
    u.ticket.mime_type = j.at("t").get<std::string>();
    u.ticket.device_id = j.at("d").get<std::string>();
    if (j.contains("b")) u.ticket.base_sha256 = j.at("b").get<std::string>();
    u.expires = j.at("e").get<std::int64_t>();
    return u;
  } catch (const json::exception&) {
    return base::Error("ticket " + id + " is not readable");
  }
}

// What one request shares with its libcurl callbacks. The pointers borrow objects of request() and
// its caller, so it must not outlive curl_easy_perform.
struct Transfer {
  const std::string* body = nullptr;
  std::size_t sent = 0;
  S3BlobStore::Response* response = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
};

// Returning less than was handed over makes libcurl stop with CURLE_WRITE_ERROR. That is how a
// sink that returns false ends the transfer, and request() turns it into "the reader stopped".
std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view piece(data, size * n);
  // Error answers always go to the body, so that their code can be read.
  if (t->sink != nullptr && t->response->status / 100 == 2) return (*t->sink)(piece) ? piece.size() : 0;
  t->response->body.append(piece);
  return piece.size();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  // One transfer can bring several header blocks, such as an interim 100 before the real answer.
  // Starting afresh at each status line leaves the status and headers of the last one.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->response->status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names do not depend on case, so they are stored in lower case, and lookups such as
    // head()'s "content-length" must use that form.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->response->headers[name] = std::string(value);
  }
  return line.size();
}

// Hands out the body in pieces of the size libcurl asks for. Once everything is sent k is 0, which
// libcurl takes as the end of the data.
std::size_t onRead(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t k = std::min(size * n, t->body->size() - t->sent);
  std::memcpy(data, t->body->data() + t->sent, k);
  t->sent += k;
  return k;
}

}  // namespace

base::Result<S3Location> S3Location::Parse(const std::string& url) {
  auto bad = [&](const std::string& why) {
    return base::Error("--objects must be s3://BUCKET?endpoint=http[s]://HOST[:PORT][&region=REGION]: " +
                       why);
  };
  constexpr std::string_view kScheme = "s3://";
  if (url.rfind(kScheme, 0) != 0) return bad("it does not begin with s3://");
  std::string rest = url.substr(kScheme.size());
  std::size_t q = rest.find('?');
  S3Location loc;
  // Without a "?" q is npos, and substr then takes all of the rest as the bucket name.
  loc.bucket = rest.substr(0, q);
  // Tested ahead of the character rule below, which would reject these too but with a message that
  // does not point to the right place for credentials.
  if (loc.bucket.find('@') != std::string::npos || loc.bucket.find(':') != std::string::npos)
    return bad("credentials never go on the command line (use --objects-key-file or the environment)");
  if (loc.bucket.size() < 3 || loc.bucket.size() > 63) return bad("the bucket name needs 3 to 63 characters");
  for (char c : loc.bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return bad("the bucket name may hold only a-z, 0-9, \"-\" and \".\"");
  }
  std::string query = q == std::string::npos ? "" : rest.substr(q + 1);
  std::stringstream parts(query);
  for (std::string kv; std::getline(parts, kv, '&');) {
    std::size_t eq = kv.find('=');
    // Splits at the first "=", so a value may hold further ones. A part without any "=" becomes a
    // name with an empty value.
    std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "" : kv.substr(eq + 1);
    if (k == "endpoint") {
      loc.endpoint = v;
    } else if (k == "region") {
      loc.region = v;
    } else if (k == "public_endpoint") {
      loc.public_endpoint = v;
    } else {
      return bad("unknown parameter \"" + k + "\"");
    }
  }
  // An endpoint URL split into what requests go to and the Host header they carry.
  auto split = [&](std::string& endpoint, std::string& host, const std::string& name) -> base::Status {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    std::size_t scheme_end = endpoint.find("://");
    std::string scheme = scheme_end == std::string::npos ? "" : endpoint.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return bad("the " + name + " needs http:// or https://");
    host = endpoint.substr(scheme_end + 3);
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
      return bad("the " + name + " is a scheme, a host and a port, without a path or credentials");
    // The Host header leaves out the scheme's default port, as every client sends it.
    std::string port = scheme == "http" ? ":80" : ":443";
    // Under https "store:443" becomes "store", while `endpoint` keeps its port for connecting. The
    // signature covers the Host header, so this text has to equal what the client sends. The size
    // test keeps a host that is nothing but ":443" from becoming empty.
    if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0)
      host.resize(host.size() - port.size());
    return {};
  };
  if (auto s = split(loc.endpoint, loc.host, "endpoint"); !s) return s.error();
  // The service sends its own requests to `endpoint`; presigned URLs carry `public_endpoint`. The
  // two differ when clients reach the store by another address.
  if (loc.public_endpoint.empty()) loc.public_endpoint = loc.endpoint;
  if (auto s = split(loc.public_endpoint, loc.public_host, "public_endpoint"); !s) return s.error();
  // The region becomes one part of the slash-separated SigV4 credential scope, so a slash inside
  // it would shift the parts after it.
  if (loc.region.empty() || loc.region.find_first_of("/ ") != std::string::npos) return bad("bad region");
  return loc;
}

// Fills in just the id and the secret; Open adds the region and the service before the key signs
// anything. A given file is the sole source: the environment is not consulted when the file fails.
base::Result<SigV4Key> LoadS3Key(const std::string& file) {
  SigV4Key key;
  if (file.empty()) {
    for (auto [id, secret] : {std::pair{"NIMBREL_S3_ACCESS_KEY_ID", "NIMBREL_S3_SECRET_ACCESS_KEY"},
                              std::pair{"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}}) {
      const char* a = std::getenv(id);
      const char* s = std::getenv(secret);
      // A pair counts when both halves are set and not empty, so an id from one pair is not joined
      // with a secret from the other. The first complete pair wins.
      if (a && s && *a && *s) {
        key.access_key_id = a;
        key.secret_access_key = s;
        return key;
      }
    }
    return base::Error(
        "no object-store key: set NIMBREL_S3_ACCESS_KEY_ID and NIMBREL_S3_SECRET_ACCESS_KEY (or "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY), or give --objects-key-file");
  }
  std::ifstream in(file);
  if (!in) return base::Error("read object-store key " + file + ": cannot open it");
  for (std::string line; std::getline(in, line);) {
    std::size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
      std::size_t b = s.find_first_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b);
    };
    // The line is cut at its first "=", so "secret_access_key = ab=c" gives "ab=c". When a name
    // appears twice, the later line wins.
    std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    if (k == "access_key_id") key.access_key_id = v;
    if (k == "secret_access_key") key.secret_access_key = v;
  }
  if (key.access_key_id.empty() || key.secret_access_key.empty())
    return base::Error("read object-store key " + file +
                       ": it needs the lines \"access_key_id = ...\" and \"secret_access_key = ...\"");
  return key;
}

base::Result<std::unique_ptr<S3BlobStore>> S3BlobStore::Open(S3Location location, SigV4Key key) {
  initCurl();
  // Both are part of every signature, so they must be in the key before the first request below.
  key.region = location.region;
  key.service = "s3";
  std::unique_ptr<S3BlobStore> s(new S3BlobStore(std::move(location), std::move(key)));
  // An empty key addresses the bucket itself. This first request also tests the endpoint and the
  // key, so wrong settings show at start and not at the first upload.
  auto r = s->request("HEAD", "", {}, {}, "", nullptr);
  if (!r) return r.error().Wrap("open object store");
  if (r->status == 404) {
    // A PUT on the bucket's own path creates it.
    auto made = s->request("PUT", "", {}, {}, "", nullptr);
    if (!made) return made.error().Wrap("open object store");
    if (made->status / 100 != 2)
      return base::Error("open object store: make bucket " + s->location_.bucket + ": " +
                         statusText(made->status, made->body));
  } else if (r->status / 100 != 2) {
    return base::Error("open object store: bucket " + s->location_.bucket + ": " +
                       statusText(r->status, r->body));
  }
  return s;
}

// The bucket stands in the path, as "/bucket/key", and not in the host name. Signing, sending,
// presigning and the copy source all use this one encoded form, so that the path signed is the
// path sent.
std::string S3BlobStore::objectPath(const std::string& key) const {
  return "/" + location_.bucket + (key.empty() ? "" : "/" + SigV4Encode(key, true));
}

base::Result<S3BlobStore::Response> S3BlobStore::request(
    const std::string& method, const std::string& key,
    const std::vector<std::pair<std::string, std::string>>& query,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    const std::function<bool(std::string_view)>* sink) {
  auto what = [&] { return "s3 " + method + " " + (key.empty() ? location_.bucket : key); };
  SigV4Request r{method, location_.host, objectPath(key), query, headers};
  // The headers signed here must reach the store unchanged, and so must the body, whose hash goes
  // into the signature.
  auto signed_headers = SigV4SignHeaders(r, key_, std::time(nullptr), Sha256Hex(body));
  std::string q = SigV4CanonicalQuery(query);
  std::string url = location_.endpoint + r.path + (q.empty() ? "" : "?" + q);

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::Error(what() + ": cannot make a connection handle");
  Response response;
  Transfer t{&body, 0, &response, sink};
  curl_slist* list = nullptr;
  // curl_slist_append copies its text, so the temporary strings may go at once. The list itself
  // must last until the transfer is over.
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  for (const auto& [name, value] : signed_headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // A name with nothing after the colon tells libcurl to leave out a header it would add itself.
  // Here that avoids waiting for a "100 Continue" before a body is sent.
  list = curl_slist_append(list, "Expect:");
  if (method != "PUT" || body.empty()) list = curl_slist_append(list, "Content-Type:");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  // Gives up after 60 seconds below one byte per second. There is no limit on the whole transfer,
  // so a large object may take as long as it needs while bytes still flow.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a store that stops answering
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  if (method == "HEAD") {
    // The answer to HEAD may state a Content-Length for bytes that do not follow; without this
    // libcurl would wait for them.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    // Announces the length up front, also when it is 0, so the body goes out with a Content-Length
    // and not in chunks.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(easy);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && sink != nullptr) return base::Error(what() + ": the reader stopped");
    // errbuf is a local array, so its text outlives the handle freed above. It can be empty, and
    // then the general text for the code is used.
    return base::Error(what() + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  return response;
}

// Gathers all pages of a listing into one map from key to size, ordered by key. A failure on any
// page fails the whole call, so a caller does not mistake part of a listing for all of it.
base::Result<std::map<std::string, std::int64_t>> S3BlobStore::list(const std::string& prefix) {
  std::map<std::string, std::int64_t> out;
  std::string token;
  // The bound ends the loop if a store goes on handing out continuation tokens without end.
  for (int page = 0; page < 100000; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    auto r = request("GET", "", q, {}, "", nullptr);
    if (!r) return r.error();
    if (r->status != 200) return base::Error("s3 list " + prefix + ": " + statusText(r->status, r->body));
    std::size_t at = 0;
    while (true) {
      std::size_t end = 0;
      std::string item = element(r->body, "Contents", at, &end);
      if (end == std::string::npos) break;
      at = end;
      std::string k = element(item, "Key");
      out[k] = std::atoll(element(item, "Size").c_str());
    }
    if (element(r->body, "IsTruncated") != "true") return out;
    token = element(r->body, "NextContinuationToken");
    // Going on with an empty token would ask for the first page again.
    if (token.empty()) return base::Error("s3 list " + prefix + ": a truncated page without a continuation");
  }
  return base::Error("s3 list " + prefix + ": too many pages");
}

// Returns the size, or -1 when the key is absent, so that callers can tell "not there" from a
// request that failed.
base::Result<std::int64_t> S3BlobStore::head(const std::string& key) {
  auto r = request("HEAD", key, {}, {}, "", nullptr);
  if (!r) return r.error();
  if (r->status == 404) return -1;
  if (r->status != 200) return base::Error("s3 HEAD " + key + ": " + statusText(r->status, r->body));
  return std::atoll(r->headers["content-length"].c_str());
}

// The store copies the bytes itself; they do not pass through this process. The source travels in
// a header and the target is the request's own key.
base::Status S3BlobStore::copy(const std::string& from, const std::string& to) {
  auto r = request("PUT", to, {}, {{"x-amz-copy-source", objectPath(from)}}, "", nullptr);
  if (!r) return r.error();
  // A copy can fail after its 200 has been sent; the body then holds an error instead of a result.
  if (r->status != 200 || r->body.find("<Error>") != std::string::npos)
    return base::Error("s3 copy " + from + " to " + to + ": " + statusText(r->status, r->body));
  return {};
}

// A key that is already gone counts as removed, so a cleanup that was interrupted can simply be
// run again.
base::Status S3BlobStore::remove(const std::string& key) {
  auto r = request("DELETE", key, {}, {}, "", nullptr);
  if (!r) return r.error();
  if (r->status / 100 != 2 && r->status != 404)
    return base::Error("s3 DELETE " + key + ": " + statusText(r->status, r->body));
  return {};
}

base::Result<std::string> S3BlobStore::PresignUpload(const UploadTicket& ticket, std::int64_t expires,
                                                     const std::string&) {
  // The id begins with the account's part, which lets ListUploads ask for one account's uploads by
  // prefix.
  std::string id = accountPart(ticket.user_id) + NewId();
  // The ticket is stored before the URL exists: an upload is never received that no one can settle.
  auto put = request("PUT", kTickets + id, {}, {{"Content-Type", "application/json"}},
                     ticketJson(ticket, expires), nullptr);
  if (!put) return put.error().Wrap("store upload ticket");
  if (put->status / 100 != 2)
    return base::Error("store upload ticket: s3 PUT " + std::string(kTickets) + id + ": " +
                       statusText(put->status, put->body));
  {
    std::lock_guard lock(mu_);
    // A size of -1 means that no bytes have arrived yet.
    tickets_[id] = ReceivedUpload{id, ticket, expires, -1};
  }
  // The announced size is among the headers to be signed, which ties the URL to a body of that
  // length. The host must be the public one, as that is where the URL is used.
  SigV4Request r{"PUT",
                 location_.public_host,
                 objectPath(kUploads + id),
                 {},
                 {{"content-length", std::to_string(ticket.size_bytes)}}};
  // SigV4 takes a lifetime in seconds from now, not a point in time: an expiry 900 seconds ahead
  // gives 900. One that has passed gives 1, as 0 or less is not a valid lifetime.
  std::int64_t ttl = std::max<std::int64_t>(1, expires - std::time(nullptr));
  return location_.public_endpoint + r.path + "?" + SigV4PresignQuery(r, key_, std::time(nullptr), ttl);
}

// Computed here without asking the store, so a URL is also made for an object that does not exist;
// its absence shows when the URL is used.
base::Result<std::string> S3BlobStore::PresignDownload(const std::string& sha256, std::int64_t expires,
                                                       const std::string&) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name");
  SigV4Request r{"GET", location_.public_host, objectPath(kObjects + sha256), {}, {}};
  std::int64_t ttl = std::max<std::int64_t>(1, expires - std::time(nullptr));
  return location_.public_endpoint + r.path + "?" + SigV4PresignQuery(r, key_, std::time(nullptr), ttl);
}

// A malformed name and an absent object both give kNotFound, while a failed request keeps its own
// error, so callers can tell "missing" from "could not ask".
base::Result<ObjectInfo> S3BlobStore::Stat(const std::string& sha256) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name", base::ErrorCode::kNotFound);
  auto size = head(kObjects + sha256);
  if (!size) return size.error();
  if (*size < 0) return base::Error("object " + sha256 + " is missing", base::ErrorCode::kNotFound);
  return ObjectInfo{*size};
}

base::Status S3BlobStore::Remove(const std::string& sha256) {
  if (!IsSha256Hex(sha256)) return base::Error("bad object name");
  return remove(kObjects + sha256);
}

// The name follows from the content, so storing the same bytes twice writes the same object again
// and returns the same name.
base::Result<std::string> S3BlobStore::PutBytes(const std::string& bytes) {
  std::string sha = Sha256Hex(bytes);
  // Signed with the body's SHA-256, which the store checks before it keeps the object.
  auto r = request("PUT", kObjects + sha, {}, {{"Content-Type", "application/octet-stream"}}, bytes, nullptr);
  if (!r) return r.error().Wrap("store object");
  if (r->status / 100 != 2) return base::Error("store object: s3 PUT: " + statusText(r->status, r->body));
  return sha;
}

std::string S3BlobStore::accountPart(const std::string& user_id) {
  // A fixed-length name for the account, whatever bytes its id holds.
  return Sha256Hex(user_id).substr(0, 32) + "/";
}

// Has three outcomes: the ticket, an empty optional when the store no longer has it, or an error.
// The lock is not held during the request, so two callers may both fetch a ticket; they then cache
// the same content.
base::Result<std::optional<ReceivedUpload>> S3BlobStore::ticket(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = tickets_.find(id); it != tickets_.end()) return std::optional<ReceivedUpload>(it->second);
  }
  auto r = request("GET", kTickets + id, {}, {}, "", nullptr);
  if (!r) return r.error();
  if (r->status == 404) return std::optional<ReceivedUpload>();  // settled meanwhile
  if (r->status != 200)
    return base::Error("s3 GET " + std::string(kTickets) + id + ": " + statusText(r->status, r->body));
  auto t = parseTicket(id, r->body);
  if (!t) return t.error();
  std::lock_guard lock(mu_);
  tickets_[id] = *t;
  return std::optional<ReceivedUpload>(*t);
}

base::Result<std::vector<ReceivedUpload>> S3BlobStore::ListUploads(const Scope& scope) {
  // Uploads first, then tickets: a ticket is stored before its URL exists, so every upload listed
  // here has its ticket (read by its key, never inferred from a listing) unless it was settled
  // meanwhile. An account's uploads of this service lie below a prefix of their own.
  std::string part = scope.user_id.empty() ? "" : accountPart(scope.user_id);
  auto uploads = list(kUploads + part);
  if (!uploads) return uploads.error();
  // Stays empty when tickets were not listed, which is different from a listing that found none;
  // the branch below depends on that.
  std::optional<std::map<std::string, std::int64_t>> tickets;
  if (!scope.arrived_only) {
    auto listed = list(kTickets + part);
    if (!listed) return listed.error();
    tickets = std::move(*listed);
  }
  // The prefix is made from part of a hash of the user id, so the id in the ticket itself has the
  // last word.
  auto mine = [&](const ReceivedUpload& u) {
    return scope.user_id.empty() || u.ticket.user_id == scope.user_id;
  };
  std::vector<ReceivedUpload> out;
  std::set<std::string> seen;
  for (const auto& [k, size] : *uploads) {
    std::string id = k.substr(std::string(kUploads).size());
    auto known = ticket(id);
    if (!known) return known.error();
    // The result of the removal is ignored because the next listing meets the same key and tries
    // again.
    if (!*known) {
      // Bytes without a ticket: a device that sent them again after its upload was settled.
      (void)remove(k);
      continue;
    }
    // Marked before the owner is checked, so the ticket loops below do not handle this id a second
    // time.
    seen.insert(id);
    if (!mine(**known)) continue;
    (*known)->size_bytes = size;
    out.push_back(**known);
  }
  if (tickets) {
    for (const auto& [k, size] : *tickets) {
      std::string id = k.substr(std::string(kTickets).size());
      // What remains are tickets whose bytes have not arrived; they are reported with size -1.
      if (seen.contains(id)) continue;
      auto known = ticket(id);
      if (!known) return known.error();
      if (!*known || !mine(**known)) continue;
      seen.insert(id);
      (*known)->size_bytes = -1;
      out.push_back(**known);
    }
    // Done just after a listing of all accounts, as a listing of one would make the others'
    // tickets look settled. A ticket cached since the listing may be dropped as well; ticket()
    // then reads it from the store again.
    if (scope.user_id.empty()) {
      // Tickets another instance settled are forgotten here too.
      std::lock_guard lock(mu_);
      std::erase_if(tickets_, [&](const auto& entry) { return !seen.contains(entry.first); });
    }
  } else {
    // With arrived_only the store's tickets are not listed, which saves requests. Uploads still
    // waiting are added from this instance's cache alone, so those known just to another instance
    // are absent.
    std::lock_guard lock(mu_);
    for (const auto& [id, u] : tickets_) {
      if (seen.contains(id) || !mine(u)) continue;
      out.push_back(u);
      out.back().size_bytes = -1;
    }
  }
  return out;
}

base::Result<CheckedBytes> S3BlobStore::HashReceived(const std::string& id) {
  // The bytes are frozen under a key only this check writes before they are read: a device that
  // sends its URL again, or another instance checking the same upload, cannot change them between the
  // check and the copy that follows it.
  std::string key = kChecked + id + "/" + NewId();
  if (auto s = copy(kUploads + id, key); !s) return s.error();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return base::Error("hash an upload");
  }
  std::int64_t size = 0;
  // Hashes and counts each piece as it arrives, so the object is not held in memory whatever its
  // size.
  std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
    size += static_cast<std::int64_t>(piece.size());
    return EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
  };
  auto r = request("GET", key, {}, {}, "", &sink);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finished and freed before the request's result is looked at, so that none of the returns below
  // leaks the context.
  bool hashed = EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!r) return r.error();
  if (r->status != 200) return base::Error("s3 GET " + key + ": " + statusText(r->status, r->body));
  if (!hashed) return base::Error("hash an upload");
  // The key goes back with the digest so that StoreReceived copies the very bytes that were
  // hashed. If a step above fails, the copy stays until DropUpload finds it below the upload's id.
  return CheckedBytes{size, HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)), key};
}

base::Status S3BlobStore::StoreReceived(const CheckedBytes& checked) {
  // The key must lie below the checked prefix, so raw upload bytes cannot be stored under a
  // content name by passing their key.
  if (!IsSha256Hex(checked.sha256) || checked.key.rfind(kChecked, 0) != 0)
    return base::Error("bad object name");
  // Objects are named by their content and written only from checked copies: one that is there
  // already holds these bytes.
  auto there = head(kObjects + checked.sha256);
  if (!there) return there.error();
  if (*there < 0) {
    if (auto s = copy(checked.key, kObjects + checked.sha256); !s) return s;
  }
  // The checked copy has served its purpose whether or not it was needed. If an earlier step
  // failed it is still there, and the call can be repeated.
  return remove(checked.key);
}

base::Status S3BlobStore::DropUpload(const std::string& id) {
  // The received bytes go last: once the ticket is gone they are bytes without a ticket, which the
  // next listing removes, so that nothing is left behind whichever step a crash interrupts.
  auto checked = list(kChecked + id + "/");
  if (!checked) return checked.error();
  // There can be several copies, since each HashReceived call makes one under a new name.
  for (const auto& [key, size] : *checked) {
    if (auto s = remove(key); !s) return s;
  }
  for (const char* prefix : {kTickets, kUploads}) {
    if (auto s = remove(prefix + id); !s) return s;
  }
  // The cache entry goes after the store's keys. An error above returns early and keeps it, and
  // calling again works because remove accepts keys that are already gone.
  std::lock_guard lock(mu_);
  tickets_.erase(id);
  return {};
}

}  // namespace server
