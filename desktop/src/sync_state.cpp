/*
 * Polls the daemon for its status, turns the JSON answer into the model's fields and words them
 * for the user. fetchStatus sends the request and its completion posts the outcome to the model's
 * thread, where applyStatusResult or applyStatusFailure updates the fields, emits changed and
 * tells the state callback. pause, resume and a successful login end in a new fetch, so the state
 * shown comes from the daemon, while logout sets its own. A shared Liveness record keeps late
 * completions away from a destroyed model.
 */
#include "sync_state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QRegularExpression>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "error_text.h"

namespace nimbrel {

namespace {

struct StatusName {
  SyncStatus status;
  const char* key;
};
// Both directions of the conversion read this table; a state left out of it would give an empty
// key and be refused by Decode.
constexpr StatusName kStatusNames[] = {
    {SyncStatus::kSyncing, "syncing"},      {SyncStatus::kSynced, "synced"},
    {SyncStatus::kPaused, "paused"},        {SyncStatus::kError, "error"},
    {SyncStatus::kLoggedOut, "logged_out"},
};

// Accepts whole numbers only: 3 and 3.0 read as 3, while 2.5 and the text "3" give nullopt.
// toInteger then keeps digits of large integers that a double would round.
std::optional<qint64> integerOf(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (std::trunc(d) != d) return std::nullopt;
  return v.toInteger(static_cast<qint64>(d));
}

// Optional text keys: absent or null means none; any other non-text fails the record.
bool optionalText(const QJsonObject& o, const char* key, std::optional<QString>& out) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.toString();
  return true;
}

qint64 tolerantInteger(const QJsonValue& v, qint64 otherwise) { return integerOf(v).value_or(otherwise); }

// The keys that later daemons added: whatever does not read is left out, never fatal.
void decodeLaterKeys(const QJsonObject& o, StatusResponse& r) {
  // Stays optional, unlike the byte count, because applyStatusResult must tell an absent key from
  // 0 to choose its fallback.
  r.pendingFiles = integerOf(o.value("pendingFiles"));
  r.pendingBytes = std::max<qint64>(0, tolerantInteger(o.value("pendingBytes"), 0));
  for (const QJsonValue& v : o.value("transfers").toArray()) {
    const QJsonObject t = v.toObject();
    // An entry without a path is skipped alone; the others are kept.
    if (!t.value("path").isString()) continue;
    // Numbers that do not read become 0, except the time left: 0 is a real value there, so -1
    // stands for unknown and transfersList shows no text for it.
    r.transfers.push_back(
        {t.value("path").toString(), t.value("direction").toString(),
         tolerantInteger(t.value("doneBytes"), 0), tolerantInteger(t.value("totalBytes"), 0),
         tolerantInteger(t.value("bytesPerSecond"), 0), tolerantInteger(t.value("secondsLeft"), -1)});
  }
  for (const QJsonValue& v : o.value("notSynced").toArray()) {
    const QJsonObject n = v.toObject();
    const qint64 count = tolerantInteger(n.value("count"), 0);
    // Dropping counts of 0 and below means that notSyncedTotal adds up positive numbers only.
    if (!n.value("reason").isString() || count <= 0) continue;
    r.notSynced.push_back({n.value("reason").toString(), count, n.value("text").toString()});
  }
  if (o.value("lastChange").isString()) r.lastChange = o.value("lastChange").toString();
}

}  // namespace

QString SyncStatusKey(SyncStatus status) {
  for (const auto& n : kStatusNames) {
    if (n.status == status) return n.key;
  }
  return {};
}

std::optional<SyncStatus> SyncStatusFromKey(const QString& key) {
  for (const auto& n : kStatusNames) {
    if (key == QLatin1String(n.key)) return n.status;
  }
  return std::nullopt;
}

