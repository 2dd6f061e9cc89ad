#include "app_delegate.h"

#include <malloc.h>

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>

#include "error_text.h"
#include "symbol_icons.h"

namespace nimbrel {

namespace {

constexpr int kPopoverWidth = 320;
constexpr int kPopoverHeight = 400;  // the window before its content has said its height
constexpr int kScreenMargin = 8;
// A click on the tray icon that arrives this soon after the popover closed on losing focus is
// the click that took the focus: it closes the popover rather than opening it again.
constexpr qint64 kReopenGuardMs = 300;

// The session bus when the session has one. Without an address no bus is started for us (a
// desktop without a session bus has no notification service either).
QDBusConnection sessionBusIfAny() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return QDBusConnection(QString("nimbrel-no-bus"));
  return QDBusConnection::sessionBus();
}

}  // namespace

StatusIcon StatusIconFor(SyncStatus status) {
  switch (status) {
    case SyncStatus::kSyncing:
      return {"arrow.triangle.2.circlepath", QColor(0x00, 0x7A, 0xFF), "Nimbrel — Syncing"};
    case SyncStatus::kSynced:
      return {"checkmark.circle.fill", QColor(0x34, 0xC7, 0x59), "Nimbrel — Up to date"};
    case SyncStatus::kPaused:
      return {"pause.circle.fill", QColor(0xFF, 0xCC, 0x00), "Nimbrel — Paused"};
    case SyncStatus::kError:
      return {"exclamationmark.triangle.fill", QColor(0xFF, 0x3B, 0x30), "Nimbrel — Error"};
    case SyncStatus::kLoggedOut:
      return {"person.crop.circle", QColor(0x8E, 0x8E, 0x93), "Nimbrel — Not logged in"};
  }
  return {};
}

QString ExpandSyncFolder(const QString& folder, const QString& home) {
  if (folder == "~") return home;
  if (folder.startsWith("~/")) return home + folder.mid(1);
  return folder;
}

void SetUpQmlEngine(QQmlEngine& engine) { engine.addImageProvider("symbol", new SymbolImageProvider); }

AppDelegate::AppDelegate(std::unique_ptr<SyncState> syncState, std::unique_ptr<DaemonManager> daemonManager,
                         QObject* parent)
    : QObject(parent),
      sync_state_(std::move(syncState)),
      daemon_manager_(std::move(daemonManager)),
      activity_(std::make_unique<ActivityFeed>(sync_state_->ipcClient())),
      conflicts_(std::make_unique<ConflictList>(sync_state_->ipcClient())),
      not_synced_(std::make_unique<NotSyncedList>(sync_state_->ipcClient())),
      file_manager_bus_(sessionBusIfAny()),
      autostart_(QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                              : QString("nimbrel")) {
  release_timer_.setSingleShot(true);
  release_timer_.setInterval(kReleaseDelayMs);
  connect(&release_timer_, &QTimer::timeout, this, &AppDelegate::releasePopover);
  connect(sync_state_.get(), &SyncState::statusApplied, this, &AppDelegate::onStatusApplied);
  connect(daemon_manager_.get(), &DaemonManager::problemChanged, this, [this] {
    const auto& problem = daemon_manager_->problem();
    if (problem) {
      sync_state_->setDaemonProblem(std::make_pair(problem->headline, problem->detail));
    } else {
      sync_state_->setDaemonProblem(std::nullopt);
    }
  });
}

AppDelegate::~AppDelegate() {
  terminate();
  if (popover_) popover_->disconnect(this);
  delete popover_;
  if (settings_window_) settings_window_->disconnect(this);
  delete settings_window_;
  delete tray_;
}

