#pragma once

// WsTestServer: a bare WebSocket server on a loopback port, for the event-stream faults that the
// real service does not produce on demand: a refused or unanswered handshake, messages that are
// not envelopes, floods, binary frames, and a peer that drops the connection. It records the
// handshake's Authorization header and every data frame the client sends.
//
// Threads: one accepting thread and one thread per connection; everything public is thread-safe.
// Lifetime: the destructor closes every connection and joins all threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing {

class WsTestServer {
 public:
  enum class Mode {
    kAccept,  // complete the handshake
    kRefuse,  // answer the handshake with 401
    kSilent,  // accept the TCP connection and never answer
  };

  explicit WsTestServer(Mode mode = Mode::kAccept);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  void SetMode(Mode mode);
  // "http://127.0.0.1:PORT", the form of a server URL.
  std::string BaseURL() const;

  // Waits until `n` handshakes have completed in total.
  bool WaitForSessions(int n, std::chrono::milliseconds timeout);
  // Sends one frame on the newest session; false when it is gone.
  bool Send(std::string_view payload, bool binary = false);
  // Closes every session's socket without a close frame.
  void DropSessions();
  // Waits until the newest session's client has gone (its socket read ended).
  bool WaitForClientGone(std::chrono::milliseconds timeout);
  // Waits until the client has sent `n` data frames in total.
  bool WaitForReceived(std::size_t n, std::chrono::milliseconds timeout);

  std::vector<std::string> Received() const;
  // The request target and Authorization value of each handshake request read, in order.
  std::vector<std::string> Targets() const;
  std::vector<std::string> Authorizations() const;

 private:
  struct Session {
    int fd = -1;
    bool gone = false;
  };

  void acceptLoop();
  void serve(int fd);
  void readFrames(int fd, std::size_t session);
  bool writeAll(int fd, std::string_view bytes);

  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;                                // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<Session> sessions_;            // guarded by mu_
  std::vector<int> fds_;                     // guarded by mu_: every accepted socket
  std::vector<std::string> received_;        // guarded by mu_
  std::vector<std::string> targets_;         // guarded by mu_
  std::vector<std::string> authorizations_;  // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_
  std::mutex writeMu_;                       // one frame written at a time
  std::thread acceptor_;
};

}  // namespace testing
