// nimbrel-render DIR: draws the popover in each state, the login form and the settings window
// into PNG files in DIR, in a light and a dark palette, so that the look can be checked by eye. Runs headless
// (QT_QPA_PLATFORM=offscreen).
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <utility>

#include "activity_feed.h"
#include "app_delegate.h"
#include "attention_lists.h"
#include "error_text.h"
#include "settings_model.h"

namespace {

// The defaults describe a plain popover, so a scene names just what differs. Some scenes in main()
// are initialized by position: a new field goes at the end, or those lists shift.
struct Scene {
  const char* file;
  // An empty object makes renderScene() skip applyStatusResult() altogether, which is not the same
  // as applying a status with blank fields.
  QJsonObject status;  // empty: the state before any status arrived
  bool login = false;
  bool loginWaiting = false;
  const char* loginError = nullptr;
  // Passed unchanged to setDaemonProblem(); the scenes put a short headline first and the
  // explanation second.
  std::optional<std::pair<QString, QString>> daemonProblem = std::nullopt;
  const char* notice = nullptr;
  bool focusFirst = false;  // the keyboard focus on the first button
  // The popover's lists, as the daemon's "activity", "conflicts" and "not_synced" answer them.
  QJsonObject activity = {};
  QJsonObject conflicts = {};
  QJsonObject notSynced = {};
  // Needs conflicts to be filled as well, since without an entry there is nothing to attach the
  // refusal to and it is skipped.
  const char* resolveRefusal = nullptr;  // shown beside the first conflict
};

// Stands in for the app: the popover reads its notice and start-at-login switch.
class RenderApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString notice MEMBER notice NOTIFY changed)
  Q_PROPERTY(bool startAtLogin MEMBER startAtLogin NOTIFY changed)
  Q_PROPERTY(QObject* activity MEMBER activity CONSTANT)
  Q_PROPERTY(QObject* conflicts MEMBER conflicts CONSTANT)
  Q_PROPERTY(QObject* notSyncedList MEMBER notSyncedList CONSTANT)
 public:
  // Written directly from C++, which emits no changed(). The value must therefore be set before
  // the QML is loaded, or bindings would keep the old one.
  QString notice;
  bool startAtLogin = true;
  // The three list pointers are borrowed from locals of renderScene(). renderSettings() leaves
  // them null.
  QObject* activity = nullptr;
  QObject* conflicts = nullptr;
  QObject* notSyncedList = nullptr;
  // The methods below do nothing; they exist so that calls from the QML resolve to something.
  // chooseFolder() returns a null string, as no dialog is opened.
  Q_INVOKABLE void showInFolder(const QString&) {}
  Q_INVOKABLE void openSyncFolder() {}
  Q_INVOKABLE void retrySync() {}
  Q_INVOKABLE void closePopover() {}
  Q_INVOKABLE void quit() {}
  Q_INVOKABLE void openSettings() {}
  Q_INVOKABLE void closeSettings() {}
  Q_INVOKABLE QString chooseFolder(const QString&) { return {}; }
 signals:
  void changed();
};

// setColor() without a colour group sets the active, inactive and disabled groups alike, so
// disabled controls get the same colours as enabled ones. Roles not named here keep the values of
// a default QPalette.
QPalette darkPalette() {
  QPalette p;
  const QColor window("#232327"), text("#ececf0"), base("#1b1b1e"), highlight("#0a84ff");
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor("#303035"));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::PlaceholderText, QColor("#8e8e93"));
  p.setColor(QPalette::Highlight, highlight);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Mid, QColor("#3a3a3f"));
  p.setColor(QPalette::Light, QColor("#48484e"));
  p.setColor(QPalette::Dark, QColor("#121214"));
  p.setColor(QPalette::Shadow, Qt::black);
  return p;
}

