// Desktop notifications: which states deserve one, and how they reach a notification service on
// a private session bus (a small fake service in this test), grouped, silenced, and harmless
// when no service or no bus is there.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <mutex>
#include <vector>

#include "app_delegate.h"
#include "notifier.h"
#include "private_bus.h"
#include "scripted_server.h"

using nimbrel::DesktopNotifier;
using nimbrel::Notice;
using nimbrel::NoticeKind;
using nimbrel::NotificationPolicy;
using nimbrel::SyncStatus;
using nimbrel::testing::PrivateBus;
using nimbrel::testing::ScriptedServer;

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

const QString kMissing =
    "The sync folder /home/ada/Nimbrel is missing (No such file or directory: is a drive unmounted, or was "
    "it "
    "moved?); nothing is changed until it is back or you choose Retry Sync";
const QString kReplaced =
    "The sync folder /home/ada/Nimbrel is not the one synced before (its marker is missing: is a drive "
    "unmounted?); nothing is changed until it is back or you choose Retry Sync";
const QString kUploadFailed =
    "Upload failed for /docs/report.pdf: get upload url: upload url request failed (HTTP 403): forbidden";

// A notification service as a desktop runs one: it records each Notify and can press buttons.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString summary;
    QString body;
    QStringList actions;
    uint id;
  };
  std::vector<Call> calls;

 public slots:
  uint Notify(const QString& /*app*/, uint /*replaces*/, const QString& /*icon*/, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& /*hints*/,
              int /*timeout*/) {
    calls.push_back({summary, body, actions, ++last_id_});
    return last_id_;
  }
  QStringList GetCapabilities() { return {"actions", "body"}; }

 signals:
  void ActionInvoked(uint id, const QString& actionKey);
  void NotificationClosed(uint id, uint reason);

 private:
  uint last_id_ = 0;
};

Notice notice(const QString& title, std::function<void()> action = {}) {
  return {NoticeKind::kConflict, title, "body of " + title, action ? "Undo" : "", std::move(action)};
}

}  // namespace

class NotifierTest : public QObject {
  Q_OBJECT

