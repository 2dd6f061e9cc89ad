// The daemon supervisor with a stand-in daemon that crashes, exits or runs as told.
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <mutex>

#include "daemon_manager.h"
#include "scripted_server.h"

using nimbrel::DaemonManager;
using nimbrel::testing::ScriptedServer;
using namespace std::chrono_literals;

namespace {

// Collects what the supervisor prints.
class Output {
 public:
  // The returned sink keeps a pointer to this object, so an Output has to outlive the manager it
  // is given to. The tests declare it first, and locals are destroyed in reverse order. Each chunk
  // is decoded by itself, so a character cut between two chunks would show up in the text as
  // replacement characters.
  DaemonManager::OutputSink sink() {
    return [this](const QByteArray& bytes) { text_ += QString::fromUtf8(bytes); };
  }
  const QString& text() const { return text_; }
  // Counts every occurrence of the substring, not lines. The cast gives QCOMPARE the same type on
  // both sides when it is compared with a plain number.
  int count(const QString& needle) const { return static_cast<int>(text_.count(needle)); }

 private:
  QString text_;
};

// The mode travels through this process's own environment, which a launched daemon inherits, so it
// has to be set before start().
void setMode(const char* mode) { qputenv("NIMBREL_FAKE_MODE", mode); }

}  // namespace

class DaemonManagerTest : public QObject {
  Q_OBJECT

  QTemporaryDir home_;

 private slots:
  // A home of its own, so that no daemon of the machine's user answers on the socket the
  // supervisor looks at.
  void initTestCase() {
    QVERIFY(home_.isValid());
    qputenv("HOME", home_.path().toUtf8());
  }
  void cleanup() { qunsetenv("NIMBREL_FAKE_MODE"); }

