/*
 * Runs a small WebSocket peer on raw POSIX sockets. The constructor binds and starts the accepting
 * thread, which gives each connection a worker; the worker reads the HTTP request, acts on the
 * mode in force at that moment and, once it has answered 101, loops over client frames until the
 * stream ends. Workers record what they see under mu_ and signal cv_, where the waiting calls of
 * the test's thread sleep. Registered sockets are only shut down while threads run; their
 * descriptors stay open until the destructor has joined everything.
 */
#include "ws_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace testing {
namespace {

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// Builds the handshake's proof: SHA-1 over the client's key plus the protocol's fixed suffix, in
// base64. The 20 digest bytes become 28 characters, and the returned count leaves out the
// terminating NUL.
std::string acceptKey(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// Loops because recv may deliver fewer bytes than asked. End of stream gives false, which is also
// how a shutdown from another thread releases a blocked worker.
bool readExact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WsTestServer::WsTestServer(Mode mode) : mode_(mode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    std::perror("bug: WsTestServer cannot listen");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WsTestServer::~WsTestServer() {
  std::vector<std::thread> workers;
  {
    // The flag and the shutdowns share one lock with the check in acceptLoop, so a new socket is
    // either in fds_ already or is closed there by the accepting thread.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the workers are collected, since this thread is the one that adds to workers_.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without mu_; a worker needs that mutex to finish, and
    // joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  // Closed only after the joins, so that no descriptor number can be reused while a worker still
  // reads from it.
  for (int fd : fds_) ::close(fd);
}

void WsTestServer::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string WsTestServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void WsTestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void WsTestServer::serve(int fd) {
  std::string request;
  char c;
  // Reads one byte at a time to stop exactly after the blank line; anything beyond it belongs to
  // readFrames, which reads the socket directly.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (request.size() > 64 * 1024 || !readExact(fd, &c, 1)) return;
    request.push_back(c);
  }
  std::string key;
  std::string authorization;
  std::string target;
  std::size_t lineStart = 0;
  for (bool first = true;; first = false) {
    std::size_t lineEnd = request.find("\r\n", lineStart);
    if (lineEnd == std::string::npos || lineEnd == lineStart) break;
    std::string_view line(request.data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      auto a = line.find(' ');
      auto b = line.rfind(' ');
      // For "GET /events HTTP/1.1", a is 3 and b is 11, so seven characters from index 4 give
      // "/events". With a single space the target stays empty.
      if (a != std::string_view::npos && b > a) target = std::string(line.substr(a + 1, b - a - 1));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(std::string(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "sec-websocket-key") key = value;
    if (name == "authorization") authorization = value;
  }

  Mode mode;
  std::size_t session = 0;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    // Both lists grow under one lock, before the mode is acted on, so equal indexes describe the
    // same request and refused or silent ones count too. A missing header is stored as an empty
    // string.
    targets_.push_back(target);
    authorizations_.push_back(authorization);
  }
  if (mode == Mode::kSilent) {
    // Discards input and keeps the connection open until the client leaves or the destructor shuts
    // it down.
    while (readExact(fd, &c, 1)) {
    }
    return;
  }
  if (mode == Mode::kRefuse) {
    writeAll(fd,
             "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
             "Connection: close\r\n\r\n{\"error\":\"unauthorized\"}");
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Registered before the answer, so that a client that has seen its handshake complete can be
  // sent frames at once.
  {
    std::lock_guard lock(mu_);
    // An index rather than a reference, because sessions_ may reallocate; entries are never
    // removed, so it stays valid.
    session = sessions_.size();
    sessions_.push_back(Session{fd, false});
  }
  cv_.notify_all();
  if (!writeAll(fd,
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                    acceptKey(key) + "\r\n\r\n")) {
    std::lock_guard lock(mu_);
    sessions_[session].gone = true;
    return;
  }
  readFrames(fd, session);
  {
    std::lock_guard lock(mu_);
    sessions_[session].gone = true;
  }
  cv_.notify_all();
}

// Client frames are masked; payloads of data frames are recorded, a close frame ends the session.
void WsTestServer::readFrames(int fd, std::size_t /*session*/) {
  for (;;) {
    unsigned char head[2];
    if (!readExact(fd, reinterpret_cast<char*>(head), 2)) return;
    int opcode = head[0] & 0x0f;
    uint64_t size = head[1] & 0x7f;
    // 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126, 0x01, 0x2C means
    // 300.
    if (size == 126) {
      unsigned char ext[2];
      if (!readExact(fd, reinterpret_cast<char*>(ext), 2)) return;
      size = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (size == 127) {
      unsigned char ext[8];
      if (!readExact(fd, reinterpret_cast<char*>(ext), 8)) return;
      size = 0;
      for (unsigned char b : ext) size = (size << 8) | b;
    }
    // Checked before the payload is allocated; exactly 1 MiB still passes.
    if (size > (1u << 20)) return;
    // A zero mask makes the XOR below a no-op for an unmasked frame.
    unsigned char mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) != 0 && !readExact(fd, reinterpret_cast<char*>(mask), 4)) return;
    std::string payload(size, '\0');
    if (size > 0 && !readExact(fd, payload.data(), size)) return;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == 8) return;
    // Frames with other opcodes, such as pings, are consumed but neither recorded nor answered.
    if (opcode == 1 || opcode == 2) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(payload);
      }
      cv_.notify_all();
    }
  }
}

bool WsTestServer::writeAll(int fd, std::string_view bytes) {
  // Held until the whole buffer is out, since a partial send could otherwise let another thread's
  // bytes into the middle.
  std::lock_guard lock(writeMu_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WsTestServer::WaitForSessions(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Sessions that have ended still count, as sessions_ never shrinks; a timeout gives false.
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(sessions_.size()) >= n; });
}

bool WsTestServer::Send(std::string_view payload, bool binary) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (sessions_.empty() || sessions_.back().gone) return false;
    fd = sessions_.back().fd;
  }
  std::string frame;
  // The high bit marks a complete message; the low bits are opcode 2 for binary or 1 for text.
  frame.push_back(static_cast<char>(binary ? 0x82 : 0x81));
  // Picks the shortest length form, with the mask bit clear as for any server frame: 300 becomes
  // 126, 0x01, 0x2C, and 70000 becomes 127 and eight bytes ending 0x01, 0x11, 0x70.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff));
  }
  frame.append(payload);
  return writeAll(fd, frame);
}

void WsTestServer::DropSessions() {
  std::lock_guard lock(mu_);
  // Only shuts down: each worker's read then ends and marks its session gone, so WaitForClientGone
  // can be used to wait for that.
  for (const auto& s : sessions_) ::shutdown(s.fd, SHUT_RDWR);
}

bool WsTestServer::WaitForClientGone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Looks at the newest session each time it wakes, so after a reconnect it waits for the new
  // connection to end.
  return cv_.wait_for(lock, timeout, [&] { return !sessions_.empty() && sessions_.back().gone; });
}

bool WsTestServer::WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<std::string> WsTestServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> WsTestServer::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> WsTestServer::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

}  // namespace testing
