/*
 * Serves scripted HTTP/1.1 replies over loopback, one thread per connection. The accept thread
 * registers each socket and starts a worker, which parses requests out of a growing buffer, has
 * them recorded and answered by the current handler, then turns the reply's flags into normal or
 * faulty traffic. The handler, request log, socket list and worker list are shared under one
 * mutex. Shutdown depends on order: raise the stop flag, end the accept thread, shut down the open
 * sockets, wake the stalled workers, then join them.
 */
#include "fault_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testing {

namespace {

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a departed peer show up as a failed send instead of a SIGPIPE that would
    // end the test process. A send may also take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    // Any other code still gets a well-formed status line, e.g. 503 gives "HTTP/1.1 503 Status".
    default:
      return "Status";
  }
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

// Compares exactly and returns the first match, so the name must be passed in lower case, as
// serve() stores it.
std::optional<std::string> FaultRequest::Header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return std::nullopt;
}

FaultReply FaultReply::Status(int status, std::string body) {
  FaultReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FaultReply FaultReply::Json(int status, std::string json) {
  FaultReply r = Status(status, std::move(json));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FaultHttpServer::FaultHttpServer(FaultHandler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("fault server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("fault server: bind");
  if (::listen(listenFd_, 64) != 0) die("fault server: listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("fault server: getsockname");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultHttpServer::~FaultHttpServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the accept thread has ended, nothing can add to workers_ or openFds_, so the swap below
  // catches every worker.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // Taking mu_ after setting stopping_ also closes a gap: a worker that saw the flag unset is
    // already waiting by now, so the notify reaches it.
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  stopCv_.notify_all();
  // Joined without mu_ held, because each worker locks it on its way out.
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

std::string FaultHttpServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultHttpServer::SetHandler(FaultHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FaultRequest> FaultHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FaultHttpServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A client that gave up before being accepted must not end the loop for the others.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int connection = ++connections_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

FaultReply FaultHttpServer::handle(const FaultRequest& request) {
  // The handler is copied and called without the lock, so it may itself call Requests() or
  // SetHandler(), and a slow one doesn't hold up other connections.
  FaultHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    handler = handler_;
  }
  return handler ? handler(request) : FaultReply::Status(500, "no handler");
}

void FaultHttpServer::serve(int fd, int connection) {
  std::string buffer;
  char chunk[16384];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      FaultRequest req;
      req.connection = connection;
      const std::string head = buffer.substr(0, headerEnd);
      buffer.erase(0, headerEnd + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string requestLine = head.substr(0, lineEnd);
      // The target lies between the first and last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
      // 10, giving the six characters "/a?b=1".
      const size_t sp1 = requestLine.find(' ');
      const size_t sp2 = requestLine.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1) goto done;
      req.method = requestLine.substr(0, sp1);
      req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
          req.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
      }
      // A missing or non-numeric length counts as 0, meaning no body.
      const uint64_t length = std::strtoull(req.Header("content-length").value_or("0").c_str(), nullptr, 10);
      while (buffer.size() < length) {
        if (!fill()) goto done;  // the client gave up mid-body: nothing to answer
      }
      req.body = buffer.substr(0, length);
      // Bytes past the body stay in the buffer as the start of the next request on this
      // connection.
      buffer.erase(0, length);

      const FaultReply reply = handle(req);
      if (reply.drop) goto done;
      if (reply.silent) {
        std::unique_lock lock(mu_);
        stopCv_.wait(lock, [this] { return stopping_.load(); });
        // Leaving the block releases the lock first; the code at done locks mu_ again.
        goto done;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.endless) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        if (!sendAll(fd, out)) goto done;
        // Chunk sizes are hexadecimal: 4000 announces the 0x4000 (16384) bytes that follow. No
        // zero-size chunk is ever sent, so the body never ends properly.
        const std::string piece = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        while (!stopping_ && sendAll(fd, piece)) {
        }
        goto done;
      }
      const uint64_t declared = reply.declaredLength.value_or(reply.body.size());
      if (reply.status != 204 && !(reply.status >= 100 && reply.status < 200)) {
        out += "Content-Length: " + std::to_string(declared) + "\r\n";
      }
      out += "\r\n" + reply.body;
      if (!sendAll(fd, out)) goto done;
      if (reply.stall) {
        std::unique_lock lock(mu_);
        stopCv_.wait(lock, [this] { return stopping_.load(); });
        goto done;
      }
      // With a 3-byte body and a declared length of 10, the client would wait for 7 more bytes;
      // closing makes it see a truncated body.
      if (reply.close || declared > reply.body.size()) goto done;
    }
  }
done:
  std::lock_guard lock(mu_);
  // Removal and close share one lock, so the destructor can't shut down a descriptor number
  // already reused elsewhere.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

}  // namespace testing
