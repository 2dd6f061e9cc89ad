/*
 * Keeps a sync daemon available: uses one that already answers on the socket, else runs its own
 * child process. start() picks between the two, and a periodic watch repeats that choice when the
 * daemon in use is gone. A child that fails is restarted with growing delays until too many
 * restarts come close together; then a problem is published and automatic launches stop until
 * retry() or until some daemon answers. stop() ends the timers before the child, so that nothing
 * starts again behind it.
 */
#include "daemon_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "ipc_client.h"

namespace nimbrel {

namespace {

constexpr char kDaemonName[] = "nimbrel-sync";

}  // namespace

// Cuts an unfinished character off the end of bytes and returns it, for the next read to complete.
// Walking back, the lead byte tells the length: for a tail E2 82 the lead is found at back 2 and
// needs 3, so both bytes are taken; with E2 82 AC it needs 3 and has 3, so nothing is. Three steps
// suffice, as a character has at most four bytes.
QByteArray TakeIncompleteUtf8Tail(QByteArray& bytes) {
  const qsizetype n = bytes.size();
  for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for the lead
    qsizetype need = 1;
    if ((c & 0xE0) == 0xC0)
      need = 2;
    else if ((c & 0xF0) == 0xE0)
      need = 3;
    else if ((c & 0xF8) == 0xF0)
      need = 4;
    if (need <= back) return {};
    QByteArray tail = bytes.right(back);
    bytes.chop(back);
    return tail;
  }
  return {};
}

// In order of preference, as daemonPath() takes the first that exists: a daemon next to the app
// wins over an installed one. applicationDirPath() needs the application object, hence the test.
QStringList DaemonManager::DefaultCandidates() {
  const QString home = QDir::homePath();
  QStringList list;
  if (QCoreApplication::instance()) {
    list << QCoreApplication::applicationDirPath() + "/" + kDaemonName;
  }
  list << QString("/usr/local/bin/") + kDaemonName << home + "/.nimbrel/bin/" + kDaemonName
       << home + "/.local/bin/" + kDaemonName;
  return list;
}