// Builds the reply passed to applyStatusResult(). The last sync is always 120 seconds before the
// call, so the age it implies is the same on every run although the timestamp differs. The
// errorMessage key is absent, not empty, when no error is given.
QJsonObject status(const char* state, qint64 up, qint64 down, const char* error = nullptr) {
  QJsonObject o{{"state", state},
                {"pendingUploads", up},
                {"pendingDownloads", down},
                {"lastSync", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)},
                {"syncFolder", "~/Nimbrel"},
                {"serverUrl", "http://127.0.0.1:8080"},
                {"userEmail", "ada@example.com"}};
  if (error) o.insert("errorMessage", error);
  return o;
}

// Larger values lie further back: ago(7200) is two hours before now. The result is in UTC, like
// the times in status().
QString ago(qint64 seconds) {
  return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate);
}

// status() with the keys of the popover's story: the queued work, what moves now, what does not
// sync, and the last change synced.
QJsonObject story(QJsonObject o, qint64 files, qint64 bytes, QJsonArray transfers, QJsonArray notSynced) {
  o.insert("pendingFiles", files);
  o.insert("pendingBytes", bytes);
  o.insert("transfers", transfers);
  o.insert("notSynced", notSynced);
  o.insert("lastChange", ago(40));
  // insert() replaces an existing key, so this overrides the two minutes set by status(). The last
  // change (40 seconds) is deliberately newer than the last sync (25 minutes), which keeps the two
  // times distinguishable in the picture.
  o.insert("lastSync", ago(25 * 60));
  return o;
}

QJsonArray someTransfers() {
  // The figures agree with each other: 150 of 500 MiB are done, and the remaining 350 MiB at 4 MiB
  // per second take 87.5 seconds, rounded up to 88. The second transfer covers the other end:
  // nothing done and a rate of zero, from which no time can be worked out, so secondsLeft is -1.
  return {QJsonObject{{"path", "/Vault/holiday-video.mov"},
                      {"direction", "up"},
                      {"doneBytes", 157286400},
                      {"totalBytes", 524288000},
                      {"bytesPerSecond", 4194304},
                      {"secondsLeft", 88}},
          QJsonObject{{"path", "/Memory/notes.txt"},
                      {"direction", "down"},
                      {"doneBytes", 0},
                      {"totalBytes", 2100},
                      {"bytesPerSecond", 0},
                      {"secondsLeft", -1}}};
}

QJsonArray someNotSynced() {
  // The counts add up to 3 + 12 + 1 = 16, the total that someNotSyncedEntries() reports. Change
  // both together, since two scenes show them side by side.
  return {
      QJsonObject{{"reason", "local_name"},
                  {"count", 3},
                  {"text", "Names that begin with \".\" or \"~\" stay on this computer"}},
      QJsonObject{
          {"reason", "outside_selection"}, {"count", 12}, {"text", "Outside the folders you chose to sync"}},
      QJsonObject{{"reason", "special_file"}, {"count", 1}, {"text", "Not a regular file or folder"}}};
}

QJsonObject someNotSyncedEntries() {
  auto e = [](const char* path, const char* reason, const char* text) {
    return QJsonObject{{"path", path}, {"reason", reason}, {"text", text}, {"side", "local"}};
  };
  return {{"total", 16},
          {"truncated", false},
          {"entries",
           QJsonArray{e("/.env", "local_name", "Hidden name"), e("/~draft.docx", "local_name", "Hidden name"),
                      e("/Vault/run.sock", "special_file", "A socket")}}};
}

