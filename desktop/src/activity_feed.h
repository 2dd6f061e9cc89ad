#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <deque>
#include <memory>
#include <optional>

#include "ipc_client.h"

namespace nimbrel {

// One thing the daemon did, as its "activity" method lists it.
struct ActivityEntry {
  qint64 id = 0;
  QDateTime at;
  QString path;
  QString action;  // "upload", "download", ..., "conflict", "large_deletion"
  QString direction;
  qint64 sizeBytes = 0;
  QString outcome;  // "done" or "failed"
  QString cause;
  QString copyPath;

  // None when a required key is missing or of the wrong type.
  static std::optional<ActivityEntry> Decode(const QJsonValue& value);
};

// "Uploaded", "Download failed", "Conflict copy made", ...
QString ActivityActionText(const ActivityEntry& entry);

// ActivityFeed follows the daemon's activity: the newest kShown entries for the popover, and
// what arrives later for the notices. The first answer is the baseline (what happened before the
// app looked is not announced); later answers carry only entries newer than the last seen one,
// so a poll costs one small request. Now and then the newest entries are asked for afresh, so a
// daemon whose entries start again from 1 (a new state database) is followed too.
//
// Threads: main thread; answers are moved here and dropped when the feed is gone.
// Ownership: borrows the client, which outlives it.
// Errors: a failed or unreadable answer changes nothing; the next poll asks again.
class ActivityFeed : public QObject {
  Q_OBJECT
  // Newest first: id, path, name, folder, actionText, timeText, failed, cause, copyPath.
  Q_PROPERTY(QVariantList entries READ entriesList NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)

 public:
  static constexpr int kShown = 20;
  // Later polls ask for this many, so a burst between two polls is not skipped for the notices.
  static constexpr int kFollowLimit = 500;
  // Every this many polls the newest entries are asked for afresh (no afterId): a daemon with a new
  // state database numbers its entries from 1 again, which a follow-on request would never see.
  static constexpr int kFreshLookEvery = 30;

  explicit ActivityFeed(IPCClient& client, QObject* parent = nullptr);
  ~ActivityFeed() override;

  // Asks for what is new; does nothing while a request is in flight.
  Q_INVOKABLE void poll();
  bool inFlight() const { return in_flight_; }
  bool hasBaseline() const { return has_baseline_; }
  qint64 lastId() const { return last_id_; }
  int count() const { return static_cast<int>(entries_.size()); }
  const std::deque<ActivityEntry>& entries() const { return entries_; }
  QVariantList entriesList() const;

  // The outcome of an "activity" request (also how tests and the renderer feed it).
  void applyResult(const QJsonValue& result);

 signals:
  void changed();
  // Entries that arrived after the baseline: new conflict copies, and each large deletion with
  // the daemon's line about it.
  void conflictsArrived(qint64 count);
  void largeDeletionArrived(const QString& line);

 private:
  struct Liveness;

  IPCClient& client_;
  std::shared_ptr<Liveness> liveness_;
  bool in_flight_ = false;
  int polls_ = 0;
  bool has_baseline_ = false;
  qint64 last_id_ = 0;
  std::deque<ActivityEntry> entries_;  // oldest first, at most kShown
};

}  // namespace nimbrel
