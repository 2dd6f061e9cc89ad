#pragma once

#include <QDBusConnection>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

#include "sync_state.h"

namespace nimbrel {

// What a desktop notification is about.
enum class NoticeKind {
  kFolderProblem,     // the sync folder is missing, replaced or cannot be checked
  kOperationFailing,  // one transfer keeps failing
  kConflict,          // files changed on both sides (conflict copies made)
  kLargeDeletion,     // many files deleted on the service at once
};

// One thing worth telling the user while the popover is closed.
struct Notice {
  NoticeKind kind = NoticeKind::kFolderProblem;
  QString title;
  QString body;
  // A button on the notification: its label, and what pressing it does (empty: no button).
  QString actionLabel;
  std::function<void()> action;
};

// NotificationPolicy decides which of the daemon's reported states deserve a notification. It
// sees every applied status and answers with the notices due now, each problem once: a problem
// is told again only after it has cleared (another state or another message in between).
//
// - The sync folder missing, replaced by another or unreadable: at once, since nothing syncs
//   until the user acts.
// - An operation that fails ("Upload failed for /a.txt: ..."): only when the same operation is
//   still failing after kFailingForMs, so a failure that clears on its next attempt stays quiet.
// - Everything else (an outage, a daemon that does not answer) shows in the icon and the
//   popover only.
//
// Threads: any one thread. Pure: takes the time as an argument.
class NotificationPolicy {
 public:
  static constexpr qint64 kFailingForMs = 60'000;

  std::vector<Notice> observe(SyncStatus status, const std::optional<QString>& errorMessage,
                              const QDateTime& now);

 private:
  QString current_key_;  // the problem reported now; empty when none
  QDateTime since_;      // when current_key_ was first seen
  bool told_ = false;    // current_key_ has been notified
};

// Notices for what the daemon's status does not carry yet: a count of new conflict copies, and
// the daemon's line about a large deletion ("Deleted 120 files on the service (kept 30 days:
// nimbrel-sync restore --deleted --since 10m)"). restore() is called with the seconds to undo.
Notice ConflictNotice(qint64 count);
std::optional<Notice> LargeDeletionNotice(const QString& daemonLine,
                                          std::function<void(qint64 sinceSeconds)> restore);

// DesktopNotifier shows notices through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Notices that arrive within kGroupWindowMs
// of each other go out as one notification; while silenced (the popover is open, so the user
// sees the state already) notices are dropped. Without a bus or a notification service nothing
// is shown and nothing fails: calls are asynchronous and their errors are ignored.
//
// Threads: main thread only. Ownership: borrows the bus connection (a copyable handle).
class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  static constexpr int kGroupWindowMs = 2000;
  static constexpr int kCallTimeoutMs = 5000;
  static constexpr int kMaxGroupedLines = 4;

  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Queues a notice; it goes out with the others of its burst.
  void post(Notice notice);
  // Feeds the policy with the model's state (the app connects this to SyncState::changed).
  void observe(const SyncState& state);
  void observe(SyncStatus status, const std::optional<QString>& errorMessage, const QDateTime& now);

  void setSilenced(bool silenced);
  bool silenced() const { return silenced_; }

  void setGroupWindowForTest(int ms) { group_timer_.setInterval(ms); }
  // Notifications sent whose answer (the id the service gave) has not come back yet.
  int callsInFlightForTest() const { return calls_in_flight_; }
  // Notices queued for the next notification.
  const std::vector<Notice>& pendingForTest() const { return pending_; }

 signals:
  // A notification was handed to the bus (sent, not necessarily shown).
  void sent(const QString& title, const QString& body);
  // The user clicked a notification: the app opens the popover.
  void activated();

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onClosed(uint id, uint reason);

 private:
  void flush();
  void send(const QString& title, const QString& body, const QString& actionLabel,
            std::function<void()> action);

  QDBusConnection bus_;
  NotificationPolicy policy_;
  QTimer group_timer_;
  std::vector<Notice> pending_;
  bool silenced_ = false;
  int calls_in_flight_ = 0;
  // The button of each notification on screen, by the id the service gave it.
  QHash<uint, std::function<void()>> actions_;
};

}  // namespace nimbrel
