/*
 * Asks the daemon for its activity, keeps the newest entries and turns them into rows and wording
 * for the popover. A poll sends one request; its answer hops to the feed's thread, where
 * applyResult decodes it, drops what was already seen, and emits the signals once the state is
 * settled. The highest id seen links the two: it goes out as afterId and filters what comes back.
 */
#include "activity_feed.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QRegularExpression>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "sync_state.h"

namespace nimbrel {

namespace {

// Missing keys and text give none, as does a fraction: 3.0 becomes 3, 3.5 is refused.
std::optional<qint64> wholeNumber(const QJsonValue& v) {
  if (!v.isDouble() || std::trunc(v.toDouble()) != v.toDouble()) return std::nullopt;
  return static_cast<qint64>(v.toDouble());
}

}  // namespace

// Only id, path and action are required. A value that is no object reads as an empty one and so
// fails on the id; other keys fall back to empty text or 0.
std::optional<ActivityEntry> ActivityEntry::Decode(const QJsonValue& value) {
  const QJsonObject o = value.toObject();
  const auto id = wholeNumber(o.value("id"));
  if (!id || !o.value("path").isString() || !o.value("action").isString()) return std::nullopt;
  ActivityEntry e;
  e.id = *id;
  e.at = ParseInternetDateTime(o.value("at").toString());
  e.path = o.value("path").toString();
  e.action = o.value("action").toString();
  e.direction = o.value("direction").toString();
  e.sizeBytes = wholeNumber(o.value("sizeBytes")).value_or(0);
  e.outcome = o.value("outcome").toString();
  e.cause = o.value("cause").toString();
  e.copyPath = o.value("copyPath").toString();
  return e;
}

QString ActivityActionText(const ActivityEntry& e) {
  const bool failed = e.outcome == "failed";
  struct Words {
    const char* action;
    const char* done;
    const char* failed;
  };
  static constexpr Words kWords[] = {
      {"upload", "Uploaded", "Upload failed"},
      {"download", "Downloaded", "Download failed"},
      {"delete_local", "Deleted here", "Deletion here failed"},
      {"delete_remote", "Deleted on the service", "Deletion on the service failed"},
      {"move_local", "Moved", "Move failed"},
      {"conflict", "Conflict copy made", "Conflict copy failed"},
      {"large_deletion", "Deleted on the service", "Deletion on the service failed"},
  };
  for (const auto& w : kWords) {
    if (e.action == QLatin1String(w.action)) return failed ? w.failed : w.done;
  }
  // An action the table lacks shows its raw name: "rename" gives "rename" or "rename failed".
  return failed ? e.action + " failed" : e.action;
}

// Shared by the feed and its pending callbacks, so the mutex outlives the feed.
struct ActivityFeed::Liveness {
  std::mutex mu;
  ActivityFeed* feed = nullptr;  // guarded by mu; cleared by the feed's destructor
};

ActivityFeed::ActivityFeed(IPCClient& client, QObject* parent)
    : QObject(parent), client_(client), liveness_(std::make_shared<Liveness>()) {
  liveness_->feed = this;
}

ActivityFeed::~ActivityFeed() {
  // Waits for a callback that is just posting to this feed; later ones find null and return. What
  // was already posted goes with the QObject.
  std::lock_guard lock(liveness_->mu);
  liveness_->feed = nullptr;
}

void ActivityFeed::poll() {
  if (in_flight_) return;
  in_flight_ = true;
  // The short circuit leaves polls_ alone until there is a baseline; after that the 30th, 60th,
  // ... poll is fresh.
  const bool fresh = !has_baseline_ || ++polls_ % kFreshLookEvery == 0;
  QJsonObject params{{"limit", fresh ? kShown : kFollowLimit}};
  if (!fresh && last_id_ > 0) params.insert("afterId", last_id_);
  std::shared_ptr<Liveness> liveness = liveness_;
  client_.Send("activity", params, [liveness](const IPCResult& result) {
    std::lock_guard lock(liveness->mu);
    ActivityFeed* feed = liveness->feed;
    if (!feed) return;
    QMetaObject::invokeMethod(
        feed,
        [feed, result] {
          // Cleared on failure too, or no later poll would ever send.
          feed->in_flight_ = false;
          if (result.ok()) feed->applyResult(result.value());
        },
        Qt::QueuedConnection);
  });
}

void ActivityFeed::applyResult(const QJsonValue& result) {
  const QJsonObject o = result.toObject();
  const auto lastId = wholeNumber(o.value("lastId"));
  if (!lastId || !o.value("entries").isArray()) return;
  const QJsonArray listed = o.value("entries").toArray();
  // Newest ids below the last one seen: the daemon numbers from 1 again (a new state database).
  // What it lists is the new baseline.
  qint64 newest = 0;
  for (const QJsonValue& v : listed)
    newest = std::max(newest, wholeNumber(v.toObject().value("id")).value_or(0));
  if (has_baseline_ && !listed.isEmpty() && newest < last_id_ && *lastId < last_id_) {
    has_baseline_ = false;
    last_id_ = 0;
    entries_.clear();
  }
  // Read after the reset above and before the baseline is set below, so neither a first answer nor
  // a restarted numbering raises notices.
  const bool announce = has_baseline_;
  qint64 conflicts = 0;
  QStringList deletions;
  for (const QJsonValue& v : listed) {
    auto entry = ActivityEntry::Decode(v);
    // Only what is newer than what was seen: an answer that arrived twice adds nothing twice.
    if (!entry || entry->id <= last_id_) continue;
    if (announce && entry->outcome == "done") {
      if (entry->action == "conflict") ++conflicts;
      if (entry->action == "large_deletion") deletions << entry->cause;
    }
    // Rises within the loop, so entries must come in ascending id order: after 7, a 5 in the same
    // answer is dropped.
    last_id_ = entry->id;
    entries_.push_back(std::move(*entry));
    while (entries_.size() > static_cast<size_t>(kShown)) entries_.pop_front();
  }
  has_baseline_ = true;
  // Emitted for every readable answer, even one with nothing new.
  emit changed();
  if (conflicts > 0) emit conflictsArrived(conflicts);
  for (const QString& line : deletions) emit largeDeletionArrived(line);
}

QVariantList ActivityFeed::entriesList() const {
  // One clock reading for the whole list keeps the rows' relative times consistent.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QVariantList out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const ActivityEntry& e = *it;
    // "docs/a.txt" gives name "a.txt" and folder "docs". Without a slash this is -1, so the name
    // is the whole path and the folder "/".
    const qsizetype slash = e.path.lastIndexOf('/');
    QString name = e.path.mid(slash + 1);
    if (e.action == "large_deletion") {
      // "Deleted 120 files on the service (...)": the entry reads "120 files".
      static const QRegularExpression kCount("^Deleted (\\d+) files");
      const auto m = kCount.match(e.cause);
      name = m.hasMatch() ? m.captured(1) + " files" : QString("Many files");
    }
    out << QVariantMap{{"id", e.id},
                       {"path", e.path},
                       {"name", name.isEmpty() ? e.path : name},
                       {"folder", slash > 0 ? e.path.left(slash) : QString("/")},
                       {"actionText", ActivityActionText(e)},
                       {"timeText", e.at.isValid() ? RelativeTimeText(e.at, now) : QString()},
                       {"failed", e.outcome == "failed"},
                       {"cause", e.cause},
                       {"copyPath", e.copyPath}};
  }
  return out;
}

}  // namespace nimbrel
