#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class QThreadPool;

namespace nimbrel {

// IPCError is the control client's own failure: its user-facing description is exactly message().
class IPCError {
 public:
  explicit IPCError(QString message) : message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// IPCResult is either the answer's "result" value or an IPCError.
class IPCResult {
 public:
  static IPCResult Ok(QJsonValue value) { return IPCResult(std::move(value), std::nullopt); }
  static IPCResult Fail(QString message) { return IPCResult({}, IPCError(std::move(message))); }

  bool ok() const { return !error_.has_value(); }
  const QJsonValue& value() const { return value_; }
  // Only valid when !ok().
  const IPCError& error() const { return *error_; }

 private:
  IPCResult(QJsonValue value, std::optional<IPCError> error)
      : value_(std::move(value)), error_(std::move(error)) {}
  QJsonValue value_;
  std::optional<IPCError> error_;
};

// IPCClient sends one JSON-RPC request per connection to the daemon's control socket.
//
// Threads: Send() may be called from any thread and returns at once; the exchange runs on a
//   worker thread of the client's own pool, and the completion is called on that worker thread
//   (callers that touch user-interface state move to the main thread themselves). Request ids
//   come from one atomic counter, so concurrent requests carry distinct ids.
// Peer: only a daemon running as the same user is talked to; a socket served by another user
//   fails like a missing daemon, before anything (a password) is sent.
// Errors: the fixed texts "Failed to create socket", "Failed to connect to daemon at <path>",
//   "Failed to send request", "No response from daemon", "Invalid response format"; the JSON
//   reader's own wording for an answer that is not JSON; the daemon's error "message".
// Blocking: SendSync() blocks for at most the receive limit (10 seconds; 40 for "login", 300 for
//   "restore") after its request is written. An answer is read up to its line feed, over as many
//   reads as it takes; a peer that closes early has its bytes parsed as they stand. Writing to a
//   closed peer never raises SIGPIPE.
// Destruction wakes every exchange still in flight (its socket is shut down) and waits for
//   the workers, so no completion runs after the client is gone.
class IPCClient {
 public:
  using Completion = std::function<void(const IPCResult&)>;
  static constexpr std::chrono::milliseconds kReceiveLimit{10'000};
  // The daemon gives a sign-in up to 30 seconds before it answers with the service's cause
  // (a server that does not answer, say); a "login" waits longer than that, so the user reads
  // that cause rather than "No response from daemon".
  static constexpr std::chrono::milliseconds kLoginReceiveLimit{40'000};
  // A restore of many deleted entries (the Undo of a large deletion) answers once every entry was
  // tried, which can take minutes on a slow service.
  static constexpr std::chrono::milliseconds kRestoreReceiveLimit{300'000};
  static constexpr qsizetype kMaxAnswerBytes = 1'048'576;

  // The control socket of the current user: <home>/.nimbrel/daemon.sock.
  static QString DefaultSocketPath();

  explicit IPCClient(QString socketPath = DefaultSocketPath());
  ~IPCClient();
  IPCClient(const IPCClient&) = delete;
  IPCClient& operator=(const IPCClient&) = delete;

  const QString& socketPath() const { return socket_path_; }

  // params: std::nullopt sends no "params" key at all.
  void Send(const QString& method, std::optional<QJsonObject> params, Completion completion);
  IPCResult SendSync(const QString& method, const std::optional<QJsonObject>& params);

  void setReceiveLimitForTest(std::chrono::milliseconds limit) { receive_limit_ = limit; }
  void setLoginReceiveLimitForTest(std::chrono::milliseconds limit) { login_receive_limit_ = limit; }
  // The user a daemon must run as (ours by default). A test names another user so that a socket
  // it serves itself counts as someone else's.
  void setPeerUserForTest(uid_t uid) { peer_uid_ = uid; }

 private:
  IPCResult exchange(int fd, qint64 id, const QString& method, const std::optional<QJsonObject>& params);
  bool registerSocket(int fd);
  void unregisterSocket(int fd);

  // Constant after construction.
  const QString socket_path_;
  std::unique_ptr<QThreadPool> pool_;
  std::chrono::milliseconds receive_limit_ = kReceiveLimit;
  std::chrono::milliseconds login_receive_limit_ = kLoginReceiveLimit;
  uid_t peer_uid_;

  std::atomic<qint64> request_id_{0};

  std::mutex mu_;
  // Guarded by mu_: sockets of exchanges in flight, shut down at destruction.
  std::set<int> open_sockets_;
  bool closing_ = false;
};

}  // namespace nimbrel