// Strict about the state, both pending counts, the folder and the server: if one is absent or of
// the wrong type, the whole answer is refused. The caller then keeps its former fields rather than
// mix old and new ones.
std::optional<StatusResponse> StatusResponse::Decode(const QJsonValue& result) {
  if (!result.isObject()) return std::nullopt;
  const QJsonObject o = result.toObject();
  StatusResponse r;
  const QJsonValue state = o.value("state");
  if (!state.isString()) return std::nullopt;
  const auto status = SyncStatusFromKey(state.toString());
  if (!status) return std::nullopt;
  r.state = *status;
  const auto up = integerOf(o.value("pendingUploads"));
  const auto down = integerOf(o.value("pendingDownloads"));
  if (!up || !down) return std::nullopt;
  r.pendingUploads = *up;
  r.pendingDownloads = *down;
  const QJsonValue folder = o.value("syncFolder");
  const QJsonValue server = o.value("serverUrl");
  if (!folder.isString() || !server.isString()) return std::nullopt;
  r.syncFolder = folder.toString();
  r.serverUrl = server.toString();
  if (!optionalText(o, "lastSync", r.lastSync) || !optionalText(o, "userEmail", r.userEmail) ||
      !optionalText(o, "errorMessage", r.errorMessage)) {
    return std::nullopt;
  }
  decodeLaterKeys(o, r);
  return r;
}

QDateTime ParseInternetDateTime(const QString& text) {
  // Demands whole seconds and a zone, "Z" or an offset like "+02:00". Without a zone, Qt would
  // read the text as local time. Text that fits the pattern but names no real date, such as month
  // 13, still comes back invalid.
  static const QRegularExpression kForm(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)");
  if (!kForm.match(text).hasMatch()) return {};
  return QDateTime::fromString(text, Qt::ISODate);
}

QString RelativeTimeText(const QDateTime& when, const QDateTime& now) {
  const qint64 delta = when.secsTo(now);  // positive: in the past
  const qint64 secs = delta < 0 ? -delta : delta;
  struct Unit {
    qint64 seconds;
    const char* name;
  };
  // Ordered from largest to smallest, because the loop takes the first unit that fits. The
  // division rounds down: 45 days reads "1 month ago" and 90 seconds "1 minute ago". Below 60
  // seconds no unit fits and the values set after this table remain.
  static constexpr Unit kUnits[] = {
      {365 * 86400, "year"}, {30 * 86400, "month"}, {7 * 86400, "week"},
      {86400, "day"},        {3600, "hour"},        {60, "minute"},
  };
  qint64 count = secs;
  QString unit = "second";
  for (const auto& u : kUnits) {
    if (secs >= u.seconds) {
      count = secs / u.seconds;
      unit = u.name;
      break;
    }
  }
  const QString amount = QString::number(count) + " " + unit + (count == 1 ? "" : "s");
  return delta < 0 ? "in " + amount : amount + " ago";
}

QString ByteCountText(qint64 bytes) {
  if (bytes < 1024) return QString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // Units step by 1024, so 1536 bytes becomes 1.5 and reads "1.5 KB".
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // 4 is the last index of kUnits, so a still larger value stays in PB instead of running past the
  // table.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  // One decimal below 10 ("1.5 MB"), whole numbers above ("12 MB").
  const QString number = value < 10.0 ? QString::number(value, 'f', 1) : QString::number(qRound64(value));
  return number + " " + kUnits[unit];
}