QJsonObject someActivity() {
  // Ages are given in seconds and turned into timestamps when the scene list is built in main(),
  // so every picture of one run shares the same times.
  auto e = [](qint64 id, qint64 secondsAgo, const char* path, const char* action, const char* outcome,
              const char* cause = "") {
    return QJsonObject{{"id", id},          {"at", ago(secondsAgo)}, {"path", path},       {"action", action},
                       {"direction", "up"}, {"sizeBytes", 1000},     {"outcome", outcome}, {"cause", cause}};
  };
  // Entries run from oldest to newest with rising ids, and lastId equals the id of the last one.
  // An added entry has to keep both in step. The set covers a finished transfer each way, a
  // failure with its cause, a conflict and a large deletion.
  return {
      {"entries",
       QJsonArray{
           e(1, 7200, "/Vault/Archive/2025.zip", "upload", "done"),
           e(2, 3000, "/Memory/notes.txt", "download", "done"),
           e(3, 2400, "/Vault/old", "large_deletion", "done",
             "Deleted 120 files on the service (kept 30 days: nimbrel-sync restore --deleted --since 10m)"),
           e(4, 900, "/docs/report.pdf", "conflict", "done"),
           e(5, 400, "/docs/budget.xlsx", "upload", "failed", "quota exceeded"),
           e(6, 120, "/Photos/IMG_0042.jpg", "download", "done"),
           e(7, 40, "/docs/plan.md", "upload", "done")}},
      {"lastId", 7}};
}

QJsonObject someConflicts() {
  auto c = [](const char* path, const char* original) {
    return QJsonObject{
        {"path", path}, {"original", original}, {"madeAt", ago(900)}, {"originalExists", true}};
  };
  // total matches the number of entries. The refusal text in the popover-conflicts scene quotes
  // the path of the first entry, so a change to that path belongs in both places.
  return {{"total", 2},
          {"truncated", false},
          {"entries", QJsonArray{c("/docs/report.conflict-2026-12-31T23-45-00.pdf", "/docs/report.pdf"),
                                 c("/notes.conflict-2026-12-30T08-00-00.txt", "/notes.txt")}}};
}

