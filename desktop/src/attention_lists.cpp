/*
 * Fills the two attention lists from the daemon's answers and sends the user's choice for a
 * conflict copy. Each request goes out through the borrowed client; its callback looks the list up
 * under a lock and queues the answer to the list's own thread, where entries, totals, notes and
 * flags are updated and changed() tells the view to read them again. A refused choice becomes a
 * note on its entry, while an accepted one removes the entry and asks for a new listing.
 */
#include "attention_lists.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QVariantMap>
#include <algorithm>
#include <mutex>
#include <optional>

#include "error_text.h"

namespace nimbrel {

namespace {

// Without a slash lastIndexOf() gives -1, so the whole text is the name; a path ending in a slash
// gives an empty name.
QString nameOf(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

QString keepWords(const QString& keep) {
  if (keep == "mine") return "Keep mine";
  if (keep == "theirs") return "Keep theirs";
  return "Keep both";
}

}  // namespace

// Shared by the list and its pending callbacks, so the lock outlives the list. The destructor
// clears target under mu; a callback holding mu therefore either finds null or finishes queueing
// before the destructor goes on.
struct ConflictList::Liveness {
  std::mutex mu;
  ConflictList* target = nullptr;  // guarded by mu
};

ConflictList::ConflictList(IPCClient& client, QObject* parent)
    : QObject(parent), client_(client), liveness_(std::make_shared<Liveness>()) {
  liveness_->target = this;
}

ConflictList::~ConflictList() {
  std::lock_guard lock(liveness_->mu);
  liveness_->target = nullptr;
}

void ConflictList::refresh() {
  if (listing_) return;
  listing_ = true;
  std::shared_ptr<Liveness> liveness = liveness_;
  client_.Send("conflicts", std::nullopt, [liveness](const IPCResult& result) {
    std::lock_guard lock(liveness->mu);
    ConflictList* list = liveness->target;
    if (!list) return;
    // Queued, so the state is touched in the list's thread and outside this lock; Qt drops the
    // queued call if the list is destroyed first.
    QMetaObject::invokeMethod(
        list,
        [list, result] {
          list->listing_ = false;
          // Without an engine there is nothing to settle: the section goes away.
          list->applyResult(result.ok() ? result.value() : QJsonValue(QJsonObject{{"total", 0}}));
        },
        Qt::QueuedConnection);
  });
}

void ConflictList::applyResult(const QJsonValue& result) {
  const QJsonObject o = result.toObject();
  std::vector<ConflictEntry> entries;
  for (const QJsonValue& v : o.value("entries").toArray()) {
    const QJsonObject e = v.toObject();
    if (!e.value("path").isString() || !e.value("original").isString()) continue;
    entries.push_back({e.value("path").toString(), e.value("original").toString(),
                       e.value("madeAt").toString(), e.value("originalExists").toBool()});
  }
  // The total covers at least the entries shown: 3 entries without a total give 3, with a total of
  // 10 they give 10. The size must be read before the move below.
  total_ = std::max(static_cast<int>(entries.size()), o.value("total").toInt());
  entries_ = std::move(entries);
  // What is settled or gone takes its note with it.
  QHash<QString, QString> kept;
  for (const auto& e : entries_) {
    if (errors_.contains(e.path)) kept.insert(e.path, errors_.value(e.path));
  }
  errors_ = std::move(kept);
  emit changed();
}

void ConflictList::resolve(const QString& path, const QString& keep) {
  // One choice at a time per copy: a second one is ignored until the first is answered.
  if (busy_.value(path)) return;
  busy_.insert(path, true);
  errors_.remove(path);
  emit changed();
  std::shared_ptr<Liveness> liveness = liveness_;
  client_.Send("resolve", QJsonObject{{"path", path}, {"keep", keep}},
               [liveness, path, keep](const IPCResult& result) {
                 std::lock_guard lock(liveness->mu);
                 ConflictList* list = liveness->target;
                 if (!list) return;
                 QMetaObject::invokeMethod(
                     list, [list, path, keep, result] { list->applyResolveResult(path, keep, result); },
                     Qt::QueuedConnection);
               });
}

void ConflictList::applyResolveResult(const QString& path, const QString& keep, const IPCResult& result) {
  busy_.remove(path);
  if (!result.ok()) {
    errors_.insert(path, keepWords(keep) + " did not work: " + ReadableError(result.error().message()));
    emit changed();
    return;
  }
  // Settled: the copy leaves the list now, and the daemon's list is read again.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path == path) {
      entries_.erase(it);
      total_ = std::max(0, total_ - 1);
      break;
    }
  }
  emit changed();
  emit resolved(path, keep);
  refresh();
}

QVariantList ConflictList::entriesList() const {
  QVariantList out;
  for (const auto& e : entries_) {
    // For a copy that is in neither hash, value() gives an empty note and false.
    out << QVariantMap{{"path", e.path},
                       {"original", e.original},
                       {"name", nameOf(e.path)},
                       {"originalName", nameOf(e.original)},
                       {"originalExists", e.originalExists},
                       {"error", errors_.value(e.path)},
                       {"busy", busy_.value(e.path)}};
  }
  return out;
}

struct NotSyncedList::Liveness {
  std::mutex mu;
  NotSyncedList* target = nullptr;  // guarded by mu
};

NotSyncedList::NotSyncedList(IPCClient& client, QObject* parent)
    : QObject(parent), client_(client), liveness_(std::make_shared<Liveness>()) {
  liveness_->target = this;
}

NotSyncedList::~NotSyncedList() {
  std::lock_guard lock(liveness_->mu);
  liveness_->target = nullptr;
}

void NotSyncedList::refresh() {
  if (listing_) return;
  listing_ = true;
  std::shared_ptr<Liveness> liveness = liveness_;
  client_.Send("not_synced", QJsonObject{{"limit", kLimit}}, [liveness](const IPCResult& result) {
    std::lock_guard lock(liveness->mu);
    NotSyncedList* list = liveness->target;
    if (!list) return;
    QMetaObject::invokeMethod(
        list,
        [list, result] {
          // Cleared on failure too, or no later refresh would be sent. A failed request keeps the
          // entries from the last good answer.
          list->listing_ = false;
          if (result.ok()) list->applyResult(result.value());
        },
        Qt::QueuedConnection);
  });
}

void NotSyncedList::applyResult(const QJsonValue& result) {
  const QJsonObject o = result.toObject();
  QVariantList entries;
  for (const QJsonValue& v : o.value("entries").toArray()) {
    const QJsonObject e = v.toObject();
    if (!e.value("path").isString()) continue;
    const QString path = e.value("path").toString();
    // A path such as "/" has no last part, so it is shown whole.
    entries << QVariantMap{{"path", path},
                           {"name", nameOf(path).isEmpty() ? path : nameOf(path)},
                           {"reason", e.value("reason").toString()},
                           {"text", e.value("text").toString()},
                           {"side", e.value("side").toString()}};
  }
  entries_ = std::move(entries);
  total_ = std::max(static_cast<int>(entries_.size()), o.value("total").toInt());
  // More entries counted than sent also means truncated: 50 entries with a total of 120 set it
  // even when the answer lacks the flag.
  truncated_ = o.value("truncated").toBool() || total_ > entries_.size();
  emit changed();
}

}  // namespace nimbrel
