// The daemon's start-up and shutdown, in a fixed order.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "auth/manager.h"
#include "base/console.h"
#include "config/config.h"
#include "engine/engine.h"
#include "ipc/server.h"
#include "nimbrel_sync.h"
#include "session/session.h"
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

  // Two heaps for all threads instead of one per thread that ever allocated: the daemon's threads
  // mostly wait, and each heap of its own would keep its peak resident while the daemon idles.
  mallopt(M_ARENA_MAX, 2);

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

  // The session holds the server URL and builds the sign-in, the service clients and the engine
  // for it; a login naming another server replaces them.
  session::Session session(
      cfg->get(), store->get(), [](const std::string& url) { return auth::NewManager(url); },
      [](const session::Services& s) {
        auto engine = std::make_unique<engine::Engine>(engine::Engine::Deps{
            .cfg = s.cfg, .store = s.store, .auth = s.auth, .client = s.client, .events = s.events});
        engine->OnStateChange = [](protocol::SyncState state) {
          base::Out("State: " + std::string(protocol::ToString(state)) + "\n");
        };
        return engine;
      });
  const bool signedIn = static_cast<bool>(session.LoadSaved());
  if (signedIn) {
    base::Out("Loaded saved credentials.\n");
  } else {
    base::Out("No saved credentials found. Use 'nimbrel-sync login' or the menu bar app to authenticate.\n");
  }

  ipc::Server server(config::SocketPath(), &session, cfg->get());
  if (auto s = server.Start(); !s) {
    base::Err("Failed to start IPC server: " + s.error().message() + "\n");
    return 1;
  }

  // With saved credentials the engine starts half a second after the socket listens, so that a
  // status request during the first reconciliation is answered. A shutdown meanwhile cancels it.
  if (signedIn) session.StartAfter(std::chrono::milliseconds(500), "Sync engine error: ");

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  base::Out(std::string("\nReceived ") + signalName(sig) + ", shutting down gracefully...\n");

  // No request can start the engine once the control server is down; then the delayed start is
  // cancelled and the engine stopped, and only then does the database close.
  server.Stop();
  session.Shutdown();
  base::Out("Nimbrel Daemon stopped.\n");
  (void)(*store)->Close();
  return 0;
}

}  // namespace nimbrel