// Builds the models, feeds them, loads the popover, adjusts the login form, then lets it draw and
// saves the picture. Everything is created afresh for each scene, so no state carries over to the
// next. Returns false when the QML does not load or the picture cannot be written.
bool renderScene(const Scene& scene, const QDir& out, const QString& file) {
  // A client aimed at no daemon: the scenes are fed their status directly.
  nimbrel::SyncState model(std::make_unique<nimbrel::IPCClient>(out.filePath("no-daemon.sock")));
  if (!scene.status.isEmpty()) model.applyStatusResult(scene.status);
  if (scene.daemonProblem) model.setDaemonProblem(scene.daemonProblem);
  nimbrel::ActivityFeed feed(model.ipcClient());
  nimbrel::ConflictList conflicts(model.ipcClient());
  nimbrel::NotSyncedList notSynced(model.ipcClient());
  if (!scene.activity.isEmpty()) feed.applyResult(scene.activity);
  if (!scene.conflicts.isEmpty()) conflicts.applyResult(scene.conflicts);
  if (!scene.notSynced.isEmpty()) notSynced.applyResult(scene.notSynced);
  // front() on an empty list would be undefined behaviour, so the refusal is applied only when the
  // conflicts above produced an entry.
  if (scene.resolveRefusal && !conflicts.entries().empty()) {
    conflicts.applyResolveResult(conflicts.entries().front().path, "theirs",
                                 nimbrel::IPCResult::Fail(scene.resolveRefusal));
  }
  RenderApp app;
  // Must stay ahead of setSource(): assigning the member sends no change signal.
  if (scene.notice) app.notice = scene.notice;
  app.activity = &feed;
  app.conflicts = &conflicts;
  app.notSyncedList = &notSynced;
  // Declared after the models and the app object, so it is destroyed first and its bindings never
  // outlive the objects they read. Moving it up would reverse that.
  QQuickView view;
  // The engine has to be set up before setSource(), which is when the QML and its imports are
  // resolved.
  nimbrel::SetUpQmlEngine(*view.engine());
  // Initial properties apply to the root object as it is created, so setting them after
  // setSource() would have no effect on it. Both objects are passed as QObject pointers and stay
  // owned by this function.
  view.setInitialProperties(
      {{"syncState", QVariant::fromValue<QObject*>(&model)}, {"app", QVariant::fromValue<QObject*>(&app)}});
  // As the app shows it: as tall as its content.
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setSource(QUrl(nimbrel::kPopoverQml));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return false;
  }
  // Valid here because the status check above has already returned on a failed load.
  QQuickItem* root = view.rootObject();
  if (scene.login) {
    // Set before the form is looked up: the form is the loader's item, and that stays null until
    // something has been loaded.
    root->setProperty("showingLogin", true);
    if (scene.loginWaiting) {
      auto* loader = root->findChild<QObject*>("loginLoader");
      // A missing loader or an item not yet created gives null, and the form is then left as it
      // is. The picture is still taken, so a renamed object shows up as an unfilled form, not as a
      // failed run.
      QObject* form = loader ? loader->property("item").value<QObject*>() : nullptr;
      if (form) {
        form->setProperty("email", "ada@example.com");
        form->setProperty("password", "not-shown");
        form->setProperty("isLoading", true);
      }
    }
    if (scene.loginError) {
      auto* loader = root->findChild<QObject*>("loginLoader");
      QObject* form = loader ? loader->property("item").value<QObject*>() : nullptr;
      if (form) {
        form->setProperty("email", "ada@example.com");
        form->setProperty("password", "wrong");
        // Goes through ReadableError(), as the notification bodies do, so the scene can hold the
        // raw error text with its HTTP status and JSON.
        form->setProperty("errorMessage", nimbrel::ReadableError(scene.loginError));
        form->setProperty("hasError", true);
      }
    }
  }
  view.show();
  if (scene.focusFirst) {
    // Activation is handled through the event loop, hence the short wait before the key. Sent
    // straight away, the Tab could reach a window that is not active yet.
    view.requestActivate();
    QEventLoop wait;
    QTimer::singleShot(100, &wait, &QEventLoop::quit);
    wait.exec();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    // sendEvent() delivers synchronously and takes no ownership, so an event on the stack is fine.
    // The press alone moves the focus; no release follows.
    QCoreApplication::sendEvent(&view, &tab);
  }
  // Let the images load and a few frames pass before grabbing.
  QEventLoop loop;
  // A nested loop, not a sleep: loading and drawing are driven by events and would stand still if
  // the thread were blocked.
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
  const QImage image = view.grabWindow();
  const QString path = out.filePath(file);
  // save() picks the format from the file name's extension, which main() makes ".png". An empty
  // grab is reported the same way as a failed write.
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "nimbrel-render: could not write %s\n", qPrintable(path));
    return false;
  }
  // Written paths go to standard output and problems to standard error, so the output can be used
  // as a list of the pictures made.
  std::printf("%s\n", qPrintable(path));
  return true;
}

// The defaults give a signed-in window with its configuration loaded and nothing changed. As with
// Scene, main() fills some of these by position, so the field order matters.
struct SettingsScene {
  const char* file;
  // When false, proposedFolder still applies but edited does not, as there is no loaded selection
  // to edit.
  bool loaded = true;
  const char* proposedFolder = nullptr;
  bool edited = false;
  bool signedOut = false;  // the server can be chosen
};