void AppDelegate::launch() {
  // The icon is made even without a tray host: one that starts later (a panel still loading at
  // log-in) picks it up.
  has_tray_ = tray_for_test_.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  tray_ = new QSystemTrayIcon;
  // Before the first status: the plain symbol, readable on a light or a dark panel.
  tray_->setIcon(PanelSymbolIcon("person.crop.circle", NeutralPanelColor()));
  tray_->setToolTip("Nimbrel");
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePopover();
  });
  auto* menu = new QMenu;
  connect(tray_, &QObject::destroyed, menu, &QObject::deleteLater);
  menu->addAction("Open Nimbrel", this, &AppDelegate::togglePopover);
  menu->addAction("Settings...", this, &AppDelegate::openSettings);
  QAction* atLogin = menu->addAction("Start at Login");
  atLogin->setCheckable(true);
  connect(menu, &QMenu::aboutToShow, atLogin, [this, atLogin] { atLogin->setChecked(startAtLogin()); });
  connect(atLogin, &QAction::triggered, this, [this](bool on) { setStartAtLogin(on); });
  menu->addAction("Quit Nimbrel", this, &AppDelegate::quit);
  tray_->setContextMenu(menu);
  tray_->show();

  sync_state_->setOnStateChange([this](SyncStatus status) {
    // Queued even on the main thread, so the icon follows just after the model has settled.
    QMetaObject::invokeMethod(
        this, [this, status] { updateMenuBarIcon(status); }, Qt::QueuedConnection);
  });

  if (!notifier_) notifier_ = std::make_unique<DesktopNotifier>(sessionBusIfAny());
  notifier_->setSilenced(popover_ && popover_->isVisible());
  connect(sync_state_.get(), &SyncState::changed, notifier_.get(),
          [this] { notifier_->observe(*sync_state_); });
  // New conflict copies and large deletions come with the activity; the Undo of a deletion
  // restores from the service's trash what was deleted in the span the daemon named.
  connect(activity_.get(), &ActivityFeed::conflictsArrived, notifier_.get(),
          [this](qint64 count) { notifier_->post(ConflictNotice(count)); });
  connect(activity_.get(), &ActivityFeed::largeDeletionArrived, notifier_.get(), [this](const QString& line) {
    auto notice = LargeDeletionNotice(line, [this](qint64 since) { restoreDeleted(since); });
    if (notice) notifier_->post(std::move(*notice));
  });
  // A copy that was made while the popover is open shows in its list at once.
  connect(activity_.get(), &ActivityFeed::conflictsArrived, conflicts_.get(), [this] {
    if (popover_ && popover_->isVisible()) conflicts_->refresh();
  });
  connect(notifier_.get(), &DesktopNotifier::activated, this, [this] {
    if (!popover_ || !popover_->isVisible()) togglePopover();
  });

  daemon_manager_->start([this] { sync_state_->startPolling(); });

  if (!has_tray_) {
    ensurePopover();
    placePopover();
    popover_->show();
  }
}

QQuickView* AppDelegate::ensurePopover() {
  if (popover_) return popover_;
  popover_ = new QQuickView;
  SetUpQmlEngine(*popover_->engine());
  popover_->setInitialProperties({{"syncState", QVariant::fromValue<QObject*>(sync_state_.get())},
                                  {"app", QVariant::fromValue<QObject*>(this)}});
  // The window takes the height its content asks for (bounded by the screen, see placePopover).
  popover_->setResizeMode(QQuickView::SizeViewToRootObject);
  popover_->resize(kPopoverWidth, kPopoverHeight);
  popover_->setTitle(current_symbol_.isEmpty() ? QString("Nimbrel")
                                               : StatusIconFor(sync_state_->status()).description);
  if (has_tray_) {
    popover_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    connect(popover_, &QWindow::activeChanged, this, [this] {
      if (popover_ && popover_->isVisible() && !popover_->isActive()) {
        popover_->hide();
        hidden_by_focus_loss_.start();
      }
    });
  } else {
    // The window is the app's only face here: closing it quits, unless a tray host has
    // appeared since and shows the icon.
    connect(popover_, &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible && !QSystemTrayIcon::isSystemTrayAvailable()) quit();
    });
  }
  connect(popover_, &QWindow::visibleChanged, this, [this](bool visible) {
    // What the popover shows is not told again as a notification.
    if (notifier_) notifier_->setSilenced(visible);
    if (visible) {
      release_timer_.stop();
      refreshPopoverLists();
    } else if (has_tray_) {
      release_timer_.start();
    }
  });
  popover_->setSource(QUrl(kPopoverQml));
  if (QQuickItem* root = popover_->rootObject()) {
    // A change of content height moves the window's edge; keep it on the screen.
    connect(root, &QQuickItem::heightChanged, this, [this] {
      if (popover_ && popover_->isVisible()) placePopover();
    });
  }
  return popover_;
}

void AppDelegate::releasePopover() {
  if (!popover_ || popover_->isVisible()) return;
  QQuickView* view = popover_;
  popover_ = nullptr;
  view->disconnect(this);
  delete view;
  // The scene's memory goes back to the system, not only to the allocator.
  malloc_trim(0);
}

void AppDelegate::terminate() {
  if (terminated_) return;
  terminated_ = true;
  sync_state_->stopPolling();
  daemon_manager_->stop();
}

