// The popover and the login form, rendered headless and inspected by their texts, and the app
// shell around them.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <mutex>

#include "activity_feed.h"
#include "app_delegate.h"
#include "attention_lists.h"
#include "scripted_server.h"
#include "symbol_icons.h"

using nimbrel::AppDelegate;
using nimbrel::DaemonManager;
using nimbrel::IPCClient;
using nimbrel::SyncState;
using nimbrel::SyncStatus;
using nimbrel::testing::ScriptedServer;
using Kind = ScriptedServer::Reply::Kind;

namespace {

// Stands in for the app object that the popover calls to open the folder and to quit.
class FakeApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString notice MEMBER notice NOTIFY noticeChanged)
  Q_PROPERTY(bool startAtLogin MEMBER startAtLogin NOTIFY startAtLoginChanged)
  Q_PROPERTY(QObject* activity MEMBER activity CONSTANT)
  Q_PROPERTY(QObject* conflicts MEMBER conflicts CONSTANT)
  Q_PROPERTY(QObject* notSyncedList MEMBER notSyncedList CONSTANT)
 public:
  // Keeps a plain pointer, not ownership: the model has to outlive this object, which cleanup()
  // ensures by dropping app_ before model_.
  explicit FakeApp(SyncState* model) : model_(model) {}
  int opened = 0;
  int quits = 0;
  int closes = 0;
  int retries = 0;
  int settingsOpened = 0;
  // The members behind the properties are public so that tests can set them straight from C++.
  // Such a write emits nothing, so the test has to emit the change signal itself before the view
  // notices; a write from QML through the property emits it automatically.
  QString notice;
  bool startAtLogin = false;
  Q_INVOKABLE void openSyncFolder() { ++opened; }
  Q_INVOKABLE void quit() { ++quits; }
  Q_INVOKABLE void closePopover() { ++closes; }
  Q_INVOKABLE void openSettings() { ++settingsOpened; }
  Q_INVOKABLE void showInFolder(const QString& path) { shown << path; }
  QStringList shown;
  // These are CONSTANT properties, so a binding gets no signal when the pointer changes. A test
  // that fills them has to load the view again afterwards, and has to clear them before the lists
  // they point to go away.
  QObject* activity = nullptr;
  QObject* conflicts = nullptr;
  QObject* notSyncedList = nullptr;
  // As the app does while a daemon runs: Retry Sync asks it to resume.
  Q_INVOKABLE void retrySync() {
    ++retries;
    model_->resume();
  }

 signals:
  void noticeChanged();
  void startAtLoginChanged();

 private:
  SyncState* model_;
};

// Gathers texts depth first, parent before children. An invisible item ends the walk for its whole
// subtree, so the result holds what is shown, not what merely exists. Items without a "text"
// property, or with an empty one, add nothing, but their children are still visited.
void collect(QQuickItem* item, QStringList& out) {
  if (!item->isVisible()) return;
  const QVariant text = item->property("text");
  if (text.isValid() && !text.toString().isEmpty()) out << text.toString();
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

// Needs the exact text, not a part of it, and returns the first match from the top. A control that
// has the text itself is therefore returned ahead of a label inside it, and a click then lands on
// the control. Null when nothing visible matches.
QQuickItem* findVisible(QQuickItem* item, const QString& text) {
  if (!item->isVisible()) return nullptr;
  if (item->property("text").toString() == text) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findVisible(child, text)) return found;
  }
  return nullptr;
}

// Searches the QObject tree and takes no notice of visibility, so tests can ask a hidden item
// whether it is visible. Null when no item has the name.
QQuickItem* named(QQuickItem* root, const char* name) { return root->findChild<QQuickItem*>(name); }

// Through the visual tree, where a Repeater's items live.
QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

// A status answer with an account and a last sync exactly 60 seconds ago. The views turn that into
// "Last synced 1 minute ago", a text the tables below expect, so changing the offset means
// changing them too.
QJsonObject status(const char* state, qint64 up = 0, qint64 down = 0) {
  QJsonObject o = ScriptedServer::Status(state, up, down);
  o.insert("userEmail", "ada@example.com");
  o.insert("lastSync", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate));
  return o;
}

}  // namespace

class ViewsTest : public QObject {
  Q_OBJECT

 private:
  // One directory for the whole run, so socketPath() is the same in each test and files made by
  // one test are still there for the next. A test that needs a folder to be missing has to remove
  // it or use another name.
  QTemporaryDir dir_;
  // The order matters: members are destroyed from the last to the first, so the view goes before
  // the app and the model that its bindings read, and the app before the model it points to.
  std::unique_ptr<SyncState> model_;
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<QQuickView> view_;

