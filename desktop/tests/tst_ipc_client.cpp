// The control client against a scripted socket server: request shape and ids, answers, every
// failure text, the receive limit, and a peer that goes away.
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <set>

#include "ipc_client.h"
#include "scripted_server.h"

using nimbrel::IPCClient;
using nimbrel::IPCResult;
using nimbrel::testing::ScriptedServer;
using Kind = ScriptedServer::Reply::Kind;

// The answers table carries its kind column in a QVariant, which needs the enum known as a
// metatype. The macro specializes a Qt template, so it has to stand outside any namespace.
Q_DECLARE_METATYPE(ScriptedServer::Reply::Kind)

namespace {

// Linux lists a process's open descriptors under /proc/self/fd. Reading the folder can itself hold
// a descriptor open, so only a comparison of two counts means anything, not one count alone.
int openDescriptorCount() {
  return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

}  // namespace

class IPCClientTest : public QObject {
  Q_OBJECT

 private:
  // One folder serves the whole test class, so the tests using socketPath() share one path. Each
  // keeps its server as a local, which ends before the next test listens there.
  QTemporaryDir dir_;
  QString socketPath() const { return dir_.filePath("daemon.sock"); }

 private slots:
  void defaultSocketPathIsInTheUsersFolder() {
    QCOMPARE(IPCClient::DefaultSocketPath(), QDir::homePath() + "/.nimbrel/daemon.sock");
  }

