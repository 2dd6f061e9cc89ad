/*
 * A control server for tests that listens on a Unix socket and answers as the test's script says.
 * One thread accepts connections and starts a worker for each, which reads one request line,
 * records it, asks the script for a reply and plays it out. The mutex guards the script, the
 * recorded lines, the open descriptors and the stop and release flags; the condition variable
 * wakes workers that hold back their answer.
 */
#include "scripted_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace nimbrel::testing {

namespace {

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a client that has hung
// up into an error, which ends the write quietly, instead of a SIGPIPE that would kill the test
// process.
void writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

}  // namespace

ScriptedServer::ScriptedServer(QString path, Script script)
    : path_(std::move(path)), script_(std::move(script)) {
  // A socket file left at this path would make bind() fail.
  QFile::remove(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = path_.toUtf8();
  std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof(addr.sun_path) - 1));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    qFatal("scripted server: cannot listen on %s: %s", p.constData(), std::strerror(errno));
  }
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) qFatal("scripted server: pipe");
  // Started last, since the loop uses the socket and the pipe at once. Clients can connect as soon
  // as the constructor returns, because the socket already listens.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Ends any recv() or send() a worker is blocked in. The lock is released before the joins, as
    // workers need it to finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
  // The acceptor goes first: only it adds to workers_, so the list is fixed when the next loop
  // walks it.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
  QFile::remove(path_);
}

void ScriptedServer::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<QByteArray> ScriptedServer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<QJsonObject> ScriptedServer::requests() const {
  std::vector<QJsonObject> out;
  // A line that is not a JSON object yields an empty object, so the result keeps one entry per
  // line.
  for (const auto& line : lines()) out.push_back(QJsonDocument::fromJson(line).object());
  return out;
}

std::vector<QString> ScriptedServer::methods() const {
  std::vector<QString> out;
  for (const auto& r : requests()) out.push_back(r.value("method").toString());
  return out;
}

// The flag stays set until a held connection takes it, so a release that comes before the request
// is not lost. Each call lets one held connection go.
void ScriptedServer::Release(const QByteArray& bytes) {
  {
    std::lock_guard lock(mu_);
    released_ = true;
    release_bytes_ = bytes;
  }
  cv_.notify_all();
}

void ScriptedServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Such a connection leaves no trace in lines().
    if (close_on_accept_) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor's shutdown pass would be missed by it, and its
    // worker could block in recv() for good.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  QByteArray line;
  char buf[4096];
  while (!line.contains('\n')) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    line.append(buf, n);
  }
  Reply reply;
  {
    std::unique_lock lock(mu_);
    // A line cut short by the client is not recorded, though the script is still asked.
    if (line.contains('\n')) lines_.push_back(line);
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    // Runs under the lock, so a script must not call lines(), setScript() or Release() on this
    // server: the mutex is not recursive.
    if (script_) reply = script_(request);
  }
  switch (reply.kind) {
    case Reply::Kind::kAnswer:
    case Reply::Kind::kCloseEarly:
      writeAll(fd, reply.bytes);
      break;
    case Reply::Kind::kSplit: {
      // An answer of 11 bytes goes out as 5 and then 6.
      const qsizetype half = reply.bytes.size() / 2;
      writeAll(fd, reply.bytes.left(half));
      // A pause, so that the client sees the answer arrive in two reads.
      pollfd pfd{fd, 0, 0};
      ::poll(&pfd, 1, 150);
      writeAll(fd, reply.bytes.mid(half));
      break;
    }
    case Reply::Kind::kSilent: {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
      break;
    }
    case Reply::Kind::kHold: {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || released_; });
      const QByteArray bytes = release_bytes_;
      released_ = false;
      // Writing without the lock keeps a slow client from holding up the other connections.
      lock.unlock();
      writeAll(fd, bytes);
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the close, so the destructor cannot shut down a descriptor number that has
    // since been reused.
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

QByteArray ScriptedServer::Result(const QJsonObject& result, qint64 id) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}})
             .toJson(QJsonDocument::Compact) +
         "\n";
}

QByteArray ScriptedServer::Error(const QString& message, qint64 id) {
  return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"},
                                   {"error", QJsonObject{{"code", -1}, {"message", message}}},
                                   {"id", id}})
             .toJson(QJsonDocument::Compact) +
         "\n";
}

// Holds just the keys StatusResponse::Decode() requires; the optional ones are left out.
QJsonObject ScriptedServer::Status(const char* state, qint64 up, qint64 down) {
  return QJsonObject{{"state", state},
                     {"pendingUploads", up},
                     {"pendingDownloads", down},
                     {"syncFolder", "~/Nimbrel"},
                     {"serverUrl", "http://localhost"}};
}

}  // namespace nimbrel::testing
