#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace nimbrel {

// Splits off the end of `bytes` that is the start of a UTF-8 sequence cut short by a read, so
// that it is decoded together with the next chunk; returns it (empty when nothing was cut).
QByteArray TakeIncompleteUtf8Tail(QByteArray& bytes);

// DaemonManager keeps one daemon answering on the control socket. When a daemon already
// answers there (one started by hand, by a service manager, or one this app started earlier)
// it is used and none is started. Only when none answers does it run nimbrel-sync as a child
// process: it finds the executable, starts it without arguments, copies its output (standard
// output and standard error) to the app's standard output behind "[daemon] ", restarts it
// after a non-zero exit with delays of 1, 2 and 4 seconds (at most three restarts that each
// follow the previous one within 60 seconds; then "Too many restarts, giving up"), and stops it
// with SIGTERM. While it runs it looks at the socket every two seconds: when the daemon it
// used goes away (its own child after a clean exit, or one it did not start) it starts one.
//
// When it cannot keep a daemon up (the executable is missing or fails to launch, or it gave up
// after quick crashes) it says so in problem() with the path it used; retry() starts again.
//
// Threads: everything runs on the thread that owns the object (the main thread); QProcess
//   delivers output and exit there.
// Blocking: start() waits for the launch (fork and exec) only; a look at the socket is one
//   non-blocking connect; stop() waits for the daemon to exit, and kills it if it has not
//   exited kStopGrace after SIGTERM.
// A stop() cancels a restart that is still pending and is never followed by a restart; a
//   daemon this app did not start is left running.
class DaemonManager : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using OutputSink = std::function<void(const QByteArray&)>;
  static constexpr int kMaxRestartsPerMinute = 3;
  static constexpr std::chrono::seconds kStopGrace{30};
  static constexpr int kWatchIntervalMs = 2000;

  // Why no daemon runs, for the popover: a short headline and the details with the path.
  struct Problem {
    QString headline;
    QString detail;
  };

  // The places searched in order: the app's own folder, /usr/local/bin, ~/.nimbrel/bin and
  // ~/.local/bin. When none exists the bare name is started, which is looked up on PATH.
  static QStringList DefaultCandidates();
  // Writes the bytes to standard output in one write.
  static void WriteStdout(const QByteArray& bytes);

  // Whether a daemon of this user listens on the socket (a full backlog counts as listening).
  static bool DaemonAnswers(const QString& socketPath);

  // socketPath: the control socket looked at; empty means the user's (see IPCClient).
  explicit DaemonManager(QStringList candidates = DefaultCandidates(),
                         OutputSink output = &DaemonManager::WriteStdout, QString socketPath = {},
                         QObject* parent = nullptr);
  ~DaemonManager() override;

  // The first candidate that exists on disk, else "nimbrel-sync".
  QString daemonPath() const;
  // Whether its own child runs.
  bool isRunning() const;
  // Whether it uses a daemon that it did not start (or no longer owns).
  bool isAttached() const { return attached_; }
  qint64 processId() const;
  int restartCount() const { return restart_count_; }
  const std::optional<Problem>& problem() const { return problem_; }
  const QString& socketPath() const { return socket_path_; }

  // Uses the daemon that answers on the socket, or starts one unless its own runs already
  // (both call onReady at once). Otherwise onReady is called one second after a successful
  // launch; when the launch fails it is kept and called once a daemon is up later (attached
  // or started by retry()).
  void start(std::function<void()> onReady = {});
  // After a launch failure or giving up: clears the problem and the count of quick restarts
  // and starts again. Returns false (and does nothing) while a daemon runs or is used.
  Q_INVOKABLE bool retry();
  void stop();

  void setClockForTest(Clock clock) { clock_ = std::move(clock); }
  // Real restart delays are the nominal ones times this factor; the printed texts are not.
  void setDelayScaleForTest(double scale) { delay_scale_ = scale; }
  void setReadyDelayForTest(int ms) { ready_delay_ms_ = ms; }
  void setStopGraceForTest(std::chrono::milliseconds grace) { stop_grace_ = grace; }
  void setWatchIntervalForTest(int ms) { watch_timer_.setInterval(ms); }

 signals:
  void problemChanged();

 private:
  void onOutput();
  void onFinished(QProcess* process, int exitCode, QProcess::ExitStatus exitStatus);
  void maybeRestart();
  void launch();
  void watch();
  void attach();
  void becameReady(int delayMs);
  void setProblem(std::optional<Problem> problem);
  void print(const QString& text);

  // Constant after construction.
  const QStringList candidates_;
  const OutputSink output_;
  const QString socket_path_;

  QPointer<QProcess> process_;
  QByteArray pending_utf8_;  // an incomplete character held back until the next chunk
  QTimer restart_timer_;
  QTimer watch_timer_;
  std::function<void()> on_ready_;  // waits for the first daemon that is up
  std::optional<Problem> problem_;
  QString last_line_;  // the last line the child printed, said when it keeps crashing
  int last_exit_status_ = 0;
  bool attached_ = false;
  bool gave_up_ = false;  // until retry()
  bool stopped_ = false;  // after stop(): nothing is started any more
  bool stopping_ = false;
  int restart_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_restart_time_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  double delay_scale_ = 1.0;
  int ready_delay_ms_ = 1000;
  std::chrono::milliseconds stop_grace_ = kStopGrace;
};

}  // namespace nimbrel
