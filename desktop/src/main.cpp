// nimbrel: the tray app. It starts and supervises the daemon and shows its state.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <csignal>

#include "app_delegate.h"

namespace {

int g_signal_fds[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_fds[1], &byte, 1);
}

// SIGINT and SIGTERM end the app the normal way, so the daemon is stopped rather than left
// behind without its supervisor.
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_fds[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(g_signal_fds[0], &byte, 1);
    app.quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

// NimbrelApp is the app's entry: a tray app without a main window, whose AppDelegate owns the
// model and the daemon supervisor for the life of the app.
class NimbrelApp {
 public:
  static int Run(int argc, char** argv);
};

int NimbrelApp::Run(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Nimbrel");
  QApplication::setDesktopFileName("nimbrel");
  QApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle("Fusion");
  // The popover is a few rows of text and icons: Qt Quick's software renderer draws it without
  // loading an OpenGL driver, which alone (with its shader compiler) would take more memory than
  // the rest of the app.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  quitOnSignals(app);

  nimbrel::AppDelegate delegate;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &nimbrel::AppDelegate::terminate);
  delegate.launch();
  return app.exec();
}

int main(int argc, char** argv) { return NimbrelApp::Run(argc, argv); }
