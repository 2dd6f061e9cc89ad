#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "http/client.h"

namespace http {

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

// What a caller may branch on for a failed exchange: a time limit, or a service that could not be
// reached or went away mid-exchange (kUnavailable). Anything else (TLS verification, a malformed
// URL, a refused protocol) is no passing outage.
base::ErrorCode transportCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::ErrorCode::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:  // a kept connection died and an upload could not be sent again
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return base::ErrorCode::kUnavailable;
    default:
      return base::ErrorCode::kOther;
  }
}

}  // namespace

Options ServiceOptions() {
  Options o;
  o.timeout = std::chrono::seconds(30);
  o.maxBodyBytes = size_t{256} << 20;
  return o;
}

Options TransferOptions() {
  Options o;
  o.timeout = std::chrono::milliseconds(0);
  o.stallTimeout = std::chrono::seconds(60);
  o.maxBodyBytes = size_t{1} << 20;
  return o;
}

namespace {

constexpr size_t kMaxIdleHandles = 8;
constexpr long kTransferBufferBytes = 256 * 1024;  // per exchange that streams a file

CURLcode globalInit() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (lower(h.first) == lower(std::string(name))) return true;
  }
  return false;
}

// State of one exchange, reached from libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  Response response;
  size_t maxBody = 0;
  bool bodyTooLarge = false;
  bool headersDone = false;  // the final answer's header block has ended
  // The exchange's stop signal, looked at for every piece of a body too: libcurl may pass a whole
  // socket buffer of pieces in one go, and a stop is to end the transfer within one piece.
  const base::StopSignal* stop = nullptr;
  bool stopped = false;

  // Download mode.
  const SinkFn* sink = nullptr;
  long acceptStatus = 0;
  std::optional<base::Error> sinkError;

  // Upload mode.
  const ReadFn* read = nullptr;
  int64_t remaining = 0;
  std::optional<base::Error> readError;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx or a proxy's answer): only the final answer's headers count.
    ex->response.headers.clear();
    ex->headersDone = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    ex->headersDone = status >= 200;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return n;
}