  QString socketPath() const { return dir_.filePath("daemon.sock"); }
  QQuickItem* root() const { return view_->rootObject(); }
  QStringList texts() const {
    QStringList out;
    collect(root(), out);
    return out;
  }
  // Layouts settle when the next frame is prepared; a click before that would land where the
  // item was.
  static void polishTree(QQuickItem* item) {
    // The parent is polished before its children, because a layout gives its children their sizes
    // and they can settle only after that.
    item->ensurePolished();
    for (QQuickItem* child : item->childItems()) polishTree(child);
  }
  void settle() { polishTree(root()); }
  // Clicks the middle of the item, in window coordinates: an item of 100 by 30 at scene position
  // (10, 50) is clicked at (60, 65). A null item fails the test here, but QVERIFY returns just
  // from this helper, so the caller's next lines still run.
  void click(QQuickItem* item) {
    QVERIFY(item);
    settle();
    const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, center.toPoint());
  }
  // The keys go to the window, which passes them to whatever has the active focus, so the caller
  // must focus the field first. Each char is sent as one key, which suits plain ASCII text.
  void typeText(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(view_.get(), *c);
  }
  void clickText(const QString& text) { click(findVisible(root(), text)); }
  // The form exists just while its loader holds it, so null means that the form is closed. Tests
  // wait on that to see it close, and must fetch the form again after reopening instead of keeping
  // the old pointer.
  QQuickItem* loginForm() const {
    QObject* loader = root()->findChild<QObject*>("loginLoader");
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
  }

 private slots:
  // The style has to be chosen before any QML that uses the controls is loaded, so it is set once
  // ahead of all tests. A fixed style also keeps the controls the same whatever desktop runs them.
  void initTestCase() { QQuickStyle::setStyle("Fusion"); }

  // Runs before each test and each data row, so no model state, click count or form text carries
  // over from one to the next. Nothing listens on the socket until a test makes a server.
  void init() {
    model_ = std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath()));
    app_ = std::make_unique<FakeApp>(model_.get());
    view_ = std::make_unique<QQuickView>();
    nimbrel::SetUpQmlEngine(*view_->engine());
    // Initial properties are applied while the root object is being created, so they must be set
    // before setSource(); the bindings then find the model and the app from their first
    // evaluation.
    view_->setInitialProperties({{"syncState", QVariant::fromValue<QObject*>(model_.get())},
                                 {"app", QVariant::fromValue<QObject*>(app_.get())}});
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->resize(320, 400);
    view_->setSource(QUrl(nimbrel::kPopoverQml));
    QVERIFY2(view_->status() == QQuickView::Ready, qPrintable(view_->errors().value(0).toString()));
    view_->show();
    // Mouse and key events are sent to a real window, so the test waits until it is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  }

  void cleanup() {
    // The view goes first, since its bindings read the app and the model. Resetting an already
    // empty pointer does nothing, which lets some tests drop view_ on their own.
    view_.reset();
    app_.reset();
    model_.reset();
  }

  // Each row gives a status answer, texts that must all be visible, texts that must all be absent,
  // and the icon's symbol. A text in neither list is not checked, so a new button should be added
  // to the rows on the side where it belongs.
  void contentPerState_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QString>("symbol");
    const QStringList signedIn{"Open Sync Folder", "Log Out", "ada@example.com", "Quit Nimbrel"};
    QTest::newRow("logged out") << status("logged_out")
                                << QStringList{"Nimbrel", "Not logged in", "Log In to Nimbrel",
                                               "Quit Nimbrel"}
                                << QStringList{"Last synced 1 minute ago", "Log Out",
                                               "Open Sync Folder",         "Pause Syncing",
                                               "Resume Syncing",           "Retry Sync",
                                               "ada@example.com"}
                                << "person.crop.circle";
    // The lone "3" is the upload count beside its arrow; the headline has its own "Syncing 3
    // files...". Both come from the one pending number in the answer.
    QTest::newRow("syncing 3 uploads")
        << status("syncing", 3, 0)
        << QStringList{"Syncing 3 files...", "Last synced 1 minute ago", "Pause Syncing", "3"} + signedIn
        << QStringList{"Resume Syncing", "Retry Sync", "Log In to Nimbrel"} << "arrow.triangle.2.circlepath";
    QTest::newRow("synced") << status("synced")
                            << QStringList{"All files up to date", "Pause Syncing"} + signedIn
                            << QStringList{"Resume Syncing", "Retry Sync", "Log In to Nimbrel"}
                            << "checkmark.circle.fill";
    QTest::newRow("paused") << status("paused") << QStringList{"Sync paused", "Resume Syncing"} + signedIn
                            << QStringList{"Pause Syncing", "Retry Sync", "Log In to Nimbrel"}
                            << "pause.circle.fill";
    QJsonObject error = status("error");
    error.insert("errorMessage", "Sync failed: fetch manifest: connection refused");
    QTest::newRow("error with message") << error << QStringList{"Retry Sync"} + signedIn
                                        << QStringList{"Pause Syncing", "Resume Syncing", "Log In to Nimbrel"}
                                        << "exclamationmark.triangle.fill";
    // An operation stuck at the retry limit: the popover names its path and cause, and offers a retry.
    QJsonObject stuck = status("error");
    // The cause has several colons of its own, and the path contains slashes and a dot, so this
    // row checks that cutting the message into headline and detail loses none of it.
    stuck.insert("errorMessage",
                 "Upload failed for /docs/report.pdf: get upload url: upload url request failed (HTTP 403): "
                 "forbidden (and 2 more)");
    QTest::newRow("stuck operation") << stuck << QStringList{"Retry Sync"} + signedIn
                                     << QStringList{"Pause Syncing", "Resume Syncing", "Log In to Nimbrel"}
                                     << "exclamationmark.triangle.fill";
  }

  void contentPerState() {
    QFETCH(QJsonObject, answer);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    QFETCH(QString, symbol);
    // The answer goes straight into the model with no socket in between, so the bindings have
    // already updated when the texts are read on the next line and no waiting is needed.
    model_->applyStatusResult(answer);
    const QStringList now = texts();
    for (const QString& t : shown) QVERIFY2(now.contains(t), qPrintable(t + " missing: " + now.join('|')));
    for (const QString& t : hidden) QVERIFY2(!now.contains(t), qPrintable(t + " shown"));
    QCOMPARE(named(root(), "statusIcon")->property("symbol").toString(), symbol);
    // The icon pulses in the syncing state and in no other row of the table.
    QCOMPARE(named(root(), "statusPulse")->property("pulsing").toBool(), answer.value("state") == "syncing");
    if (answer.value("state") == "syncing") {
      view_->hide();  // a closed popover does not keep animating
      QTRY_VERIFY(!named(root(), "statusPulse")->property("pulsing").toBool());
    }
    if (answer.value("state") == "error") {
      // A short headline, then the rest of the daemon's cause, each said once.
      QQuickItem* message = named(root(), "errorText");
      QVERIFY(message->isVisible());
      const QString headline = named(root(), "statusText")->property("text").toString();
      const QString detail = message->property("text").toString();
      // Puts the message together again from its two parts. With the headline "Sync failed" and
      // the detail "Fetch manifest: connection refused", lowering the first letter and joining
      // with ": " gives "Sync failed: fetch manifest: connection refused", the daemon's own text.
      // This relies on the cause beginning with a lower-case letter, as it does in both error
      // rows.
      QCOMPARE(headline + ": " + detail.left(1).toLower() + detail.mid(1),
               answer.value("errorMessage").toString());
      QVERIFY(!detail.contains(headline));
      // A long cause is cut after five lines, so it cannot push the buttons far down.
      QCOMPARE(message->property("maximumLineCount").toInt(), 5);
    }
  }

  void countRowShowsOnlyWhatIsPending_data() {
    QTest::addColumn<int>("up");
    QTest::addColumn<int>("down");
    QTest::newRow("uploads only") << 3 << 0;
    QTest::newRow("downloads only") << 0 << 2;
    QTest::newRow("both") << 4 << 5;
    QTest::newRow("nothing pending") << 0 << 0;
  }

  void countRowShowsOnlyWhatIsPending() {
    QFETCH(int, up);
    QFETCH(int, down);
    model_->applyStatusResult(status("syncing", up, down));
    // The row follows the sum and each count its own number. With 0 up and 2 down the row and the
    // download count show while the upload count stays hidden; with 0 and 0 all three are hidden.
    QCOMPARE(named(root(), "countRow")->isVisible(), up + down > 0);
    QCOMPARE(named(root(), "uploadCount")->isVisible(), up > 0);
    QCOMPARE(named(root(), "downloadCount")->isVisible(), down > 0);
    // Counts are shown only while syncing.
    model_->applyStatusResult(status("paused", up, down));
    QVERIFY(!named(root(), "countRow")->isVisible());
  }

  void buttonsSendTheirRequests() {
    // Status requests are held without an answer, since an answer would replace the state the test
    // has just applied. Everything else is refused with an error, so no request changes the state
    // by succeeding.
    ScriptedServer server(socketPath(), [](const QJsonObject& r) {
      if (r.value("method") == "status") {
        return ScriptedServer::Reply{Kind::kHold, {}};  // keep the view as the test set it
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("not now")};
    });
    model_->applyStatusResult(status("synced"));
    clickText("Pause Syncing");
    QTRY_VERIFY(!server.methods().empty());
    // The first request to arrive must be the pause, so nothing may be sent before the click.
    QCOMPARE(server.methods().front(), QString("pause"));

    model_->applyStatusResult(status("error"));
    clickText("Retry Sync");
    // The whole list is searched, not just its end, because other requests may have arrived around
    // this one. The path is view, then FakeApp::retrySync(), then the model's resume(), which
    // sends "resume".
    QTRY_VERIFY([&] {
      const auto methods = server.methods();
      return std::find(methods.begin(), methods.end(), "resume") != methods.end();
    }());

    // The fake app only counts, and the click calls it directly, so the count is compared at once
    // without waiting.
    clickText("Open Sync Folder");
    QCOMPARE(app_->opened, 1);
    clickText("Quit Nimbrel");
    QCOMPARE(app_->quits, 1);

    // Log Out switches to the logged-out buttons at once, whatever the daemon answers.
    clickText("Log Out");
    QTRY_VERIFY(findVisible(root(), "Log In to Nimbrel"));
    QVERIFY(!findVisible(root(), "Log Out"));
    QVERIFY(!findVisible(root(), "ada@example.com"));
  }

  // The lists under the status: transfers with the work left, conflicts whose Keep buttons settle
  // that very copy, the reasons entries do not sync, the recent activity whose entries show the
  // file in its folder; each only while it has something, none while logged out.
  void listSectionsShowAndAct() {
    // Taken by the server's handler when it stores a request and by the checks below when they
    // read, so that neither sees the vector half changed.
    std::mutex mu;
    std::vector<QJsonObject> resolves;  // guarded by mu
    ScriptedServer server(socketPath(), [&](const QJsonObject& r) {
      if (r.value("method") == "resolve") {
        std::lock_guard lock(mu);
        resolves.push_back(r.value("params").toObject());
      }
      // No request gets an answer, so the lists contain just what the test applies by hand and a
      // reply cannot overwrite it.
      return ScriptedServer::Reply{Kind::kHold, {}};
    });
    nimbrel::ActivityFeed feed(model_->ipcClient());
    nimbrel::ConflictList conflicts(model_->ipcClient());
    nimbrel::NotSyncedList notSynced(model_->ipcClient());
    // The lists are locals of this test. They are handed over before the view is loaded again, and
    // taken away at the end before they go out of scope.
    app_->activity = &feed;
    app_->conflicts = &conflicts;
    app_->notSyncedList = &notSynced;
    // The view reads the app's lists when it is made.
    view_->setSource({});
    // The empty source above drops the old root first, so this load builds a new one whose
    // bindings read the pointers just set.
    view_->setSource(QUrl(nimbrel::kPopoverQml));
    QVERIFY(view_->status() == QQuickView::Ready);
    view_->resize(320, 1400);  // every section on screen, for the clicks

    QJsonObject answer = status("synced");
    // With empty lists each section must be hidden, both before any answer and after a plain
    // synced one. Without this check, the later ones could pass on sections that are always shown.
    QVERIFY(!texts().contains("Recent activity"));
    QVERIFY(!named(root(), "conflictsSection")->isVisible());
    model_->applyStatusResult(answer);
    QVERIFY(!named(root(), "notSyncedSection")->isVisible());
    QVERIFY(!named(root(), "transfersSection")->isVisible());

    // Gives the "result" part of a stored daemon reply. A file that does not open gives a null
    // value, which becomes an empty object or list, and the text checks below then fail.
    auto load = [](const char* name) {
      QFile file(QString(NIMBREL_CONTROL_FIXTURES) + "/" + name);
      if (!file.open(QIODevice::ReadOnly)) return QJsonValue();
      return QJsonDocument::fromJson(file.readAll()).object().value("result");
    };
    QJsonObject progress = load("status_progress.json").toObject();
    // Overrides the stored time, which would grow older with each run. 120 seconds back is what
    // the view words as "Last change synced 2 minutes ago".
    progress.insert("lastChange", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate));
    // The summary in the status supplies the count and the reason, giving "Not synced (3)" and the
    // line that starts with 3. The single entry "/.env: Hidden" comes from the separate list
    // result applied below.
    progress.insert("notSynced", QJsonArray{QJsonObject{{"reason", "local_name"},
                                                        {"count", 3},
                                                        {"text", "Names that begin with . or ~ stay here"}}});
    model_->applyStatusResult(progress);
    feed.applyResult(load("activity_result.json"));
    conflicts.applyResult(load("conflicts_result.json"));
    notSynced.applyResult(QJsonObject{
        {"total", 3},
        {"entries",
         QJsonArray{QJsonObject{{"path", "/.env"}, {"reason", "local_name"}, {"text", "Hidden"}}}}});
    const QStringList now = texts();
    // The transfer line agrees with itself: 50 of 500 MB leaves 450 MB, which at 1.0 MB/s takes
    // 450 seconds, or 7.5 minutes, worded as 8 minutes.
    for (const QString& t :
         {QString("big.iso"), QString("50 MB of 500 MB \u00b7 1.0 MB/s \u00b7 8 minutes left"),
          QString("3 files left (500 MB)"), QString("Conflicts (2)"), QString("Not synced (3)"),
          QString("3 \u00b7 Names that begin with . or ~ stay here"), QString("/.env: Hidden"),
          QString("Recent activity"), QString("Last change synced 2 minutes ago")})
      QVERIFY2(now.contains(t), qPrintable(t + " missing: " + now.join('|')));

    // Keep theirs of the second copy settles that copy, and only it.
    QQuickItem* second = itemNamed(root(), "conflict:/notes.conflict-2026-12-16T08-00-00-2");
    QVERIFY(second && second->isVisible());
    // Searches inside this one copy. Both conflicts have a "Keep theirs" button, and a search from
    // the root would find the first copy's.
    click(findVisible(second, "Keep theirs"));
    QTRY_VERIFY([&] {
      std::lock_guard lock(mu);
      return !resolves.empty();
    }());
    {
      std::lock_guard lock(mu);
      // Path and choice must match as a whole object, so an extra key in the request would fail
      // too. The outer parentheses keep the commas in the braces from splitting the macro's
      // arguments.
      QCOMPARE(resolves.front(),
               (QJsonObject{{"path", "/notes.conflict-2026-12-16T08-00-00-2"}, {"keep", "theirs"}}));
    }

    // The newest entry first; a click shows that file.
    QQuickItem* newest = itemNamed(root(), "activity:44");
    QVERIFY(newest && newest->isVisible());
    click(newest);
    // Compares the whole list, so the click must have asked for this file once and for no other.
    QCOMPARE(app_->shown, QStringList{"/b.txt"});

    // The lists still hold their entries here; it is the logged-out state alone that has to hide
    // the sections.
    model_->applyStatusResult(status("logged_out"));
    for (const char* name : {"transfersSection", "conflictsSection", "notSyncedSection", "activitySection"})
      QVERIFY2(!named(root(), name)->isVisible(), name);
    // Clears the pointers and unloads the view while the three lists still exist, so no binding is
    // left that reads a destroyed list.
    app_->activity = app_->conflicts = app_->notSyncedList = nullptr;
    view_->setSource({});
  }

  void loginFormFlow() {
    // The login is held so that the locked form can be examined for as long as needed; Release()
    // then supplies each outcome. Other requests, such as the status asked for after signing in,
    // are answered as synced.
    ScriptedServer server(socketPath(), [](const QJsonObject& r) {
      if (r.value("method") == "login") return ScriptedServer::Reply{Kind::kHold, {}};
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(status("synced"))};
    });
    model_->applyStatusResult(status("logged_out"));
    clickText("Log In to Nimbrel");
    QQuickItem* form = loginForm();
    QVERIFY(form);
    for (const char* t : {"Log In", "Email", "Password", "Advanced", "Server URL"}) {
      QVERIFY2(findVisible(root(), t), t);
    }
    // The form takes the place of the buttons instead of being laid over them.
    QVERIFY(!findVisible(root(), "Quit Nimbrel"));
    QQuickItem* email = named(form, "emailField");
    QQuickItem* password = named(form, "passwordField");
    QQuickItem* serverField = named(form, "serverField");
    QQuickItem* button = named(form, "loginButton");
    // The daemon's server, as the status named it.
    QCOMPARE(serverField->property("text").toString(), QString("http://localhost"));
    QVERIFY(named(form, "advancedContent")->isVisible());
    // The form opens with the focus in Email.
    QVERIFY(email->hasActiveFocus());

    // Disabled until both fields are filled; Return does nothing meanwhile.
    view_->requestActivate();
    // Keys and focus need the window to be the active one, so this comes before the first typed
    // character.
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    email->forceActiveFocus();
    typeText("ada@example.com");
    QCOMPARE(email->property("text").toString(), QString("ada@example.com"));
    QVERIFY(!button->isEnabled());
    // Return with an empty password must send nothing. The proof comes later, when the first real
    // attempt finds exactly one request at the server.
    QTest::keyClick(view_.get(), Qt::Key_Return);
    password->forceActiveFocus();
    typeText("pass word");
    QVERIFY(button->isEnabled());
    QCOMPARE(password->property("echoMode").toInt(), 2);  // TextInput.Password

    // Return presses the button: the form locks while the daemon works.
    QTest::keyClick(view_.get(), Qt::Key_Return);
    QTRY_COMPARE(server.methods().size(), size_t{1});
    QVERIFY(findVisible(root(), "Logging in..."));
    QVERIFY(named(form, "loginSpinner")->isVisible());
    // All four are locked while the request is open, so the text cannot change and a second login
    // cannot be sent.
    for (QQuickItem* item : {email, password, serverField, button}) QVERIFY(!item->isEnabled());
    QCOMPARE(
        server.requests()[0].value("params").toObject(),
        (QJsonObject{
            {"email", "ada@example.com"}, {"password", "pass word"}, {"serverUrl", "http://localhost"}}));

    // A rejected sign-in shows the daemon's message and unlocks the form, text kept.
    server.Release(
        ScriptedServer::Error(R"(login failed (HTTP 401): {"error":"invalid e-mail address or password"})"));
    // The daemon's reply has a JSON body after the status code. The form shows just the text of
    // its "error" member and capitalises the first letter, so the user reads a sentence and not
    // raw JSON.
    QTRY_VERIFY(findVisible(root(), "Login failed (HTTP 401): invalid e-mail address or password"));
    QVERIFY(named(form, "errorRow")->isVisible());
    QVERIFY(button->isEnabled() && email->isEnabled());
    // The password stays, so the user can correct one field and try again.
    QCOMPARE(password->property("text").toString(), QString("pass word"));
    QVERIFY(findVisible(root(), "Log In"));

    // Without a server URL the request leaves the key out; success closes the form.
    serverField->setProperty("text", "");
    click(button);
    // This second login is held too, so the next line looks at the form while the new attempt is
    // still open.
    QTRY_COMPARE(server.methods().size(), size_t{2});
    QVERIFY(!named(form, "errorRow")->isVisible());  // a new attempt clears the error first
    QVERIFY(!server.requests()[1].value("params").toObject().contains("serverUrl"));
    server.Release(ScriptedServer::Result({{"success", true}, {"email", "ada@example.com"}}));
    QTRY_VERIFY(!loginForm());
    QTRY_VERIFY(findVisible(root(), "All files up to date"));
    // A successful login is followed by a status request. Its answer is what turns the popover to
    // "All files up to date".
    QCOMPARE(server.methods().back(), QString("status"));
  }

  // The server field offers the server the daemon uses once a status has named it, follows later
  // answers until the user edits the field, and offers the default before any answer.
  void loginFormOffersTheDaemonsServer() {
    // Holding everything means that the server address changes just when the test applies an
    // answer.
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kHold, {}};
    });
    auto loggedOutAt = [](const char* url) {
      QJsonObject o = ScriptedServer::Status("logged_out");
      o.insert("serverUrl", url);
      return o;
    };
    clickText("Log In to Nimbrel");
    QVERIFY(loginForm());
    QQuickItem* field = named(loginForm(), "serverField");
    // No status has arrived yet, so this is the view's own default.
    QCOMPARE(field->property("text").toString(), QString("http://127.0.0.1:8080"));
    model_->applyStatusResult(loggedOutAt("https://sync.example.org"));
    QCOMPARE(field->property("text").toString(), QString("https://sync.example.org"));
    click(named(loginForm(), "backButton"));
    QTRY_VERIFY(!loginForm());

    // Applied while the form is closed: the next form must start from the newest answer and not
    // from the address the last form showed.
    model_->applyStatusResult(loggedOutAt("http://127.0.0.1:8080"));
    clickText("Log In to Nimbrel");
    QQuickItem* form = loginForm();
    QVERIFY(form);
    field = named(form, "serverField");
    QCOMPARE(field->property("text").toString(), QString("http://127.0.0.1:8080"));

    // Typed text wins over later answers, and the sign-in goes where the user said.
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    field->forceActiveFocus();
    // Selects the offered address so that the typed one replaces it instead of being added to it.
    QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
    typeText("http://typed.example");
    model_->applyStatusResult(loggedOutAt("https://sync.example.org"));
    QCOMPARE(field->property("text").toString(), QString("http://typed.example"));
    // Both fields need text or the login button stays disabled and the click below sends nothing.
    named(form, "emailField")->setProperty("text", "ada@example.com");
    named(form, "passwordField")->setProperty("text", "pw");
    click(named(form, "loginButton"));
    QTRY_COMPARE(server.methods().size(), size_t{1});
    QCOMPARE(server.requests()[0].value("params").toObject().value("serverUrl").toString(),
             QString("http://typed.example"));
  }

  void backChevronClosesTheFormAndItReopensFresh() {
    // This server is here to record: its list of received lines must still be empty after the form
    // has been opened, edited and closed.
    ScriptedServer server(socketPath());
    model_->applyStatusResult(status("logged_out"));
    clickText("Log In to Nimbrel");
    QQuickItem* form = loginForm();
    QVERIFY(form);
    named(form, "emailField")->setProperty("text", "ada@example.com");
    named(form, "serverField")->setProperty("text", "http://elsewhere");
    // Folds the advanced part away, so that the reopened form, which shows it again, proves that
    // no state was kept.
    click(named(form, "advancedToggle"));
    QVERIFY(!named(form, "advancedContent")->isVisible());
    click(named(form, "backButton"));
    QTRY_VERIFY(!loginForm());
    QVERIFY(findVisible(root(), "Log In to Nimbrel"));
    QVERIFY(server.lines().empty());

    clickText("Log In to Nimbrel");
    form = loginForm();
    QVERIFY(form);
    QCOMPARE(named(form, "emailField")->property("text").toString(), QString());
    QCOMPARE(named(form, "serverField")->property("text").toString(), QString("http://localhost"));
    QVERIFY(named(form, "advancedContent")->isVisible());
  }

  // Escape closes the popover, from the buttons and from inside the login form's fields.
  void escapeClosesThePopover() {
    model_->applyStatusResult(status("logged_out"));
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    // The fake app counts the call and leaves the window open, so the same window can be used for
    // the second half.
    QCOMPARE(app_->closes, 1);
    clickText("Log In to Nimbrel");
    // With the focus in a text field, the key must still get past the field to the popover.
    QVERIFY(named(loginForm(), "emailField")->hasActiveFocus());
    QTest::keyClick(view_.get(), Qt::Key_Escape);
    QCOMPARE(app_->closes, 2);
  }

  // Tab walks the controls top to bottom, and the one it reaches draws a focus ring.
  void tabOrderIsTheVisualOrderAndFocusIsDrawn() {
    model_->applyStatusResult(status("synced"));
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    settle();
    QStringList order;
    // Below any real position, so a first control at the very top, y = 0, still passes the strict
    // comparison.
    qreal lastY = -1;
    // Twelve steps are more than the six controls, so the loop normally ends at the break. The
    // limit stops it if the focus never comes back to the first control, and the comparison of the
    // order then fails.
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(view_.get(), Qt::Key_Tab);
      QQuickItem* focused = view_->activeFocusItem();
      QVERIFY(focused);
      const QString text = focused->property("text").toString();
      // Must come before the position check: on the way round the focus jumps back up to the first
      // control, where y is smaller than the last one.
      if (!order.isEmpty() && text == order.front()) break;  // round once
      order << text;
      const qreal y = focused->mapToScene(QPointF(0, 0)).y();
      QVERIFY2(y > lastY, qPrintable(order.join(" > ")));
      lastY = y;
      QVERIFY2(focused->property("visualFocus").toBool(), qPrintable(text));
      // The ring is the border of the control's background. A control without a background is
      // judged by visualFocus alone.
      if (QObject* background = focused->property("background").value<QObject*>()) {
        QVERIFY2(background->property("border").value<QObject*>()->property("width").toInt() > 0,
                 qPrintable(text));
      }
    }
    QCOMPARE(order, (QStringList{"Pause Syncing", "Open Sync Folder", "Log Out", "Start Nimbrel at Login",
                                 "Settings...", "Quit Nimbrel"}));
    // Back-tab goes the other way; Return presses the focused button.
    QTest::keyClick(view_.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    // The loop ended with the focus back on "Pause Syncing", so one step backwards wraps to the
    // last control, and the next Back-tab reaches "Settings...".
    QCOMPARE(view_->activeFocusItem()->property("text").toString(), QString("Quit Nimbrel"));
    QTest::keyClick(view_.get(), Qt::Key_Return);
    QCOMPARE(app_->quits, 1);
    QTest::keyClick(view_.get(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(view_.get(), Qt::Key_Return);
    QCOMPARE(app_->settingsOpened, 1);
  }

  // In the login form Tab goes from Email down the fields and round to the back chevron.
  void loginFormTabOrder() {
    model_->applyStatusResult(status("logged_out"));
    view_->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(view_.get()));
    clickText("Log In to Nimbrel");
    QVERIFY(named(loginForm(), "emailField")->hasActiveFocus());
    QStringList order;
    // Five steps go once round, from Email to Email again. Both fields are empty, so the login
    // button is disabled and Tab passes it by.
    for (int i = 0; i < 5; ++i) {
      QTest::keyClick(view_.get(), Qt::Key_Tab);
      // The focus may sit on an unnamed part inside a control, so the loop climbs to the nearest
      // ancestor with a name. If there is none, "none" goes into the list and the comparison shows
      // where.
      QQuickItem* focused = view_->activeFocusItem();
      while (focused && focused->objectName().isEmpty()) focused = focused->parentItem();
      order << (focused ? focused->objectName() : QString("none"));
    }
    // The "Log In" button takes part once it is enabled.
    QCOMPARE(order,
             (QStringList{"passwordField", "advancedToggle", "serverField", "backButton", "emailField"}));
  }

  // The surfaces and texts follow the desktop's palette, light or dark.
  void coloursFollowThePalette() {
    // The palette belongs to the whole application, so it is saved here and put back at the end
    // for the tests that follow.
    const QPalette before = QGuiApplication::palette();
    for (const bool dark : {false, true}) {
      QPalette palette = before;
      const QColor window = dark ? QColor("#202124") : QColor("#f6f6f7");
      const QColor text = dark ? QColor("#e8eaed") : QColor("#1d1d1f");
      palette.setColor(QPalette::Window, window);
      palette.setColor(QPalette::WindowText, text);
      QGuiApplication::setPalette(palette);
      // A palette change may reach the view through the event loop, so this waits. The headline's
      // colour is then read directly.
      QTRY_COMPARE(root()->property("color").value<QColor>(), window);
      QQuickItem* headline = findVisible(root(), "Not logged in");
      QVERIFY(headline);
      QCOMPARE(headline->property("color").value<QColor>(), text);
    }
    QGuiApplication::setPalette(before);
  }

  // What the supervisor says about a missing daemon reaches the popover, with the path, and
  // Retry Sync goes to the app (which starts the daemon again).
  void daemonProblemIsShownWithRetry() {
    // The first text is the headline and the second the detail with the path. The headline takes
    // the place of "Not logged in", which the model would show before any answer.
    model_->setDaemonProblem(
        std::make_pair(QString("Nimbrel daemon not found"),
                       QString("No nimbrel-sync at /opt/nimbrel/nimbrel-sync or on PATH")));
    const QStringList now = texts();
    QVERIFY2(now.contains("Nimbrel daemon not found"), qPrintable(now.join('|')));
    QVERIFY(now.contains("No nimbrel-sync at /opt/nimbrel/nimbrel-sync or on PATH"));
    QVERIFY(!now.contains("Not logged in"));
    QVERIFY(!now.contains("Log Out"));  // nothing to sign out of without a daemon
    clickText("Retry Sync");
    QCOMPARE(app_->retries, 1);
  }

  void noticeAndStartAtLogin() {
    model_->applyStatusResult(status("synced"));
    QVERIFY(!named(root(), "noticeText")->isVisible());
    // Set directly on the member, so the signal on the next line is what makes the view read it.
    app_->notice = "No file manager could open /home/ada/Nimbrel";
    emit app_->noticeChanged();
    QVERIFY(findVisible(root(), "No file manager could open /home/ada/Nimbrel"));

    QQuickItem* box = named(root(), "startAtLogin");
    QVERIFY(box->isVisible());
    QVERIFY(!box->property("checked").toBool());
    // The click has to travel from the box to the app's property and back to the box, so both ends
    // are checked.
    click(box);
    QVERIFY(app_->startAtLogin);
    QVERIFY(box->property("checked").toBool());
    app_->startAtLogin = false;  // the app may refuse or change it: the box follows
    emit app_->startAtLoginChanged();
    QVERIFY(!box->property("checked").toBool());
  }

  // The window is as tall as its content (no blank area), and past the height the app allows
  // the content scrolls.
  void popoverSizesToItsContent() {
    // As the app shows it: the window follows the content.
    view_ = std::make_unique<QQuickView>();
    // Assigning the new view has destroyed the one from init(), so the engine and the initial
    // properties have to be set up again before the source is loaded.
    nimbrel::SetUpQmlEngine(*view_->engine());
    view_->setInitialProperties({{"syncState", QVariant::fromValue<QObject*>(model_.get())},
                                 {"app", QVariant::fromValue<QObject*>(app_.get())}});
    // The reverse of init(), where the root is fitted to a window of fixed size. Here the root's
    // height decides the window's.
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    view_->setSource(QUrl(nimbrel::kPopoverQml));
    view_->show();
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
    model_->applyStatusResult(status("logged_out"));
    settle();
    QQuickItem* scroller = named(root(), "scroller");
    // Heights in the scene are fractions while the window has whole pixels, so both sides are
    // rounded before they are compared.
    QTRY_COMPARE(qRound(root()->height()), qRound(scroller->property("contentHeight").toReal()));
    const qreal loggedOut = root()->height();
    QTRY_COMPARE(view_->height(), qRound(loggedOut));
    QJsonObject error = status("error");
    // The phrase has 13 characters, so 20 copies make 260, enough to wrap over several lines at
    // this width and make the content taller than the logged-out one.
    error.insert("errorMessage", "Upload failed for /a.txt: " + QString("a long cause ").repeated(20));
    model_->applyStatusResult(error);
    settle();
    QTRY_VERIFY(root()->height() > loggedOut);
    QTRY_COMPARE(view_->height(), qRound(root()->height()));
    QVERIFY(!scroller->property("interactive").toBool());
    // The root stops at 200 while the content needs more, so the window stays at 200 and scrolling
    // turns on. Before this the content fitted and scrolling had to be off.
    root()->setProperty("maximumHeight", 200);
    QTRY_COMPARE(view_->height(), 200);
    QVERIFY(scroller->property("interactive").toBool());
  }

  // The status travels as an int and is cast back in the test, so the enum needs no registration
  // as a column type. Colours are written as QColor::name() gives them, in lower-case #rrggbb.
  void statusIconTable_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("description");
    QTest::newRow("syncing") << int(SyncStatus::kSyncing) << "arrow.triangle.2.circlepath"
                             << "#007aff" << QString::fromUtf8("Nimbrel — Syncing");
    QTest::newRow("synced") << int(SyncStatus::kSynced) << "checkmark.circle.fill"
                            << "#34c759" << QString::fromUtf8("Nimbrel — Up to date");
    QTest::newRow("paused") << int(SyncStatus::kPaused) << "pause.circle.fill"
                            << "#ffcc00" << QString::fromUtf8("Nimbrel — Paused");
    QTest::newRow("error") << int(SyncStatus::kError) << "exclamationmark.triangle.fill"
                           << "#ff3b30" << QString::fromUtf8("Nimbrel — Error");
    QTest::newRow("logged out") << int(SyncStatus::kLoggedOut) << "person.crop.circle"
                                << "#8e8e93" << QString::fromUtf8("Nimbrel — Not logged in");
  }

  void statusIconTable() {
    QFETCH(int, status);
    QFETCH(QString, symbol);
    QFETCH(QString, color);
    QFETCH(QString, description);
    const auto icon = nimbrel::StatusIconFor(static_cast<SyncStatus>(status));
    QCOMPARE(icon.symbol, symbol);
    QCOMPARE(icon.color.name(), color);
    QCOMPARE(icon.description, description);
    // Every symbol the app names has its own drawing.
    QVERIFY(!nimbrel::RenderSymbol(icon.symbol, icon.color, 22).isNull());
  }

  void everySymbolInTheViewsExists() {
    for (const char* name :
         {"cloud.fill", "arrow.up", "arrow.down.circle", "play.fill", "pause.fill", "arrow.clockwise",
          "folder.fill", "rectangle.portrait.and.arrow.right", "person.crop.circle.badge.plus",
          "xmark.circle", "person.circle", "chevron.left"}) {
      const QImage image = nimbrel::RenderSymbol(name, Qt::red, 24);
      QVERIFY2(!image.isNull(), name);
      // Tinted: every drawn pixel carries the colour.
      bool drawn = false;
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          // Just fully opaque pixels are compared; along soft edges the colour may be rounded by
          // the blending with transparency.
          if (c.alpha() == 255) {
            drawn = true;
            QCOMPARE(c.rgb(), QColor(Qt::red).rgb());
          }
        }
      }
      // Without this an entirely transparent image would pass, since no pixel would ever be
      // compared.
      QVERIFY2(drawn, name);
    }
    // The name is not treated as a path: although "cloud.fill" has a drawing, reaching it through
    // "../icons/" gives a null image.
    QVERIFY(nimbrel::RenderSymbol("../icons/cloud.fill", Qt::red, 24).isNull());
  }

  // A tilde is expanded when it stands alone or is followed by a slash at the start. With the home
  // "/home/ada", "~/Nimbrel" becomes "/home/ada/Nimbrel", while "~bob/x" and "/data/a~b" stay as
  // they are. The home is passed in, so the result does not depend on who runs the test.
  void syncFolderExpansion_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("path");
    QTest::newRow("home-relative") << "~/Nimbrel"
                                   << "/home/ada/Nimbrel";
    QTest::newRow("home itself") << "~"
                                 << "/home/ada";
    QTest::newRow("absolute") << "/data/sync"
                              << "/data/sync";
    QTest::newRow("tilde inside stays") << "/data/a~b"
                                        << "/data/a~b";
    QTest::newRow("other user's home stays") << "~bob/x"
                                             << "~bob/x";
  }

  void syncFolderExpansion() {
    QFETCH(QString, folder);
    QFETCH(QString, path);
    QCOMPARE(nimbrel::ExpandSyncFolder(folder, "/home/ada"), path);
  }

  // "Open Sync Folder" says so when nothing opens the folder: no opener program, an opener
  // that fails (no file manager), or no folder.
  void openSyncFolderSaysWhenNothingOpensIt_data() {
    QTest::addColumn<QString>("opener");
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<QString>("notice");
    // "true" and "false" are the standard commands that exit with success and with failure, which
    // stand for an opener that works and one that does not. The last column is how the notice must
    // begin; empty means that no notice may appear.
    QTest::newRow("opened") << "true" << true << "";
    QTest::newRow("no opener program")
        << dir_.filePath("no-such-opener") << true << "No file manager could open ";
    QTest::newRow("opener fails") << "false" << true << "No file manager could open ";
    QTest::newRow("no folder") << "true" << false << "The sync folder ";
  }

  void openSyncFolderSaysWhenNothingOpensIt() {
    QFETCH(QString, opener);
    QFETCH(bool, folderExists);
    QFETCH(QString, notice);
    // "gone" is not created anywhere in these tests, so it is missing even though the directory is
    // shared between the rows.
    const QString folder = dir_.filePath(folderExists ? "sync" : "gone");
    if (folderExists) QVERIFY(QDir().mkpath(folder));
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::make_unique<DaemonManager>(
                             QStringList{}, [](const QByteArray&) {}, socketPath()));
    QJsonObject answer = status("synced");
    answer.insert("syncFolder", folder);
    delegate.syncState().applyStatusResult(answer);
    delegate.setFolderOpenerForTest(opener);
    QSignalSpy changed(&delegate, &AppDelegate::noticeChanged);
    delegate.openSyncFolder();
    if (notice.isEmpty()) {
      // An opener reports its failure after it has run, so silence has to be watched for: the wait
      // returns false when a full second passes without a notice.
      QVERIFY(!changed.wait(1'000));
      QCOMPARE(delegate.notice(), QString());
    } else {
      QTRY_VERIFY(!delegate.notice().isEmpty());
      QVERIFY2(delegate.notice().startsWith(notice), qPrintable(delegate.notice()));
      // The notice must also name the folder, so the user knows which one is meant.
      QVERIFY(delegate.notice().contains(folder));
    }
  }

  // Start at login is the XDG autostart entry: written with this program, removed, and read
  // back as off when the desktop switched it off.
  void startAtLoginWritesAndRemovesTheAutostartEntry() {
    const QString config = dir_.filePath("config");
    // Sends the entry into the temporary directory, so the test does not touch the real autostart
    // folder of whoever runs it.
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    const QString entry = config + "/autostart/nimbrel.desktop";
    {
      AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                           std::make_unique<DaemonManager>(
                               QStringList{}, [](const QByteArray&) {}, socketPath()));
      QVERIFY(!delegate.startAtLogin());
      QSignalSpy changed(&delegate, &AppDelegate::startAtLoginChanged);
      delegate.setStartAtLogin(true);
      // One signal, sent before setStartAtLogin() returns.
      QCOMPARE(changed.count(), 1);
      QVERIFY(delegate.startAtLogin());
      QFile file(entry);
      QVERIFY(file.open(QIODevice::ReadOnly));
      const QString text = QString::fromUtf8(file.readAll());
      file.close();
      QVERIFY(text.startsWith("[Desktop Entry]\n"));
      // The newline on each side pins the whole line: the program's path in quotes and nothing
      // after it.
      QVERIFY2(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\"\n"),
               qPrintable(text));
      QVERIFY(text.contains("\nType=Application\n"));
      delegate.setStartAtLogin(false);
      QVERIFY(!QFile::exists(entry));
      QVERIFY(!delegate.startAtLogin());
      QCOMPARE(delegate.notice(), QString());

      // Switched off by the desktop's own settings.
      delegate.setStartAtLogin(true);
      // Changes the file behind the delegate's back. The next check passes just if startAtLogin()
      // looks at the file again instead of remembering what it wrote.
      QVERIFY(file.open(QIODevice::Append));
      file.write("Hidden=true\n");
      file.close();
      QVERIFY(!delegate.startAtLogin());
    }
    // A folder that cannot be made is said, and nothing is claimed.
    QFile::remove(entry);
    QDir(config).removeRecursively();
    // An ordinary file now has the name of the config folder, so no "autostart" folder can be made
    // beneath it.
    QFile blocker(config);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::make_unique<DaemonManager>(
                             QStringList{}, [](const QByteArray&) {}, socketPath()));
    delegate.setStartAtLogin(true);
    QVERIFY(!delegate.startAtLogin());
    QVERIFY2(delegate.notice().startsWith("Could not create the folder "), qPrintable(delegate.notice()));
    // Put back so that later tests and the programs they start do not inherit the blocked path.
    qunsetenv("XDG_CONFIG_HOME");
  }

  // Every tray icon, and the one before the first status, reads on a white and on a black
  // panel (at least the 3:1 contrast asked of graphics).
  void trayIconsReadOnLightAndDarkPanels() {
    // Relative luminance: each channel is made linear and then weighted, giving 0 for black and 1
    // for white.
    auto luminance = [](const QColor& c) {
      auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    std::vector<std::pair<QString, QColor>> icons{{"person.crop.circle", nimbrel::NeutralPanelColor()}};
    // Counts through the enum by number, which relies on kLoggedOut being its last value and on
    // there being no gaps before it.
    for (int s = 0; s <= int(SyncStatus::kLoggedOut); ++s) {
      const auto icon = nimbrel::StatusIconFor(static_cast<SyncStatus>(s));
      icons.emplace_back(icon.symbol, icon.color);
    }
    for (const auto& [symbol, color] : icons) {
      const QImage image = nimbrel::RenderPanelSymbol(symbol, color, 22);
      QVERIFY(!image.isNull());
      for (const QColor panel : {QColor(Qt::white), QColor(Qt::black)}) {
        // The icon is painted onto the panel colour first, so half-transparent pixels count as
        // they would be seen there.
        QImage over(image.size(), QImage::Format_ARGB32);
        over.fill(panel);
        QPainter painter(&over);
        painter.drawImage(0, 0, image);
        painter.end();
        // 1 is the ratio of a colour to itself, the lowest possible. The best pixel decides: on
        // black a luminance of 0.1 gives 0.15 / 0.05 = 3, and on white a pixel must be at most
        // 0.3, as 1.05 / 0.35 = 3.
        double best = 1;
        const double lp = luminance(panel);
        for (int y = 0; y < over.height(); ++y) {
          for (int x = 0; x < over.width(); ++x) {
            const double l = luminance(over.pixelColor(x, y));
            best = std::max(best, (std::max(l, lp) + 0.05) / (std::min(l, lp) + 0.05));
          }
        }
        QVERIFY2(best >= 3.0, qPrintable(symbol + " on " + panel.name() + ": " + QString::number(best)));
      }
    }
  }

  // With a tray the popover is made when first opened, closes on Escape, and is released a
  // while after it closed (the app's memory with the popover closed is the tray icon's).
  void popoverIsMadeOnDemandAndReleasedAfterClosing() {
    // Drops the view from init(), so the popover made by the delegate is the one under test.
    view_.reset();
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(status("synced"))};
    });
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::make_unique<DaemonManager>(
                             QStringList{}, [](const QByteArray&) {}, socketPath()));
    delegate.setTrayAvailableForTest(true);
    // Shortens the time until the closed popover is released, so the test need not sit through the
    // normal delay.
    delegate.setReleaseDelayForTest(100);
    delegate.launch();
    // The scripted server already listens on the socket, so the manager attaches to it. Its
    // command is empty here, so there would be nothing to start.
    QVERIFY(delegate.daemonManager().isAttached());
    QVERIFY(!delegate.popover());
    QTRY_COMPARE(delegate.syncState().status(), SyncStatus::kSynced);

    delegate.togglePopover();
    QQuickView* popover = delegate.popover();
    QVERIFY(popover && popover->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(popover));
    QVERIFY(findVisible(popover->rootObject(), "All files up to date"));
    popover->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(popover));
    QTest::keyClick(popover, Qt::Key_Escape);
    // Closing hides the window at once, and the object goes later. After the wait below, the local
    // pointer must not be used again, so the reopened popover is fetched anew.
    QVERIFY(!popover->isVisible());
    QTRY_VERIFY(!delegate.popover());

    // Opened again, it shows the model as it is now.
    delegate.togglePopover();
    QVERIFY(delegate.popover() && delegate.popover()->isVisible());
    QVERIFY(findVisible(delegate.popover()->rootObject(), "All files up to date"));
    delegate.terminate();
  }

  // The supervisor's word reaches the model, so the popover and the icon say why no daemon
  // runs; Retry Sync starts it again.
  void appSaysWhyNoDaemonRunsAndRetryStartsIt() {
    view_.reset();
    // The fake daemon gets its mode through the environment it inherits, so this has to be set
    // before launch() starts it.
    qputenv("NIMBREL_FAKE_MODE", "crash");
    auto manager = std::make_unique<DaemonManager>(
        QStringList{NIMBREL_FAKE_DAEMON}, [](const QByteArray&) {}, socketPath());
    // Cuts the manager's delays to a hundredth, so the repeated stops that lead to the message fit
    // into the test's time.
    manager->setDelayScaleForTest(0.01);
    // Ownership moves to the delegate below; this pointer is for looking and is valid while the
    // delegate lives.
    DaemonManager* daemon = manager.get();
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::move(manager));
    delegate.launch();
    QTRY_COMPARE_WITH_TIMEOUT(delegate.syncState().statusText(), QString("Nimbrel daemon keeps stopping"),
                              20'000);
    QCOMPARE(delegate.syncState().status(), SyncStatus::kError);
    // The detail has to name the program that keeps stopping.
    QVERIFY(delegate.syncState().errorDetail().contains(NIMBREL_FAKE_DAEMON));
    QTRY_COMPARE(delegate.trayIcon()->toolTip(), QString::fromUtf8("Nimbrel — Error"));

    // Has to change before the retry, since the new process reads its mode from the environment it
    // starts with.
    qputenv("NIMBREL_FAKE_MODE", "serve");
    delegate.retrySync();
    QVERIFY(daemon->isRunning());
    // The reported problem is gone as soon as the retry has started the daemon, without waiting
    // for a first status.
    QVERIFY(!delegate.syncState().hasDaemonProblem());
    delegate.terminate();
    qunsetenv("NIMBREL_FAKE_MODE");
  }

  void appStartsTheDaemonThenPollsAndStopsAtQuit() {
    view_.reset();
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer,
                                   ScriptedServer::Result(ScriptedServer::Status("logged_out"))};
    });
    qputenv("NIMBREL_FAKE_MODE", "serve");
    // Declared before the delegate, so it outlives the manager whose callback writes to it, even
    // during destruction.
    QString output;
    auto manager =
        std::make_unique<DaemonManager>(QStringList{NIMBREL_FAKE_DAEMON},
                                        [&](const QByteArray& bytes) { output += QString::fromUtf8(bytes); });
    DaemonManager* daemon = manager.get();
    AppDelegate delegate(std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath())),
                         std::move(manager));
    delegate.launch();
    QVERIFY(daemon->isRunning());
    // No tray host here: the popover is an ordinary window showing the model, and the icon
    // waits for a tray host to appear.
    QVERIFY(delegate.popover()->isVisible());
    QCOMPARE(delegate.popover()->title(), QString("Nimbrel"));
    QCOMPARE(delegate.trayIcon()->toolTip(), QString("Nimbrel"));
    // No status has come in yet, so no symbol has been chosen and the neutral icon checked below
    // is showing.
    QCOMPARE(delegate.trayIconSymbolForTest(), QString());
    // The icons are the panel ones (with the halo that makes them read on any panel).
    auto trayImage = [&] {
      return delegate.trayIcon()->icon().pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    // Both images are converted to the same format first, because images of different formats may
    // compare as different even when they look alike.
    QCOMPARE(trayImage(), nimbrel::RenderPanelSymbol("person.crop.circle", nimbrel::NeutralPanelColor(), 22)
                              .convertToFormat(QImage::Format_ARGB32));
    QVERIFY(server.lines().empty());  // polling waits for the daemon to be up
    QTRY_COMPARE_WITH_TIMEOUT(delegate.trayIcon()->toolTip(), QString::fromUtf8("Nimbrel — Not logged in"),
                              5'000);
    QCOMPARE(delegate.trayIconSymbolForTest(), QString("person.crop.circle"));
    const auto loggedOutIcon = nimbrel::StatusIconFor(SyncStatus::kLoggedOut);
    QCOMPARE(trayImage(), nimbrel::RenderPanelSymbol(loggedOutIcon.symbol, loggedOutIcon.color, 22)
                              .convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(delegate.popover()->title(), QString::fromUtf8("Nimbrel — Not logged in"));
    QVERIFY(delegate.syncState().isPolling());

    delegate.terminate();
    // terminate() returns with the daemon stopped and the polling ended, so both are checked
    // directly.
    QVERIFY(!daemon->isRunning());
    QVERIFY(!delegate.syncState().isPolling());
    // Checks the end of the captured output alone: an exit with status 0 and then the word that it
    // stopped. What the daemon printed before that is left open.
    QVERIFY2(output.endsWith("[daemon] Process exited with status 0\n[daemon] Stopped\n"),
             qPrintable(output));
    qunsetenv("NIMBREL_FAKE_MODE");
  }
};

// Supplies main() with the application object and runs the private slots as tests. The generated
// file on the next line is needed because the classes with Q_OBJECT are declared in this source
// file and not in a header.
QTEST_MAIN(ViewsTest)
#include "tst_views.moc"
