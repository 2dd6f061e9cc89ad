#pragma once

// TcpRelay: a loopback TCP relay in front of a real server, so that a test can see how its client uses
// connections. Every connection accepted on its own port is joined to a fresh connection to the target
// port, and bytes are copied both ways until either side closes; the relay counts what it accepted.
//
// Threads: one accepting thread and one thread per relayed connection. Everything public is
// thread-safe.
// Lifetime: the destructor closes every connection and joins all threads.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string BaseURL() const;
  int Port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Relayed connections that neither side has closed yet.
  int OpenConnections() const { return open_.load(); }

 private:
  void acceptLoop();
  void relay(int client);

  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::vector<int> openFds_;          // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testing
