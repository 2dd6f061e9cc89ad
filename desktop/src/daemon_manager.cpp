/*
 * Supervises one child process through Qt signals. start() launches it, onOutput() passes its text
 * to the sink, and onFinished() may call maybeRestart(), which arms the timer that calls start()
 * again. process_ names the current child, and the handlers compare against it so that a replaced
 * one cannot cause a restart. stopping_ marks an exit that stop() asked for, and the next launch
 * clears it.
 */
#include "daemon_manager.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <cerrno>
#include <cmath>

namespace nimbrel {

namespace {

constexpr char kDaemonName[] = "nimbrel-sync";

}  // namespace

// Walks back to the last lead byte and compares the length it announces with the bytes present.
// For a chunk ending in E2 82, the lead E2 is found at back = 2 and needs 3, so both bytes are cut
// off; after E2 82 AC nothing is. Three steps suffice, as a sequence has at most four bytes.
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

QStringList DaemonManager::DefaultCandidates() {
  const QString home = QDir::homePath();
  QStringList list;
  // applicationDirPath() needs an application object, and this list may be built before one
  // exists.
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
    const ssize_t n =
        ::write(STDOUT_FILENO, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    // A signal before any byte was written is retried; another error drops the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

DaemonManager::DaemonManager(QStringList candidates, OutputSink output, QObject* parent)
    : QObject(parent), candidates_(std::move(candidates)), output_(std::move(output)) {
  restart_timer_.setSingleShot(true);
  // Restarts pass no onReady, so the callback is not repeated for them.
  connect(&restart_timer_, &QTimer::timeout, this, [this] { start(); });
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
  if (isRunning()) {
    if (onReady) onReady();
    return;
  }
  stopping_ = false;
  auto* process = new QProcess(this);
  process->setProgram(daemonPath());
  process->setArguments({});
  process->setProcessChannelMode(QProcess::MergedChannels);
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    if (process == process_) onOutput();
  });
  connect(process, &QProcess::finished, this,
          [this, process](int code, QProcess::ExitStatus status) { onFinished(process, code, status); });
  process->start();
  if (!process->waitForStarted(-1)) {
    print("Failed to start: " + process->errorString() + "\n");
    process->deleteLater();
    return;
  }
  if (process_) process_->deleteLater();
  process_ = process;
  // Bytes held back from the previous child must not be joined to this one's output.
  pending_utf8_.clear();
  print("Started (PID: " + QString::number(process->processId()) + ")\n");
  if (onReady) QTimer::singleShot(ready_delay_ms_, this, std::move(onReady));
}

void DaemonManager::onOutput() {
  QByteArray chunk = pending_utf8_ + process_->readAllStandardOutput();
  pending_utf8_ = TakeIncompleteUtf8Tail(chunk);
  if (chunk.isEmpty()) return;
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(chunk);
  // Invalid UTF-8 drops the whole chunk, not just the bad bytes.
  if (decoder.hasError() || text.isEmpty()) return;
  print(text);
}

void DaemonManager::onFinished(QProcess* process, int exitCode, QProcess::ExitStatus exitStatus) {
  // Drains what is still buffered, so the last output is printed before the exit line.
  if (process == process_) onOutput();
  // A crash reports the signal's number, which is never 0.
  const int status = exitStatus == QProcess::CrashExit && exitCode == 0 ? -1 : exitCode;
  print("Process exited with status " + QString::number(status) + "\n");
  if (status != 0 && !stopping_ && process == process_) maybeRestart();
}

// Failures in quick succession give counts 1, 2, 3 and delays of 2^0, 2^1, 2^2 seconds; a fourth
// gives up. The window runs from when the last restart was scheduled, so it includes the delay,
// and exactly 60 seconds still counts as recent.
void DaemonManager::maybeRestart() {
  const auto now = clock_();
  const bool recent = last_restart_time_ && now - *last_restart_time_ <= std::chrono::seconds(60);
  if (!recent) {
    restart_count_ = 0;
  } else if (restart_count_ >= kMaxRestartsPerMinute) {
    print("Too many restarts, giving up\n");
    return;
  }
  ++restart_count_;
  last_restart_time_ = now;
  const double delay = std::pow(2.0, restart_count_ - 1);
  print("Restarting in " + QString::number(delay, 'f', 1) + "s (attempt " + QString::number(restart_count_) +
        "/" + QString::number(kMaxRestartsPerMinute) + ")\n");
  restart_timer_.start(static_cast<int>(delay * 1000 * delay_scale_));
}

void DaemonManager::stop() {
  // Comes before the early return because a pending restart exists just when no child is running.
  restart_timer_.stop();
  if (!isRunning()) return;
  // Set before the wait, during which onFinished() runs and would otherwise schedule a restart.
  stopping_ = true;
  QProcess* process = process_;
  process->terminate();
  if (!process->waitForFinished(static_cast<int>(stop_grace_.count()))) {
    process->kill();
    process->waitForFinished(-1);
  }
  // Cleared only after the exit, so onFinished() still recognises the child and reads its last
  // output.
  process_ = nullptr;
  process->deleteLater();
  print("Stopped\n");
}

}  // namespace nimbrel
