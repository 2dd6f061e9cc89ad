// The popover at a scale factor of 2 on a 1280x800 screen (640x400 in the app's units): it
// lies on the screen, is as tall as its content while that fits, and scrolls beyond.
#include <QApplication>
#include <QFile>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "app_delegate.h"
#include "scripted_server.h"

using nimbrel::AppDelegate;
using nimbrel::DaemonManager;
using nimbrel::IPCClient;
using nimbrel::SyncState;
using nimbrel::testing::ScriptedServer;

class PopoverScaleTest : public QObject {
  Q_OBJECT

 public:
  explicit PopoverScaleTest(QString dir) : dir_(std::move(dir)) {}

 private:
  QString dir_;

  QString socketPath() const { return dir_ + "/daemon.sock"; }

 private slots:
  void fitsTheScreenAndFollowsItsContent() {
    QScreen* screen = QGuiApplication::primaryScreen();
    QCOMPARE(screen->devicePixelRatio(), 2.0);
    const QRect area = screen->availableGeometry();
    QCOMPARE(area.size(), QSize(640, 400));

    // A daemon that answers: the app uses it and starts none.
    QJsonObject answer = ScriptedServer::Status("synced");
    ScriptedServer server(socketPath(), [&](const QJsonObject&) {
      return ScriptedServer::Reply{ScriptedServer::Reply::Kind::kHold, {}};
    });
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::make_unique<DaemonManager>(
                             QStringList{}, [](const QByteArray&) {}, socketPath()));
    delegate.launch();
    QVERIFY(delegate.daemonManager().isAttached());
    QQuickView* popover = delegate.popover();
    QVERIFY(popover && popover->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(popover));

    auto onScreen = [&] {
      const QRect frame = popover->geometry();
      return area.contains(frame) ? QString()
                                  : QString("popover %1,%2 %3x%4 off the screen")
                                        .arg(frame.x())
                                        .arg(frame.y())
                                        .arg(frame.width())
                                        .arg(frame.height());
    };
    QQuickItem* root = popover->rootObject();
    QQuickItem* scroller = root->findChild<QQuickItem*>("scroller");

    delegate.syncState().applyStatusResult(answer);
    QTRY_COMPARE(popover->height(), qRound(scroller->property("contentHeight").toReal()));
    QVERIFY2(onScreen().isEmpty(), qPrintable(onScreen()));
    QVERIFY(!scroller->property("interactive").toBool());

    // Content taller than the screen: the window stops at the screen and the rest scrolls.
    QJsonObject tall = ScriptedServer::Status("error");
    tall.insert("userEmail", "ada@example.com");
    tall.insert("errorMessage", "Upload failed for /a.txt: " + QString("a long cause ").repeated(60));
    // A folder path long enough that the notice about it runs over many lines.
    tall.insert("syncFolder", dir_ + "/missing" + QString("/a-folder-with-a-long-name").repeated(40));
    delegate.syncState().applyStatusResult(tall);
    delegate.openSyncFolder();
    QTRY_VERIFY(scroller->property("contentHeight").toReal() > area.height());
    QTRY_VERIFY(popover->height() <= area.height());
    QVERIFY2(onScreen().isEmpty(), qPrintable(onScreen()));
    QVERIFY(scroller->property("interactive").toBool());

    // The settings window, with more folders than the screen holds, stops at the screen too.
    delegate.openSettings();
    QQuickView* settings = delegate.settingsWindow();
    QVERIFY(settings);
    auto* model = settings->findChild<nimbrel::SettingsModel*>("settingsModel");
    QVERIFY(model);
    QVERIFY(model->applyConfig(QJsonObject{{"serverUrl", "http://127.0.0.1:8080"},
                                           {"syncFolder", dir_ + "/sync"},
                                           {"includePaths", QJsonValue::Null},
                                           {"excludePaths", QJsonValue::Null}}));
    QStringList folders;
    for (int i = 0; i < 40; ++i) folders << QString("/folder-%1").arg(i, 2, 10, QChar('0'));
    model->setKnownFolders(folders);
    QTRY_VERIFY(settings->rootObject()->implicitHeight() > 0);
    QTRY_VERIFY(settings->height() > 200);
    QVERIFY2(settings->height() <= area.height(), qPrintable(QString::number(settings->height())));
    delegate.terminate();
  }
};

int main(int argc, char** argv) {
  QTemporaryDir dir;
  // The offscreen platform's screen as a 1280x800 display.
  const QString config = dir.filePath("screens.json");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(R"({"screens":[{"name":"wide","x":0,"y":0,"width":1280,"height":800,)"
             R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
  file.close();
  qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  QQuickStyle::setStyle("Fusion");
  PopoverScaleTest test(dir.path());
  return QTest::qExec(&test, argc, argv);
}

#include "tst_popover_scale.moc"