void AppDelegate::togglePopover() {
  if (popover_ && popover_->isVisible()) {
    popover_->hide();
    return;
  }
  if (hidden_by_focus_loss_.isValid() && hidden_by_focus_loss_.elapsed() < kReopenGuardMs) {
    hidden_by_focus_loss_.invalidate();
    return;
  }
  ensurePopover();
  setNotice({});
  placePopover();
  popover_->show();
  popover_->raise();
  popover_->requestActivate();
}

void AppDelegate::closePopover() {
  if (!popover_ || !popover_->isVisible()) return;
  // Without a tray the window is the app: Escape does not quit it.
  if (!has_tray_) return;
  popover_->hide();
}

void AppDelegate::placePopover() {
  if (!popover_) return;
  QRect anchor = tray_ ? tray_->geometry() : QRect();
  if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // The content scrolls rather than leave the screen.
  const int maxHeight = qMax(120, area.height() - 2 * kScreenMargin);
  if (QQuickItem* root = popover_->rootObject()) root->setProperty("maximumHeight", maxHeight);
  const int width = popover_->width();
  const int height = qMin(popover_->height(), maxHeight);
  int x = anchor.center().x() - width / 2;
  // Below an icon in the upper half of the screen, above one in the lower half.
  int y = anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - height - 4;
  x = qBound(area.left(), x, qMax(area.left(), area.right() + 1 - width));
  y = qBound(area.top(), y, qMax(area.top(), area.bottom() + 1 - height));
  popover_->setPosition(x, y);
}

void AppDelegate::updateMenuBarIcon(SyncStatus status) {
  const StatusIcon icon = StatusIconFor(status);
  if (tray_) {
    tray_->setIcon(PanelSymbolIcon(icon.symbol, icon.color));
    tray_->setToolTip(icon.description);
    current_symbol_ = icon.symbol;
  }
  if (popover_) popover_->setTitle(icon.description);
}

void AppDelegate::setNotice(const QString& text) {
  if (notice_ == text) return;
  notice_ = text;
  emit noticeChanged();
}

void AppDelegate::onStatusApplied() {
  // One small request per status tick: what is new since the last entry seen (for the notices,
  // and the list when the popover shows it).
  activity_->poll();
  if (popover_ && popover_->isVisible()) refreshPopoverLists();
}

void AppDelegate::refreshPopoverLists() {
  if (!sync_state_->hasReceivedInitialStatus() || sync_state_->status() == SyncStatus::kLoggedOut) return;
  conflicts_->refresh();
  if (sync_state_->notSyncedTotal() > 0) not_synced_->refresh();
}

void AppDelegate::openSyncFolder() {
  const QString path = ExpandSyncFolder(sync_state_->syncFolder(), QDir::homePath());
  if (!QFileInfo(path).isDir()) {
    setNotice("The sync folder " + path + " does not exist");
    return;
  }
  setNotice({});
  openFolder(path, "No file manager could open " + path);
}

void AppDelegate::showInFolder(const QString& path) {
  const QString root = QDir::cleanPath(ExpandSyncFolder(sync_state_->syncFolder(), QDir::homePath()));
  // Only entries of the sync folder: a path that climbs out of it is not shown.
  const QString full = QDir::cleanPath(root + "/" + path);
  if (full != root && !full.startsWith(root + "/")) return;
  if (full == root || !QFileInfo::exists(full)) {
    // Gone since (deleted or moved): its folder, or the nearest one that is still there.
    QString folder = full;
    while (folder != root && !QFileInfo(folder).isDir()) folder = QFileInfo(folder).path();
    if (!QFileInfo(folder).isDir()) {
      setNotice("The sync folder " + root + " does not exist");
      return;
    }
    setNotice(full == root || folder != QFileInfo(full).path()
                  ? QString()
                  : path + " is no longer there; its folder is shown");
    openFolder(folder, "No file manager could open " + folder);
    return;
  }
  setNotice({});
  const QString parent = QFileInfo(full).path();
  QDBusMessage call =
      QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems");
  call << QStringList{QUrl::fromLocalFile(full).toString()} << QString();
  if (!file_manager_bus_.isConnected()) {
    openFolder(parent, "No file manager could show " + full);
    return;
  }
  auto* watcher = new QDBusPendingCallWatcher(file_manager_bus_.asyncCall(call, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, parent, full] {
    watcher->deleteLater();
    // No file manager on the bus: the folder opens, without the entry picked out.
    if (watcher->isError()) openFolder(parent, "No file manager could show " + full);
  });
}

