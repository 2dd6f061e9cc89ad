/*
 * Turns sync status into desktop notifications. A status passes through the policy, which keys it
 * by problem and returns a notice when one is due; post() queues it, the timer's flush() merges
 * the burst, and send() makes the D-Bus call. The reply brings the id under which a button's
 * callback is stored until it is pressed or the notification closes. The conflict and
 * large-deletion builders return notices that can be passed to post() directly.
 */
#include "notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRegularExpression>
#include <QVariantMap>
#include <utility>

#include "error_text.h"

namespace nimbrel {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kActionKey[] = "nimbrel-action";
constexpr char kDefaultKey[] = "default";

// The daemon's words for an operation that failed: "<kind> failed for <path>: <cause>".
const QRegularExpression& failedOperation() {
  // The lazy path group ends at the first ": ", so "Upload failed for /a.txt: quota exceeded"
  // matches as "Upload failed for /a.txt: ". observe() uses that match as its key.
  static const QRegularExpression re(
      "^(Upload|Download|Local deletion|Deletion on the service|Local move) failed for (.+?): ");
  return re;
}

// The daemon's words for a sync folder it will not touch: "The sync folder <path> is missing
// (...)", "... is not the one synced before (...)", "... could not be checked (...)".
std::optional<QString> folderProblemTitle(const QString& message) {
  if (!message.startsWith("The sync folder ")) return std::nullopt;
  if (message.contains(" is missing (")) return QString("Sync folder missing");
  if (message.contains(" is not the one synced before (")) return QString("Sync folder replaced");
  if (message.contains(" could not be checked (")) return QString("Sync folder cannot be checked");
  return std::nullopt;
}

}  // namespace

// Returns at most one notice per call. The age of a problem is checked only here, so a waiting
// failure is told by the first call at or after the limit, not by a timer.
std::vector<Notice> NotificationPolicy::observe(SyncStatus status, const std::optional<QString>& errorMessage,
                                                const QDateTime& now) {
  QString key;
  Notice notice;
  bool waits = false;
  if (status == SyncStatus::kError && errorMessage && !errorMessage->isEmpty()) {
    const QString& message = *errorMessage;
    if (auto title = folderProblemTitle(message)) {
      // The whole message is the key, so another path or another reason counts as a new problem
      // and is told again.
      key = message;
      notice = {NoticeKind::kFolderProblem, *title, ReadableError(message), {}, {}};
    } else if (auto m = failedOperation().match(message); m.hasMatch()) {
      // The operation, not its cause: a cause that changes between attempts is the same failure.
      key = m.captured(0);
      notice = {
          NoticeKind::kOperationFailing, "A file keeps failing to sync", ReadableError(message), {}, {}};
      waits = true;
    }
  }
  // Any status that gives no key lands here with an empty one, which forgets the old problem and
  // restarts its clock if it returns.
  if (key != current_key_) {
    current_key_ = key;
    since_ = now;
    told_ = false;
  }
  if (key.isEmpty() || told_) return {};
  if (waits && since_.msecsTo(now) < kFailingForMs) return {};
  told_ = true;
  return {std::move(notice)};
}

Notice ConflictNotice(qint64 count) {
  // One reads "A file was changed here...", three read "3 files were changed here...".
  const QString what = count == 1 ? QString("A file was") : QString::number(count) + " files were";
  return {NoticeKind::kConflict,
          count == 1 ? "Conflict copy made" : "Conflict copies made",
          what +
              " changed here and on the service. Both versions are kept: the other one as a conflict "
              "copy beside the file.",
          {},
          {}};
}

std::optional<Notice> LargeDeletionNotice(const QString& daemonLine,
                                          std::function<void(qint64 sinceSeconds)> restore) {
  static const QRegularExpression re(
      "Deleted (\\d+) files on the service \\(kept (\\d+) days?: "
      "(nimbrel-sync restore --deleted --since (\\d+)([mhd]))\\)");
  const auto m = re.match(daemonLine);
  if (!m.hasMatch()) return std::nullopt;
  // "--since 10m" gives 10 * 60 = 600 seconds, "2h" gives 7200 and "1d" gives 86400. The pattern
  // admits no other letters, so the last branch means days.
  const qint64 unit = m.captured(5) == "m" ? 60 : (m.captured(5) == "h" ? 3600 : 86400);
  const qint64 since = m.captured(4).toLongLong() * unit;
  Notice notice{NoticeKind::kLargeDeletion,
                m.captured(1) + " files deleted on the service",
                "They are kept for " + m.captured(2) + (m.captured(2) == "1" ? " day" : " days") +
                    ". Undo brings them back, as does: " + m.captured(3),
                "Undo",
                {}};
  // Without a restore callback the label stays but the action is empty, and send() then leaves the
  // button out.
  if (restore) notice.action = [restore = std::move(restore), since] { restore(since); };
  return notice;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  group_timer_.setSingleShot(true);
  group_timer_.setInterval(kGroupWindowMs);
  connect(&group_timer_, &QTimer::timeout, this, &DesktopNotifier::flush);
  if (bus_.isConnected()) {
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
  }
}