 private slots:
  // Each problem is told once, when it deserves it: a sync folder problem at once, a failing
  // operation only once it has failed for a minute; other errors and other states never.
  void policyTellsEachProblemOnceWhenItDeservesIt_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("quietForMs");  // -1: never told
    QTest::addColumn<QString>("title");
    QTest::newRow("folder missing") << kMissing << qint64(0) << "Sync folder missing";
    QTest::newRow("folder replaced") << kReplaced << qint64(0) << "Sync folder replaced";
    QTest::newRow("operation failing")
        << kUploadFailed << NotificationPolicy::kFailingForMs << "A file keeps failing to sync";
    QTest::newRow("outage") << "The service has not answered since 05:00 UTC" << qint64(-1) << "";
    QTest::newRow("daemon not responding")
        << "Daemon not responding: Failed to connect to daemon at /x" << qint64(-1) << "";
  }

  void policyTellsEachProblemOnceWhenItDeservesIt() {
    QFETCH(QString, message);
    QFETCH(qint64, quietForMs);
    QFETCH(QString, title);
    NotificationPolicy policy;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    auto at = [&](qint64 ms) { return policy.observe(SyncStatus::kError, message, t0.addMSecs(ms)); };
    if (quietForMs < 0) {
      QVERIFY(at(0).empty());
      QVERIFY(at(10 * NotificationPolicy::kFailingForMs).empty());
      return;
    }
    if (quietForMs > 0) {
      QVERIFY(at(0).empty());
      QVERIFY(at(quietForMs - 1).empty());
    }
    auto told = at(quietForMs);
    QCOMPARE(told.size(), size_t(1));
    QCOMPARE(told.front().title, title);
    QVERIFY(!told.front().body.isEmpty());
    // Not again while it lasts ...
    QVERIFY(at(quietForMs + 1).empty());
    QVERIFY(at(quietForMs + 10 * NotificationPolicy::kFailingForMs).empty());
    // ... but again after it cleared and came back.
    QVERIFY(policy.observe(SyncStatus::kSyncing, std::nullopt, t0.addMSecs(quietForMs + 1)).empty());
    const QDateTime back = t0.addMSecs(quietForMs + 2);
    if (quietForMs > 0) QVERIFY(policy.observe(SyncStatus::kError, message, back).empty());
    QCOMPARE(policy.observe(SyncStatus::kError, message, back.addMSecs(quietForMs)).size(), size_t(1));
  }

  // A failing operation whose cause changes between attempts is still the same failure, and a
  // failure that clears on its next attempt is never told.
  void policyFollowsTheOperationNotItsCause() {
    NotificationPolicy policy;
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const qint64 limit = NotificationPolicy::kFailingForMs;
    QVERIFY(policy.observe(SyncStatus::kError, kUploadFailed, t0).empty());
    QVERIFY(policy.observe(SyncStatus::kSyncing, std::nullopt, t0.addMSecs(limit / 2)).empty());
    QVERIFY(policy.observe(SyncStatus::kError, kUploadFailed, t0.addMSecs(limit / 2 + 1)).empty());
    QVERIFY(policy.observe(SyncStatus::kError, kUploadFailed, t0.addMSecs(limit)).empty());
    const QString otherCause = "Upload failed for /docs/report.pdf: put: connection reset";
    QCOMPARE(policy.observe(SyncStatus::kError, otherCause, t0.addMSecs(limit * 3 / 2 + 1)).size(),
             size_t(1));
  }

  // The daemon's line about a large deletion becomes a notice whose Undo restores what was
  // deleted in the span the line names.
  void largeDeletionNoticeUndoesTheSpanTheDaemonNames_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<qint64>("since");  // -1: no notice
    QTest::newRow("minutes")
        << "[daemon] Deleted 120 files on the service (kept 30 days: nimbrel-sync restore "
           "--deleted --since 10m)"
        << qint64(600);
    QTest::newRow("hours") << "Deleted 9000 files on the service (kept 1 day: nimbrel-sync restore --deleted "
                              "--since 3h)"
                           << qint64(3 * 3600);
    QTest::newRow("nothing kept") << "Deleted 120 files on the service (the service keeps no deleted files)"
                                  << qint64(-1);
    QTest::newRow("other line") << "Syncing..." << qint64(-1);
  }

  void largeDeletionNoticeUndoesTheSpanTheDaemonNames() {
    QFETCH(QString, line);
    QFETCH(qint64, since);
    qint64 restored = -1;
    auto n = nimbrel::LargeDeletionNotice(line, [&](qint64 s) { restored = s; });
    if (since < 0) {
      QVERIFY(!n);
      return;
    }
    QVERIFY(n);
    QCOMPARE(n->kind, NoticeKind::kLargeDeletion);
    QVERIFY(n->body.contains("nimbrel-sync restore --deleted --since"));
    QCOMPARE(n->actionLabel, QString("Undo"));
    n->action();
    QCOMPARE(restored, since);
  }

  // A burst of notices is one notification; notices while silenced (the popover is open) are
  // not sent; a button pressed on the notification runs its action once; a click on it asks
  // for the popover.
  void notificationsReachTheServiceGroupedAndSilenced() {
    PrivateBus bus;
    QVERIFY(bus.started());
    QDBusConnection serviceConnection = bus.connect("service");
    FakeNotificationService service;
    QVERIFY(serviceConnection.registerObject(
        kPath, &service, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(serviceConnection.registerService(kService));

    DesktopNotifier notifier(bus.connect("app"));
    notifier.setGroupWindowForTest(200);
    QSignalSpy sent(&notifier, &DesktopNotifier::sent);
    int undone = 0;
    notifier.post(notice("First"));
    notifier.post(notice("Second", [&] { ++undone; }));
    notifier.post(notice("Third"));
    QVERIFY(sent.wait(5'000));
    QTRY_COMPARE(service.calls.size(), size_t(1));
    QCOMPARE(service.calls[0].summary, QString("3 things need your attention"));
    QVERIFY(service.calls[0].body.contains("First") && service.calls[0].body.contains("Third"));
    QVERIFY(service.calls[0].actions.contains("Undo"));
    QTRY_COMPARE(notifier.callsInFlightForTest(), 0);

    // The button runs the action, once.
    const uint id = service.calls[0].id;
    emit service.ActionInvoked(id, "nimbrel-action");
    QTRY_COMPARE(undone, 1);
    emit service.ActionInvoked(id, "nimbrel-action");
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    emit service.ActionInvoked(id, "default");
    QVERIFY(activated.wait(5'000));
    QCOMPARE(undone, 1);

    // Silenced: dropped, also what was queued before the popover opened.
    notifier.post(notice("Queued"));
    notifier.setSilenced(true);
    notifier.post(notice("While open"));
    QVERIFY(!sent.wait(400));
    notifier.setSilenced(false);
    notifier.post(notice("After"));
    QVERIFY(sent.wait(5'000));
    QTRY_COMPARE(service.calls.size(), size_t(2));
    QCOMPARE(service.calls[1].summary, QString("After"));
    QCOMPARE(sent.size(), 2);

    // The model's state goes in through the policy: a missing folder is told.
    notifier.observe(SyncStatus::kError, kMissing, QDateTime::currentDateTimeUtc());
    QTRY_COMPARE(service.calls.size(), size_t(3));
    QCOMPARE(service.calls[2].summary, QString("Sync folder missing"));
  }

  // In the app: what the open popover shows is not notified, not even after it closes; a
  // problem that arrives while it is closed is.
  void appSilencesNotificationsWhileThePopoverIsOpen() {
    PrivateBus bus;
    QVERIFY(bus.started());
    QDBusConnection serviceConnection = bus.connect("service-app");
    FakeNotificationService service;
    QVERIFY(serviceConnection.registerObject(
        kPath, &service, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(serviceConnection.registerService(kService));

    QTemporaryDir dir;
    const QString socket = dir.filePath("daemon.sock");
    std::mutex mu;
    QString message = kMissing;  // guarded by mu: what the daemon reports
    ScriptedServer server(socket, [&](const QJsonObject&) {
      QJsonObject answer = ScriptedServer::Status("error");
      std::lock_guard lock(mu);
      answer.insert("errorMessage", message);
      return ScriptedServer::Reply{ScriptedServer::Reply::Kind::kAnswer, ScriptedServer::Result(answer)};
    });
    nimbrel::AppDelegate delegate(
        std::make_unique<nimbrel::SyncState>(std::make_unique<nimbrel::IPCClient>(socket)),
        std::make_unique<nimbrel::DaemonManager>(
            QStringList{}, [](const QByteArray&) {}, socket));
    auto notifier = std::make_unique<DesktopNotifier>(bus.connect("app-delegate"));
    notifier->setGroupWindowForTest(50);
    QSignalSpy sent(notifier.get(), &DesktopNotifier::sent);
    delegate.setNotifierForTest(std::move(notifier));
    delegate.setTrayAvailableForTest(true);
    // Opened before the first answer is applied (answers come back through the event loop).
    delegate.launch();
    delegate.togglePopover();
    QVERIFY(delegate.popover() && delegate.popover()->isVisible());
    QTRY_COMPARE(delegate.syncState().errorMessage().value_or(""), kMissing);
    delegate.syncState().fetchStatus();
    QVERIFY(!sent.wait(500));
    delegate.closePopover();
    delegate.syncState().fetchStatus();
    QVERIFY(!sent.wait(500));
    QVERIFY(service.calls.empty());

    {
      std::lock_guard lock(mu);
      message = kReplaced;
    }
    QVERIFY(sent.wait(10'000));
    QTRY_COMPARE(service.calls.size(), size_t(1));
    QCOMPARE(service.calls[0].summary, QString("Sync folder replaced"));
    delegate.terminate();
  }

  // No notification service on the bus, or no bus at all: nothing is shown and nothing fails.
  void withoutServiceOrBusNothingHappens() {
    PrivateBus bus;
    QVERIFY(bus.started());
    {
      DesktopNotifier notifier(bus.connect("app-alone"));
      notifier.setGroupWindowForTest(10);
      QSignalSpy sent(&notifier, &DesktopNotifier::sent);
      notifier.post(notice("Nobody listens"));
      QVERIFY(sent.wait(5'000));
      QTRY_COMPARE(notifier.callsInFlightForTest(), 0);
    }
    DesktopNotifier offline(QDBusConnection(QString("no-such-connection")));
    offline.setGroupWindowForTest(10);
    QSignalSpy sent(&offline, &DesktopNotifier::sent);
    offline.post(notice("No bus"));
    QVERIFY(!sent.wait(300));
    QCOMPARE(offline.callsInFlightForTest(), 0);
  }
};

QTEST_MAIN(NotifierTest)
#include "tst_notifier.moc"
