// nimbrel-render DIR: draws the popover in each state and the login form into PNG files in
// DIR, so that the look can be checked by eye. Runs headless (QT_QPA_PLATFORM=offscreen).
#include <QDir>
#include <QGuiApplication>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QQuickWindow>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "app_delegate.h"

namespace {

struct Scene {
  const char* file;
  QJsonObject status;  // empty: the state before any status arrived
  bool login = false;
  bool loginWaiting = false;
};

QJsonObject status(const char* state, qint64 up, qint64 down, const char* error = nullptr) {
  QJsonObject o{{"state", state},
                {"pendingUploads", up},
                {"pendingDownloads", down},
                {"lastSync", QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)},
                {"syncFolder", "~/Nimbrel"},
                {"serverUrl", "http://localhost"},
                {"userEmail", "ada@example.com"}};
  if (error) o.insert("errorMessage", error);
  return o;
}

bool renderScene(const Scene& scene, const QDir& out) {
  // A client aimed at no daemon: the scenes are fed their status directly.
  nimbrel::SyncState model(std::make_unique<nimbrel::IPCClient>(out.filePath("no-daemon.sock")));
  if (!scene.status.isEmpty()) model.applyStatusResult(scene.status);
  QObject app;  // the popover's quit and open actions are not used here
  QQuickView view;
  nimbrel::SetUpQmlEngine(*view.engine());
  view.setInitialProperties(
      {{"syncState", QVariant::fromValue<QObject*>(&model)}, {"app", QVariant::fromValue<QObject*>(&app)}});
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(320, 400);
  view.setSource(QUrl(nimbrel::kPopoverQml));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return false;
  }
  QQuickItem* root = view.rootObject();
  if (scene.login) {
    root->setProperty("showingLogin", true);
    if (scene.loginWaiting) {
      auto* loader = root->findChild<QObject*>("loginLoader");
      QObject* form = loader ? loader->property("item").value<QObject*>() : nullptr;
      if (form) {
        form->setProperty("email", "ada@example.com");
        form->setProperty("password", "not-shown");
        form->setProperty("isLoading", true);
      }
    }
  }
  view.show();
  // Let the images load and a few frames pass before grabbing.
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
  const QImage image = view.grabWindow();
  const QString path = out.filePath(scene.file);
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "nimbrel-render: could not write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: nimbrel-render OUTPUT_FOLDER\n");
    return 2;
  }
  QQuickStyle::setStyle("Fusion");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(".")) {
    std::fprintf(stderr, "nimbrel-render: cannot create %s\n", argv[1]);
    return 1;
  }
  const Scene scenes[] = {
      {"popover-logged-out.png", status("logged_out", 0, 0)},
      {"popover-syncing.png", status("syncing", 3, 2)},
      {"popover-synced.png", status("synced", 0, 0)},
      {"popover-paused.png", status("paused", 0, 0)},
      {"popover-error.png", status("error", 0, 0, "initial sync: fetch manifest: connection refused")},
      {"login-form.png", status("logged_out", 0, 0), true},
      {"login-waiting.png", status("logged_out", 0, 0), true, true},
  };
  bool ok = true;
  for (const auto& scene : scenes) ok = renderScene(scene, out) && ok;
  return ok ? 0 : 1;
}