// The settings counterpart of renderScene(), with the same order of models first, view last and
// the same meaning of the result.
bool renderSettings(const SettingsScene& scene, const QDir& out, const QString& file) {
  nimbrel::SyncState model(std::make_unique<nimbrel::IPCClient>(out.filePath("no-daemon.sock")));
  // The session state comes from the status, not from the configuration: "logged_out" is what
  // distinguishes the signed-out scene, while the configuration below is the same.
  model.applyStatusResult(status(scene.signedOut ? "logged_out" : "synced", 0, 0));
  nimbrel::SettingsModel settings(model.ipcClient(), "/home/ada");
  if (scene.loaded) {
    settings.applyConfig(QJsonObject{{"serverUrl", "http://127.0.0.1:8080"},
                                     {"syncFolder", "/home/ada/Nimbrel"},
                                     {"maxConcurrency", 4},
                                     {"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                     {"includePaths", QJsonArray{"/Vault/", "/Memory/"}},
                                     {"excludePaths", QJsonArray{"/Vault/Archive/"}}});
    // Chosen against the paths above to show a mixed tree: /Memory and /Vault are included,
    // /Vault/Archive is excluded again, and /Photos lies outside the selection.
    settings.setKnownFolders({"/Memory", "/Photos", "/Vault", "/Vault/Archive", "/Vault/Projects"});
    // A folder that only the service holds, as the daemon lists it.
    settings.applyServiceFolders(
        "/",
        QJsonObject{
            {"folders", QJsonArray{QJsonObject{{"path", "/Shared"}, {"local", false}, {"service", true}}}}},
        nimbrel::SettingsModel::kMaxFolderDepth);
    // Comes after the configuration and the folders, so that it counts as a change to them.
    // /Photos is picked because it is not selected yet.
    if (scene.edited) settings.setFolderChecked("/Photos", true);
  } else {
    // No daemon answers here: the window says so.
    settings.load();
  }
  RenderApp app;
  QQuickView view;
  nimbrel::SetUpQmlEngine(*view.engine());
  view.setInitialProperties({{"settings", QVariant::fromValue<QObject*>(&settings)},
                             {"syncState", QVariant::fromValue<QObject*>(&model)},
                             {"app", QVariant::fromValue<QObject*>(&app)}});
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setSource(QUrl(nimbrel::kSettingsQml));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return false;
  }
  // A property of the root object, so it can be set only after the load. Setting it before show()
  // gives the window its final content from the first frame.
  if (scene.proposedFolder) view.rootObject()->setProperty("proposedFolder", scene.proposedFolder);
  view.show();
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
  const QImage image = view.grabWindow();
  const QString path = out.filePath(file);
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "nimbrel-render: could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

#include "render_main.moc"

int main(int argc, char** argv) {
  // Created before the argument check because it removes the options Qt knows from argc and argv.
  // "nimbrel-render -platform offscreen DIR" thus still counts as one argument.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-render OUTPUT_FOLDER\n");
    // 2 means wrong usage; 1 means the folder or at least one picture failed.
    return 2;
  }
  // The style has to be chosen before any QML that uses Qt Quick Controls is loaded. A fixed one
  // keeps the pictures from following the desktop's own style.
  QQuickStyle::setStyle("Fusion");
  // Must precede the first window. The software renderer needs no GPU, which suits a headless run.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QDir out(QString::fromLocal8Bit(argv[1]));
  // Creates the folder itself along with missing parents, and succeeds if it already exists.
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "nimbrel-render: cannot create %s\n", argv[1]);
    return 1;
  }
  // The file names are stems, completed with "-light.png" or "-dark.png" below. Each must be
  // unique across both lists, or a later picture overwrites an earlier one. In the syncing stories
  // the queued file count of 5 is the 3 uploads plus 2 downloads given to status().
  const Scene scenes[] = {
      {"popover-before-status", {}},
      {"popover-logged-out", status("logged_out", 0, 0)},
      {"popover-syncing", status("syncing", 3, 2)},
      {"popover-synced", status("synced", 0, 0), false, false, nullptr, std::nullopt, nullptr, true},
      {"popover-paused", status("paused", 0, 0)},
      {"popover-error", status("error", 0, 0,
                               "Sync failed: fetch manifest: Failed to connect to 127.0.0.1 "
                               "port 8080 after 0 ms: Couldn't connect to server")},
      {"popover-stuck-operation",
       status("error", 1, 0,
              "Upload failed for /docs/report.pdf: get upload url: upload url request failed (HTTP 403): "
              "{\"error\":\"quota exceeded\"} (and 2 more)")},
      {"popover-daemon-missing",
       {},
       false,
       false,
       nullptr,
       std::make_pair(QString("Nimbrel daemon not found"),
                      QString("No nimbrel-sync at /usr/bin/nimbrel-sync, /usr/local/bin/nimbrel-sync, "
                              "/home/ada/.nimbrel/bin/nimbrel-sync, /home/ada/.local/bin/nimbrel-sync or on "
                              "PATH. Install it, then choose Retry Sync."))},
      {"popover-daemon-gave-up", status("synced", 0, 0), false, false, nullptr,
       std::make_pair(QString("Nimbrel daemon keeps stopping"),
                      QString("/usr/bin/nimbrel-sync stopped 4 times within a minute (last exit status 1); "
                              "its last words: load config: invalid JSON in config.json. Choose Retry Sync "
                              "to start it again."))},
      {"popover-no-file-manager", status("synced", 0, 0), false, false, nullptr, std::nullopt,
       "No file manager could open /home/ada/Nimbrel"},
      {.file = "popover-transfers",
       .status = story(status("syncing", 3, 2), 5, 734003200, someTransfers(), {}),
       .activity = someActivity()},
      {.file = "popover-up-to-date",
       .status = story(status("synced", 0, 0), 0, 0, {}, {}),
       .activity = someActivity()},
      {.file = "popover-conflicts",
       .status = story(status("synced", 0, 0), 0, 0, {}, {}),
       .conflicts = someConflicts(),
       .resolveRefusal = "resolve /docs/report.conflict-2026-12-31T23-45-00.pdf: the service's version of "
                         "/docs/report.pdf is not on this device yet; try again once it is synced"},
      {.file = "popover-not-synced",
       .status = story(status("synced", 0, 0), 0, 0, {}, someNotSynced()),
       .notSynced = someNotSyncedEntries()},
      {.file = "popover-activity",
       .status = story(status("synced", 0, 0), 0, 0, {}, {}),
       .activity = someActivity()},
      {.file = "popover-offline",
       .status = story(status("error", 0, 0,
                              "The service has not been reachable since 2026-12-31T23:10:00Z: fetch changes: "
                              "Failed to connect to 127.0.0.1 port 8080: Couldn't connect to server; local "
                              "changes are kept and sent once it is back"),
                       2, 5000, {}, {}),
       .activity = someActivity()},
      {.file = "popover-everything",
       .status = story(status("syncing", 3, 2), 5, 734003200, someTransfers(), someNotSynced()),
       .activity = someActivity(),
       .conflicts = someConflicts(),
       .notSynced = someNotSyncedEntries()},
      {"login-form", status("logged_out", 0, 0), true},
      {"login-waiting", status("logged_out", 0, 0), true, true},
      {"login-rejected", status("logged_out", 0, 0), true, false,
       "login failed (HTTP 401): {\"error\":\"invalid e-mail address or password\"}"},
  };
  const SettingsScene settingsScenes[] = {
      {"settings"},
      {"settings-change-folder", true, "/home/ada/Work"},
      {"settings-folder-refused", true, "/home/ada/.nimbrel/inside"},
      {"settings-selection-edited", true, nullptr, true},
      {"settings-no-daemon", false},
      {.file = "settings-signed-out", .signedOut = true},
  };
  // Saved before the loop, since setPalette() replaces what palette() returns.
  const QPalette light = QGuiApplication::palette();
  bool ok = true;
  for (const bool dark : {false, true}) {
    // Set before the views are built, so each window starts out with the right colours.
    QGuiApplication::setPalette(dark ? darkPalette() : light);
    for (const auto& scene : scenes) {
      // The call stands before "&& ok" on purpose: the other way round, one failure would
      // short-circuit and skip every scene after it.
      ok = renderScene(scene, out, QString(scene.file) + (dark ? "-dark.png" : "-light.png")) && ok;
    }
    for (const auto& scene : settingsScenes) {
      ok = renderSettings(scene, out, QString(scene.file) + (dark ? "-dark.png" : "-light.png")) && ok;
    }
  }
  return ok ? 0 : 1;
}
