/*
 * Switches start at log-in by writing or deleting one desktop entry, and reads the state back from
 * that file on each call, so changes made by the desktop itself are seen.
 */
#include "autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nimbrel {

namespace {

// A desktop entry's Exec value: the path in double quotes, with the characters that are
// special there escaped.
QString quotedExec(const QString& path) {
  // Two escaping layers, in this order: a$b first becomes a\$b, then the doubling makes it a\\$b.
  // A backslash in the path ends up as four.
  QString out = "\"";
  for (const QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  out.replace("\\", "\\\\");  // the entry's own string escaping comes on top
  return out;
}

}  // namespace

AutostartEntry::AutostartEntry(QString execPath, QString path)
    : exec_path_(std::move(execPath)), path_(std::move(path)) {}

QString AutostartEntry::DefaultPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
  return config + "/autostart/nimbrel.desktop";
}

bool AutostartEntry::isEnabled() const {
  QFile file(path_);
  // A missing or unreadable entry counts as off.
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QString text = QString::fromUtf8(file.readAll());
  for (const QString& raw : text.split('\n')) {
    const QString line = raw.trimmed();
    if (line.compare("Hidden=true", Qt::CaseInsensitive) == 0) return false;
    if (line.compare("X-GNOME-Autostart-enabled=false", Qt::CaseInsensitive) == 0) return false;
  }
  return true;
}

QString AutostartEntry::setEnabled(bool enabled) const {
  if (!enabled) {
    // exists() follows links and is false for a dangling one, so the link test is needed to remove
    // that too. Nothing there is already success.
    if (!QFileInfo::exists(path_) && !QFileInfo(path_).isSymLink()) return {};
    if (!QFile::remove(path_)) return "Could not remove " + path_;
    return {};
  }
  if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
    return "Could not create the folder " + QFileInfo(path_).absolutePath();
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return "Could not write " + path_ + ": " + file.errorString();
  const QString entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Nimbrel\n"
      "Comment=Start the Nimbrel tray app at log-in\n"
      "Exec=" +
      quotedExec(exec_path_) +
      "\n"
      "Icon=nimbrel\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  // A failed write is remembered by QSaveFile and makes commit() fail, so one check covers both;
  // until commit() the old entry stays in place.
  file.write(entry.toUtf8());
  if (!file.commit()) return "Could not write " + path_ + ": " + file.errorString();
  return {};
}

}  // namespace nimbrel
