#include "ipc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QThreadPool>
#include <cerrno>
#include <cstring>

namespace nimbrel {

namespace {

// Closes the descriptor on every path out of an exchange.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a daemon that has gone away must fail the request, not kill the app.
    const ssize_t n =
        ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

QString IPCClient::DefaultSocketPath() { return QDir::homePath() + "/.nimbrel/daemon.sock"; }

IPCClient::IPCClient(QString socketPath)
    : socket_path_(std::move(socketPath)), pool_(std::make_unique<QThreadPool>()), peer_uid_(::geteuid()) {
  // Polls pile up while a daemon is slow to answer; a few workers keep a button's request
  // from queueing behind them.
  pool_->setMaxThreadCount(8);
  pool_->setExpiryTimeout(30'000);
}

IPCClient::~IPCClient() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  pool_->waitForDone();
}

void IPCClient::Send(const QString& method, std::optional<QJsonObject> params, Completion completion) {
  pool_->start([this, method, params = std::move(params), completion = std::move(completion)] {
    const IPCResult result = SendSync(method, params);
    if (completion) completion(result);
  });
}

bool IPCClient::registerSocket(int fd) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  open_sockets_.insert(fd);
  return true;
}

void IPCClient::unregisterSocket(int fd) {
  std::lock_guard lock(mu_);
  open_sockets_.erase(fd);
}

IPCResult IPCClient::SendSync(const QString& method, const std::optional<QJsonObject>& params) {
  const qint64 id = ++request_id_;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IPCResult::Fail("Failed to create socket");
  FdCloser closer(fd);
  if (!registerSocket(fd)) return IPCResult::Fail("No response from daemon");
  IPCResult result = exchange(fd, id, method, params);
  unregisterSocket(fd);
  return result;
}

IPCResult IPCClient::exchange(int fd, qint64 id, const QString& method,
                              const std::optional<QJsonObject>& params) {
  const QString connectError = "Failed to connect to daemon at " + socket_path_;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = socket_path_.toUtf8();
  // A path that does not fit would silently address a different, truncated path.
  if (path.size() >= static_cast<qsizetype>(sizeof(addr.sun_path))) {
    return IPCResult::Fail(connectError);
  }
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return IPCResult::Fail(connectError);
  // Requests carry the password: talk only to a daemon of our own user, never to a socket that
  // someone else put in place.
  ucred peer{};
  socklen_t peerSize = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != peer_uid_) {
    return IPCResult::Fail(connectError);
  }

  QJsonObject request{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (params) request.insert("params", *params);
  QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact);
  line.append('\n');
  if (!writeAll(fd, line)) return IPCResult::Fail("Failed to send request");

  // Read up to the answer's line feed within one overall limit, however the daemon's write
  // is split on the way.
  QByteArray answer;
  const auto deadline = std::chrono::steady_clock::now() + (method == "login"     ? login_receive_limit_
                                                            : method == "restore" ? kRestoreReceiveLimit
                                                                                  : receive_limit_);
  char buf[16 * 1024];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed by the daemon, or shut down by our destructor
    answer.append(buf, n);
    if (answer.contains('\n') || answer.size() >= kMaxAnswerBytes) break;
  }
  if (answer.isEmpty()) return IPCResult::Fail("No response from daemon");
  const qsizetype lf = answer.indexOf('\n');
  if (lf >= 0) answer.truncate(lf + 1);
  if (answer.size() > kMaxAnswerBytes) answer.truncate(kMaxAnswerBytes);

  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(answer, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return IPCResult::Fail(parseError.errorString());
  }
  if (!doc.isObject()) return IPCResult::Fail("Invalid response format");
  const QJsonObject obj = doc.object();
  const QJsonValue error = obj.value("error");
  if (error.isObject()) {
    const QJsonValue message = error.toObject().value("message");
    if (message.isString()) return IPCResult::Fail(message.toString());
  }
  if (obj.contains("result")) return IPCResult::Ok(obj.value("result"));
  return IPCResult::Ok(QJsonObject{});
}

}  // namespace nimbrel