void AppDelegate::restoreDeleted(qint64 sinceSeconds) {
  QPointer<AppDelegate> self(this);
  sync_state_->ipcClient().Send(
      "restore", QJsonObject{{"deleted", true}, {"folder", "/"}, {"sinceSeconds", sinceSeconds}},
      [self](const IPCResult& result) {
        QMetaObject::invokeMethod(
            qApp,
            [self, result] {
              if (!self) return;
              if (!result.ok()) {
                self->setNotice("The deleted files were not restored: " +
                                ReadableError(result.error().message()));
                return;
              }
              const QJsonObject o = result.value().toObject();
              const int restored = o.value("restoredCount").toInt();
              const int failed = o.value("failedCount").toInt();
              QString text = "Restored " + QString::number(restored) +
                             (restored == 1 ? " entry" : " entries") + " from the service's trash";
              if (failed > 0) text += "; " + QString::number(failed) + " could not be restored";
              self->setNotice(text);
            },
            Qt::QueuedConnection);
      });
}

void AppDelegate::openFolder(const QString& path, const QString& failed) {
  auto* opener = new QProcess(this);
  opener->setProgram(folder_opener_);
  opener->setArguments({path});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  connect(opener, &QProcess::errorOccurred, this, [this, opener, failed](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) {
      setNotice(failed);
      opener->deleteLater();
    }
  });
  connect(opener, &QProcess::finished, this, [this, opener, failed](int code, QProcess::ExitStatus status) {
    if (status != QProcess::NormalExit || code != 0) setNotice(failed);
    opener->deleteLater();
  });
  opener->start();
}

void AppDelegate::retrySync() {
  if (!daemon_manager_->retry()) sync_state_->resume();
}

bool AppDelegate::startAtLogin() const { return autostart_.isEnabled(); }

void AppDelegate::setStartAtLogin(bool on) {
  const QString error = autostart_.setEnabled(on);
  setNotice(error);
  emit startAtLoginChanged();
}

void AppDelegate::quit() { QCoreApplication::quit(); }

void AppDelegate::openSettings() {
  if (!settings_window_) {
    auto* view = new QQuickView;
    SetUpQmlEngine(*view->engine());
    auto* settings = new SettingsModel(sync_state_->ipcClient(), QDir::homePath(), view);
    settings->setObjectName("settingsModel");
    connect(settings, &SettingsModel::syncFolderChanged, this,
            [this, settings] { onSyncFolderChanged(settings); });
    view->setInitialProperties({{"settings", QVariant::fromValue<QObject*>(settings)},
                                {"syncState", QVariant::fromValue<QObject*>(sync_state_.get())},
                                {"app", QVariant::fromValue<QObject*>(this)}});
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setTitle("Nimbrel Settings");
    view->setSource(QUrl(kSettingsQml));
    // As tall as its content, never taller than the screen (at any scale).
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen && view->rootObject()) {
      view->rootObject()->setProperty(
          "maximumHeight", qMin(720, qMax(200, screen->availableGeometry().height() - 2 * kScreenMargin)));
    }
    // Released when closed: the app stays small while it sits in the tray.
    connect(view, &QWindow::visibleChanged, this, [this, view](bool visible) {
      if (visible) return;
      if (settings_window_ == view) settings_window_ = nullptr;
      view->disconnect(this);
      view->deleteLater();
      QTimer::singleShot(0, this, [] { malloc_trim(0); });
    });
    settings_window_ = view;
    settings->load();
  }
  if (has_tray_ && popover_ && popover_->isVisible()) popover_->hide();
  settings_window_->show();
  settings_window_->raise();
  settings_window_->requestActivate();
}

void AppDelegate::closeSettings() {
  if (settings_window_) settings_window_->hide();
}

QString AppDelegate::chooseFolder(const QString& start) {
  if (chooser_) return chooser_(start);
  return QFileDialog::getExistingDirectory(nullptr, "Choose the Sync Folder",
                                           ExpandSyncFolder(start, QDir::homePath()));
}

void AppDelegate::onSyncFolderChanged(SettingsModel* settings) {
  const QString folder = settings->syncFolder();
  // The daemon takes up a new folder when its engine starts; a daemon of our own is started again.
  if (daemon_manager_->isRunning() && !daemon_manager_->isAttached()) {
    daemon_manager_->stop();
    daemon_manager_->start();
    settings->setMessage("The sync folder is now " + folder +
                         ". The Nimbrel daemon was started again to sync it.");
  } else {
    settings->setMessage("The sync folder is now " + folder +
                         ". The Nimbrel daemon in use was not started by this app: it syncs the new folder "
                         "once it starts again.");
  }
  sync_state_->fetchStatus();
}

}  // namespace nimbrel
