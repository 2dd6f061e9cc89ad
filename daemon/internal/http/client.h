#pragma once

// The daemon's one seam to HTTP. Everything that talks to the sync service or to its storage goes
// through a `Client`, so tests can point it at a real server on loopback or at the fault-injecting
// test server, and product code never touches libcurl directly.
//
// Threads: every Client is safe for use from several threads at once; each exchange runs on the
// calling thread and blocks it until the exchange ends.
// Ownership: a Client owns its connections; callers own requests and responses.
// Errors: transport failures (connect, TLS, time limits, a body over its cap, a short upload) are
// returned as base::Error, with code kTimeout for a time limit and kUnavailable when the server could
// not be reached or the connection broke (refused, reset, closed early, name not resolved); an exchange ended
// by its request's stop signal fails with kCancelled; an answer with any HTTP status is a successful
// exchange, and callers judge the status. Error texts name what failed, never a request's headers, body or
// query text, so tokens and pre-signed URL signatures cannot leak through them. Blocking: an exchange ends
// when it completes, fails, reaches the client's limits (Options), or is stopped through Request::stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace http {

// Header name and value pairs, in order. Response header names are lower-case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;             // absolute http:// or https:// URL
  Headers headers;
  std::optional<std::string> body;  // sent with a Content-Length; none sends no body
  // Cap on the answer body read into memory for this request, when smaller than the client's
  // Options::maxBodyBytes: callers that expect a small answer set a small cap.
  std::optional<size_t> maxBodyBytes;
  // When given, Stop() on it ends the exchange within about 50 ms, at any stage (connecting,
  // sending, waiting, reading); the exchange then fails with base::ErrorCode::kCancelled and the
  // text "stopped", and nothing partial is handed out as an answer. A signal stopped before the
  // call sends nothing. Borrowed: it outlives the call.
  const base::StopSignal* stop = nullptr;
};

struct Response {
  long status = 0;
  Headers headers;   // of the final answer, names lower-case
  std::string body;  // whole body (Do), or the refused answer's body (Download)
  // Do only: set when the status and headers arrived but the body did not arrive whole (cut short,
  // over the cap, stalled, or past the time limit). `body` then holds only what was read. A caller
  // that reads the body must check this first; one that only looks at the status may ignore it.
  std::optional<base::Error> bodyError;

  // First value of the header `name` (compared case-insensitively), if present.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Options {
  // Overall limit per exchange: connecting, sending, waiting and reading the whole answer body.
  // Zero means no overall limit.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing the connection (TCP and TLS).
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // An exchange whose transfer rate stays below 1 byte per second for this long fails as stalled.
  // Zero turns the check off. Guards the transfers that have no overall limit.
  std::chrono::milliseconds stallTimeout{0};
  // Cap on an answer body read into memory (Response::body). A larger or endless body fails the
  // exchange. Streaming downloads are not capped; their refused answers are.
  size_t maxBodyBytes = size_t{64} << 20;
  // A PEM file of the certificate authorities to trust in place of the system's; empty trusts the
  // system's. Host names are verified either way.
  std::string trustedCAFile;
};

// Options of the authentication manager's client: 30 seconds per exchange, JSON answers up to
// 256 MiB (a large manifest).
Options ServiceOptions();
// Options of the transfer client (uploads, downloads, deletions): no overall limit, but an
// exchange that moves no data for 60 seconds fails; refused answers up to 1 MiB.
Options TransferOptions();

// Supplies upload content: fills the span and returns how many bytes it wrote, 0 at the end of
// the content, or an error that ends the upload.
using ReadFn = std::function<base::Result<size_t>(std::span<char> buffer)>;
// Receives a download's accepted body in order, chunk by chunk; an error ends the download.
using SinkFn = std::function<base::Status(std::string_view chunk)>;

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and reads the whole answer body into Response::body. Fails when no answer
  // arrived; an answer whose body broke off is returned with Response::bodyError set.
  virtual base::Result<Response> Do(const Request& request) = 0;

  // Sends the request (method usually "PUT") with a body of exactly `size` bytes read from `read`,
  // streamed with a Content-Length of `size`; `request.body` is ignored. Content that ends before
  // `size` bytes or goes on past them fails the exchange ("content shorter/longer than declared
  // size") rather than sending a wrong body. Any failure, also one while reading the answer, is an error.
  virtual base::Result<Response> Upload(const Request& request, const ReadFn& read, int64_t size) = 0;

  // Sends the request and streams the answer body to `sink` only when the status equals
  // `acceptStatus`, checked before the first byte is handed over; any other answer's body is read
  // into Response::body (capped) and nothing reaches the sink. Any failure, also an accepted body
  // that breaks off, is an error: a partial stream never counts as a download.
  virtual base::Result<Response> Download(const Request& request, long acceptStatus, const SinkFn& sink) = 0;
};

// A libcurl client: TLS certificates and host names always verified, only http and https,
// no redirects followed, no signals used, idle connections kept and reused across exchanges and
// threads. Initialises libcurl once per process.
std::unique_ptr<Client> NewCurlClient(const Options& options);

}  // namespace http
