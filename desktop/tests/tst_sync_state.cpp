// The sync-state model: its texts, the decoding of status answers, the state callback, and its
// requests through the real control client to a scripted daemon.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "error_text.h"
#include "scripted_server.h"
#include "sync_state.h"

using nimbrel::IPCClient;
using nimbrel::IPCError;
using nimbrel::SyncState;
using nimbrel::SyncStatus;
using nimbrel::testing::ScriptedServer;
using Kind = ScriptedServer::Reply::Kind;

namespace {

// Gives a status record for the named state, with both pending counts zero unless passed. Tests
// build on it and use with() to alter a single field.
QJsonObject status(const char* state, qint64 up = 0, qint64 down = 0) {
  return ScriptedServer::Status(state, up, down);
}

// Takes the object by value, so the caller's record stays as it was and one base record can serve
// several rows. An undefined value drops the key; other values add it or replace what was there.
QJsonObject with(QJsonObject o, const QString& key, const QJsonValue& value) {
  if (value.isUndefined()) {
    o.remove(key);
  } else {
    o.insert(key, value);
  }
  return o;
}

}  // namespace

// Qt Test runs the private slots in order of declaration, once for each row of the matching _data
// slot where there is one. All tests use one socket path, but a ScriptedServer is local to its
// test, so it is gone before the next test needs the path. Without a server nothing answers there,
// and noDaemonShowsTheConnectFailure counts on that.
class SyncStateTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, so the socket path stays the same across tests; the
  // directory is removed with the object.
  QTemporaryDir dir_;
  QString socketPath() const { return dir_.filePath("daemon.sock"); }
  // The model owns its client. No daemon has to be listening yet:
  // daemonProblemReplacesTheConnectFailure makes the model first and starts the server later.
  std::unique_ptr<SyncState> makeModel() {
    return std::make_unique<SyncState>(std::make_unique<IPCClient>(socketPath()));
  }

 private slots:
  // The daemon's causes as the user reads them: headline and detail never repeat each other,
  // no raw JSON body, no repeated clause, no transfer timings.
  void readableErrors_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QString>("detail");
    // The text of the body's "error" field takes the place of the JSON. No clause here serves as a
    // headline, so the generic one is used and the whole cause goes to the detail with its first
    // letter raised.
    QTest::newRow("rejected sign-in")
        << R"(login failed (HTTP 401): {"error":"invalid e-mail address or password"})"
        << "Sync error"
        << "Login failed (HTTP 401): invalid e-mail address or password";
    // This body has no "error" text, so it is dropped together with the colon before it, and the
    // detail ends at "(HTTP 500)".
    QTest::newRow("json body without a message")
        << R"(Upload failed for /a: get upload url: upload url request failed (HTTP 500): {"code":7})"
        << "Upload failed for /a"
        << "Get upload url: upload url request failed (HTTP 500)";
    // Nothing follows the last colon, so the colon and the space are trimmed from the detail.
    QTest::newRow("empty body") << "login failed (HTTP 404): "
                                << "Sync error"
                                << "Login failed (HTTP 404)";
    // The message is cut before "after 0 ms": the timing and the clause that only says the same
    // again are both left out.
    QTest::newRow("connection refused") << "login request failed: Failed to connect to localhost port 80 "
                                           "after 0 ms: Couldn't connect to server"
                                        << "Sync error"
                                        << "Login request failed: Failed to connect to localhost port 80";
    // 30001 milliseconds is shown as 30 seconds, and the byte count disappears with the rest of
    // the transfer wording.
    QTest::newRow("service that does not answer")
        << "login request failed: Operation timed out after 30001 milliseconds with 0 bytes received"
        << "Sync error"
        << "Login request failed: the server did not answer within 30 seconds";
    // The doubled "fetch manifest" collapses to one before the split, which leaves "Sync failed"
    // and "Fetch manifest: refused".
    QTest::newRow("repeated clause") << "Sync failed: fetch manifest: fetch manifest: refused"
                                     << "Sync failed"
                                     << "Fetch manifest: refused";
    // The colon inside the parentheses must not split the text. The split falls at the semicolon
    // after them, and the second half gets a capital letter.
    QTest::newRow("a sentence in parentheses stays whole")
        << "The sync folder /home/u/Nimbrel is not the one synced before (its marker is missing: is a drive "
           "unmounted?); nothing is changed until it is back or you choose Retry Sync"
        << "The sync folder /home/u/Nimbrel is not the one synced before (its marker is missing: is a drive "
           "unmounted?)"
        << "Nothing is changed until it is back or you choose Retry Sync";
    QTest::newRow("one clause only") << "Sync error"
                                     << "Sync error"
                                     << "";
    // The count at the end belongs to the message as a whole, so it stays at the end of the detail
    // and does not move to the headline.
    QTest::newRow("stuck operation")
        << "Upload failed for /r.pdf: get upload url: upload url request failed (HTTP 403): forbidden (and 2 "
           "more)"
        << "Upload failed for /r.pdf"
        << "Get upload url: upload url request failed (HTTP 403): forbidden (and 2 more)";
  }

  void readableErrors() {
    QFETCH(QString, message);
    QFETCH(QString, headline);
    QFETCH(QString, detail);
    const nimbrel::ErrorLines lines = nimbrel::SplitError(message);
    QCOMPARE(lines.headline, headline);
    QCOMPARE(lines.detail, detail);
    // Holds for every row, whatever its expected texts: no piece of a JSON body may reach the
    // detail.
    QVERIFY(!lines.detail.contains('{'));
  }

  // While the supervisor says why no daemon runs, the model shows that, also over failed polls,
  // and a status from a daemon that answers again takes over.
  void daemonProblemReplacesTheConnectFailure() {
    auto model = makeModel();
    std::vector<SyncStatus> calls;
    // Records the states reported, in order, so that the check below can require exactly one
    // report for the supervisor's problem.
    model->setOnStateChange([&](SyncStatus s) { calls.push_back(s); });
    model->setDaemonProblem(std::make_pair(QString("Nimbrel daemon not found"),
                                           QString("No nimbrel-sync at /opt/x/nimbrel-sync or on PATH")));
    QCOMPARE(model->status(), SyncStatus::kError);
    QCOMPARE(model->statusText(), QString("Nimbrel daemon not found"));
    QCOMPARE(model->errorDetail(), QString("No nimbrel-sync at /opt/x/nimbrel-sync or on PATH"));
    QCOMPARE(calls, std::vector<SyncStatus>{SyncStatus::kError});
    // A poll that fails while a daemon problem is set must not replace its texts: the supervisor's
    // reason says more than the connect failure that follows from it.
    model->applyStatusFailure("Failed to connect to daemon at /x");
    QCOMPARE(model->statusText(), QString("Nimbrel daemon not found"));
    QVERIFY(!model->errorDetail().contains("Failed to connect"));

    // Started only now, so nothing could have answered while the problem was set.
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(ScriptedServer::Status("synced"))};
    });
    QSignalSpy changed(model.get(), &SyncState::changed);
    model->setDaemonProblem(std::nullopt);  // asks at once
    // Clearing the problem triggers a request, and the new state is known only once its answer has
    // come through the event loop, hence the wait before the checks.
    QVERIFY(changed.wait(5'000));
    QCOMPARE(model->status(), SyncStatus::kSynced);
    QCOMPARE(model->statusText(), QString("All files up to date"));
  }

  // A new model already says kLoggedOut, the same as a daemon's logged-out answer. Only
  // hasReceivedInitialStatus() tells the default from a real status.
  void initialValues() {
    auto model = makeModel();
    QCOMPARE(model->status(), SyncStatus::kLoggedOut);
    QCOMPARE(model->statusText(), QString("Not logged in"));
    QCOMPARE(model->syncFolder(), QString("~/Nimbrel"));
    QCOMPARE(model->lastSyncText(), QString());
    QVERIFY(!model->hasReceivedInitialStatus());
  }

  void statusText_data() {
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("text");
    QTest::newRow("syncing, nothing pending") << status("syncing") << "Syncing...";
    QTest::newRow("syncing one file") << status("syncing", 1, 0) << "Syncing 1 file...";
    // The number shown is uploads and downloads together: 2 + 3 = 5.
    QTest::newRow("syncing five files") << status("syncing", 2, 3) << "Syncing 5 files...";
    // The digits are written without a thousands separator, so the text does not depend on the
    // locale.
    QTest::newRow("syncing many, no grouping") << status("syncing", 12345, 0) << "Syncing 12345 files...";
    QTest::newRow("synced") << status("synced") << "All files up to date";
    QTest::newRow("paused") << status("paused") << "Sync paused";
    QTest::newRow("error without message") << status("error") << "Sync error";
    // The headline is short; what it leaves out is errorDetail (see readableErrors).
    QTest::newRow("error with message")
        << with(status("error"), "errorMessage", "initial sync: connection refused") << "Sync error";
    QTest::newRow("error with a sentence")
        << with(status("error"), "errorMessage", "Upload failed for /a.txt: get upload url: timeout")
        << "Upload failed for /a.txt";
    QTest::newRow("logged out") << status("logged_out") << "Not logged in";
  }

  void statusText() {
    QFETCH(QJsonObject, answer);
    QFETCH(QString, text);
    auto model = makeModel();
    model->applyStatusResult(answer);
    QCOMPARE(model->statusText(), text);
  }

  // Apart from the first two rows, each takes a decodable record and spoils one field, so a row
  // that fails points at the check for that field.
  void undecodableAnswersChangeNothing_data() {
    QTest::addColumn<QJsonValue>("answer");
    const QJsonObject good = status("synced", 1, 2);
    QTest::newRow("empty object") << QJsonValue(QJsonObject{});
    QTest::newRow("not an object") << QJsonValue(QJsonArray{1});
    QTest::newRow("unknown state") << QJsonValue(with(good, "state", "sleeping"));
    QTest::newRow("state not a text") << QJsonValue(with(good, "state", 1));
    QTest::newRow("missing pendingUploads") << QJsonValue(with(good, "pendingUploads", {}));
    // A count must be a whole number: 1.5 makes the whole record undecodable and is not rounded.
    QTest::newRow("fractional count") << QJsonValue(with(good, "pendingDownloads", 1.5));
    QTest::newRow("count as text") << QJsonValue(with(good, "pendingDownloads", "2"));
    QTest::newRow("missing syncFolder") << QJsonValue(with(good, "syncFolder", {}));
    QTest::newRow("missing serverUrl") << QJsonValue(with(good, "serverUrl", {}));
    QTest::newRow("userEmail not a text") << QJsonValue(with(good, "userEmail", 7));
  }

  void undecodableAnswersChangeNothing() {
    QFETCH(QJsonValue, answer);
    auto model = makeModel();
    int calls = 0;
    // The callback and the changed signal are counted separately, since a refused answer must set
    // off neither of them.
    model->setOnStateChange([&](SyncStatus) { ++calls; });
    QSignalSpy changed(model.get(), &SyncState::changed);
    model->applyStatusResult(answer);
    QCOMPARE(calls, 0);
    QCOMPARE(changed.count(), 0);
    // The state check alone would prove little, because kLoggedOut is also the initial state. This
    // flag shows that the answer was not taken as a first status.
    QVERIFY(!model->hasReceivedInitialStatus());
    QCOMPARE(model->status(), SyncStatus::kLoggedOut);
  }

  void stateCallbackFiresOnFirstStatusChangesAndEveryFailure() {
    auto model = makeModel();
    std::vector<SyncStatus> calls;
    model->setOnStateChange([&](SyncStatus s) { calls.push_back(s); });

    // The first status is reported although it equals the initial state.
    model->applyStatusResult(status("logged_out"));
    // The same state again is not reported, so two answers leave one entry in calls.
    model->applyStatusResult(status("logged_out"));
    QCOMPARE(calls, std::vector<SyncStatus>{SyncStatus::kLoggedOut});

    model->applyStatusResult(with(status("synced"), "userEmail", "ada@example.com"));
    // Still synced, so the callback stays silent although the record differs from the one before:
    // two calls so far.
    model->applyStatusResult(status("synced", 0, 0));
    QCOMPARE(calls.size(), size_t{2});

    // Failures are not filtered as repeated states are: ten in a row add ten calls, 2 + 10 = 12.
    for (int i = 0; i < 10; ++i) model->applyStatusFailure("Failed to connect");
    QCOMPARE(calls.size(), size_t{12});
    QCOMPARE(calls.back(), SyncStatus::kError);
    // The stored message joins a fixed prefix to the client's text. The two checks below see it
    // split at the colon into headline and detail.
    QCOMPARE(model->errorMessage(), std::optional<QString>("Daemon not responding: Failed to connect"));
    QCOMPARE(model->statusText(), QString("Daemon not responding"));
    QCOMPARE(model->errorDetail(), QString("Failed to connect"));
    // A failed poll keeps what the daemon said before.
    QCOMPARE(model->syncFolder(), QString("~/Nimbrel"));

    // Back from a failure: reported unless the daemon itself reports an error.
    model->applyStatusResult(status("error"));
    // The failures already left the model in kError, so an error reported by the daemon itself is
    // no change of state and the count stays at 12.
    QCOMPARE(calls.size(), size_t{12});
    // The message made up for the failed poll must not outlive it: this answer carries none, so
    // none is left.
    QVERIFY(!model->errorMessage().has_value());
    model->applyStatusResult(status("synced"));
    // Leaving the error state is a change, which makes the thirteenth call.
    QCOMPARE(calls.size(), size_t{13});
    QCOMPARE(calls.back(), SyncStatus::kSynced);
  }

  void lastSyncIsKeptWhenAbsentAndClearedWhenItDoesNotParse() {
    auto model = makeModel();
    // 125 seconds is two whole minutes and 5 seconds. The text stays "2 minutes" up to 180
    // seconds, so a slow run has nearly a minute to spare.
    const QString recent = QDateTime::currentDateTimeUtc().addSecs(-125).toString(Qt::ISODate);
    model->applyStatusResult(with(status("synced"), "lastSync", recent));
    QVERIFY(model->lastSync().isValid());
    QCOMPARE(model->lastSyncText(), QString("Last synced 2 minutes ago"));

    model->applyStatusResult(status("synced"));
    QVERIFY(model->lastSync().isValid());
    model->applyStatusResult(with(status("synced"), "lastSync", ""));
    QVERIFY(model->lastSync().isValid());

    // Present but not parseable, because of the fraction of a second. Unlike an absent field, this
    // clears the time kept so far, and the text goes with it.
    model->applyStatusResult(with(status("synced"), "lastSync", "2026-01-02T03:04:05.5Z"));
    QVERIFY(!model->lastSync().isValid());
    QCOMPARE(model->lastSyncText(), QString());
  }

  void internetDateTimes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("zone Z") << "2026-03-04T05:06:07Z" << true;
    QTest::newRow("numeric offset") << "2026-03-04T05:06:07+02:00" << true;
    // Fractions of a second are refused even though the rest is well formed; the last-sync test
    // above relies on the same rule.
    QTest::newRow("fractional seconds") << "2026-03-04T05:06:07.250Z" << false;
    QTest::newRow("no seconds") << "2026-03-04T05:06Z" << false;
    QTest::newRow("no zone") << "2026-03-04T05:06:07" << false;
    QTest::newRow("not a date") << "yesterday" << false;
    // The shape is right but there is no month 13, so the value is checked as well as the form.
    QTest::newRow("impossible month") << "2026-13-04T05:06:07Z" << false;
  }

  void internetDateTimes() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(nimbrel::ParseInternetDateTime(text).isValid(), valid);
  }

  // The largest unit that fits is used and the remainder is dropped: 150 seconds is 2 minutes, 3
  // days and 5 seconds is 3 days, and 15 days is 2 weeks. A negative age lies in the future and
  // changes the wording to "in ...".
  void relativeTimes_data() {
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<QString>("text");
    QTest::newRow("now") << qint64{0} << "0 seconds ago";
    QTest::newRow("one second") << qint64{1} << "1 second ago";
    QTest::newRow("minutes") << qint64{150} << "2 minutes ago";
    QTest::newRow("one hour") << qint64{3600} << "1 hour ago";
    QTest::newRow("days") << qint64{3 * 86400 + 5} << "3 days ago";
    QTest::newRow("weeks") << qint64{15 * 86400} << "2 weeks ago";
    QTest::newRow("future") << qint64{-90} << "in 1 minute";
  }

  void relativeTimes() {
    QFETCH(qint64, secondsAgo);
    QFETCH(QString, text);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The same now is used to build the time and to compare with it, so the clock moving on during
    // the test cannot shift a result across a boundary such as 3600 seconds.
    QCOMPARE(nimbrel::RelativeTimeText(now.addSecs(-secondsAgo), now), text);
  }

  void pollingAppliesStatusOnTheMainThread() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{
          Kind::kAnswer,
          ScriptedServer::Result(with(status("syncing", 3, 0), "userEmail", "ada@example.com"))};
    });
    auto model = makeModel();
    std::vector<SyncStatus> calls;
    bool offMainThread = false;
    model->setOnStateChange([&](SyncStatus s) {
      // Combined with |= so that one call on a wrong thread stays recorded even if later calls
      // come on the right one.
      offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
      calls.push_back(s);
    });
    model->startPolling();
    QVERIFY(model->isPolling());
    // Waiting for exactly one call is not a race with later polls: they return the same state, and
    // a repeated state is not reported.
    QTRY_COMPARE(calls.size(), size_t{1});
    QVERIFY(!offMainThread);
    QCOMPARE(calls[0], SyncStatus::kSyncing);
    QCOMPARE(model->pendingUploads(), qint64{3});
    QCOMPARE(model->userEmail(), std::optional<QString>("ada@example.com"));
    // The timer keeps asking every two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(server.lines().size() >= 2, 5'000);
    model->stopPolling();
    QVERIFY(!model->isPolling());
  }

  void noDaemonShowsTheConnectFailure() {
    auto model = makeModel();
    QSignalSpy changed(model.get(), &SyncState::changed);
    model->fetchStatus();
    // wait() counts only signals emitted while it runs, so the failure has to arrive through the
    // event loop and not from inside fetchStatus().
    QVERIFY(changed.wait(5'000));
    QCOMPARE(model->status(), SyncStatus::kError);
    QCOMPARE(model->statusText(), QString("Daemon not responding"));
    QCOMPARE(model->errorDetail(), "Failed to connect to daemon at " + socketPath());
  }

  void pauseAndResumeAskForAFreshStatusEvenWhenRejected() {
    ScriptedServer server(socketPath(), [](const QJsonObject& r) {
      const QString method = r.value("method").toString();
      if (method == "status") {
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(status("paused"))};
      }
      // Both commands are refused while the status request is answered. The paused state checked
      // below can therefore come only from the fresh status, not from the command having worked.
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("engine busy")};
    });
    auto model = makeModel();
    model->pause();
    // Waits for the command and its status request before sending the next command. Otherwise the
    // two exchanges could overlap and the order compared below would not be fixed.
    QTRY_COMPARE(server.methods().size(), size_t{2});
    model->resume();
    QTRY_COMPARE(server.methods().size(), size_t{4});
    QCOMPARE(server.methods(), (std::vector<QString>{"pause", "status", "resume", "status"}));
    QTRY_COMPARE(model->status(), SyncStatus::kPaused);
    // Commands without arguments leave the params key out altogether; they send neither null nor
    // an empty object.
    for (const auto& r : server.requests()) QVERIFY(!r.contains("params"));
  }

  void rejectedLogoutStillShowsLoggedOutAtOnce() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("keychain locked")};
    });
    auto model = makeModel();
    // Applied before the callback is set, so the synced report is not counted and the only call
    // expected is the one from logout().
    model->applyStatusResult(with(status("synced", 4, 0), "userEmail", "ada@example.com"));
    std::vector<SyncStatus> calls;
    model->setOnStateChange([&](SyncStatus s) { calls.push_back(s); });
    model->logout();
    QTRY_COMPARE(calls.size(), size_t{1});
    QCOMPARE(calls[0], SyncStatus::kLoggedOut);
    QCOMPARE(model->status(), SyncStatus::kLoggedOut);
    QVERIFY(!model->userEmail().has_value());
    // Logging out resets the state and the e-mail address but not the counts, so the 4 from the
    // last status is still there.
    QCOMPARE(model->pendingUploads(), qint64{4});
    // Unlike pause() and resume(), a refused logout is not followed by a status request.
    QCOMPARE(server.methods(), std::vector<QString>{"logout"});
  }

  void loginSendsWhatWasTypedAndReportsTheOutcome() {
    ScriptedServer server(socketPath(), [](const QJsonObject& r) {
      const QString method = r.value("method").toString();
      if (method == "status") {
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result(status("synced"))};
      }
      // The spaces are part of the password: a client that trimmed its input would be refused
      // here.
      if (r.value("params").toObject().value("password").toString() == " right horse ") {
        return ScriptedServer::Reply{
            Kind::kAnswer,
            ScriptedServer::Result({{"success", true}, {"email", "ada@example.com"}, {"userId", "u1"}})};
      }
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("invalid credentials")};
    });
    auto model = makeModel();
    QStringList messages;
    // Installing a null handler returns the one in use, which is kept so that it can be put back
    // after the logins.
    const auto previous = qInstallMessageHandler(nullptr);
    // A message handler is a plain function pointer, so the lambda cannot capture the list. It
    // reaches the list through this static pointer, which needs no capture.
    static QStringList* sink = nullptr;
    sink = &messages;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { sink->append(m); });

    // The outer optional says whether the callback has run, the inner one whether it brought an
    // error. Success is thus an outer value holding an empty inner one, distinct from no outcome
    // yet.
    std::optional<std::optional<IPCError>> outcome;
    model->login("ada@example.com", "wrong", "", [&](const std::optional<IPCError>& e) { outcome = e; });
    QTRY_VERIFY(outcome.has_value());
    QVERIFY(outcome->has_value());
    QCOMPARE((*outcome)->message(), QString("invalid credentials"));

    // Without the reset, the wait after the second login would pass at once on the first login's
    // outcome.
    outcome.reset();
    model->login(" ada@example.com", " right horse ", "http://localhost:8080",
                 [&](const std::optional<IPCError>& e) { outcome = e; });
    QTRY_VERIFY(outcome.has_value());
    QVERIFY(!outcome->has_value());
    // Success asks for a fresh status before reporting back.
    QTRY_COMPARE(model->status(), SyncStatus::kSynced);
    // Has to happen before the test returns, because the handler appends through sink to a list
    // local to this function.
    qInstallMessageHandler(previous);

    const auto requests = server.requests();
    // Login, login, status: the refused login asks for no status, the accepted one asks for
    // exactly one.
    QCOMPARE(requests.size(), size_t{3});
    const QJsonObject first = requests[0].value("params").toObject();
    QVERIFY(!first.contains("serverUrl"));  // an empty server URL is left out
    // The address goes out with its leading space and the password with both of its own, just as
    // typed.
    QCOMPARE(requests[1].value("params").toObject(), (QJsonObject{{"email", " ada@example.com"},
                                                                  {"password", " right horse "},
                                                                  {"serverUrl", "http://localhost:8080"}}));
    QCOMPARE(requests[2].value("method").toString(), QString("status"));
    // Log output gathered during both logins must not contain the accepted password. It is
    // searched for without the outer spaces, so a trimmed copy would be found too.
    for (const QString& m : messages) QVERIFY2(!m.contains("right horse"), qPrintable(m));
  }

  // The daemon's golden answer lines, sent as they are, through the client into the model.
  void goldenAnswers_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");  // the client's failure text; empty: success
    QTest::newRow("full status") << "status_full.json" << QString();
    QTest::newRow("logged-out status") << "status_logged_out.json" << QString();
    QTest::newRow("ok") << "ok.json" << QString();
    QTest::newRow("login result") << "login_result.json" << QString();
    QTest::newRow("login failed") << "login_failed.json"
                                  << "email and password required";
    QTest::newRow("method not found") << "method_not_found.json"
                                      << "Method not found: frobnicate";
    QTest::newRow("parse error") << "parse_error.json"
                                 << "Parse error";
  }

  void goldenAnswers() {
    QFETCH(QString, file);
    QFETCH(QString, error);
    QFile f(QString(NIMBREL_CONTROL_FIXTURES) + "/" + file);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
    const QByteArray line = f.readAll();
    // The script refers to line by reference, so line has to be declared before the server and
    // outlive it.
    ScriptedServer server(socketPath(), [&](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, line};
    });
    auto model = makeModel();
    // Calls the client directly and waits for the result, so the decoded answer can be checked
    // before the model sees it. The method sent is "status" for every file; only the answer
    // varies.
    const nimbrel::IPCResult r = model->ipcClient().SendSync("status", std::nullopt);
    QCOMPARE(r.ok(), error.isEmpty());
    if (!r.ok()) {
      QCOMPARE(r.error().message(), error);
      // A failure has no result to hand to the model, so the rows that expect an error end here.
      return;
    }
    // The client must pass the result on unchanged, so it is compared with the same field parsed
    // straight from the file.
    QCOMPARE(r.value(), QJsonDocument::fromJson(line).object().value("result"));
    model->applyStatusResult(r.value());
    if (file == "status_full.json") {
      QCOMPARE(model->status(), SyncStatus::kError);
      QCOMPARE(model->pendingUploads(), qint64{1});
      QCOMPARE(model->lastSync(), QDateTime(QDate(2026, 12, 15), QTime(5, 0), Qt::UTC));
      QCOMPARE(model->serverURL(), QString("https://sync.example.org"));
      QCOMPARE(model->userEmail(), std::optional<QString>("ada@example.org"));
      QCOMPARE(model->statusText(), QString("Sync error"));
      // The daemon's cause goes to the detail with a capital letter while the headline stays
      // generic, the same split as in readableErrors.
      QCOMPARE(model->errorDetail(), QString("Fetch manifest: connection refused"));
    } else if (file == "status_logged_out.json") {
      QCOMPARE(model->status(), SyncStatus::kLoggedOut);
      QCOMPARE(model->syncFolder(), QString("/home/ada/Nimbrel"));
      QVERIFY(!model->userEmail().has_value());
      QVERIFY(!model->lastSync().isValid());
      QVERIFY(model->hasReceivedInitialStatus());
    } else {
      QVERIFY(!model->hasReceivedInitialStatus());  // not a status record: ignored
    }
  }

  void loginRequestMatchesTheGoldenLine() {
    QFile f(QString(NIMBREL_CONTROL_FIXTURES) + "/login_request.json");
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject golden = QJsonDocument::fromJson(f.readAll()).object();
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      // The outcome does not matter here, only the request. Any answer will do, as long as it
      // makes the login callback run.
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Error("no")};
    });
    auto model = makeModel();
    bool done = false;
    const QJsonObject params = golden.value("params").toObject();
    model->login(params.value("email").toString(), params.value("password").toString(),
                 params.value("serverUrl").toString(), [&](const auto&) { done = true; });
    QTRY_VERIFY(done);
    // Compares the whole object, id included, so the login must be the first thing this new client
    // sends. The order of keys plays no part in comparing JSON objects.
    QCOMPARE(server.requests().at(0), golden);  // the first request of a client carries id 1
  }

  void answersAfterTheModelIsGoneAreDropped() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kSplit, ScriptedServer::Result(status("synced"))};
    });
    auto model = makeModel();
    model->fetchStatus();
    model->pause();
    // At least one request must have reached the server, or the model would be destroyed with
    // nothing yet under way and the test would prove nothing.
    QTRY_VERIFY(!server.lines().empty());
    // The client's destructor ends the exchanges in flight; their outcomes must neither crash
    // nor reach the gone model.
    model.reset();
    // Gives outcomes still queued for this thread a chance to run. There is nothing to compare:
    // the test passes if none of them touches the destroyed model.
    QCoreApplication::processEvents();
  }
};

// Runs the tests on a QCoreApplication, which gives the event loop that the sockets, timers and
// waits need without requiring a display.
QTEST_GUILESS_MAIN(SyncStateTest)
#include "tst_sync_state.moc"
