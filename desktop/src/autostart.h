#pragma once

#include <QString>

namespace nimbrel {

// AutostartEntry is the desktop's "start at log-in" switch for the app: the XDG autostart entry
// <config home>/autostart/nimbrel.desktop, where the config home is $XDG_CONFIG_HOME when it
// is an absolute path and ~/.config otherwise.
//
// Errors: setEnabled() returns an empty text on success, else why the entry could not be
//   written or removed; a failed write leaves the earlier entry as it was.
// Threads: any; each call reads or writes the file system at once.
class AutostartEntry {
 public:
  // execPath: the program the entry starts (the app's own executable in the app).
  explicit AutostartEntry(QString execPath, QString path = DefaultPath());

  static QString DefaultPath();
  const QString& path() const { return path_; }

  // True when the entry exists and is not switched off ("Hidden=true" or
  // "X-GNOME-Autostart-enabled=false", as a desktop's own settings may leave it).
  bool isEnabled() const;
  QString setEnabled(bool enabled) const;

 private:
  QString exec_path_;
  QString path_;
};

}  // namespace nimbrel
