#pragma once

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <vector>

#include "ipc_client.h"

namespace nimbrel {

// One conflict copy, as "conflicts" lists it.
struct ConflictEntry {
  QString path;      // the copy
  QString original;  // the file it belongs to
  QString madeAt;
  bool originalExists = false;
};

// ConflictList is the popover's "Conflicts (N)": the daemon's conflict copies, each with Keep
// mine, Keep theirs and Keep both, which send "resolve" for that copy. A refusal is shown beside
// the entry in plain words and changes nothing; a settled copy leaves the list at once.
//
// Threads: main thread; answers are moved here and dropped when the list is gone.
// Ownership: borrows the client, which outlives it.
// Errors: a listing that fails (no engine runs, say) empties the list; a failed resolve keeps the
//   entry and says why.
class ConflictList : public QObject {
  Q_OBJECT
  // path, original, name, originalName, error, busy
  Q_PROPERTY(QVariantList entries READ entriesList NOTIFY changed)
  Q_PROPERTY(int total READ total NOTIFY changed)

 public:
  explicit ConflictList(IPCClient& client, QObject* parent = nullptr);
  ~ConflictList() override;

  // Asks for the list again; does nothing while a listing is in flight.
  Q_INVOKABLE void refresh();
  // keep: "mine", "theirs" or "both"; path: the copy, as listed.
  Q_INVOKABLE void resolve(const QString& path, const QString& keep);

  int total() const { return total_; }
  const std::vector<ConflictEntry>& entries() const { return entries_; }
  QVariantList entriesList() const;
  QString errorFor(const QString& path) const { return errors_.value(path); }

  // The outcome of a "conflicts" request (also how tests and the renderer feed it).
  void applyResult(const QJsonValue& result);
  void applyResolveResult(const QString& path, const QString& keep, const IPCResult& result);

 signals:
  void changed();
  // A copy was settled.
  void resolved(const QString& path, const QString& keep);

 private:
  struct Liveness;

  IPCClient& client_;
  std::shared_ptr<Liveness> liveness_;
  bool listing_ = false;
  int total_ = 0;
  std::vector<ConflictEntry> entries_;
  QHash<QString, QString> errors_;  // by copy path: why the last resolve was refused
  QHash<QString, bool> busy_;       // copies with a resolve in flight
};

// NotSyncedList is the detail behind the popover's "Not synced (N)": a few of the entries the
// daemon does not sync, with its reason for each ("not_synced" {limit}). A daemon without the
// method leaves the list empty; the counts by reason come with the status.
//
// Threads, ownership: as ConflictList.
class NotSyncedList : public QObject {
  Q_OBJECT
  // path, name, reason, text, side
  Q_PROPERTY(QVariantList entries READ entriesList NOTIFY changed)
  Q_PROPERTY(int total READ total NOTIFY changed)
  Q_PROPERTY(bool truncated READ truncated NOTIFY changed)

 public:
  static constexpr int kLimit = 50;

  explicit NotSyncedList(IPCClient& client, QObject* parent = nullptr);
  ~NotSyncedList() override;

  Q_INVOKABLE void refresh();
  int total() const { return total_; }
  bool truncated() const { return truncated_; }
  QVariantList entriesList() const { return entries_; }

  void applyResult(const QJsonValue& result);

 signals:
  void changed();

 private:
  struct Liveness;

  IPCClient& client_;
  std::shared_ptr<Liveness> liveness_;
  bool listing_ = false;
  int total_ = 0;
  bool truncated_ = false;
  QVariantList entries_;
};

}  // namespace nimbrel
