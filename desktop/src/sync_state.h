#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ipc_client.h"

namespace nimbrel {

// The daemon's state as the app mirrors it; the wire texts are those of the control protocol.
enum class SyncStatus { kSyncing, kSynced, kPaused, kError, kLoggedOut };

QString SyncStatusKey(SyncStatus status);                         // "syncing", ..., "logged_out"
std::optional<SyncStatus> SyncStatusFromKey(const QString& key);  // none for any other text

// One transfer under way, as "status" lists it.
struct TransferInfo {
  QString path;
  QString direction;  // "up" or "down"
  qint64 doneBytes = 0;
  qint64 totalBytes = 0;      // 0: not known
  qint64 bytesPerSecond = 0;  // 0: not known yet
  qint64 secondsLeft = -1;    // -1: not known
};

// Why some entries do not sync, by reason, as "status" counts them.
struct NotSyncedReason {
  QString reason;  // "outside_selection", "local_name", "ignored", ...
  qint64 count = 0;
  QString text;  // the daemon's plain words for the reason
};

// StatusResponse is a decoded "status" result. Decode() fails on a missing required key, a
// value of the wrong type or an unknown state text; keys it does not name are ignored.
struct StatusResponse {
  SyncStatus state = SyncStatus::kLoggedOut;
  qint64 pendingUploads = 0;
  qint64 pendingDownloads = 0;
  std::optional<QString> lastSync;
  QString syncFolder;
  QString serverUrl;
  std::optional<QString> userEmail;
  std::optional<QString> errorMessage;
  // Keys of later daemons, read tolerantly: absent or of another shape means none, and never
  // fails the record, so an older daemon's answer reads as before.
  std::optional<qint64> pendingFiles;
  qint64 pendingBytes = 0;
  std::vector<TransferInfo> transfers;
  std::vector<NotSyncedReason> notSynced;
  std::optional<QString> lastChange;

  static std::optional<StatusResponse> Decode(const QJsonValue& result);
};

// An internet date and time with whole seconds and a zone ("Z" or "+hh:mm"); invalid otherwise.
QDateTime ParseInternetDateTime(const QString& text);
// "2 minutes ago", "in 3 hours", "0 seconds ago".
QString RelativeTimeText(const QDateTime& when, const QDateTime& now);
// "0 bytes", "512 bytes", "1.5 KB", "12 MB", "1.2 GB" (powers of 1024, one decimal below 10).
QString ByteCountText(qint64 bytes);
// "3 seconds", "2 minutes", "1 hour 5 minutes" (for a time left).
QString DurationText(qint64 seconds);
// What the user can do about an error message of the daemon or the app, in plain words.
QString ErrorHint(const QString& errorMessage);

// SyncState is the app's model of the daemon: it polls "status" every two seconds, keeps the
// last reported values, derives the texts the views show, and carries out pause, resume,
// login and logout.
//
// Threads: every property, the state callback and every completion belong to the thread that
//   created the model (the main thread); the control client's answers arrive on its workers
//   and are moved here before anything changes. An answer that arrives after the model is gone
//   is dropped.
// Ownership: owns its IPCClient.
// Errors: a failed poll turns into the error state with "Daemon not responding: <why>"; a
//   status answer that does not decode is ignored; pause, resume and logout failures show
//   only through the next poll; login failures go to the caller.
class SyncState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  Q_PROPERTY(qint64 pendingUploads READ pendingUploads NOTIFY changed)
  Q_PROPERTY(qint64 pendingDownloads READ pendingDownloads NOTIFY changed)
  Q_PROPERTY(QDateTime lastSync READ lastSync NOTIFY changed)
  Q_PROPERTY(QString syncFolder READ syncFolder NOTIFY changed)
  Q_PROPERTY(QString serverURL READ serverURL NOTIFY changed)
  Q_PROPERTY(QString userEmail READ userEmailText NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString errorDetail READ errorDetail NOTIFY changed)
  Q_PROPERTY(bool hasDaemonProblem READ hasDaemonProblem NOTIFY changed)
  Q_PROPERTY(QString lastSyncText READ lastSyncText NOTIFY changed)
  Q_PROPERTY(qint64 pendingFiles READ pendingFiles NOTIFY changed)
  Q_PROPERTY(qint64 pendingBytes READ pendingBytes NOTIFY changed)
  // The transfers under way: name, path, direction, bytesText, rateText, timeLeftText, fraction
  // (0 to 1, or -1 when the size is not known).
  Q_PROPERTY(QVariantList transfers READ transfersList NOTIFY changed)
  // "3 files left (1.2 GB)"; empty when nothing is queued.
  Q_PROPERTY(QString remainingText READ remainingText NOTIFY changed)
  // The reasons entries do not sync: reason, count, text; and the sum of their counts.
  Q_PROPERTY(QVariantList notSynced READ notSyncedList NOTIFY changed)
  Q_PROPERTY(qint64 notSyncedTotal READ notSyncedTotal NOTIFY changed)
  Q_PROPERTY(bool upToDate READ upToDate NOTIFY changed)
  // "Last change synced 2 minutes ago"; empty while the daemon has not said.
  Q_PROPERTY(QString lastChangeText READ lastChangeText NOTIFY changed)
  // Beside it, "Last full sync 5 minutes ago"; empty when lastChangeText is (lastSyncText then).
  Q_PROPERTY(QString fullSyncText READ fullSyncText NOTIFY changed)
  // In the error state, what the user can do about it; else empty.
  Q_PROPERTY(QString errorHint READ errorHint NOTIFY changed)

