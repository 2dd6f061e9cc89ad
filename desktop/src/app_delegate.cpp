#include "app_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMenu>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>

#include "symbol_icons.h"

namespace nimbrel {

namespace {

constexpr int kPopoverWidth = 320;
constexpr int kPopoverHeight = 400;
// A click on the tray icon that arrives this soon after the popover closed on losing focus is
// the click that took the focus: it closes the popover rather than opening it again.
constexpr qint64 kReopenGuardMs = 300;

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
    : QObject(parent), sync_state_(std::move(syncState)), daemon_manager_(std::move(daemonManager)) {}

AppDelegate::~AppDelegate() {
  terminate();
  if (popover_) popover_->disconnect(this);
  delete popover_;
  delete tray_;
}

void AppDelegate::launch() {
  // The icon is made even without a tray host: one that starts later (a panel still loading at
  // log-in) picks it up.
  const bool hasTray = QSystemTrayIcon::isSystemTrayAvailable();
  tray_ = new QSystemTrayIcon;
  // Before the first status: the plain symbol in the panel's own text colour.
  tray_->setIcon(SymbolIcon("person.crop.circle", QGuiApplication::palette().color(QPalette::WindowText)));
  tray_->setToolTip("Nimbrel");
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) togglePopover();
  });
  auto* menu = new QMenu;
  connect(tray_, &QObject::destroyed, menu, &QObject::deleteLater);
  menu->addAction("Open Nimbrel", this, &AppDelegate::togglePopover);
  menu->addAction("Quit Nimbrel", this, &AppDelegate::quit);
  tray_->setContextMenu(menu);
  tray_->show();

  popover_ = new QQuickView;
  SetUpQmlEngine(*popover_->engine());
  popover_->setInitialProperties({{"syncState", QVariant::fromValue<QObject*>(sync_state_.get())},
                                  {"app", QVariant::fromValue<QObject*>(this)}});
  popover_->setResizeMode(QQuickView::SizeRootObjectToView);
  popover_->resize(kPopoverWidth, kPopoverHeight);
  popover_->setTitle("Nimbrel");
  if (hasTray) {
    popover_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    connect(popover_, &QWindow::activeChanged, this, [this] {
      if (popover_ && popover_->isVisible() && !popover_->isActive()) {
        popover_->hide();
        hidden_by_focus_loss_.start();
      }
    });
  } else {
    popover_->setMinimumSize(QSize(kPopoverWidth, kPopoverHeight));
    popover_->setMaximumSize(QSize(kPopoverWidth, kPopoverHeight));
    // The window is the app's only face here: closing it quits, unless a tray host has
    // appeared since and shows the icon.
    connect(popover_, &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible && !QSystemTrayIcon::isSystemTrayAvailable()) quit();
    });
  }
  popover_->setSource(QUrl(kPopoverQml));

  sync_state_->setOnStateChange([this](SyncStatus status) {
    // Queued even on the main thread, so the icon follows just after the model has settled.
    QMetaObject::invokeMethod(
        this, [this, status] { updateMenuBarIcon(status); }, Qt::QueuedConnection);
  });

  daemon_manager_->start([this] { sync_state_->startPolling(); });

  if (!hasTray) popover_->show();
}

void AppDelegate::terminate() {
  if (terminated_) return;
  terminated_ = true;
  sync_state_->stopPolling();
  daemon_manager_->stop();
}

void AppDelegate::togglePopover() {
  if (!popover_) return;
  if (popover_->isVisible()) {
    popover_->hide();
    return;
  }
  if (hidden_by_focus_loss_.isValid() && hidden_by_focus_loss_.elapsed() < kReopenGuardMs) {
    hidden_by_focus_loss_.invalidate();
    return;
  }
  placePopover();
  popover_->show();
  popover_->raise();
  popover_->requestActivate();
}

void AppDelegate::placePopover() {
  QRect anchor = tray_ ? tray_->geometry() : QRect();
  if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  int x = anchor.center().x() - kPopoverWidth / 2;
  // Below an icon in the upper half of the screen, above one in the lower half.
  int y = anchor.center().y() < area.center().y() ? anchor.bottom() + 4 : anchor.top() - kPopoverHeight - 4;
  x = qBound(area.left(), x, qMax(area.left(), area.right() - kPopoverWidth));
  y = qBound(area.top(), y, qMax(area.top(), area.bottom() - kPopoverHeight));
  popover_->setPosition(x, y);
}

void AppDelegate::updateMenuBarIcon(SyncStatus status) {
  const StatusIcon icon = StatusIconFor(status);
  if (tray_) {
    tray_->setIcon(SymbolIcon(icon.symbol, icon.color));
    tray_->setToolTip(icon.description);
    current_symbol_ = icon.symbol;
  }
  if (popover_) popover_->setTitle(icon.description);
}

void AppDelegate::openSyncFolder() {
  const QString path = ExpandSyncFolder(sync_state_->syncFolder(), QDir::homePath());
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void AppDelegate::quit() { QCoreApplication::quit(); }

}  // namespace nimbrel