void DaemonManager::WriteStdout(const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // write() may take just part of the bytes, so the loop goes on from done; an interruption by a
    // signal is retried, another error drops the rest.
    const ssize_t n =
        ::write(STDOUT_FILENO, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

bool DaemonManager::DaemonAnswers(const QString& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = socketPath.toUtf8();
  // The size must stay below that of sun_path to leave room for the closing zero byte; a longer
  // path counts as no daemon.
  if (path.isEmpty() || path.size() >= static_cast<qsizetype>(sizeof(addr.sun_path))) return false;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  // EAGAIN: a listener whose backlog is full, which is a daemon that is busy, not a missing one.
  bool answers = rc == 0 || errno == EAGAIN;
  if (rc == 0) {
    // Only a daemon of our own user counts, as for the control client.
    ucred peer{};
    socklen_t size = sizeof(peer);
    answers = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
  }
  ::close(fd);
  return answers;
}

DaemonManager::DaemonManager(QStringList candidates, OutputSink output, QString socketPath, QObject* parent)
    : QObject(parent),
      candidates_(std::move(candidates)),
      output_(std::move(output)),
      socket_path_(socketPath.isEmpty() ? IPCClient::DefaultSocketPath() : std::move(socketPath)) {
  restart_timer_.setSingleShot(true);
  // Through start(), not launch(): a daemon that came up during the delay is then used instead of
  // starting a second.
  connect(&restart_timer_, &QTimer::timeout, this, [this] { start(); });
  watch_timer_.setInterval(kWatchIntervalMs);
  connect(&watch_timer_, &QTimer::timeout, this, &DaemonManager::watch);
}

DaemonManager::~DaemonManager() { stop(); }

QString DaemonManager::daemonPath() const {
  for (const QString& path : candidates_) {
    // An entry of that name counts, executable or not: a broken install then fails loudly.
    if (QFileInfo(path).exists()) return path;
  }
  return kDaemonName;
}

bool DaemonManager::isRunning() const { return process_ && process_->state() != QProcess::NotRunning; }

qint64 DaemonManager::processId() const { return process_ ? process_->processId() : 0; }

void DaemonManager::print(const QString& text) { output_(("[daemon] " + text).toUtf8()); }

void DaemonManager::start(std::function<void()> onReady) {
  // A call without a callback, as from the restart timer, keeps the one still waiting.
  if (onReady) on_ready_ = std::move(onReady);
  stopped_ = false;
  if (!watch_timer_.isActive()) watch_timer_.start();
  if (isRunning()) {
    becameReady(0);
    return;
  }
  if (DaemonAnswers(socket_path_)) {
    attach();
    return;
  }
  launch();
}

void DaemonManager::attach() {
  // watch() comes here on each tick while an attached daemon answers, so the line is printed just
  // the first time.
  if (!attached_) print("Using the daemon that answers on " + socket_path_ + "\n");
  attached_ = true;
  gave_up_ = false;
  restart_count_ = 0;
  last_restart_time_.reset();
  setProblem(std::nullopt);
  becameReady(0);
}

void DaemonManager::becameReady(int delayMs) {
  if (!on_ready_) return;
  // Taken out before the call, so it runs once even if it calls start() itself.
  auto ready = std::move(on_ready_);
  on_ready_ = nullptr;
  if (delayMs <= 0) {
    ready();
  } else {
    QTimer::singleShot(delayMs, this, std::move(ready));
  }
}

void DaemonManager::launch() {
  attached_ = false;
  stopping_ = false;
  const QString path = daemonPath();
  auto* process = new QProcess(this);
  process->setProgram(path);
  process->setArguments({});
  process->setProcessChannelMode(QProcess::MergedChannels);
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    if (process == process_) onOutput();
  });
  connect(process, &QProcess::finished, this,
          [this, process](int code, QProcess::ExitStatus status) { onFinished(process, code, status); });
  process->start();
  // Blocks until the program runs or fails. On failure process_ is left as it was, and the problem
  // set here keeps watch() from trying again.
  if (!process->waitForStarted(-1)) {
    const QString why = process->errorString();
    print("Failed to start: " + why + "\n");
    process->deleteLater();
    // The bare name is what is left when no candidate exists; it failed unless PATH has it.
    if (path == kDaemonName && QStandardPaths::findExecutable(kDaemonName).isEmpty()) {
      setProblem(Problem{"Nimbrel daemon not found", "No " + QString(kDaemonName) + " at " +
                                                         candidates_.join(", ") +
                                                         (candidates_.isEmpty() ? "" : " or ") +
                                                         "on PATH. Install it, then choose Retry Sync."});
    } else {
      setProblem(Problem{"Nimbrel daemon could not be started",
                         "Could not start " + path + ": " + why + ". Choose Retry Sync to try again."});
    }
    return;
  }
  if (process_) process_->deleteLater();
  process_ = process;
  // Leftovers of the previous process must not be joined to this one's output.
  pending_utf8_.clear();
  last_line_.clear();
  setProblem(std::nullopt);
  print("Started (PID: " + QString::number(process->processId()) + ")\n");
  becameReady(ready_delay_ms_);
}

void DaemonManager::watch() {
  if (stopped_ || isRunning() || restart_timer_.isActive()) return;
  if (DaemonAnswers(socket_path_)) {
    attach();
    return;
  }
  if (attached_) {
    print("The daemon on " + socket_path_ + " went away\n");
    attached_ = false;
  }
  // After a failed launch or giving up, only the user's Retry Sync starts one.
  if (gave_up_ || problem_) return;
  // Reached, for example, when an attached daemon went away or our own ended with status 0, which
  // onFinished() does not restart.
  launch();
}