void DesktopNotifier::post(Notice notice) {
  // The user is looking at the state already.
  if (silenced_) return;
  pending_.push_back(std::move(notice));
  // The window opens with the first notice of a burst and is not stretched by later ones, so a
  // steady trickle still goes out.
  if (!group_timer_.isActive()) group_timer_.start();
}

void DesktopNotifier::observe(const SyncState& state) {
  observe(state.status(), state.errorMessage(), QDateTime::currentDateTimeUtc());
}

void DesktopNotifier::observe(SyncStatus status, const std::optional<QString>& errorMessage,
                              const QDateTime& now) {
  // Observed while silenced too, so a problem seen in the popover is not told again after it closes.
  for (auto& notice : policy_.observe(status, errorMessage, now)) post(std::move(notice));
}

void DesktopNotifier::setSilenced(bool silenced) {
  silenced_ = silenced;
  // Queued notices are discarded, not held back: ending the silence does not bring them out.
  // Callbacks of notifications already sent stay in place.
  if (silenced_) {
    pending_.clear();
    group_timer_.stop();
  }
}

void DesktopNotifier::flush() {
  std::vector<Notice> batch;
  // Emptying the queue before sending lets a slot on sent() post a new notice without disturbing
  // this batch.
  batch.swap(pending_);
  if (batch.empty() || silenced_) return;
  if (batch.size() == 1) {
    send(batch.front().title, batch.front().body, batch.front().actionLabel, std::move(batch.front().action));
    return;
  }
  QStringList lines;
  QString actionLabel;
  std::function<void()> action;
  for (auto& notice : batch) {
    if (lines.size() < kMaxGroupedLines) lines << "\u2022 " + notice.title;
    // A grouped notification has room for one button, so the first notice with an action supplies
    // both label and callback.
    if (!action && notice.action) {
      actionLabel = notice.actionLabel;
      action = std::move(notice.action);
    }
  }
  // With six notices, four titles are listed and the last line reads "and 2 more".
  const auto more = static_cast<qsizetype>(batch.size()) - lines.size();
  if (more > 0) lines << "and " + QString::number(more) + " more";
  send(QString::number(batch.size()) + " things need your attention", lines.join('\n'), actionLabel,
       std::move(action));
}

void DesktopNotifier::send(const QString& title, const QString& body, const QString& actionLabel,
                           std::function<void()> action) {
  if (!bus_.isConnected()) return;
  // The list alternates key and label. The default pair takes two entries, so a size above two
  // later means that the button was added.
  QStringList actions{kDefaultKey, "Show"};
  if (action && !actionLabel.isEmpty()) actions << kActionKey << actionLabel;
  QVariantMap hints{{"desktop-entry", QString("nimbrel")}, {"urgency", QVariant::fromValue<uchar>(1)}};
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  // Order and types must match the Notify signature, hence the explicit uint and int. A replaced
  // id of 0 asks for a new notification, and -1 leaves the expiry to the service.
  call << QString("Nimbrel") << uint(0) << QString("nimbrel") << title << body << actions << hints << int(-1);
  // Asynchronous: a missing service (or one that does not answer) costs nothing and shows nothing.
  ++calls_in_flight_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
  const bool hasAction = actions.size() > 2;
  // The id is known only once the reply arrives, so the callback travels in the lambda until then.
  // On an error it is dropped with the lambda.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, watcher, hasAction, action = std::move(action)]() mutable {
            --calls_in_flight_;
            QDBusPendingReply<uint> reply = *watcher;
            if (!reply.isError() && hasAction) actions_.insert(reply.value(), std::move(action));
            watcher->deleteLater();
          });
  emit sent(title, body);
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey) {
  if (actionKey == kDefaultKey) {
    emit activated();
    return;
  }
  if (actionKey != kActionKey) return;
  auto it = actions_.find(id);
  if (it == actions_.end()) return;
  // Once: the notification is done with when its button was pressed.
  auto action = std::move(it.value());
  // Erased before the call, so the callback may change the table without invalidating the
  // iterator.
  actions_.erase(it);
  if (action) action();
}

void DesktopNotifier::onClosed(uint id, uint /*reason*/) { actions_.remove(id); }

}  // namespace nimbrel
