// The popover's story: the status keys of later daemons (transfers, queued work, not-synced
// reasons, the last change), the activity feed and the notices it raises, and the conflict list
// with its Keep buttons, against a scripted control socket.
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <mutex>

#include "activity_feed.h"
#include "app_delegate.h"
#include "attention_lists.h"
#include "private_bus.h"
#include "scripted_server.h"
#include "sync_state.h"

using nimbrel::ActivityFeed;
using nimbrel::ConflictList;
using nimbrel::IPCClient;
using nimbrel::SyncState;
using nimbrel::testing::PrivateBus;
using nimbrel::testing::ScriptedServer;
using Kind = ScriptedServer::Reply::Kind;

namespace {

QJsonValue fixtureResult(const char* name) {
  QFile file(QString(NIMBREL_CONTROL_FIXTURES) + "/" + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object().value("result");
}

QJsonObject entry(qint64 id, const char* action, const char* path, const char* cause = "",
                  const char* outcome = "done") {
  return {{"id", id},           {"at", QDateTime::currentDateTimeUtc().addSecs(-90).toString(Qt::ISODate)},
          {"path", path},       {"action", action},
          {"direction", "up"},  {"sizeBytes", 10},
          {"outcome", outcome}, {"cause", cause}};
}

QJsonObject activity(const QJsonArray& entries, qint64 lastId) {
  return {{"entries", entries}, {"lastId", lastId}};
}

const char kDeletionLine[] =
    "Deleted 120 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)";

// A file manager as desktops run one: it records what it was asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;

 public slots:
  void ShowItems(const QStringList& uris, const QString& /*startupId*/) { shown << uris; }
};

}  // namespace

class PopoverListsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString socketPath() const { return dir_.filePath("daemon.sock"); }

 private slots:
  // The keys of later daemons are read where they are and ignored where they are not (or of
  // another shape): the status still applies.
  void laterStatusKeysAreReadTolerantly() {
    SyncState model(std::make_unique<IPCClient>(socketPath()));
    model.applyStatusResult(fixtureResult("status_progress.json"));
    QCOMPARE(model.statusKey(), QString("syncing"));
    QCOMPARE(model.pendingFiles(), 3);
    QCOMPARE(model.remainingText(), QString("3 files left (500 MB)"));
    const QVariantList transfers = model.transfersList();
    QCOMPARE(transfers.size(), 2);
    const QVariantMap big = transfers[0].toMap();
    QCOMPARE(big.value("name").toString(), QString("big.iso"));
    QCOMPARE(big.value("bytesText").toString(), QString("50 MB of 500 MB"));
    QCOMPARE(big.value("rateText").toString(), QString("1.0 MB/s"));
    QCOMPARE(big.value("timeLeftText").toString(), QString("8 minutes left"));
    QCOMPARE(big.value("fraction").toDouble(), 0.1);
    // Not known yet: no rate, no time left.
    QCOMPARE(transfers[1].toMap().value("rateText").toString(), QString());
    QCOMPARE(transfers[1].toMap().value("timeLeftText").toString(), QString());

    QJsonObject odd = ScriptedServer::Status("synced");
    odd.insert("transfers", "none");
    odd.insert("notSynced",
               QJsonArray{3, QJsonObject{{"reason", "ignored"}, {"count", "many"}},
                          QJsonObject{{"reason", "local_name"}, {"count", 2}, {"text", "Hidden names"}}});
    odd.insert("lastChange", 5);
    odd.insert("pendingFiles", "x");
    model.applyStatusResult(odd);
    QCOMPARE(model.statusKey(), QString("synced"));
    QVERIFY(model.transfers().empty());
    QCOMPARE(model.notSyncedTotal(), 2);
    QCOMPARE(model.pendingFiles(), 0);  // as the counts of before say
    QVERIFY(!model.lastChange().isValid());
  }

  // "All files up to date" only when the daemon says synced and nothing is left or skipped.
  void upToDateOnlyWhenNothingIsLeft_data() {
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("upToDate");
    QTest::newRow("nothing left") << QJsonObject{{"pendingFiles", 0}, {"notSynced", QJsonArray{}}}
                                  << "All files up to date" << true;
    QTest::newRow("an older daemon") << QJsonObject{} << "All files up to date" << true;
    QTest::newRow("work queued") << QJsonObject{{"pendingFiles", 2}} << "Syncing 2 files..." << false;
    QTest::newRow("skipped entries")
        << QJsonObject{{"notSynced",
                        QJsonArray{QJsonObject{{"reason", "local_name"}, {"count", 3}, {"text", "t"}},
                                   QJsonObject{{"reason", "ignored"}, {"count", 1}, {"text", "u"}}}}}
        << "Up to date; 4 not synced" << true;
  }

  void upToDateOnlyWhenNothingIsLeft() {
    QFETCH(QJsonObject, extra);
    QFETCH(QString, text);
    QFETCH(bool, upToDate);
    SyncState model(std::make_unique<IPCClient>(socketPath()));
    QJsonObject answer = ScriptedServer::Status("synced");
    for (auto it = extra.begin(); it != extra.end(); ++it) answer.insert(it.key(), it.value());
    model.applyStatusResult(answer);
    QCOMPARE(model.statusText(), text);
    QCOMPARE(model.upToDate(), upToDate);
  }

  // The last change synced beside the last full sync; without the former, the latter alone.
  void lastChangeBesideLastFullSync() {
    SyncState model(std::make_unique<IPCClient>(socketPath()));
    QJsonObject answer = ScriptedServer::Status("synced");
    answer.insert("lastSync", QDateTime::currentDateTimeUtc().addSecs(-3600).toString(Qt::ISODate));
    model.applyStatusResult(answer);
    QCOMPARE(model.lastChangeText(), QString());
    QCOMPARE(model.fullSyncText(), QString());
    QCOMPARE(model.lastSyncText(), QString("Last synced 1 hour ago"));
    answer.insert("lastChange", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate));
    model.applyStatusResult(answer);
    QCOMPARE(model.lastChangeText(), QString("Last change synced 2 minutes ago"));
    QCOMPARE(model.fullSyncText(), QString("Last full sync 1 hour ago"));
  }

  void sizesAndDurationsInWords_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << qint64(1) << "1 byte";
    QTest::newRow("bytes") << qint64(1023) << "1023 bytes";
    QTest::newRow("kilobytes") << qint64(1536) << "1.5 KB";
    QTest::newRow("megabytes") << qint64(12 * 1024 * 1024) << "12 MB";
    QTest::newRow("gigabytes") << qint64(1288490189) << "1.2 GB";
  }

  void sizesAndDurationsInWords() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(nimbrel::ByteCountText(bytes), text);
    QCOMPARE(nimbrel::DurationText(45), QString("45 seconds"));
    QCOMPARE(nimbrel::DurationText(60), QString("1 minute"));
    QCOMPARE(nimbrel::DurationText(3600 + 5 * 60), QString("1 hour 5 minutes"));
    QCOMPARE(nimbrel::DurationText(2 * 3600), QString("2 hours"));
  }

  // The error states say what the user can do.
  void errorsSayWhatToDo() {
    SyncState model(std::make_unique<IPCClient>(socketPath()));
    QJsonObject answer = ScriptedServer::Status("error");
    answer.insert(
        "errorMessage",
        "The service has not been reachable since 2026-12-31T12:00:00Z: fetch changes: connection refused; "
        "local changes are kept and sent once it is back");
    model.applyStatusResult(answer);
    QCOMPARE(model.errorHint(),
             QString("Check the network connection or the server address; Retry Sync tries again now."));
    model.applyStatusFailure("Failed to connect to daemon at /x");
    QVERIFY(model.errorHint().contains("Retry Sync starts it again"));
    model.applyStatusResult(ScriptedServer::Status("synced"));
    QCOMPARE(model.errorHint(), QString());
  }

  // The golden activity line reads; the first answer is the baseline (nothing announced), later
  // ones ask only for what is newer and announce new conflicts and large deletions; the popover
  // keeps the newest 20, newest first.
  void activityFeedFollowsOnAndAnnouncesWhatIsNew() {
    std::mutex mu;
    QJsonObject answer = fixtureResult("activity_result.json").toObject();  // guarded by mu
    ScriptedServer server(socketPath(), [&](const QJsonObject& r) {
      std::lock_guard lock(mu);
      if (r.value("method") != "activity")
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("no")};
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(answer)};
    });
    IPCClient client(socketPath());
    ActivityFeed feed(client);
    QSignalSpy conflicts(&feed, &ActivityFeed::conflictsArrived);
    QSignalSpy deletions(&feed, &ActivityFeed::largeDeletionArrived);
    feed.poll();
    QTRY_VERIFY(feed.hasBaseline());
    QCOMPARE(feed.count(), 4);
    QCOMPARE(feed.lastId(), 45);
    QCOMPARE(conflicts.size(), 0);  // what happened before the app looked is not announced
    QCOMPARE(deletions.size(), 0);
    const QVariantList shown = feed.entriesList();
    QCOMPARE(shown[0].toMap().value("actionText").toString(), QString("Deleted on the service"));
    QCOMPARE(shown[0].toMap().value("name").toString(), QString("120 files"));
    QCOMPARE(shown[1].toMap().value("actionText").toString(), QString("Download failed"));
    QCOMPARE(shown[1].toMap().value("failed").toBool(), true);
    QCOMPARE(shown[3].toMap().value("name").toString(), QString("report.pdf"));

    QJsonArray later;
    later << entry(46, "conflict", "/a.txt") << entry(47, "conflict", "/b.txt")
          << entry(48, "large_deletion", "/", kDeletionLine) << entry(49, "conflict", "/c.txt", "", "failed");
    for (qint64 id = 50; id < 70; ++id) later << entry(id, "upload", "/many.txt");
    {
      std::lock_guard lock(mu);
      answer = activity(later, 69);
    }
    feed.poll();
    QVERIFY(deletions.wait(5'000));
    QCOMPARE(deletions.front().front().toString(), QString(kDeletionLine));
    QCOMPARE(conflicts.size(), 1);
    QCOMPARE(conflicts.front().front().toLongLong(), 2);  // the failed one made no copy
    QCOMPARE(feed.count(), ActivityFeed::kShown);
    QCOMPARE(feed.entriesList().front().toMap().value("id").toLongLong(), 69);
    QCOMPARE(feed.entriesList().front().toMap().value("timeText").toString(), QString("1 minute ago"));
    const auto requests = server.requests();
    QCOMPARE(requests.size(), size_t(2));
    QVERIFY(!requests[0].value("params").toObject().contains("afterId"));
    QCOMPARE(requests[1].value("params").toObject().value("afterId").toInt(), 45);

    // An answer that comes twice adds nothing and announces nothing again.
    feed.poll();
    QTRY_COMPARE(server.requests().size(), size_t(3));
    QTRY_VERIFY(!feed.inFlight());
    QCOMPARE(conflicts.size(), 1);
    QCOMPARE(deletions.size(), 1);

    // A daemon with a new state database numbers from 1 again: a fresh look now and then finds
    // it, and what it lists is the new baseline (not announced).
    {
      std::lock_guard lock(mu);
      answer = activity({entry(1, "upload", "/new.txt"), entry(2, "conflict", "/x.txt")}, 2);
    }
    for (int i = 0; i <= ActivityFeed::kFreshLookEvery && feed.lastId() != 2; ++i) {
      feed.poll();
      QTRY_VERIFY(!feed.inFlight());
    }
    QCOMPARE(feed.lastId(), 2);
    QCOMPARE(feed.count(), 2);
    QCOMPARE(feed.entriesList().front().toMap().value("path").toString(), QString("/x.txt"));
    QCOMPARE(conflicts.size(), 1);
    feed.poll();
    QTRY_VERIFY(!feed.inFlight());
    QCOMPARE(server.requests().back().value("params").toObject().value("afterId").toInt(), 2);
  }

  // Keep mine / theirs / both send "resolve" for that copy; a refusal stays beside the entry in
  // plain words (no raw answer body), a success takes the entry off at once.
  void conflictListResolvesAndSaysWhyNot() {
    std::mutex mu;
    std::vector<QJsonObject> resolves;  // guarded by mu
    bool settled = false;               // guarded by mu
    ScriptedServer server(socketPath(), [&](const QJsonObject& r) {
      std::lock_guard lock(mu);
      if (r.value("method") == "conflicts") {
        QJsonObject result = fixtureResult("conflicts_result.json").toObject();
        if (settled) {
          QJsonArray rest{result.value("entries").toArray().at(1)};
          result = {{"total", 1}, {"truncated", false}, {"entries", rest}};
        }
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(result)};
      }
      if (r.value("method") == "resolve") {
        const QJsonObject p = r.value("params").toObject();
        resolves.push_back(p);
        if (p.value("keep") == "theirs")
          return ScriptedServer::Reply{
              Kind::kAnswer,
              ScriptedServer::Error("resolve: get versions: versions request failed (HTTP 503): "
                                    "{\"error\":\"service unavailable\"}")};
        settled = true;
        return ScriptedServer::Reply{Kind::kAnswer,
                                     ScriptedServer::Result(fixtureResult("resolve_result.json").toObject())};
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("no")};
    });
    IPCClient client(socketPath());
    ConflictList list(client);
    list.refresh();
    QTRY_COMPARE(list.total(), 2);
    const QString copy = list.entries()[0].path;
    QCOMPARE(copy, QString("/docs/report.conflict-2026-12-15T05-40-00.pdf"));

    list.resolve(copy, "theirs");
    QTRY_VERIFY(!list.errorFor(copy).isEmpty());
    QCOMPARE(list.errorFor(copy),
             QString("Keep theirs did not work: Resolve: get versions: versions request failed (HTTP 503): "
                     "service unavailable"));
    QCOMPARE(list.total(), 2);

    QSignalSpy resolved(&list, &ConflictList::resolved);
    list.resolve(copy, "mine");
    QVERIFY(resolved.wait(5'000));
    QCOMPARE(resolved.front().at(0).toString(), copy);
    QTRY_COMPARE(list.total(), 1);
    QCOMPARE(list.entries().size(), size_t(1));
    QVERIFY(list.errorFor(copy).isEmpty());
    std::lock_guard lock(mu);
    QCOMPARE(resolves.size(), size_t(2));
    QCOMPARE(resolves[0].value("path").toString(), copy);
    QCOMPARE(resolves[1], (QJsonObject{{"path", copy}, {"keep", "mine"}}));
  }

  // An activity entry is shown in its folder by the desktop's file manager; without one on the
  // bus the folder opens; when nothing opens it the popover says so. Nothing outside the sync
  // folder is ever shown.
  void showInFolderAsksTheFileManagerThenFallsBack() {
    PrivateBus bus;
    QVERIFY(bus.started());
    const QString root = dir_.filePath("sync");
    QVERIFY(QDir().mkpath(root + "/docs"));
    QFile file(root + "/docs/a.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString record = dir_.filePath("opened.txt");
    const QString opener = dir_.filePath("opener.sh");
    QFile script(opener);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\necho \"$1\" >> " + record + "\n").toUtf8());
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
    auto opened = [&] {
      QFile f(record);
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                         : QStringList();
    };

    nimbrel::AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                                  std::make_unique<nimbrel::DaemonManager>(
                                      QStringList{}, [](const QByteArray&) {}, socketPath()));
    QJsonObject answer = ScriptedServer::Status("synced");
    answer.insert("syncFolder", root);
    delegate.syncState().applyStatusResult(answer);
    delegate.setFolderOpenerForTest(opener);
    delegate.setFileManagerBusForTest(bus.connect("app"));

    // No file manager on the bus: the folder opens.
    delegate.showInFolder("/docs/a.txt");
    QTRY_COMPARE(opened(), QStringList{root + "/docs"});

    QDBusConnection service = bus.connect("file-manager");
    FakeFileManager manager;
    QVERIFY(
        service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService("org.freedesktop.FileManager1"));
    delegate.showInFolder("/docs/a.txt");
    QTRY_COMPARE(manager.shown, QStringList{QUrl::fromLocalFile(root + "/docs/a.txt").toString()});

    // Gone since: its folder, with a word about it.
    delegate.showInFolder("/docs/gone.txt");
    QTRY_COMPARE(opened().size(), 2);
    QCOMPARE(opened().last(), root + "/docs");
    QCOMPARE(delegate.notice(), QString("/docs/gone.txt is no longer there; its folder is shown"));

    // A path that climbs out of the folder is not shown, by either way.
    delegate.showInFolder("/../../etc/passwd");
    delegate.showInFolder("/docs/../../sync-other");
    QTest::qWait(300);
    QCOMPARE(opened().size(), 2);
    QCOMPARE(manager.shown.size(), 1);

    delegate.setFolderOpenerForTest("false");
    delegate.setFileManagerBusForTest(QDBusConnection(QString("no-bus-here")));
    delegate.showInFolder("/docs/a.txt");
    QTRY_COMPARE(delegate.notice(), "No file manager could show " + root + "/docs/a.txt");
  }

  // The app turns new activity into notices: a conflict, and a large deletion whose Undo asks
  // the daemon to restore what was deleted in the span its line names.
  void appNotifiesNewConflictsAndLargeDeletionsWithUndo() {
    std::mutex mu;
    qint64 lastId = 10;                 // guarded by mu
    QJsonArray fresh;                   // guarded by mu: entries for the next activity answer
    std::vector<QJsonObject> restores;  // guarded by mu
    ScriptedServer server(socketPath(), [&](const QJsonObject& r) {
      std::lock_guard lock(mu);
      const QString method = r.value("method").toString();
      if (method == "status")
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(ScriptedServer::Status("synced"))};
      if (method == "activity") {
        QJsonObject answer = activity(fresh, fresh.isEmpty() ? lastId : fresh.last()["id"].toInt());
        if (!fresh.isEmpty()) lastId = fresh.last()["id"].toInt();
        fresh = {};
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(answer)};
      }
      if (method == "restore") {
        restores.push_back(r.value("params").toObject());
        return ScriptedServer::Reply{Kind::kAnswer,
                                     ScriptedServer::Result({{"restoredCount", 120}, {"failedCount", 0}})};
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("no")};
    });
    nimbrel::AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                                  std::make_unique<nimbrel::DaemonManager>(
                                      QStringList{}, [](const QByteArray&) {}, socketPath()));
    auto notifier = std::make_unique<nimbrel::DesktopNotifier>(QDBusConnection(QString("no-bus-here")));
    nimbrel::DesktopNotifier* notices = notifier.get();
    notifier->setGroupWindowForTest(10'000);
    delegate.setNotifierForTest(std::move(notifier));
    delegate.setTrayAvailableForTest(true);
    delegate.launch();
    QTRY_VERIFY(delegate.activity().hasBaseline());
    QCOMPARE(notices->pendingForTest().size(), size_t(0));
    {
      std::lock_guard lock(mu);
      fresh << entry(11, "conflict", "/a.txt") << entry(12, "large_deletion", "/", kDeletionLine);
    }
    delegate.syncState().fetchStatus();
    QTRY_COMPARE(notices->pendingForTest().size(), size_t(2));
    const auto& pending = notices->pendingForTest();
    QCOMPARE(pending[0].kind, nimbrel::NoticeKind::kConflict);
    QCOMPARE(pending[1].kind, nimbrel::NoticeKind::kLargeDeletion);
    QCOMPARE(pending[1].actionLabel, QString("Undo"));
    pending[1].action();
    QTRY_COMPARE(delegate.notice(), QString("Restored 120 entries from the service's trash"));
    {
      std::lock_guard lock(mu);
      QCOMPARE(restores.size(), size_t(1));
      QCOMPARE(restores[0], (QJsonObject{{"deleted", true}, {"folder", "/"}, {"sinceSeconds", 600}}));
    }
    delegate.terminate();
  }
};

QTEST_MAIN(PopoverListsTest)
#include "tst_popover_lists.moc"
