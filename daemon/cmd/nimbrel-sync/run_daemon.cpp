// The daemon's start-up and shutdown, in a fixed order.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "auth_adapter.h"
#include "base/console.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "ipc/server.h"
#include "nimbrel_sync.h"
#include "standby.h"
#include "state/store.h"

namespace nimbrel {
namespace {

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

int runDaemon() {
  // SIGINT and SIGTERM are blocked before any thread exists, so every thread inherits the mask and
  // the main routine alone receives them with sigwait. A signal that comes during start-up is held
  // and ends the daemon cleanly once it serves; after the first, later ones change nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::Out("Nimbrel Daemon starting...\n");

  auto cfg = config::Load();
  if (!cfg) {
    base::Err("Failed to load config: " + cfg.error().message() + "\n");
    return 1;
  }
  config::Config initial = (*cfg)->Get();
  base::Out("Config loaded: server=" + initial.ServerURL + ", sync=" + initial.SyncFolder + "\n");

  auto store = state::Store::Open(config::StatePath());
  if (!store) {
    base::Err("Failed to open state database: " + store.error().message() + "\n");
    return 1;
  }

  // The manager keeps the server URL it was made with; a new one in the configuration takes effect
  // at the next start.
  std::unique_ptr<auth::Manager> manager = auth::NewManager(initial.ServerURL);
  if (manager->LoadSaved()) {
    base::Out("Loaded saved credentials.\n");
  } else {
    base::Out("No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.\n");
  }
  AuthAdapter auth(manager.get());

  StandbyEngine engine(store->get());

  ipc::Server server(config::SocketPath(), &engine, &auth, cfg->get());
  if (auto s = server.Start(); !s) {
    base::Err("Failed to start IPC server: " + s.error().message() + "\n");
    return 1;
  }

  // With saved credentials the engine starts half a second after the socket listens, so that a
  // status request during the first reconciliation is answered. A shutdown meanwhile cancels it.
  base::StopSignal shuttingDown;
  base::WaitGroup delayedStart;
  if (auth.IsLoggedIn()) {
    base::Go(delayedStart, [&engine, &shuttingDown] {
      if (shuttingDown.WaitFor(std::chrono::milliseconds(500))) return;
      if (auto s = engine.Start(); !s) base::Out("Sync engine error: " + s.error().message() + "\n");
    });
  }

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  base::Out(std::string("\nReceived ") + signalName(sig) + ", shutting down gracefully...\n");
  shuttingDown.Stop();

  engine.Stop();
  server.Stop();
  delayedStart.Wait();
  base::Out("Nimbrel Daemon stopped.\n");
  (void)(*store)->Close();
  return 0;
}

}  // namespace nimbrel