// True means a new start was attempted, not that it worked; false means stopped, already running,
// or attached to a daemon that answers.
bool DaemonManager::retry() {
  if (stopped_ || isRunning()) return false;
  if (DaemonAnswers(socket_path_)) {
    attach();
    return false;
  }
  restart_timer_.stop();
  gave_up_ = false;
  restart_count_ = 0;
  last_restart_time_.reset();
  setProblem(std::nullopt);
  print("Starting again\n");
  start();
  return true;
}

void DaemonManager::setProblem(std::optional<Problem> problem) {
  // Compared before the move, so repeated attaching does not signal again for the same state.
  const bool same =
      problem.has_value() == problem_.has_value() &&
      (!problem || (problem->headline == problem_->headline && problem->detail == problem_->detail));
  problem_ = std::move(problem);
  if (!same) emit problemChanged();
}

void DaemonManager::onOutput() {
  QByteArray chunk = pending_utf8_ + process_->readAllStandardOutput();
  pending_utf8_ = TakeIncompleteUtf8Tail(chunk);
  if (chunk.isEmpty()) return;
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(chunk);
  if (decoder.hasError() || text.isEmpty()) return;
  print(text);
  const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->trimmed().isEmpty()) {
      last_line_ = it->trimmed();
      break;
    }
  }
}

void DaemonManager::onFinished(QProcess* process, int exitCode, QProcess::ExitStatus exitStatus) {
  // The remaining output is read before the status is handled, since maybeRestart() quotes
  // last_line_.
  if (process == process_) onOutput();
  // A crash reports the signal's number, which is never 0.
  const int status = exitStatus == QProcess::CrashExit && exitCode == 0 ? -1 : exitCode;
  print("Process exited with status " + QString::number(status) + "\n");
  if (process == process_) last_exit_status_ = status;
  if (status != 0 && !stopping_ && process == process_) maybeRestart();
}

void DaemonManager::maybeRestart() {
  const auto now = clock_();
  // Measured from the last scheduled restart, so a quiet spell of over 60 seconds starts the count
  // afresh.
  const bool recent = last_restart_time_ && now - *last_restart_time_ <= std::chrono::seconds(60);
  if (!recent) {
    restart_count_ = 0;
  } else if (restart_count_ >= kMaxRestartsPerMinute) {
    print("Too many restarts, giving up\n");
    gave_up_ = true;
    // The first run's stop is not a restart, hence the one added.
    QString detail = daemonPath() + " stopped " + QString::number(restart_count_ + 1) +
                     " times within a minute (last exit status " + QString::number(last_exit_status_) + ")";
    if (!last_line_.isEmpty()) detail += "; its last words: " + last_line_;
    setProblem(Problem{"Nimbrel daemon keeps stopping", detail + ". Choose Retry Sync to start it again."});
    return;
  }
  ++restart_count_;
  last_restart_time_ = now;
  // Doubles per attempt: 1, 2, 4 seconds and so on.
  const double delay = std::pow(2.0, restart_count_ - 1);
  print("Restarting in " + QString::number(delay, 'f', 1) + "s (attempt " + QString::number(restart_count_) +
        "/" + QString::number(kMaxRestartsPerMinute) + ")\n");
  restart_timer_.start(static_cast<int>(delay * 1000 * delay_scale_));
}

void DaemonManager::stop() {
  stopped_ = true;
  watch_timer_.stop();
  restart_timer_.stop();
  // An attached daemon is not our child and stays running.
  if (!isRunning()) return;
  // The finished signal is emitted inside waitForFinished(); without this flag a non-zero exit
  // there would schedule a restart.
  stopping_ = true;
  QProcess* process = process_;
  process->terminate();
  if (!process->waitForFinished(static_cast<int>(stop_grace_.count()))) {
    process->kill();
    process->waitForFinished(-1);
  }
  process_ = nullptr;
  process->deleteLater();
  print("Stopped\n");
}

}  // namespace nimbrel