QString DurationText(qint64 seconds) {
  auto part = [](qint64 n, const char* unit) {
    return QString::number(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (seconds < 60) return part(std::max<qint64>(seconds, 0), "second");
  // Adding 30 rounds to the nearest minute: 90 seconds reads "2 minutes".
  if (seconds < 3600) return part((seconds + 30) / 60, "minute");
  // Rounded to minutes before the hours are split off: 7170 seconds becomes 120 minutes and reads
  // "2 hours", where rounding afterwards would give "1 hour 60 minutes".
  const qint64 minutes = (seconds + 30) / 60;
  const QString hours = part(minutes / 60, "hour");
  return minutes % 60 == 0 ? hours : hours + " " + part(minutes % 60, "minute");
}

QString ErrorHint(const QString& message) {
  if (message.isEmpty()) return "Choose Retry Sync to try again.";
  // Matches the opening that applyStatusFailure writes, so the two texts must change together.
  if (message.startsWith("Daemon not responding"))
    return "The Nimbrel daemon does not answer. Retry Sync starts it again.";
  if (message.startsWith("The service has not been reachable"))
    return "Check the network connection or the server address; Retry Sync tries again now.";
  if (message.startsWith("The sync folder "))
    return "Nothing is changed until the folder is back: reconnect its drive or move it back. Retry Sync "
           "instead syncs the folder that is there now as a new one, keeping every file.";
  // Looks anywhere in the text, so it comes after the tests on how a message opens.
  if (message.contains(" failed for ")) return "Nimbrel tries again by itself. Retry Sync tries again now.";
  return "Retry Sync tries again now.";
}

// Lets a completion on a worker thread reach the model only while it exists.
struct SyncState::Liveness {
  std::mutex mu;
  SyncState* model = nullptr;  // guarded by mu; cleared by the model's destructor
};

SyncState::SyncState(std::unique_ptr<IPCClient> client, QObject* parent)
    : QObject(parent), ipc_client_(std::move(client)), liveness_(std::make_shared<Liveness>()) {
  liveness_->model = this;
  poll_timer_.setInterval(kPollIntervalMs);
  connect(&poll_timer_, &QTimer::timeout, this, &SyncState::fetchStatus);
}

SyncState::~SyncState() {
  {
    // The lock is confined to this block: completions still in flight take the same mutex, and the
    // client's destructor waits for them, so holding it any longer would risk a deadlock.
    std::lock_guard lock(liveness_->mu);
    liveness_->model = nullptr;
  }
  // Events already posted to this object are discarded by QObject's destructor; the client's
  // destructor then wakes and waits for the exchanges still in flight.
}

void SyncState::reportState(SyncStatus status) {
  if (on_state_change_) on_state_change_(status);
}

void SyncState::startPolling() {
  poll_timer_.start();
  // The timer first fires after a full interval, so the first fetch is made at once.
  fetchStatus();
}

// A request already sent is not withdrawn; its answer is still applied.
void SyncState::stopPolling() { poll_timer_.stop(); }

void SyncState::fetchStatus() {
  std::shared_ptr<Liveness> liveness = liveness_;
  ipc_client_->Send("status", std::nullopt, [liveness](const IPCResult& result) {
    // Covers both the null check and the posting, so the model cannot be destroyed in between. The
    // value or message is copied into the queued call, which runs after this function has
    // returned.
    std::lock_guard lock(liveness->mu);
    SyncState* model = liveness->model;
    if (!model) return;
    if (result.ok()) {
      QMetaObject::invokeMethod(
          model, [model, value = result.value()] { model->applyStatusResult(value); }, Qt::QueuedConnection);
    } else {
      QMetaObject::invokeMethod(
          model, [model, why = result.error().message()] { model->applyStatusFailure(why); },
          Qt::QueuedConnection);
    }
  });
}

// The problem is kept across polls: until nullopt clears it, failed polls show its text in place
// of their own. Clearing it leaves the status as it is, for the fetch to bring up to date.
void SyncState::setDaemonProblem(const std::optional<std::pair<QString, QString>>& problem) {
  daemon_problem_ = problem;
  if (!problem) {
    emit changed();
    fetchStatus();
    return;
  }
  status_ = SyncStatus::kError;
  error_message_ = problem->first + ": " + problem->second;
  emit changed();
  reportState(status_);
}

void SyncState::applyStatusFailure(const QString& description) {
  status_ = SyncStatus::kError;
  error_message_ = daemon_problem_ ? daemon_problem_->first + ": " + daemon_problem_->second
                                   : "Daemon not responding: " + description;
  emit changed();
  // Reported on each failed poll, without the comparison that applyStatusResult makes, so the
  // callback has to cope with repeats.
  reportState(status_);
}

void SyncState::applyStatusResult(const QJsonValue& result) {
  const auto decoded = StatusResponse::Decode(result);
  if (!decoded) return;  // the next poll tries again
  // Read before the fields are overwritten, for the comparison at the end.
  const SyncStatus previous = status_;
  const bool hadStatus = has_received_initial_status_;
  has_received_initial_status_ = true;
  status_ = decoded->state;
  pending_uploads_ = decoded->pendingUploads;
  pending_downloads_ = decoded->pendingDownloads;
  sync_folder_ = decoded->syncFolder;
  server_url_ = decoded->serverUrl;
  user_email_ = decoded->userEmail;
  error_message_ = decoded->errorMessage;
  // An answer without a time keeps the last one known.
  if (decoded->lastSync && !decoded->lastSync->isEmpty()) {
    last_sync_ = ParseInternetDateTime(*decoded->lastSync);
  }
  // A daemon that does not send pendingFiles gets the sum instead: 2 uploads and 3 downloads count
  // as 5 files.
  pending_files_ = decoded->pendingFiles.value_or(decoded->pendingUploads + decoded->pendingDownloads);
  pending_bytes_ = decoded->pendingBytes;
  transfers_ = decoded->transfers;
  not_synced_ = decoded->notSynced;
  if (decoded->lastChange && !decoded->lastChange->isEmpty()) {
    last_change_ = ParseInternetDateTime(*decoded->lastChange);
  }
  emit changed();
  emit statusApplied();
  // The callback hears of the first status, even if it equals the starting value, and after that
  // of changes only. A failed poll has set kError, so recovery from it counts as a change.
  if (hadStatus && status_ == previous) return;
  reportState(status_);
}

void SyncState::pause() {
  std::shared_ptr<Liveness> liveness = liveness_;
  // The answer itself is not read, be it success or failure: the fetch that follows shows which
  // state the daemon is in. The bare this is used only once the model is found alive under the
  // lock.
  ipc_client_->Send("pause", std::nullopt, [this, liveness](const IPCResult&) {
    std::lock_guard lock(liveness->mu);
    if (liveness->model) {
      QMetaObject::invokeMethod(this, &SyncState::fetchStatus, Qt::QueuedConnection);
    }
  });
}

void SyncState::resume() {
  std::shared_ptr<Liveness> liveness = liveness_;
  // Works as in pause: a new fetch, not this answer, decides what is shown.
  ipc_client_->Send("resume", std::nullopt, [this, liveness](const IPCResult&) {
    std::lock_guard lock(liveness->mu);
    if (liveness->model) {
      QMetaObject::invokeMethod(this, &SyncState::fetchStatus, Qt::QueuedConnection);
    }
  });
}

void SyncState::logout() {
  std::shared_ptr<Liveness> liveness = liveness_;
  ipc_client_->Send("logout", std::nullopt, [this, liveness](const IPCResult&) {
    std::lock_guard lock(liveness->mu);
    if (!liveness->model) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Set without asking for a status, so the window changes at once; the next status answer
          // overwrites it.
          status_ = SyncStatus::kLoggedOut;
          user_email_.reset();
          emit changed();
          reportState(SyncStatus::kLoggedOut);
        },
        Qt::QueuedConnection);
  });
}

