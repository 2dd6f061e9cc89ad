#pragma once

// FaultHttpServer: a small HTTP/1.1 server on a loopback port for the faults a real service does
// not produce on demand: scripted status codes and bodies, bodies shorter than their declared
// length, endless bodies, stalls, silence. It answers each request with what the test's handler returns
// and records every request it read in full.
//
// Threads: one accepting thread and one thread per connection; the handler runs on the
// connection's thread, possibly on several at once. Everything public is thread-safe.
// Lifetime: the destructor ends stalls, closes every connection and joins all threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing {

struct FaultRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  std::optional<std::string> Header(const std::string& lowerName) const;
};

struct FaultReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce; when larger than the body, the connection closes after the body.
  std::optional<uint64_t> declaredLength;
  bool stall = false;    // after sending the headers and body, hold the connection open, silent
  bool endless = false;  // after the headers, send body bytes without end until the peer leaves
  bool close = false;    // close the connection after this answer
  bool drop = false;     // close the connection without answering at all
  bool silent = false;   // send nothing at all and hold the connection open: a service that hangs

  static FaultReply Status(int status, std::string body = {});
  static FaultReply Json(int status, std::string json);
};

using FaultHandler = std::function<FaultReply(const FaultRequest&)>;

class FaultHttpServer {
 public:
  explicit FaultHttpServer(FaultHandler handler);
  ~FaultHttpServer();
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string BaseURL() const;
  int Port() const { return port_; }

  void SetHandler(FaultHandler handler);
  std::vector<FaultRequest> Requests() const;
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  FaultReply handle(const FaultRequest& request);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  FaultHandler handler_;                // guarded by mu_
  std::vector<FaultRequest> requests_;  // guarded by mu_
  std::vector<int> openFds_;            // guarded by mu_
  std::vector<std::thread> workers_;    // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testing