  void requestLinesCarryIdsAndOnlyGivenParams() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result({{"ok", true}})};
    });
    IPCClient client(socketPath());
    QVERIFY(client.SendSync("status", std::nullopt).ok());
    QVERIFY(client.SendSync("login", QJsonObject{{"email", "a@b.c"}, {"password", "p w"}}).ok());
    QVERIFY(client.SendSync("pause", std::nullopt).ok());

    const auto lines = server.lines();
    QCOMPARE(lines.size(), size_t{3});
    // The line feed is what ends a request, so there must be exactly one, in last place; a second
    // one inside would cut the request in two.
    for (const auto& line : lines) {
      QVERIFY(line.endsWith('\n'));
      QCOMPARE(line.count('\n'), 1);
    }
    const auto requests = server.requests();
    // QJsonObject returns its keys sorted, hence the alphabetical list. The missing "params" shows
    // that std::nullopt leaves the key out rather than sending null.
    QCOMPARE(requests[0].keys(), (QStringList{"id", "jsonrpc", "method"}));
    QCOMPARE(requests[0].value("jsonrpc").toString(), QString("2.0"));
    QCOMPARE(requests[0].value("method").toString(), QString("status"));
    QCOMPARE(requests[1].value("params").toObject(), (QJsonObject{{"email", "a@b.c"}, {"password", "p w"}}));
    // Ids start at 1 for a new client and rise by one per request: i = 0, 1, 2 expects 1, 2, 3.
    for (int i = 0; i < 3; ++i) QCOMPARE(requests[i].value("id").toInteger(), qint64{i + 1});
  }

  void concurrentRequestsGetDistinctIdsAndCompleteOffTheMainThread() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result({})};
    });
    IPCClient client(socketPath());
    constexpr int kRequests = 24;
    // The callbacks run on other threads, possibly several at once, so both counters are atomic.
    std::atomic<int> done{0};
    std::atomic<int> onMainThread{0};
    QThread* main = QThread::currentThread();
    for (int i = 0; i < kRequests; ++i) {
      client.Send("status", std::nullopt, [&](const IPCResult& r) {
        // Counted before done, so once done reaches kRequests each of those callbacks has already
        // recorded its thread.
        if (QThread::currentThread() == main) ++onMainThread;
        if (r.ok()) ++done;
      });
    }
    // Only successful answers raise done, so a single failed request shows up here as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(done.load(), kRequests, 10'000);
    QCOMPARE(onMainThread.load(), 0);
    std::set<qint64> ids;
    for (const auto& r : server.requests()) ids.insert(r.value("id").toInteger());
    // The arrival order is open, so the ids go into a set. 24 distinct values with the smallest 1
    // and the largest 24 can only be 1 to 24, with no gap and no repeat.
    QCOMPARE(ids.size(), size_t{kRequests});
    QCOMPARE(*ids.begin(), qint64{1});
    QCOMPARE(*ids.rbegin(), qint64{kRequests});
  }

  void answers_data() {
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("value");  // compact JSON of the result, when ok
    QTest::addColumn<QString>("error");     // exact text; empty: any reader error

    const QByteArray okObj = R"({"ok":true})";
    // The answer says id 3 although a new client's first request has id 1: the client takes the
    // answer without matching ids, since each exchange reads its own reply.
    QTest::newRow("result") << Kind::kAnswer
                            << QByteArray(R"({"jsonrpc":"2.0","result":{"ok":true},"id":3})"
                                          "\n")
                            << true << okObj << QString();
    QTest::newRow("error message") << Kind::kAnswer << ScriptedServer::Error("email and password required")
                                   << false << QByteArray() << QString("email and password required");
    // An object with neither key counts as success with an empty object as its value.
    QTest::newRow("neither result nor error") << Kind::kAnswer
                                              << QByteArray(R"({"jsonrpc":"2.0","id":1})"
                                                            "\n")
                                              << true << QByteArray("{}") << QString();
    // An "error" that is plain text, not an object with a message, does not fail the request; the
    // result beside it is returned.
    QTest::newRow("error text beside a result")
        << Kind::kAnswer
        << QByteArray(R"({"error":"nope","result":{"ok":true},"id":1})"
                      "\n")
        << true << okObj << QString();
    QTest::newRow("error without a text message") << Kind::kAnswer
                                                  << QByteArray(R"({"error":{"code":-1},"result":[1],"id":1})"
                                                                "\n")
                                                  << true << QByteArray("[1]") << QString();
    // Valid JSON whose top level is not an object gets the client's own fixed text, unlike the
    // next two rows, where the JSON reader itself must object.
    QTest::newRow("list") << Kind::kAnswer << QByteArray("[1,2]\n") << false << QByteArray()
                          << QString("Invalid response format");
    QTest::newRow("bare null") << Kind::kAnswer << QByteArray("null\n") << false << QByteArray() << QString();
    QTest::newRow("garbage") << Kind::kAnswer << QByteArray("hello daemon\n") << false << QByteArray()
                             << QString();
    QTest::newRow("answer split over two reads")
        << Kind::kSplit << ScriptedServer::Result({{"ok", true}}) << true << okObj << QString();
    QTest::newRow("a second line is not read") << Kind::kAnswer
                                               << QByteArray(R"({"result":1})"
                                                             "\n"
                                                             R"({"result":2})"
                                                             "\n")
                                               << true << QByteArray("1") << QString();
    QTest::newRow("closed without answering")
        << Kind::kCloseEarly << QByteArray() << false << QByteArray() << QString("No response from daemon");
    // Bytes did arrive before the close, so this is not "No response from daemon": the cut-off
    // text goes to the JSON reader, which reports the error.
    QTest::newRow("closed mid-answer")
        << Kind::kCloseEarly << QByteArray(R"({"result":{"ok")") << false << QByteArray() << QString();
    // The peer closing ends an answer just as a line feed does, so complete JSON without one is
    // still accepted.
    QTest::newRow("complete answer without line feed")
        << Kind::kCloseEarly << QByteArray(R"({"result":{"ok":true}})") << true << okObj << QString();
  }

  void answers() {
    QFETCH(Kind, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    ScriptedServer server(socketPath(), [&](const QJsonObject&) {
      return ScriptedServer::Reply{kind, bytes};
    });
    IPCClient client(socketPath());
    const IPCResult r = client.SendSync("status", std::nullopt);
    QCOMPARE(r.ok(), ok);
    if (ok) {
      // A bare value such as 1 is not a document of its own to QJsonDocument, so the text is
      // wrapped in a list and the first element taken: "1" is read as [1] and gives 1.
      const QJsonValue expected = QJsonDocument::fromJson("[" + value + "]").array().at(0);
      QCOMPARE(r.value(), expected);
    } else if (!error.isEmpty()) {
      QCOMPARE(r.error().message(), error);
    } else {
      // The JSON reader's own wording, never one of the client's fixed texts.
      QVERIFY(!r.error().message().isEmpty());
      QVERIFY(r.error().message() != "Invalid response format");
      QVERIFY(r.error().message() != "No response from daemon");
    }
  }

  void noDaemonFailsToConnectAndLeaksNoSocket() {
    const QString path = socketPath();
    {
      // A socket file left behind by a daemon that is gone: connecting is refused.
      ScriptedServer gone(path);
    }
    // Taken after the scripted server is gone, so its descriptors cannot blur the comparison at
    // the end.
    const int before = openDescriptorCount();
    IPCClient client(path);
    // Repeated so that a socket lost per failed attempt would add up in the final count.
    for (int i = 0; i < 5; ++i) {
      const IPCResult r = client.SendSync("status", std::nullopt);
      QVERIFY(!r.ok());
      QCOMPARE(r.error().message(), "Failed to connect to daemon at " + path);
    }
    // A Unix socket address on Linux has room for a path of 108 bytes; 120 letters plus the folder
    // exceed it. Such a path must fail with the same text as a refused connect.
    const IPCResult tooLong =
        IPCClient(dir_.path() + "/" + QString(120, 'x')).SendSync("status", std::nullopt);
    QVERIFY(tooLong.error().message().startsWith("Failed to connect to daemon at "));
    // The first client is still alive here, so this also shows that it keeps no socket open
    // between requests.
    QCOMPARE(openDescriptorCount(), before);
  }

  void peerThatClosesBeforeReadingFailsTheSendWithoutSignal() {
    ScriptedServer server(socketPath());
    // Set before the client connects, so the only connection is closed without its request being
    // read.
    server.setCloseOnAcceptForTest(true);
    IPCClient client(socketPath());
    // Far more than the socket buffer holds, so the write meets the closed peer.
    const QJsonObject params{{"email", "a@b.c"}, {"password", QString(4 << 20, 'p')}};
    const IPCResult r = client.SendSync("login", params);
    QVERIFY(!r.ok());
    // Writing to a closed peer raises SIGPIPE by default, which would end the test process;
    // getting here with an error shows that the write is made without it.
    QCOMPARE(r.error().message(), QString("Failed to send request"));
  }

  // A socket of another user gets a failed connect and no request (the password never leaves).
  // "served as another user": a socket this test serves itself, while the client expects a user
  // id that is not ours, so it runs for any user. "served by nobody": the same with a real second
  // user, which only root can arrange.
  void socketOfAnotherUserGetsNothing_data() {
    QTest::addColumn<bool>("realUser");
    QTest::newRow("served as another user") << false;
    QTest::newRow("served by nobody") << true;
  }

  void socketOfAnotherUserGetsNothing() {
    QFETCH(bool, realUser);
    const QJsonObject login{{"email", "a@b.c"}, {"password", "secret"}};
    if (!realUser) {
      ScriptedServer server(socketPath(), [](const QJsonObject&) {
        return ScriptedServer::Reply{Kind::kAnswer, ScriptedServer::Result({{"ok", true}})};
      });
      IPCClient client(socketPath());
      // Any id other than our own will do; one more than ours is certain to differ whoever runs
      // the test.
      client.setPeerUserForTest(::geteuid() + 1);
      const IPCResult r = client.SendSync("login", login);
      QVERIFY(!r.ok());
      QCOMPARE(r.error().message(), "Failed to connect to daemon at " + socketPath());
      // An empty list shows that the user check comes before the first byte is written, not after
      // the password has gone out.
      QVERIFY(server.lines().empty());
      // The same socket and client talk once the daemon's user is ours again.
      client.setPeerUserForTest(::geteuid());
      QVERIFY(client.SendSync("status", std::nullopt).ok());
      return;
    }
    if (::geteuid() != 0) QSKIP("needs root to serve a socket as the user nobody");
    QTemporaryDir dir;
    // QTemporaryDir creates a folder that only its owner may enter. Others get read and search
    // rights so that the other user can reach the socket path; writing stays with the owner.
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
    // The fake prints its line once it listens. Connecting earlier would fail with the same text
    // for the wrong reason, and the test would prove nothing.
    QVERIFY(foreign.waitForReadyRead(10'000));
    QCOMPARE(foreign.readLine(), QByteArray("listening\n"));
    IPCClient client(path);
    const IPCResult r = client.SendSync("login", login);
    QVERIFY(!r.ok());
    QCOMPARE(r.error().message(), "Failed to connect to daemon at " + path);
    // The foreign listener saw a connection but no request.
    QVERIFY(foreign.waitForFinished(10'000));
    // Read after the process has ended, so its output is complete and a late line cannot be
    // missed.
    QVERIFY(!foreign.readAll().contains("request received"));
  }

  void silentDaemonHitsTheTenSecondLimit() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kSilent, {}};
    });
    IPCClient client(socketPath());
    QElapsedTimer timer;
    timer.start();
    const IPCResult r = client.SendSync("status", std::nullopt);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(!r.ok());
    QCOMPARE(r.error().message(), QString("No response from daemon"));
    // The lower bound leaves half a second for timer tolerance. The upper one allows for a slow
    // machine yet stays under the login limit, which is over 30 seconds.
    QVERIFY2(elapsed >= 9'500 && elapsed < 20'000, qPrintable(QString::number(elapsed)));
  }

  // The daemon takes up to 30 seconds over a sign-in before it answers with the service's
  // cause; a "login" waits for that answer rather than giving up at the usual limit.
  void loginWaitsLongerThanOtherRequests() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kSilent, {}};
    });
    // The real limit is checked as a constant only; the waits below use shortened limits to keep
    // the test quick.
    QVERIFY(IPCClient::kLoginReceiveLimit > std::chrono::seconds(30));
    IPCClient client(socketPath());
    client.setReceiveLimitForTest(std::chrono::milliseconds(200));
    // The two limits lie far apart so that the elapsed time tells which one applied: at least 1400
    // ms means the login limit, under 1000 ms the usual one.
    client.setLoginReceiveLimitForTest(std::chrono::milliseconds(1500));
    QElapsedTimer timer;
    timer.start();
    const IPCResult r = client.SendSync("login", QJsonObject{{"email", "a"}, {"password", "b"}});
    QVERIFY(!r.ok());
    QVERIFY2(timer.elapsed() >= 1'400, qPrintable(QString::number(timer.elapsed())));
    timer.restart();
    QVERIFY(!client.SendSync("status", std::nullopt).ok());
    QVERIFY2(timer.elapsed() < 1'000, qPrintable(QString::number(timer.elapsed())));
  }

  void destroyingTheClientEndsExchangesInFlight() {
    ScriptedServer server(socketPath(), [](const QJsonObject&) {
      return ScriptedServer::Reply{Kind::kSilent, {}};
    });
    // Declared outside the block so that it outlives the client, whose destructor still lets the
    // callback run.
    std::atomic<int> completions{0};
    QElapsedTimer timer;
    {
      IPCClient client(socketPath());
      client.Send("status", std::nullopt, [&](const IPCResult& r) {
        if (!r.ok()) ++completions;
      });
      // Waits until the server has the request, so the destructor meets an exchange that is
      // waiting for its answer, not one still to be sent.
      QTRY_COMPARE(server.lines().size(), size_t{1});
      // Started as the last step in the block, so it measures the destructor alone.
      timer.start();
    }
    // Read right after the destructor with no further waiting: the pending callback must already
    // have run, once, and with a failure.
    QCOMPARE(completions.load(), 1);
    // The bound is half the usual ten-second limit, so a destructor that merely sat out the
    // receive would fail here.
    QVERIFY2(timer.elapsed() < 5'000, "the destructor waited for the receive limit");
  }
};

QTEST_GUILESS_MAIN(IPCClientTest)
#include "tst_ipc_client.moc"
