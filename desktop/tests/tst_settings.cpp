// The settings window: its model talks to a scripted daemon socket (get_config / set_config,
// never the configuration file), the selective-sync lists follow the ticks, and each section of
// the view is used headless as a user would.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

#include "app_delegate.h"
#include "error_text.h"
#include "scripted_server.h"
#include "settings_model.h"

using nimbrel::IPCClient;
using nimbrel::SelectiveLists;
using nimbrel::SettingsModel;
using nimbrel::SyncState;
using nimbrel::testing::ScriptedServer;
using Kind = ScriptedServer::Reply::Kind;

namespace {

// Stands in for the app: the folder chooser answers what the test says.
class FakeApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool startAtLogin MEMBER startAtLogin NOTIFY startAtLoginChanged)
 public:
  bool startAtLogin = false;
  QString chosen;
  int closes = 0;
  Q_INVOKABLE QString chooseFolder(const QString&) { return chosen; }
  Q_INVOKABLE void closeSettings() { ++closes; }
 signals:
  void startAtLoginChanged();
};

QJsonObject fixtureConfig() {
  QFile file(QString(NIMBREL_CONTROL_FIXTURES) + "/get_config.json");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object().value("result").toObject();
}

QQuickItem* findVisible(QQuickItem* item, const QString& text) {
  if (!item->isVisible()) return nullptr;
  if (item->property("text").toString() == text) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisible(child, text)) return found;
  }
  return nullptr;
}

// By object name through the visual tree (a Repeater's rows are not QObject children).
QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

void polishTree(QQuickItem* item) {
  item->ensurePolished();
  for (QQuickItem* child : item->childItems()) polishTree(child);
}

}  // namespace

class SettingsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString socketPath() const { return dir_.filePath("daemon.sock"); }
  QString home() const { return dir_.filePath("home"); }

  // The daemon's configuration as get_config reports it, with the sync folder in this test's home.
  QJsonObject config(const QJsonValue& include, const QJsonValue& exclude) const {
    QJsonObject c = fixtureConfig();
    c.insert("syncFolder", home() + "/Nimbrel");
    c.insert("includePaths", include);
    c.insert("excludePaths", exclude);
    return c;
  }
  // Answers get_config with `cfg` and set_config with ok (or with `setError`).
  static ScriptedServer::Script daemon(QJsonObject cfg, QString setError = {}) {
    return [cfg, setError](const QJsonObject& request) {
      const QString method = request.value("method").toString();
      if (method == "get_config") return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(cfg)};
      if (method == "set_config" && !setError.isEmpty()) {
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error(setError)};
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(QJsonObject{{"ok", true}})};
    };
  }
  static std::vector<QJsonObject> setConfigs(const ScriptedServer& server) {
    std::vector<QJsonObject> out;
    for (const auto& r : server.requests()) {
      if (r.value("method").toString() == "set_config") out.push_back(r.value("params").toObject());
    }
    return out;
  }

 private slots:
  void initTestCase() {
    QQuickStyle::setStyle("Fusion");
    QVERIFY(QDir().mkpath(home() + "/Nimbrel/Vault/Projects"));
    QVERIFY(QDir().mkpath(home() + "/Nimbrel/Photos"));
    QVERIFY(QDir().mkpath(home() + "/Nimbrel/.git/objects"));
    QVERIFY(QDir().mkpath(home() + "/Nimbrel/~scratch"));
    QVERIFY(QDir().mkpath(home() + "/Nimbrel/Vault/Projects/a/b/c"));
    QVERIFY(QFile::link(dir_.path(), home() + "/Nimbrel/Outside"));
    QVERIFY(QDir().mkpath(home() + "/.nimbrel"));
  }

  // The ticks and the lists agree with the daemon's rule, from both sides, and unticking never
  // widens what syncs.
  void selectiveListsFollowTheTicks_data() {
    QTest::addColumn<QStringList>("include");
    QTest::addColumn<QStringList>("exclude");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QStringList>("wantInclude");
    QTest::addColumn<QStringList>("wantExclude");
    QTest::newRow("untick with no include list")
        << QStringList{} << QStringList{} << "/Photos" << false << QStringList{} << QStringList{"/Photos/"};
    QTest::newRow("tick back") << QStringList{} << QStringList{"/Photos/"} << "/Photos" << true
                               << QStringList{} << QStringList{};
    QTest::newRow("tick outside the include list")
        << QStringList{"/Vault/"} << QStringList{} << "/Photos" << true << QStringList{"/Vault/", "/Photos/"}
        << QStringList{};
    QTest::newRow("untick an included folder")
        << QStringList{"/Vault/", "/Memory/"} << QStringList{} << "/Memory" << false << QStringList{"/Vault/"}
        << QStringList{};
    QTest::newRow("untick the last included folder stays narrow")
        << QStringList{"/Vault/"} << QStringList{} << "/Vault" << false << QStringList{"/Vault/"}
        << QStringList{"/Vault/"};
    QTest::newRow("untick inside an included folder")
        << QStringList{"/Vault/"} << QStringList{} << "/Vault/Archive" << false << QStringList{"/Vault/"}
        << QStringList{"/Vault/Archive/"};
    QTest::newRow("prefix is a whole name") << QStringList{} << QStringList{"/Vault/"} << "/VaultB" << false
                                            << QStringList{} << QStringList{"/Vault/", "/VaultB/"};
  }

  void selectiveListsFollowTheTicks() {
    QFETCH(QStringList, include);
    QFETCH(QStringList, exclude);
    QFETCH(QString, folder);
    QFETCH(bool, on);
    QFETCH(QStringList, wantInclude);
    QFETCH(QStringList, wantExclude);
    SelectiveLists lists{include, exclude};
    lists.setSynced(folder, on);
    QCOMPARE(lists.include, wantInclude);
    QCOMPARE(lists.exclude, wantExclude);
    QCOMPARE(lists.syncs(folder), on);
    // "/VaultB" is not inside "/Vault".
    QCOMPARE(SelectiveLists({{"/Vault/"}, {}}).syncs("/VaultB"), false);
  }

  // The model reads get_config (null lists included), offers the folders of the sync folder and
  // those the lists name (never hidden ones), and sends a changed selection with set_config.
  void modelReadsAndWritesThroughTheDaemon() {
    ScriptedServer server(socketPath(), daemon(config(QJsonValue::Null, QJsonArray{"/Vault/Old/"})));
    IPCClient client(socketPath());
    SettingsModel model(client, home());
    model.load();
    QTRY_VERIFY(model.loaded());
    QCOMPARE(model.syncFolder(), home() + "/Nimbrel");
    QCOMPARE(model.serverUrl(), QString("http://localhost"));
    QCOMPARE(model.deviceId(), QString("0f8fad5b-d9cb-469f-a165-70867728950e"));
    QStringList paths;
    for (const auto& f : model.folders()) paths << f.toMap().value("path").toString();
    // Three levels deep; no hidden names, no links.
    QCOMPARE(paths, (QStringList{"/Photos", "/Vault", "/Vault/Old", "/Vault/Projects", "/Vault/Projects/a"}));

    QVERIFY(!model.selectionEdited());
    model.setFolderChecked("/Photos", false);
    QVERIFY(model.selectionEdited());
    model.applySelection();
    QTRY_VERIFY(!model.selectionEdited());
    auto sent = setConfigs(server);
    QCOMPARE(sent.size(), size_t(1));
    // The include list the daemon holds as null is not turned into [] on the way.
    QVERIFY(!sent[0].contains("includePaths"));
    QCOMPARE(sent[0].value("excludePaths").toArray(), (QJsonArray{"/Vault/Old/", "/Photos/"}));
    QVERIFY(model.error().isEmpty());
    QVERIFY(!model.message().isEmpty());
  }

  // The service's folders join the tree as the daemon lists them, level by level to the tree's
  // depth; names that never sync, entries outside the folder asked about and rows the service
  // does not hold are left out.
  void serviceFoldersJoinTheTree() {
    const QJsonObject cfg = config(QJsonValue::Null, QJsonArray{});
    ScriptedServer server(socketPath(), [cfg](const QJsonObject& request) {
      const QString method = request.value("method").toString();
      if (method == "get_config") return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(cfg)};
      if (method != "list_folders")
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(QJsonObject{{"ok", true}})};
      auto f = [](const char* path, bool local, bool service) {
        return QJsonObject{{"path", path}, {"local", local}, {"service", service}};
      };
      const QString path = request.value("params").toObject().value("path").toString();
      QJsonArray folders;
      if (path == "/") {
        folders = {f("/Archive", false, true), f("/Vault", true, true),          f("/.secrets", false, true),
                   f("/Gone", true, false),    f("/Archive/inner", false, true), f("/../up", false, true)};
      } else if (path == "/Archive") {
        folders = {f("/Archive/2025", false, true)};
      } else if (path == "/Archive/2025") {
        folders = {f("/Archive/2025/Q1", false, true)};
      } else if (path == "/Archive/2025/Q1") {
        folders = {f("/Archive/2025/Q1/deeper", false, true)};
      }
      return ScriptedServer::Reply{
          Kind::kAnswer, ScriptedServer::Result(QJsonObject{{"folders", folders}, {"truncated", false}})};
    });
    IPCClient client(socketPath());
    SettingsModel model(client, home());
    model.load();
    QTRY_VERIFY([&] {
      for (const auto& f : model.folders())
        if (f.toMap().value("path") == "/Archive/2025/Q1") return true;
      return false;
    }());
    QTRY_VERIFY(!model.busy());
    QStringList paths, serviceOnly;
    for (const auto& v : model.folders()) {
      const QVariantMap f = v.toMap();
      paths << f.value("path").toString();
      if (f.value("serviceOnly").toBool()) serviceOnly << f.value("path").toString();
    }
    QCOMPARE(paths, (QStringList{"/Archive", "/Archive/2025", "/Archive/2025/Q1", "/Photos", "/Vault",
                                 "/Vault/Projects", "/Vault/Projects/a"}));
    QCOMPARE(serviceOnly, (QStringList{"/Archive", "/Archive/2025", "/Archive/2025/Q1"}));
    // Three levels asked for below the top, none deeper.
    QStringList asked;
    for (const auto& r : server.requests()) {
      if (r.value("method") == "list_folders") asked << r.value("params").toObject().value("path").toString();
    }
    asked.sort();
    QCOMPARE(asked, (QStringList{"/", "/Archive", "/Archive/2025", "/Vault"}));
  }

  // Signed out, the server can be chosen: only serverUrl goes to the daemon, and its refusal is
  // said in plain words. Signed in, the server is shown, not offered.
  void serverIsChosenOnlyWhileSignedOut() {
    std::atomic<bool> refuse{false};
    const QJsonObject cfg = config(QJsonValue::Null, QJsonArray{});
    ScriptedServer server(socketPath(), [cfg, &refuse](const QJsonObject& request) {
      const QString method = request.value("method").toString();
      if (method == "get_config") return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(cfg)};
      if (method == "set_config" && refuse)
        return ScriptedServer::Reply{
            Kind::kAnswer, ScriptedServer::Error("the server can be changed only while logged out: log "
                                                 "out first, then choose the server")};
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(QJsonObject{{"ok", true}})};
    });
    SyncState state(std::make_unique<IPCClient>(socketPath()));
    state.applyStatusResult(ScriptedServer::Status("logged_out"));
    SettingsModel model(state.ipcClient(), home());
    FakeApp app;
    QQuickView view;
    nimbrel::SetUpQmlEngine(*view.engine());
    view.setInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)},
                               {"syncState", QVariant::fromValue<QObject*>(&state)},
                               {"app", QVariant::fromValue<QObject*>(&app)}});
    view.setSource(QUrl(nimbrel::kSettingsQml));
    QVERIFY(view.status() == QQuickView::Ready);
    QQuickItem* root = view.rootObject();
    model.load();
    QTRY_VERIFY(model.loaded());
    QQuickItem* field = itemNamed(root, "serverUrlField");
    QVERIFY(field && field->isVisible());
    QVERIFY(!itemNamed(root, "serverUrlText")->isVisible());
    field->setProperty("text", "http://127.0.0.1:8080");
    QQuickItem* use = itemNamed(root, "useServerButton");
    QTRY_VERIFY(use->isEnabled());
    QMetaObject::invokeMethod(use, "clicked");
    QTRY_COMPARE(model.serverUrl(), QString("http://127.0.0.1:8080"));
    auto sent = setConfigs(server);
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0], (QJsonObject{{"serverUrl", "http://127.0.0.1:8080"}}));

    refuse = true;
    model.setServerUrl("http://other.example:8080");
    QTRY_VERIFY(!model.error().isEmpty());
    QCOMPARE(model.error(), QString("The server was not changed: the server can be changed only while logged "
                                    "out: log out first, then choose the server"));
    QCOMPARE(model.serverUrl(), QString("http://127.0.0.1:8080"));

    QJsonObject signedIn = ScriptedServer::Status("synced");
    signedIn.insert("userEmail", "ada@example.com");
    state.applyStatusResult(signedIn);
    QVERIFY(!field->isVisible());
    QVERIFY(itemNamed(root, "serverUrlText")->isVisible());
  }

  // The caps and the built-in list go to the daemon; the folder's own patterns are written to its
  // ignore file in one step, never through a link.
  void bandwidthAndIgnorePatterns() {
    ScriptedServer server(socketPath(), daemon(config(QJsonValue::Null, QJsonArray{})));
    IPCClient client(socketPath());
    SettingsModel model(client, home());
    model.load();
    QTRY_VERIFY(model.loaded());
    QCOMPARE(model.maxUploadKiBps(), 512);  // as the golden get_config says
    model.setBandwidth(256, -5);
    QTRY_COMPARE(model.maxUploadKiBps(), 256);
    model.setIgnoreDefaults(false);
    QTRY_VERIFY(!model.ignoreDefaults());
    auto sent = setConfigs(server);
    QCOMPARE(sent.size(), size_t(2));
    QCOMPARE(sent[0], (QJsonObject{{"maxUploadKiBps", 256}, {"maxDownloadKiBps", 0}}));
    QCOMPARE(sent[1], (QJsonObject{{"ignoreDefaults", false}}));

    const QString file = home() + "/Nimbrel/.nimbrelignore";
    QCOMPARE(model.ignoreFilePath(), file);
    model.saveIgnorePatterns("*.log\nbuild/\n");
    QVERIFY2(model.error().isEmpty(), qPrintable(model.error()));
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("*.log\nbuild/\n"));
    written.close();
    QVERIFY(QFile::remove(file));
    const QString target = dir_.filePath("elsewhere.txt");
    QVERIFY(QFile::link(target, file));
    model.saveIgnorePatterns("*.tmp\n");
    QVERIFY(model.error().contains("is a link"));
    QVERIFY(!QFile::exists(target));
    QVERIFY(QFile::remove(file));
  }

  // A failed set_config leaves the daemon's values as they were and says why, in readable words.
  void failedSaveKeepsTheEditAndSaysWhy() {
    ScriptedServer server(socketPath(), daemon(config(QJsonArray{"/Vault/"}, QJsonArray{}),
                                               "open /home/ada/.nimbrel/config.json: permission denied"));
    IPCClient client(socketPath());
    SettingsModel model(client, home());
    model.load();
    QTRY_VERIFY(model.loaded());
    model.setFolderChecked("/Photos", true);
    model.applySelection();
    QTRY_VERIFY(!model.error().isEmpty());
    QVERIFY2(model.error().contains("permission denied"), qPrintable(model.error()));
    QVERIFY(model.selectionEdited());
    model.setSyncFolder(home() + "/Elsewhere");
    QTRY_VERIFY(model.error().startsWith("The sync folder was not changed"));
    QCOMPARE(model.syncFolder(), home() + "/Nimbrel");
  }

  // Folders that cannot be the sync folder are refused before anything is sent.
  void unsuitableSyncFoldersAreRefused_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("why");
    QTest::newRow("empty") << ""
                           << "Choose a folder.";
    QTest::newRow("relative") << "Nimbrel2"
                              << "The sync folder must be an absolute path.";
    QTest::newRow("the same") << "%home%/Nimbrel/"
                              << "This is the sync folder already.";
    QTest::newRow("home itself") << "~"
                                 << "Choose a folder of its own";
    QTest::newRow("root") << "/"
                          << "Choose a folder of its own";
    QTest::newRow("Nimbrel's own folder") << "~/.nimbrel/sync"
                                          << "Nimbrel keeps its own files in";
    QTest::newRow("a file") << "%home%/file.txt"
                            << "is not a folder.";
    QTest::newRow("fine, not there yet") << "~/Work"
                                         << "";
  }

  void unsuitableSyncFoldersAreRefused() {
    QFETCH(QString, folder);
    QFETCH(QString, why);
    folder.replace("%home%", home());
    QFile file(home() + "/file.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    ScriptedServer server(socketPath(), daemon(config(QJsonValue::Null, QJsonValue::Null)));
    IPCClient client(socketPath());
    SettingsModel model(client, home());
    model.load();
    QTRY_VERIFY(model.loaded());
    const QString problem = model.checkSyncFolder(folder);
    QVERIFY2(why.isEmpty() ? problem.isEmpty() : problem.startsWith(why) || problem.endsWith(why),
             qPrintable(problem));
    if (why.isEmpty()) return;
    model.setSyncFolder(folder);
    QCOMPARE(model.error(), nimbrel::ReadableError(problem));
    QVERIFY(setConfigs(server).empty());
  }

  // The view: each section shows the daemon's values; a new sync folder is explained and sent
  // only once confirmed (Cancel sends nothing); ticks are applied with Apply; start at login is
  // the app's switch; the account shows who is signed in where.
  void viewSectionsWorkAsAUserUsesThem() {
    ScriptedServer server(socketPath(), [this](const QJsonObject& request) {
      const QString method = request.value("method").toString();
      if (method == "get_config") {
        return ScriptedServer::Reply{Kind::kAnswer,
                                     ScriptedServer::Result(config(QJsonArray{"/Vault/"}, QJsonArray{}))};
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(QJsonObject{{"ok", true}})};
    });
    SyncState state(std::make_unique<IPCClient>(socketPath()));
    QJsonObject status = ScriptedServer::Status("synced");
    status.insert("userEmail", "ada@example.com");
    state.applyStatusResult(status);
    SettingsModel model(state.ipcClient(), home());
    FakeApp app;
    QQuickView view;
    nimbrel::SetUpQmlEngine(*view.engine());
    view.setInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)},
                               {"syncState", QVariant::fromValue<QObject*>(&state)},
                               {"app", QVariant::fromValue<QObject*>(&app)}});
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(QUrl(nimbrel::kSettingsQml));
    QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().value(0).toString()));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QQuickItem* root = view.rootObject();
    auto click = [&](QQuickItem* item) {
      QVERIFY(item);
      polishTree(root);
      QTRY_VERIFY(item->isVisible() && item->isEnabled());
      QMetaObject::invokeMethod(item, "clicked");
      QMetaObject::invokeMethod(item, "toggled");
    };
    auto item = [&](const char* name) { return itemNamed(root, name); };

    // Before the daemon answered: said so, no values.
    QVERIFY(findVisible(root, "Reading the settings from the Nimbrel daemon..."));
    model.load();
    QTRY_VERIFY(model.loaded());
    QTRY_COMPARE(item("syncFolderText")->property("text").toString(), home() + "/Nimbrel");
    QVERIFY(findVisible(root, "ada@example.com"));
    QVERIFY(findVisible(root, "http://localhost"));
    QVERIFY(findVisible(root, "Log Out"));

    // Sync folder: chosen, explained, cancelled (nothing sent), chosen again, confirmed.
    app.chosen = home() + "/Work";
    click(item("chooseFolderButton"));
    QTRY_VERIFY(item("folderConfirmation")->isVisible());
    const QString explained = item("folderChangeText")->property("text").toString();
    QVERIFY2(explained.contains(home() + "/Work") && explained.contains("Nothing is deleted"),
             qPrintable(explained));
    click(item("cancelFolderButton"));
    QTRY_VERIFY(!item("folderConfirmation")->isVisible());
    QVERIFY(setConfigs(server).empty());
    click(item("chooseFolderButton"));
    click(item("confirmFolderButton"));
    QTRY_COMPARE(setConfigs(server).size(), size_t(1));
    QCOMPARE(setConfigs(server)[0], (QJsonObject{{"syncFolder", home() + "/Work"}}));
    QTRY_COMPARE(item("syncFolderText")->property("text").toString(), home() + "/Work");

    // A chooser that was cancelled changes nothing.
    app.chosen.clear();
    click(item("chooseFolderButton"));
    QVERIFY(!item("folderConfirmation")->isVisible());

    // Selective sync: a folder outside the include list is shown unticked; ticking and Apply sends it.
    model.setKnownFolders({"/Photos", "/Vault", "/Vault/Projects"});
    QTRY_VERIFY(item("folder:/Photos"));
    QQuickItem* photos = item("folder:/Photos");
    QCOMPARE(photos->property("checked").toBool(), false);
    QCOMPARE(item("folder:/Vault/Projects")->property("checked").toBool(), true);
    QVERIFY(!item("applySelectionButton")->isVisible());
    photos->setProperty("checked", true);
    QMetaObject::invokeMethod(photos, "toggled");
    QTRY_VERIFY(item("applySelectionButton")->isVisible());
    click(item("applySelectionButton"));
    QTRY_COMPARE(setConfigs(server).size(), size_t(2));
    QCOMPARE(setConfigs(server)[1].value("includePaths").toArray(), (QJsonArray{"/Vault/", "/Photos/"}));
    // Unticking a parent makes its children unavailable.
    QQuickItem* vault = item("folder:/Vault");
    vault->setProperty("checked", false);
    QMetaObject::invokeMethod(vault, "toggled");
    QTRY_COMPARE(item("folder:/Vault/Projects")->isEnabled(), false);
    click(item("revertSelectionButton"));
    QTRY_COMPARE(item("folder:/Vault/Projects")->isEnabled(), true);

    // Start at login is the app's switch.
    QQuickItem* atLogin = item("settingsStartAtLogin");
    atLogin->setProperty("checked", true);
    QMetaObject::invokeMethod(atLogin, "toggled");
    QTRY_VERIFY(app.startAtLogin);

    // Escape closes the window.
    view.requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QTest::keyClick(&view, Qt::Key_Escape);
    QTRY_COMPARE(app.closes, 1);
  }

  // After the sync folder changed, a daemon the app started is started again (it takes up the
  // folder at its start); one it did not start is left running, and the window says so.
  void folderChangeRestartsOnlyTheAppsOwnDaemon_data() {
    QTest::addColumn<bool>("own");
    QTest::newRow("own daemon") << true;
    QTest::newRow("attached daemon") << false;
  }

  void folderChangeRestartsOnlyTheAppsOwnDaemon() {
    QFETCH(bool, own);
    qputenv("NIMBREL_FAKE_MODE", "serve");
    ScriptedServer server(socketPath(), daemon(config(QJsonValue::Null, QJsonValue::Null)));
    // The supervisor looks at a socket of its own: nothing answers there, so it starts the
    // stand-in daemon; or at the scripted one, which it then uses.
    const QString supervised = own ? dir_.filePath("own.sock") : socketPath();
    auto manager = std::make_unique<nimbrel::DaemonManager>(
        QStringList{NIMBREL_FAKE_DAEMON}, [](const QByteArray&) {}, supervised);
    manager->setReadyDelayForTest(0);
    nimbrel::AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                                  std::move(manager));
    delegate.launch();
    QCOMPARE(delegate.daemonManager().isRunning(), own);
    const qint64 before = delegate.daemonManager().processId();
    delegate.openSettings();
    auto* model = delegate.settingsWindow()->findChild<SettingsModel*>("settingsModel");
    QTRY_VERIFY(model->loaded());
    model->setSyncFolder(home() + "/Moved");
    QTRY_VERIFY(model->message().contains("Nimbrel daemon"));
    QCOMPARE(setConfigs(server).size(), size_t(1));
    if (own) {
      QVERIFY(delegate.daemonManager().isRunning());
      QVERIFY(delegate.daemonManager().processId() != before);
      QVERIFY2(model->message().contains("started again"), qPrintable(model->message()));
    } else {
      QVERIFY(delegate.daemonManager().isAttached());
      QVERIFY2(model->message().contains("not started by this app"), qPrintable(model->message()));
    }
    delegate.terminate();
  }

  // The app opens the settings window on demand, reads the settings from the daemon, and
  // releases the window when it is closed.
  void appOpensSettingsOnDemandAndReleasesThem() {
    ScriptedServer server(socketPath(), daemon(config(QJsonValue::Null, QJsonValue::Null)));
    nimbrel::AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                                  std::make_unique<nimbrel::DaemonManager>(
                                      QStringList{}, [](const QByteArray&) {}, socketPath()));
    QVERIFY(!delegate.settingsWindow());
    delegate.openSettings();
    QQuickView* window = delegate.settingsWindow();
    QVERIFY(window && window->isVisible());
    auto* model = window->findChild<SettingsModel*>("settingsModel");
    QVERIFY(model);
    QTRY_VERIFY(model->loaded());
    QCOMPARE(server.methods().front(), QString("get_config"));
    QPointer<QQuickView> guard(window);
    delegate.closeSettings();
    QVERIFY(!delegate.settingsWindow());
    QTRY_VERIFY(!guard);
    delegate.terminate();
  }
};

QTEST_MAIN(SettingsTest)
#include "tst_settings.moc"
