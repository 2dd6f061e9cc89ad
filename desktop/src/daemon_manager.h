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

// DaemonManager runs the daemon nimbrel-sync as a child process: it finds the executable,
// starts it without arguments, copies its output (standard output and standard error) to the
// app's standard output behind "[daemon] ", restarts it after a non-zero exit with delays of
// 1, 2 and 4 seconds (at most three restarts that each follow the previous one within 60
// seconds; then "Too many restarts, giving up"), and stops it with SIGTERM.
//
// Threads: everything runs on the thread that owns the object (the main thread); QProcess
//   delivers output and exit there.
// Blocking: start() waits for the launch (fork and exec) only; stop() waits for the daemon to
//   exit, and kills it if it has not exited kStopGrace after SIGTERM.
// A stop() cancels a restart that is still pending and is never followed by a restart.
class DaemonManager : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using OutputSink = std::function<void(const QByteArray&)>;
  static constexpr int kMaxRestartsPerMinute = 3;
  static constexpr std::chrono::seconds kStopGrace{30};

  // The places searched in order: the app's own folder, /usr/local/bin, ~/.nimbrel/bin and
  // ~/.local/bin. When none exists the bare name is started, which is looked up on PATH.
  static QStringList DefaultCandidates();
  // Writes the bytes to standard output in one write.
  static void WriteStdout(const QByteArray& bytes);

  explicit DaemonManager(QStringList candidates = DefaultCandidates(),
                         OutputSink output = &DaemonManager::WriteStdout, QObject* parent = nullptr);
  ~DaemonManager() override;

  // The first candidate that exists on disk, else "nimbrel-sync".
  QString daemonPath() const;
  bool isRunning() const;
  qint64 processId() const;
  int restartCount() const { return restart_count_; }

  // Starts the daemon unless it runs already (then onReady is called at once). onReady is
  // called one second after a successful launch; never when the launch fails.
  void start(std::function<void()> onReady = {});
  void stop();

  void setClockForTest(Clock clock) { clock_ = std::move(clock); }
  // Real restart delays are the nominal ones times this factor; the printed texts are not.
  void setDelayScaleForTest(double scale) { delay_scale_ = scale; }
  void setReadyDelayForTest(int ms) { ready_delay_ms_ = ms; }
  void setStopGraceForTest(std::chrono::milliseconds grace) { stop_grace_ = grace; }

 private:
  void onOutput();
  void onFinished(QProcess* process, int exitCode, QProcess::ExitStatus exitStatus);
  void maybeRestart();
  void print(const QString& text);

  // Constant after construction.
  const QStringList candidates_;
  const OutputSink output_;

  QPointer<QProcess> process_;
  QByteArray pending_utf8_;  // an incomplete character held back until the next chunk
  QTimer restart_timer_;
  bool stopping_ = false;
  int restart_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_restart_time_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  double delay_scale_ = 1.0;
  int ready_delay_ms_ = 1000;
  std::chrono::milliseconds stop_grace_ = kStopGrace;
};

}  // namespace nimbrel
