#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::testing {

// A control socket that answers each connection as the test scripts it: one request line is
// read, then the reply decides what happens.
class ScriptedServer {
 public:
  struct Reply {
    enum class Kind {
      kAnswer,      // write `bytes` in one write, then close
      kSplit,       // write `bytes` in two writes with a pause between, then close
      kCloseEarly,  // write `bytes` (possibly nothing) and close without a line feed
      kSilent,      // answer nothing and keep the connection open until the server stops
      kHold,        // wait until Release() is called, then answer with what it gives
    };
    Kind kind = Kind::kAnswer;
    QByteArray bytes;
  };
  using Script = std::function<Reply(const QJsonObject& request)>;

  // Listens on `path` (removed first if it exists).
  explicit ScriptedServer(QString path, Script script = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void setScript(Script script);
  // The raw request lines received so far, line feeds included.
  std::vector<QByteArray> lines() const;
  std::vector<QJsonObject> requests() const;
  std::vector<QString> methods() const;
  // Answers every connection waiting in kHold with `bytes`.
  void Release(const QByteArray& bytes);
  // Accepts connections and closes each at once, before reading anything.
  void setCloseOnAcceptForTest(bool on) { close_on_accept_ = on; }

  static QByteArray Result(const QJsonObject& result, qint64 id = 1);
  static QByteArray Error(const QString& message, qint64 id = 1);
  static QJsonObject Status(const char* state, qint64 up = 0, qint64 down = 0);

 private:
  void acceptLoop();
  void serve(int fd);

  const QString path_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> close_on_accept_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<QByteArray> lines_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  bool released_ = false;
  QByteArray release_bytes_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace nimbrel::testing
