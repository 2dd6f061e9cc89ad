/*
 * Listens on a loopback port and relays each accepted connection to the target port on a thread of
 * its own. acceptLoop and relay record their sockets in openFds_, and the destructor shuts those
 * down to wake threads blocked on them. A socket leaves the list and is closed under mu_, so the
 * destructor never shuts down a descriptor number that has been reused.
 */
#include "tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Copies what `from` has to `to`; false once `from` has ended or either side failed.
bool pump(int from, int to) {
  char buf[64 * 1024];
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("tcp relay: socket");
  sockaddr_in addr = loopback(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("tcp relay: bind");
  if (::listen(listenFd_, 64) != 0) die("tcp relay: listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("tcp relay: getsockname");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  // Set before the shutdown, so that the woken accept sees it. Joining the acceptor next ensures
  // that no worker is added after the swap.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, which each relay needs in order to finish.
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

std::string TcpRelay::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++open_;
    openFds_.push_back(fd);
    // Started while mu_ is held and after the socket is listed, so relay cannot try to remove it
    // first.
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

void TcpRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(targetPort_);
  bool up = server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (up) {
    std::lock_guard lock(mu_);
    // The destructor may already have gone through openFds_; nothing would then wake a poll on
    // this new socket, so the loop is skipped.
    if (stopping_) up = false;
    openFds_.push_back(server);
  }
  while (up) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, including a hangup or error, which recv in pump turns into false.
    if (fds[0].revents != 0 && !pump(client, server)) break;
    if (fds[1].revents != 0 && !pump(server, client)) break;
  }
  // Either side's end ends both, as a proxy's would.
  std::lock_guard lock(mu_);
  for (int fd : {client, server}) {
    if (fd < 0) continue;
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  }
  --open_;
}

}  // namespace testing
