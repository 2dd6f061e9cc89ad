#pragma once

#include <QColor>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "activity_feed.h"
#include "attention_lists.h"
#include "autostart.h"
#include "daemon_manager.h"
#include "notifier.h"
#include "settings_model.h"
#include "sync_state.h"

class QQmlEngine;

namespace nimbrel {

// What the tray icon shows for one state.
struct StatusIcon {
  QString symbol;
  QColor color;
  QString description;  // tooltip and accessible name
};
StatusIcon StatusIconFor(SyncStatus status);

// The sync folder setting as a local path: a leading "~/" (or a bare "~") becomes the home
// folder, the same expansion the daemon applies.
QString ExpandSyncFolder(const QString& folder, const QString& home);

// Prepares an engine to show the app's QML: the symbol image provider and the Fusion look.
void SetUpQmlEngine(QQmlEngine& engine);
// The popover's root item in the resources.
inline constexpr char kPopoverQml[] = "qrc:/Nimbrel/MenuBarView.qml";
// The settings window's root item.
inline constexpr char kSettingsQml[] = "qrc:/Nimbrel/SettingsView.qml";

// AppDelegate is the app: it owns the model and the daemon supervisor, shows the state as a
// tray icon, opens the popover at the icon, starts the daemon and, once it is up, the polling,
// and stops both when the app quits. Without a system tray the popover is an ordinary small
// window, so the app is never invisible.
//
// The popover (a QML scene) is made when it is first opened and released a while after it
// closed, so the app stays small while it sits in the tray. It sizes itself to its content and
// never grows past the screen it opens on; what does not fit scrolls. The settings window is
// made on demand too and released when it closes.
//
// Problems the user should hear about while the popover is closed (see NotificationPolicy) go
// to the desktop's notifications; while the popover is open they are not sent. The activity is
// followed once per status answer (what is new since the last entry seen), which brings the
// notices of new conflict copies and large deletions; the conflict and not-synced lists are read
// only while the popover shows them.
//
// Threads: main thread only.
class AppDelegate : public QObject {
  Q_OBJECT
  // A short message about the last action that did not work (the folder could not be opened).
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY startAtLoginChanged)
  // The popover's lists: what the daemon did, the conflict copies, and what does not sync.
  Q_PROPERTY(QObject* activity READ activityObject CONSTANT)
  Q_PROPERTY(QObject* conflicts READ conflictsObject CONSTANT)
  Q_PROPERTY(QObject* notSyncedList READ notSyncedObject CONSTANT)

 public:
  explicit AppDelegate(std::unique_ptr<SyncState> syncState = std::make_unique<SyncState>(),
                       std::unique_ptr<DaemonManager> daemonManager = std::make_unique<DaemonManager>(),
                       QObject* parent = nullptr);
  ~AppDelegate() override;

  SyncState& syncState() { return *sync_state_; }
  DaemonManager& daemonManager() { return *daemon_manager_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QQuickView* popover() const { return popover_; }
  QQuickView* settingsWindow() const { return settings_window_; }
  DesktopNotifier* notifier() const { return notifier_.get(); }  // made by launch()
  // The symbol the tray icon shows; empty before the first reported state.
  const QString& trayIconSymbolForTest() const { return current_symbol_; }

  // Builds the tray icon and the popover, starts the daemon and then the polling.
  void launch();
  // Stops the polling and the daemon; runs once, at quit.
  void terminate();

  Q_INVOKABLE void togglePopover();
  Q_INVOKABLE void closePopover();
  // Opens the sync folder in the desktop's file manager; says so in notice() when that fails.
  Q_INVOKABLE void openSyncFolder();
  // Shows an entry of the sync folder ("/docs/a.txt") in the file manager (the desktop's
  // FileManager1 service), or opens its folder when no such service answers; says so in notice()
  // when neither works.
  Q_INVOKABLE void showInFolder(const QString& path);
  // Brings back what was deleted on the service in the last `sinceSeconds` (the Undo of a large
  // deletion); says in notice() how it went.
  void restoreDeleted(qint64 sinceSeconds);
  // Starts the daemon again when the supervisor could not keep one up, else asks the daemon to
  // resume (which retries what failed).
  Q_INVOKABLE void retrySync();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void closeSettings();
  // Asks for a folder (the desktop's folder chooser); empty when the user cancelled.
  Q_INVOKABLE QString chooseFolder(const QString& start);

  QString notice() const { return notice_; }
  ActivityFeed& activity() { return *activity_; }
  ConflictList& conflicts() { return *conflicts_; }
  NotSyncedList& notSyncedList() { return *not_synced_; }
  QObject* activityObject() { return activity_.get(); }
  QObject* conflictsObject() { return conflicts_.get(); }
  QObject* notSyncedObject() { return not_synced_.get(); }
  bool startAtLogin() const;
  void setStartAtLogin(bool on);

  // The program that opens a folder (xdg-open); it gets the folder's path as its argument.
  void setFolderOpenerForTest(QString program) { folder_opener_ = std::move(program); }
  void setReleaseDelayForTest(int ms) { release_timer_.setInterval(ms); }
  // The bus on which the file manager is asked to show an entry.
  void setFileManagerBusForTest(QDBusConnection bus) { file_manager_bus_ = std::move(bus); }
  // Before launch(): notifications go to this notifier (a private bus, say).
  void setNotifierForTest(std::unique_ptr<DesktopNotifier> notifier) { notifier_ = std::move(notifier); }
  void setFolderChooserForTest(std::function<QString(const QString&)> chooser) {
    chooser_ = std::move(chooser);
  }
  // Behave as with a tray host (or without one) whatever the platform says; before launch().
  void setTrayAvailableForTest(bool available) { tray_for_test_ = available; }
  static constexpr int kReleaseDelayMs = 60'000;

 signals:
  void noticeChanged();
  void startAtLoginChanged();

 private:
  void updateMenuBarIcon(SyncStatus status);
  QQuickView* ensurePopover();
  void releasePopover();
  void placePopover();
  void setNotice(const QString& text);
  void onSyncFolderChanged(SettingsModel* settings);
  void onStatusApplied();
  void refreshPopoverLists();
  // Runs the folder opener on `folder`; `failed` is the notice when it does not work.
  void openFolder(const QString& folder, const QString& failed);

  std::unique_ptr<SyncState> sync_state_;
  std::unique_ptr<DaemonManager> daemon_manager_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<QQuickView> popover_;
  QPointer<QQuickView> settings_window_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<ActivityFeed> activity_;
  std::unique_ptr<ConflictList> conflicts_;
  std::unique_ptr<NotSyncedList> not_synced_;
  QDBusConnection file_manager_bus_;
  std::function<QString(const QString&)> chooser_;
  QElapsedTimer hidden_by_focus_loss_;
  QTimer release_timer_;
  QString current_symbol_;
  QString notice_;
  QString folder_opener_ = "xdg-open";
  AutostartEntry autostart_;
  bool has_tray_ = false;
  std::optional<bool> tray_for_test_;
  bool terminated_ = false;
};

}  // namespace nimbrel