void SyncState::login(const QString& email, const QString& password, const QString& serverURL,
                      LoginCompletion completion) {
  QJsonObject params{{"email", email}, {"password", password}};
  // Without an address the key is left out rather than sent empty.
  if (!serverURL.isEmpty()) params.insert("serverUrl", serverURL);
  std::shared_ptr<Liveness> liveness = liveness_;
  ipc_client_->Send("login", params,
                    [this, liveness, completion = std::move(completion)](const IPCResult& r) {
                      std::lock_guard lock(liveness->mu);
                      if (!liveness->model) return;
                      // Copied out of r for the queued call; nullopt means success, and completion
                      // receives it that way.
                      std::optional<IPCError> error;
                      if (!r.ok()) error = r.error();
                      QMetaObject::invokeMethod(
                          this,
                          [this, completion, error] {
                            // The fetch goes out before completion runs, but its answer is applied
                            // by a later queued call, so completion still sees the former status.
                            if (!error) fetchStatus();
                            if (completion) completion(error);
                          },
                          Qt::QueuedConnection);
                    });
}

// The completion is queued, so this returns before loginFinished can fire. The caller can store
// the token first and then tell its own attempt from others.
int SyncState::requestLogin(const QString& email, const QString& password, const QString& serverURL) {
  const int token = ++next_login_token_;
  login(email, password, serverURL, [this, token](const std::optional<IPCError>& error) {
    emit loginFinished(token, !error, error ? ReadableError(error->message()) : QString());
  });
  return token;
}

QString SyncState::statusText() const {
  switch (status_) {
    case SyncStatus::kSyncing: {
      const qint64 n = pending_uploads_ + pending_downloads_;
      // With both counts at 0 no number is shown.
      if (n < 1) return "Syncing...";
      return "Syncing " + QString::number(n) + " file" + (n == 1 ? "" : "s") + "...";
    }
    case SyncStatus::kSynced: {
      // "Up to date" only when nothing is left: queued work reads as syncing, and entries that
      // never sync are not hidden behind it.
      if (pending_files_ > 0 || !transfers_.empty()) {
        // The larger figure is used: 2 pending files and 3 transfers read "Syncing 3 files...",
        // and a lone transfer with nothing pending still counts as 1.
        const qint64 n = std::max<qint64>(pending_files_, static_cast<qint64>(transfers_.size()));
        return "Syncing " + QString::number(n) + " file" + (n == 1 ? "" : "s") + "...";
      }
      const qint64 skipped = notSyncedTotal();
      if (skipped > 0) return "Up to date; " + QString::number(skipped) + " not synced";
      return "All files up to date";
    }
    case SyncStatus::kPaused:
      return "Sync paused";
    case SyncStatus::kError:
      // The problem's own headline goes ahead of error_message_, which holds headline and detail
      // joined and would have to be split again.
      if (daemon_problem_) return daemon_problem_->first;
      return error_message_ ? SplitError(*error_message_).headline : QString("Sync error");
    case SyncStatus::kLoggedOut:
      return "Not logged in";
  }
  return {};
}

