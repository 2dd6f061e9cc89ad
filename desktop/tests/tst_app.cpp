// The real `nimbrel` executable, headless: it finds the daemon in its own folder, starts it,
// and on SIGTERM stops it before exiting.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void sigtermStopsTheDaemonBeforeTheAppExits() {
    QTemporaryDir home;
    // A copy of the app with the stand-in daemon beside it.
    const QString bin = home.filePath("bin");
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::copy(NIMBREL_APP, bin + "/nimbrel"));
    QVERIFY(QFile::link(NIMBREL_FAKE_DAEMON, bin + "/nimbrel-sync"));

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("NIMBREL_FAKE_MODE", "serve");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(bin + "/nimbrel", {});
    QVERIFY(app.waitForStarted());
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += app.readAll()).contains("[daemon] Nimbrel daemon"), 20'000);
    QVERIFY(output.contains("[daemon] Started (PID: "));

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(30'000));
    output += app.readAll();
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QVERIFY2(output.contains("[daemon] Shutting down\n[daemon] Process exited with status 0\n"
                             "[daemon] Stopped\n"),
             output.constData());
  }
};

QTEST_GUILESS_MAIN(AppTest)
#include "tst_app.moc"