 public:
  using LoginCompletion = std::function<void(const std::optional<IPCError>&)>;
  static constexpr int kPollIntervalMs = 2000;

  explicit SyncState(std::unique_ptr<IPCClient> client = std::make_unique<IPCClient>(),
                     QObject* parent = nullptr);
  ~SyncState() override;

  SyncStatus status() const { return status_; }
  QString statusKey() const { return SyncStatusKey(status_); }
  qint64 pendingUploads() const { return pending_uploads_; }
  qint64 pendingDownloads() const { return pending_downloads_; }
  QDateTime lastSync() const { return last_sync_; }
  QString syncFolder() const { return sync_folder_; }
  QString serverURL() const { return server_url_; }
  const std::optional<QString>& userEmail() const { return user_email_; }
  const std::optional<QString>& errorMessage() const { return error_message_; }
  QString userEmailText() const { return user_email_.value_or(QString()); }
  QString errorMessageText() const { return error_message_.value_or(QString()); }
  bool hasReceivedInitialStatus() const { return has_received_initial_status_; }
  bool isPolling() const { return poll_timer_.isActive(); }
  IPCClient& ipcClient() { return *ipc_client_; }

  // In the error state the headline of the error (see SplitError), else the state's text.
  QString statusText() const;
  // In the error state what the headline leaves out, else empty; never repeats statusText.
  QString errorDetail() const;
  QString lastSyncText() const;
  qint64 pendingFiles() const { return pending_files_; }
  qint64 pendingBytes() const { return pending_bytes_; }
  const std::vector<TransferInfo>& transfers() const { return transfers_; }
  QVariantList transfersList() const;
  QString remainingText() const;
  const std::vector<NotSyncedReason>& notSynced() const { return not_synced_; }
  QVariantList notSyncedList() const;
  qint64 notSyncedTotal() const;
  // The daemon says synced and nothing is queued or moving.
  bool upToDate() const;
  QDateTime lastChange() const { return last_change_; }
  QString lastChangeText() const;
  QString fullSyncText() const;
  QString errorHint() const;

  // Why no daemon runs (the supervisor's word): while set, the state is "error" with this
  // headline and detail, also when a poll fails. Clearing it asks for a fresh status.
  void setDaemonProblem(const std::optional<std::pair<QString, QString>>& problem);
  bool hasDaemonProblem() const { return daemon_problem_.has_value(); }

  // Called on the model's thread with the new state: for the first status ever applied, for
  // every change of state, for every failed poll, and at logout.
  void setOnStateChange(std::function<void(SyncStatus)> callback) { on_state_change_ = std::move(callback); }

  void startPolling();
  void stopPolling();
  Q_INVOKABLE void fetchStatus();
  Q_INVOKABLE void pause();
  Q_INVOKABLE void resume();
  Q_INVOKABLE void logout();
  // "serverUrl" is sent only when serverURL is not empty; the texts go out as typed.
  void login(const QString& email, const QString& password, const QString& serverURL,
             LoginCompletion completion);
  // For the views: returns a token that loginFinished() carries back, so a form that was
  // closed and opened again ignores the outcome of an earlier attempt.
  Q_INVOKABLE int requestLogin(const QString& email, const QString& password, const QString& serverURL);

  // The two outcomes of a status request; fetchStatus() ends in one of them.
  void applyStatusResult(const QJsonValue& result);
  void applyStatusFailure(const QString& description);

 signals:
  void changed();
  // A status answer was read and applied (once per successful poll).
  void statusApplied();
  void loginFinished(int token, bool ok, const QString& error);

 private:
  struct Liveness;
  void reportState(SyncStatus status);

  std::unique_ptr<IPCClient> ipc_client_;
  std::shared_ptr<Liveness> liveness_;
  QTimer poll_timer_;
  std::function<void(SyncStatus)> on_state_change_;
  int next_login_token_ = 0;

  SyncStatus status_ = SyncStatus::kLoggedOut;
  qint64 pending_uploads_ = 0;
  qint64 pending_downloads_ = 0;
  QDateTime last_sync_;
  QDateTime last_change_;
  qint64 pending_files_ = 0;
  qint64 pending_bytes_ = 0;
  std::vector<TransferInfo> transfers_;
  std::vector<NotSyncedReason> not_synced_;
  QString sync_folder_ = "~/Nimbrel";
  QString server_url_;
  std::optional<QString> user_email_;
  std::optional<QString> error_message_;
  std::optional<std::pair<QString, QString>> daemon_problem_;  // headline, detail
  bool has_received_initial_status_ = false;
};

}  // namespace nimbrel
