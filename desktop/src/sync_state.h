#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "ipc_client.h"

namespace nimbrel {

// The daemon's state as the app mirrors it; the wire texts are those of the control protocol.
enum class SyncStatus { kSyncing, kSynced, kPaused, kError, kLoggedOut };

QString SyncStatusKey(SyncStatus status);                         // "syncing", ..., "logged_out"
std::optional<SyncStatus> SyncStatusFromKey(const QString& key);  // none for any other text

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

  static std::optional<StatusResponse> Decode(const QJsonValue& result);
};

// An internet date and time with whole seconds and a zone ("Z" or "+hh:mm"); invalid otherwise.
QDateTime ParseInternetDateTime(const QString& text);
// "2 minutes ago", "in 3 hours", "0 seconds ago".
QString RelativeTimeText(const QDateTime& when, const QDateTime& now);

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
  QString sync_folder_ = "~/Nimbrel";
  QString server_url_;
  std::optional<QString> user_email_;
  std::optional<QString> error_message_;
  std::optional<std::pair<QString, QString>> daemon_problem_;  // headline, detail
  bool has_received_initial_status_ = false;
};

}  // namespace nimbrel
