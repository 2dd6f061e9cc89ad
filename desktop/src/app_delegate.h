#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

#include "daemon_manager.h"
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

// AppDelegate is the app: it owns the model and the daemon supervisor, shows the state as a
// tray icon, opens the popover at the icon, starts the daemon and, once it is up, the polling,
// and stops both when the app quits. Without a system tray the popover is an ordinary small
// window, so the app is never invisible.
//
// Threads: main thread only.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(std::unique_ptr<SyncState> syncState = std::make_unique<SyncState>(),
                       std::unique_ptr<DaemonManager> daemonManager = std::make_unique<DaemonManager>(),
                       QObject* parent = nullptr);
  ~AppDelegate() override;

  SyncState& syncState() { return *sync_state_; }
  DaemonManager& daemonManager() { return *daemon_manager_; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QQuickView* popover() const { return popover_; }
  // The symbol the tray icon shows; empty before the first reported state.
  const QString& trayIconSymbolForTest() const { return current_symbol_; }

  // Builds the tray icon and the popover, starts the daemon and then the polling.
  void launch();
  // Stops the polling and the daemon; runs once, at quit.
  void terminate();

  Q_INVOKABLE void togglePopover();
  Q_INVOKABLE void openSyncFolder();
  Q_INVOKABLE void quit();

 private:
  void updateMenuBarIcon(SyncStatus status);
  void placePopover();

  std::unique_ptr<SyncState> sync_state_;
  std::unique_ptr<DaemonManager> daemon_manager_;
  QPointer<QSystemTrayIcon> tray_;
  QPointer<QQuickView> popover_;
  QElapsedTimer hidden_by_focus_loss_;
  QString current_symbol_;
  bool terminated_ = false;
};

}  // namespace nimbrel
