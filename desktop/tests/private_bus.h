#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace nimbrel::testing {

// A D-Bus session bus of the test's own (dbus-daemon on a socket in a temporary folder), so a
// test can offer or withhold desktop services without touching the user's session. The bus
// ends with this object.
class PrivateBus {
 public:
  PrivateBus() {
    bus_.setProgram("/usr/bin/dbus-daemon");
    bus_.setArguments(
        {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir_.filePath("bus")});
    bus_.start();
    if (!bus_.waitForStarted(10'000)) return;
    while (!bus_.canReadLine() && bus_.waitForReadyRead(10'000)) {
    }
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    if (bus_.state() != QProcess::NotRunning) {
      bus_.terminate();
      if (!bus_.waitForFinished(5'000)) {
        bus_.kill();
        bus_.waitForFinished(5'000);
      }
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool started() const { return !address_.isEmpty(); }
  // A new connection to the bus under `name` (one per party: the app, a fake service).
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QTemporaryDir dir_;
  QProcess bus_;
  QString address_;
  QStringList names_;
};

}  // namespace nimbrel::testing
