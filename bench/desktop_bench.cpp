// The tray app's cost per poll: one status exchange over a fresh control-socket connection
// (against a scripted daemon on a private socket), and decoding and applying the answer.
//   build-desktop/desktop/desktop_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include "scripted_server.h"
#include "sync_state.h"

namespace {

using nimbrel::testing::ScriptedServer;

QJsonObject fullStatus() {
  QJsonObject o = ScriptedServer::Status("syncing", 3, 2);
  o.insert("lastSync", "2026-12-15T05:00:00Z");
  o.insert("userEmail", "ada@example.com");
  return o;
}

void BM_StatusExchange(benchmark::State& state) {
  QTemporaryDir dir;
  const QString path = dir.filePath("daemon.sock");
  // Encoded once before the loop; the handler ignores the request and sends these same bytes each
  // time, so building the answer is not part of the measured exchange.
  const QByteArray answer = ScriptedServer::Result(fullStatus());
  ScriptedServer server(path, [&](const QJsonObject&) {
    return ScriptedServer::Reply{ScriptedServer::Reply::Kind::kAnswer, answer};
  });
  nimbrel::IPCClient client(path);
  for (auto _ : state) {
    const nimbrel::IPCResult r = client.SendSync("status", std::nullopt);
    if (!r.ok()) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(r.value());
  }
}
BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMicrosecond);

void BM_ApplyStatus(benchmark::State& state) {
  // The model takes ownership of a client, but the loop feeds it a ready-made value and makes no
  // exchange itself.
  nimbrel::SyncState model(std::make_unique<nimbrel::IPCClient>("unused.sock"));
  const QJsonValue value = fullStatus();
  for (auto _ : state) {
    // The same value is applied each time, so from the second iteration on the model receives a
    // status it has already been given.
    model.applyStatusResult(value);
    benchmark::DoNotOptimize(model.statusText());
  }
}
BENCHMARK(BM_ApplyStatus)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt's event and socket classes expect an application object, so it is created before any
  // benchmark runs, which BENCHMARK_MAIN would not do.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