bool appendCapped(Exchange* ex, std::string_view chunk) {
  std::string& body = ex->response.body;
  if (body.size() + chunk.size() > ex->maxBody) {
    ex->bodyTooLarge = true;
    return false;
  }
  // A body of announced length is held in one allocation of its size: growing by doubling would
  // hold up to twice a large answer (a manifest of many files), and three times while it moves.
  if (body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<uint64_t>(length) <= ex->maxBody) {
      body.reserve(static_cast<size_t>(length));
    }
  }
  body.append(chunk);
  return true;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->stop != nullptr && ex->stop->stopped()) {
    ex->stopped = true;
    return 0;
  }
  std::string_view chunk(data, n);
  if (ex->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == ex->acceptStatus) {
      auto st = (*ex->sink)(chunk);
      if (!st) {
        ex->sinkError = st.error();
        return 0;
      }
      return n;
    }
  }
  return appendCapped(ex, chunk) ? n : 0;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop != nullptr && ex->stop->stopped()) {
    ex->stopped = true;
    return CURL_READFUNC_ABORT;
  }
  const size_t room = std::min<size_t>(size * count, static_cast<size_t>(ex->remaining));
  size_t filled = 0;
  while (filled < room) {
    auto got = (*ex->read)(std::span<char>(buffer + filled, room - filled));
    if (!got) {
      ex->readError = got.error().Wrap("read upload content");
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      ex->readError = base::Error("content shorter than declared size");
      return CURL_READFUNC_ABORT;
    }
    filled += std::min(*got, room - filled);
  }
  ex->remaining -= static_cast<int64_t>(filled);
  if (ex->remaining == 0) {
    // The declared length is reached: content that goes on would be cut off silently.
    char probe = 0;
    auto more = (*ex->read)(std::span<char>(&probe, 1));
    if (!more) {
      ex->readError = more.error().Wrap("read upload content");
      return CURL_READFUNC_ABORT;
    }
    if (*more != 0) {
      ex->readError = base::Error("content longer than declared size");
      return CURL_READFUNC_ABORT;
    }
  }
  return filled;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const Options& options) : options_(options), initCode_(globalInit()) {
    if (initCode_ != CURLE_OK) return;
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lockShare);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlockShare);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlClient() override {
    for (Handle h : idle_) destroy(h);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  base::Result<Response> Do(const Request& request) override {
    Exchange ex;
    ex.maxBody = bodyCap(request);
    return perform(request, ex);
  }

  base::Result<Response> Upload(const Request& request, const ReadFn& read, int64_t size) override {
    if (size < 0) return base::Error("negative upload size");
    if (size == 0) {
      // libcurl never asks for the content of an empty body, so check here that there is none.
      char probe = 0;
      auto more = read(std::span<char>(&probe, 1));
      if (!more) return more.error().Wrap("read upload content");
      if (*more != 0) return base::Error("content longer than declared size");
    }
    Exchange ex;
    ex.maxBody = bodyCap(request);
    ex.read = &read;
    ex.remaining = size;
    return perform(request, ex);
  }

  base::Result<Response> Download(const Request& request, long acceptStatus, const SinkFn& sink) override {
    Exchange ex;
    ex.maxBody = bodyCap(request);
    ex.sink = &sink;
    ex.acceptStatus = acceptStatus;
    return perform(request, ex);
  }

 private:
  // libcurl takes a share's lock in one callback and gives it back in the other.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->shareLocks_[static_cast<size_t>(data) % kLocks].Lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<CurlClient*>(user)->shareLocks_[static_cast<size_t>(data) % kLocks].Unlock();
  }

  size_t bodyCap(const Request& request) const {
    return std::min(request.maxBodyBytes.value_or(options_.maxBodyBytes), options_.maxBodyBytes);
  }

  // An exchange runs on a multi handle of its own, so that it can wait for its socket and its stop
  // signal alike. The pair stays together: the multi handle holds the open connections, and
  // handing the pair out again reuses them.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  static void destroy(Handle h) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  }

  std::optional<Handle> acquire() {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        Handle h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      destroy(h);
      return std::nullopt;
    }
    return h;
  }

  void release(Handle h) {
    curl_easy_reset(h.easy);  // drops options; the connections stay with the multi handle
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    destroy(h);
  }

  // Drives the exchange to its end, or until `stop` is given (`stopped` is set then).
  static CURLcode run(Handle h, const base::StopSignal* stop, bool& stopped) {
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    for (;;) {
      if (stop != nullptr && stop->stopped()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        code = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) code = msg->data.result;
        }
        break;
      }
      // Without a stop signal, libcurl's own timers decide; with one, it is looked at this often.
      const int waitMs = stop != nullptr ? kStopCheckMs : 1000;
      if (curl_multi_poll(h.multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    curl_multi_remove_handle(h.multi, h.easy);
    return code;
  }

  base::Result<Response> perform(const Request& request, Exchange& ex) {
    if (initCode_ != CURLE_OK) return base::Error(std::string("init http: ") + curl_easy_strerror(initCode_));
    // Header values carry tokens from the service; a line break in one would smuggle in headers
    // of the sender's choosing. The value itself is never echoed.
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || name.find_first_of(":\r\n", 0) != std::string::npos ||
          name.find('\0') != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
          value.find('\0') != std::string::npos) {
        return base::Error("invalid value for header \"" +
                           (name.find_first_of("\r\n") == std::string::npos ? name : "?") + "\"");
      }
    }
    if (request.stop != nullptr && request.stop->stopped()) return stoppedError();
    auto handle = acquire();
    if (!handle) return base::Error("init http: cannot create a handle");
    CURL* easy = handle->easy;
    ex.easy = easy;

    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // libcurl adds no header of its own choosing beyond the standard ones: no form content type
    // for bodies without one, and no "Expect: 100-continue" that some servers never answer.
    if (!hasHeader(request.headers, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.trustedCAFile.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.trustedCAFile.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    if (options_.stallTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // libcurl counts the stall time in whole seconds.
      const auto secs = std::max<long>(1, static_cast<long>((options_.stallTimeout.count() + 999) / 1000));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, secs);
    }
    if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

    if (ex.read != nullptr || ex.sink != nullptr) {
      // Bodies of files move in large pieces: fewer callbacks, writes and hash updates per megabyte.
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kTransferBufferBytes);
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferBytes);
    }
    if (ex.read != nullptr) {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.remaining));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &ex);
      if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body.has_value()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool stopped = false;
    ex.stop = request.stop;
    const CURLcode code = run(*handle, request.stop, stopped);
    stopped = stopped || ex.stopped;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || stopped) {
      // A failed or stopped exchange may leave its connection in an unknown state: do not keep it.
      destroy(*handle);
    } else {
      release(*handle);
    }

    if (stopped) return stoppedError();
    if (ex.readError) return *ex.readError;
    if (ex.sinkError) return *ex.sinkError;
    std::optional<base::Error> failure;
    if (ex.bodyTooLarge) {
      failure = base::Error("response body exceeds " + std::to_string(ex.maxBody) + " bytes");
    } else if (code != CURLE_OK) {
      std::string text =
          errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
      failure = base::Error(std::move(text), transportCode(code));
    }
    ex.response.status = status;
    if (failure) {
      // Only a plain exchange hands out an answer whose body broke off; uploads and downloads fail.
      const bool plainExchange = ex.read == nullptr && ex.sink == nullptr;
      if (!plainExchange || !ex.headersDone) return *failure;
      ex.response.bodyError = std::move(failure);
    }
    return std::move(ex.response);
  }

  static base::Error stoppedError() { return base::Error("stopped", base::ErrorCode::kCancelled); }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  static constexpr int kStopCheckMs = 50;

  const Options options_;
  const CURLcode initCode_;
  CURLSH* share_ = nullptr;
  std::array<base::Mutex, kLocks> shareLocks_;

  base::Mutex mu_;
  std::vector<Handle> idle_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Client> NewCurlClient(const Options& options) {
  return std::make_unique<CurlClient>(options);
}

}  // namespace http