// Complements statusText, which shows the headline of the same error.
QString SyncState::errorDetail() const {
  if (status_ != SyncStatus::kError) return {};
  if (daemon_problem_) return daemon_problem_->second;
  return error_message_ ? SplitError(*error_message_).detail : QString();
}

QString SyncState::lastSyncText() const {
  // Invalid until an answer has carried a readable time, and then the line stays empty.
  if (!last_sync_.isValid()) return {};
  return "Last synced " + RelativeTimeText(last_sync_, QDateTime::currentDateTimeUtc());
}

}  // namespace nimbrel

namespace nimbrel {

QVariantList SyncState::transfersList() const {
  QVariantList out;
  for (const TransferInfo& t : transfers_) {
    const QString name = t.path.mid(t.path.lastIndexOf('/') + 1);
    // A total of 0 or less counts as unknown, so only the bytes done are named.
    const QString bytes = t.totalBytes > 0 ? ByteCountText(t.doneBytes) + " of " + ByteCountText(t.totalBytes)
                                           : ByteCountText(t.doneBytes);
    // A fraction of -1 marks an unknown total, which 0 would show as not started. Otherwise the
    // ratio is held between 0 and 1, so 30 of 20 bytes gives 1. A path that ends in a slash has no
    // last part, and the whole path stands in as the name.
    out << QVariantMap{
        {"name", name.isEmpty() ? t.path : name},
        {"path", t.path},
        {"direction", t.direction},
        {"bytesText", bytes},
        {"rateText", t.bytesPerSecond > 0 ? ByteCountText(t.bytesPerSecond) + "/s" : QString()},
        {"timeLeftText", t.secondsLeft >= 0 ? DurationText(t.secondsLeft) + " left" : QString()},
        {"fraction",
         t.totalBytes > 0 ? std::clamp(static_cast<double>(t.doneBytes) / t.totalBytes, 0.0, 1.0) : -1.0},
    };
  }
  return out;
}

QString SyncState::remainingText() const {
  if (pending_files_ <= 0) return {};
  QString text = QString::number(pending_files_) + (pending_files_ == 1 ? " file" : " files") + " left";
  // Gives "3 files left (1.5 MB)", or just "3 files left" when no byte count came.
  if (pending_bytes_ > 0) text += " (" + ByteCountText(pending_bytes_) + ")";
  return text;
}

QVariantList SyncState::notSyncedList() const {
  QVariantList out;
  for (const NotSyncedReason& n : not_synced_)
    out << QVariantMap{{"reason", n.reason}, {"count", n.count}, {"text", n.text}};
  return out;
}

qint64 SyncState::notSyncedTotal() const {
  qint64 total = 0;
  for (const NotSyncedReason& n : not_synced_) total += n.count;
  return total;
}

// Uses the same conditions as statusText before it says "up to date", so change them together.
// Entries that never sync do not count against it.
bool SyncState::upToDate() const {
  return status_ == SyncStatus::kSynced && pending_files_ <= 0 && transfers_.empty();
}

QString SyncState::lastChangeText() const {
  if (!last_change_.isValid()) return {};
  return "Last change synced " + RelativeTimeText(last_change_, QDateTime::currentDateTimeUtc());
}

QString SyncState::fullSyncText() const {
  // Needs both times: without a last change there is nothing to set the full sync apart from, and
  // lastSyncText already gives that time.
  if (!last_change_.isValid() || !last_sync_.isValid()) return {};
  return "Last full sync " + RelativeTimeText(last_sync_, QDateTime::currentDateTimeUtc());
}

QString SyncState::errorHint() const {
  if (status_ != SyncStatus::kError) return {};
  if (daemon_problem_) return {};  // the supervisor's detail says what to do already
  // A missing message is passed as empty text, for which ErrorHint has general advice.
  return ErrorHint(error_message_.value_or(QString()));
}

}  // namespace nimbrel