  // A daemon that already answers is used: none is started, and ready comes at once.
  void aDaemonThatAnswersIsUsedAndNoneStarted() {
    const QString socket = home_.filePath("attach.sock");
    ScriptedServer running(socket);
    setMode("serve");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink(), socket);
    manager.setWatchIntervalForTest(50);
    int ready = 0;
    manager.start([&] { ++ready; });
    QCOMPARE(ready, 1);
    QVERIFY(manager.isAttached());
    QVERIFY(!manager.isRunning());
    QCOMPARE(out.text(), "[daemon] Using the daemon that answers on " + socket + "\n");
    // Looking again and again while it answers changes nothing.
    QTest::qWait(300);
    QCOMPARE(out.count("Started"), 0);
    QCOMPARE(out.count("Using the daemon"), 1);
    manager.stop();  // not ours: left alone
    QVERIFY(!manager.problem());
  }

  // Only a daemon of this user counts: a socket someone else serves is not used (the app would
  // send it the user's password at sign-in).
  void aSocketOfAnotherUserDoesNotCount() {
    const QString own = home_.filePath("own.sock");
    {
      ScriptedServer running(own);
      QVERIFY(DaemonManager::DaemonAnswers(own));
    }
    QVERIFY(!DaemonManager::DaemonAnswers(own));  // the file is left, nobody listens
    QVERIFY(!DaemonManager::DaemonAnswers(home_.filePath("none.sock")));
    if (::geteuid() != 0) QSKIP("needs root to serve a socket as the user nobody");
    QTemporaryDir dir;
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    const QString path = dir.filePath("daemon.sock");
    QProcess foreign;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NIMBREL_FAKE_MODE", "foreign");
    env.insert("NIMBREL_FAKE_SOCKET", path);
    foreign.setProcessEnvironment(env);
    foreign.start(NIMBREL_FAKE_DAEMON, {});
    QVERIFY(foreign.waitForReadyRead(10'000));
    QCOMPARE(foreign.readLine(), QByteArray("listening\n"));
    QVERIFY(!DaemonManager::DaemonAnswers(path));
    QVERIFY(foreign.waitForFinished(10'000));
  }

  // When the daemon it used goes away (one it did not start), it starts its own; that one is
  // stopped at quit.
  void aDaemonThatGoesAwayIsReplaced() {
    const QString socket = home_.filePath("away.sock");
    auto running = std::make_unique<ScriptedServer>(socket);
    setMode("serve");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink(), socket);
    manager.setWatchIntervalForTest(50);
    manager.start();
    QVERIFY(manager.isAttached());
    running.reset();  // the hand-started daemon exits
    QTRY_VERIFY_WITH_TIMEOUT(manager.isRunning(), 5'000);
    QVERIFY(!manager.isAttached());
    QVERIFY2(out.text().contains("[daemon] The daemon on " + socket + " went away\n[daemon] Started (PID: "),
             qPrintable(out.text()));
    manager.stop();
    QVERIFY(out.text().endsWith("[daemon] Stopped\n"));
  }

  // Its own daemon that exits cleanly (someone stopped it) is started again while nothing
  // answers, without counting as a crash.
  void ownDaemonThatExitsCleanlyIsStartedAgain() {
    setMode("exit0");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink(), home_.filePath("exit0.sock"));
    manager.setWatchIntervalForTest(50);
    manager.start();
    QTRY_VERIFY_WITH_TIMEOUT(out.count("[daemon] Started (PID: ") >= 2, 5'000);
    manager.stop();
    QCOMPARE(out.count("Restarting"), 0);
    QVERIFY(!manager.problem());
  }

  // After giving up on quick crashes the popover can say why, with the path and the daemon's
  // last line; Retry starts it again with a fresh count.
  void givingUpIsSaidAndRetryStartsAgain() {
    setMode("crash");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink(), home_.filePath("crash.sock"));
    manager.setDelayScaleForTest(0.01);
    manager.setWatchIntervalForTest(50);
    QSignalSpy problems(&manager, &DaemonManager::problemChanged);
    manager.start();
    QTRY_VERIFY_WITH_TIMEOUT(manager.problem().has_value(), 20'000);
    QCOMPARE(manager.problem()->headline, QString("Nimbrel daemon keeps stopping"));
    QVERIFY2(manager.problem()->detail.contains(QString(NIMBREL_FAKE_DAEMON) + " stopped 4 times"),
             qPrintable(manager.problem()->detail));
    QVERIFY(manager.problem()->detail.contains("last exit status 3"));
    QVERIFY(manager.problem()->detail.contains("its last words: Starting"));
    QCOMPARE(problems.count(), 1);
    // Given up means given up: the watch does not start it behind the user's back.
    QTest::qWait(300);
    QCOMPARE(out.count("[daemon] Started (PID: "), 4);

    setMode("serve");
    QVERIFY(manager.retry());
    QVERIFY(manager.isRunning());
    QVERIFY(!manager.problem());
    QCOMPARE(manager.restartCount(), 0);
    QCOMPARE(out.count("[daemon] Started (PID: "), 5);
    QVERIFY(!manager.retry());  // nothing to retry while it runs
    manager.stop();
  }

  // A missing executable is said with the places looked at, never as "Not logged in"; a daemon
  // that appears later is still found and used, and only then is ready called.
  void missingExecutableIsSaidWithThePaths() {
    const QString socket = home_.filePath("missing.sock");
    const QString candidate = home_.filePath("nowhere/nimbrel-sync");
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", home_.filePath("empty").toUtf8());
    Output out;
    DaemonManager manager({candidate}, out.sink(), socket);
    manager.setWatchIntervalForTest(50);
    int ready = 0;
    manager.start([&] { ++ready; });
    qputenv("PATH", oldPath);
    QVERIFY(manager.problem().has_value());
    QCOMPARE(manager.problem()->headline, QString("Nimbrel daemon not found"));
    QVERIFY2(manager.problem()->detail.contains(candidate), qPrintable(manager.problem()->detail));
    QVERIFY(manager.problem()->detail.contains("on PATH"));
    QTest::qWait(200);
    QCOMPARE(out.count("Failed to start"), 1);  // not tried again and again
    QCOMPARE(ready, 0);

    ScriptedServer later(socket);
    QTRY_VERIFY_WITH_TIMEOUT(manager.isAttached(), 5'000);
    QVERIFY(!manager.problem());
    QCOMPARE(ready, 1);
    manager.stop();
  }

  void daemonPathTakesTheFirstExistingCandidate() {
    QTemporaryDir dir;
    const QString a = dir.filePath("a/nimbrel-sync");
    const QString b = dir.filePath("b/nimbrel-sync");
    const QString c = dir.filePath("c/nimbrel-sync");
    QVERIFY(QDir().mkpath(dir.filePath("b")) && QDir().mkpath(dir.filePath("c")));
    // The path a is never created, which makes the first candidate of every list below a missing
    // file.
    for (const QString& path : {b, c}) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));  // existing is enough, executable or not
    }
    // Both b and c exist, so the result depends on list order alone: a is skipped and b wins.
    QCOMPARE(DaemonManager({a, b, c}).daemonPath(), b);
    QCOMPARE(DaemonManager({a, c}).daemonPath(), c);
    // With no existing candidate the result is the bare name, which start() then has to find on
    // PATH.
    QCOMPARE(DaemonManager({a}).daemonPath(), QString("nimbrel-sync"));
    // The order matters, since the first existing file is taken: the app's own folder comes before
    // the system-wide one and the two home folders. value() gives an empty string past the end, so
    // a list that is too short fails the comparison instead of asserting.
    const QStringList defaults = DaemonManager::DefaultCandidates();
    QCOMPARE(defaults.value(0), QCoreApplication::applicationDirPath() + "/nimbrel-sync");
    QCOMPARE(defaults.value(1), QString("/usr/local/bin/nimbrel-sync"));
    QCOMPARE(defaults.value(2), QDir::homePath() + "/.nimbrel/bin/nimbrel-sync");
    QCOMPARE(defaults.value(3), QDir::homePath() + "/.local/bin/nimbrel-sync");
  }

  void crashingDaemonIsRestartedThreeTimesThenGivenUp() {
    setMode("crash");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    // Shrinks the waits of 1, 2 and 4 seconds to about 10, 20 and 40 milliseconds. The printed
    // delays stay unscaled, as the texts below expect.
    manager.setDelayScaleForTest(0.01);
    manager.start();
    QTRY_VERIFY_WITH_TIMEOUT(out.text().contains("Too many restarts, giving up"), 20'000);
    const QString text = out.text();
    // Four starts are the first launch plus three restarts, and each of them ends in a crash with
    // status 3.
    QCOMPARE(out.count("[daemon] Started (PID: "), 4);
    QCOMPARE(out.count("[daemon] Process exited with status 3\n"), 4);
    const int first = static_cast<int>(text.indexOf("[daemon] Restarting in 1.0s (attempt 1/3)\n"));
    const int second = static_cast<int>(text.indexOf("[daemon] Restarting in 2.0s (attempt 2/3)\n"));
    const int third = static_cast<int>(text.indexOf("[daemon] Restarting in 4.0s (attempt 3/3)\n"));
    // indexOf() gives -1 for a missing line. Testing only the first position against zero is
    // enough, because the strict order then rules out -1 for the other two.
    QVERIFY(first >= 0 && first < second && second < third);
    QVERIFY(
        text.endsWith("[daemon] Process exited with status 3\n"
                      "[daemon] Too many restarts, giving up\n"));
    // The daemon's own output is copied behind the prefix.
    QVERIFY(text.contains("[daemon] Starting\n"));
    QVERIFY(!manager.isRunning());
  }

  void aCrashLongAfterTheLastRestartCountsAsTheFirst() {
    setMode("crash");
    Output out;
    // The manager reads this variable through the lambda, so its clock stands still until the test
    // moves it. It is declared before the manager because it is captured by reference.
    auto now = std::chrono::steady_clock::now();
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    manager.setClockForTest([&] { return now; });
    // Long enough for the test to move the clock between one crash and the next.
    manager.setDelayScaleForTest(1.0);
    manager.start();
    // The first crash has been reported and its restart is still pending, so the clock moves
    // before the second crash. That crash then lies 61 seconds on and is numbered 1/3 again. The
    // clock stays put afterwards, so the third crash follows with no gap and becomes 2/3.
    QTRY_COMPARE(out.count("(attempt 1/3)"), 1);
    now += 61s;  // the next crash comes more than a minute after this restart
    QTRY_COMPARE(out.count("(attempt 1/3)"), 2);
    QTRY_COMPARE(out.count("(attempt 2/3)"), 1);
    manager.stop();
    QCOMPARE(out.count("Too many restarts"), 0);
  }

  void exitStatusesDecideTheRestart_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("exitLine");
    QTest::addColumn<bool>("restarts");
    // A clean exit ends the supervision, while death by a signal counts as a crash. For a signal
    // the printed status is the signal number, 9 for SIGKILL.
    QTest::newRow("clean exit") << QByteArray("exit0") << "[daemon] Process exited with status 0\n" << false;
    QTest::newRow("killed by SIGKILL") << QByteArray("kill") << "[daemon] Process exited with status 9\n"
                                       << true;
  }

  void exitStatusesDecideTheRestart() {
    QFETCH(QByteArray, mode);
    QFETCH(QString, exitLine);
    QFETCH(bool, restarts);
    setMode(mode.constData());
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    manager.setDelayScaleForTest(100);  // a restart, if any, stays pending during the test
    manager.start();
    // The wait ends as soon as the exit line is there, and the next check looks at the end of the
    // text at once. This holds only while the exit line and the restart notice are printed without
    // a return to the event loop between them.
    QTRY_VERIFY(out.text().contains("[daemon] Process exited with status"));
    QVERIFY2(
        out.text().endsWith(restarts ? exitLine + "[daemon] Restarting in 1.0s (attempt 1/3)\n" : exitLine),
        qPrintable(out.text()));
    manager.stop();  // cancels the pending restart
  }

  void readyComesAfterLaunchAndAtOnceWhenAlreadyRunning() {
    setMode("serve");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    // Long enough that the callback cannot have run by the time start() returns, which lets the
    // count be checked at zero first.
    manager.setReadyDelayForTest(200);
    int ready = 0;
    manager.start([&] { ++ready; });
    QVERIFY(manager.isRunning());
    QCOMPARE(ready, 0);  // not before the delay
    QTRY_COMPARE(ready, 1);
    // A chunk of two lines carries the prefix once, the lines unchanged.
    QTRY_VERIFY(out.text().contains("[daemon] Nimbrel daemon\nState: logged_out\n"));

    // The daemon already runs, so the callback is called inside start() itself: the count is 2
    // with no event loop in between, and no second process is started.
    manager.start([&] { ++ready; });
    QCOMPARE(ready, 2);
    QCOMPARE(out.count("[daemon] Started (PID: "), 1);

    // stop() blocks until the process is gone, so the closing lines are already printed when it
    // returns.
    manager.stop();
    QVERIFY(!manager.isRunning());
    QVERIFY2(out.text().endsWith("[daemon] Shutting down\n"
                                 "[daemon] Process exited with status 0\n"
                                 "[daemon] Stopped\n"),
             qPrintable(out.text()));
    const QString before = out.text();
    manager.stop();  // nothing runs: nothing printed
    QCOMPARE(out.text(), before);
    QCOMPARE(out.count("Restarting"), 0);
  }

  void launchFailuresPrintTheErrorAndNeverCallReady() {
    QTemporaryDir dir;
    const QString notExecutable = dir.filePath("nimbrel-sync");
    {
      QFile f(notExecutable);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("not a program");
    }
    const QByteArray oldPath = qgetenv("PATH");
    // Points PATH at a folder that does not exist, so a nimbrel-sync installed on the machine
    // cannot be found when the candidate list is empty.
    qputenv("PATH", dir.filePath("empty").toUtf8());
    // Two ways to fail: a file that exists and is therefore chosen but cannot be executed, and a
    // bare name that PATH does not resolve.
    for (const QStringList& candidates : {QStringList{notExecutable}, QStringList{}}) {
      Output out;
      DaemonManager manager(candidates, out.sink());
      // With no delay, a ready callback scheduled by mistake would already run in the
      // processEvents() call below.
      manager.setReadyDelayForTest(0);
      bool ready = false;
      manager.start([&] { ready = true; });
      QVERIFY2(out.text().startsWith("[daemon] Failed to start: "), qPrintable(out.text()));
      QVERIFY(out.text().endsWith("\n"));
      QCoreApplication::processEvents();
      QVERIFY(!ready);
      QVERIFY(!manager.isRunning());
      QCOMPARE(out.count("Restarting"), 0);
    }
    qputenv("PATH", oldPath);
  }

  void utf8CutByAReadWaitsForTheNextChunk_data() {
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("ascii") << QByteArray("ok\n") << QByteArray("ok\n") << QByteArray();
    QTest::newRow("whole two-byte") << QByteArray("\xc3\xa9") << QByteArray("\xc3\xa9") << QByteArray();
    // The lead byte c3 announces two bytes and only one is there, so it moves to the tail and "a"
    // stays.
    QTest::newRow("cut two-byte") << QByteArray("a\xc3") << QByteArray("a") << QByteArray("\xc3");
    QTest::newRow("cut three-byte after one") << QByteArray("a\xe2") << QByteArray("a") << QByteArray("\xe2");
    QTest::newRow("cut three-byte after two")
        << QByteArray("a\xe2\x86") << QByteArray("a") << QByteArray("\xe2\x86");
    QTest::newRow("whole arrow") << QByteArray("\xe2\x86\x91 Uploaded") << QByteArray("\xe2\x86\x91 Uploaded")
                                 << QByteArray();
    // The byte f0 announces four bytes and three have come, so the whole chunk is held back and
    // nothing is left to print.
    QTest::newRow("cut four-byte") << QByteArray("\xf0\x9f\x98") << QByteArray()
                                   << QByteArray("\xf0\x9f\x98");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
  }

  void utf8CutByAReadWaitsForTheNextChunk() {
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, kept);
    QFETCH(QByteArray, tail);
    // The call shortens the chunk in place and returns what it cut off, so it has to come before
    // the check of what was kept.
    QCOMPARE(nimbrel::TakeIncompleteUtf8Tail(chunk), tail);
    QCOMPARE(chunk, kept);
  }

  void chunkThatIsNotUtf8PrintsNothing() {
    setMode("garbage");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    manager.start();
    QTRY_VERIFY(out.text().contains("Process exited with status 0"));
    // Only the undecodable chunk is dropped; what the daemon writes later is still printed behind
    // the prefix.
    QVERIFY2(out.text().contains("[daemon] after\n"), qPrintable(out.text()));
    QVERIFY(!out.text().contains(QChar::ReplacementCharacter));
  }

  // With no candidate on disk the bare name is looked up on PATH, never in the current folder.
  void bareNameIsLookedUpOnPathOnly() {
    QTemporaryDir onPath;
    QTemporaryDir cwd;
    QVERIFY(QFile::link(NIMBREL_FAKE_DAEMON, onPath.filePath("nimbrel-sync")));
    // The second link is the bait: in the round without a usable PATH, a lookup in the current
    // folder would find it and print a start.
    QVERIFY(QFile::link(NIMBREL_FAKE_DAEMON, cwd.filePath("nimbrel-sync")));
    const QByteArray oldPath = qgetenv("PATH");
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(cwd.path()));
    setMode("exit0");
    for (const bool withPath : {true, false}) {
      qputenv("PATH", (withPath ? onPath.path() : onPath.filePath("none")).toUtf8());
      Output out;
      DaemonManager manager(QStringList{}, out.sink());
      manager.start();
      QCOMPARE(out.text().startsWith("[daemon] Started (PID: "), withPath);
      QCOMPARE(out.text().startsWith("[daemon] Failed to start: "), !withPath);
      // Lets the daemon end by itself before the manager goes out of scope.
      if (withPath) QTRY_VERIFY(out.text().contains("Process exited with status 0"));
    }
    QDir::setCurrent(oldCwd);
    qputenv("PATH", oldPath);
  }

  void stopKillsADaemonThatIgnoresSigterm() {
    setMode("ignore-term");
    Output out;
    DaemonManager manager({NIMBREL_FAKE_DAEMON}, out.sink());
    // Shortens the time stop() gives the daemon to obey SIGTERM before it is killed.
    manager.setStopGraceForTest(300ms);
    manager.start();
    // Waits for the daemon's own output, which shows that its program is running and not merely
    // launched.
    QTRY_VERIFY(out.text().contains("[daemon] Starting\n"));
    manager.stop();
    QVERIFY(!manager.isRunning());
    QVERIFY2(out.text().endsWith("[daemon] Process exited with status 9\n[daemon] Stopped\n"),
             qPrintable(out.text()));
    QCOMPARE(out.count("Restarting"), 0);  // a stop is never followed by a restart
  }
};

QTEST_GUILESS_MAIN(DaemonManagerTest)
#include "tst_daemon_manager.moc"
