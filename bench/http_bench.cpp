// The daemon's HTTP client against a real nimbrel-server on loopback: small authenticated REST calls
// made one after the other, as a sync does between transfers, on kept connections and (for comparison,
// in the same run) with a new connection for each call.
// Run a Release build: build-dir/bench/http_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "http/client.h"
#include "server_launcher.h"

namespace {

// One server with one signed-in account for the whole run.
struct Fixture {
  std::unique_ptr<testing::ServerProcess> server;
  std::string token;

  static Fixture& Get() {
    static Fixture* f = [] {
      auto* fx = new Fixture;
      auto s = testing::ServerProcess::Start();
      if (!s) {
        std::fprintf(stderr, "start server: %s\n", s.error().message().c_str());
        std::exit(1);
      }
      fx->server = std::move(*s);
      (void)fx->server->AddUser("bench@example.com", "bench password");
      auto login = http::NewCurlClient(http::ServiceOptions())
                       ->Do({"POST",
                             fx->server->baseUrl() + "/api/v1/auth/login",
                             {{"Content-Type", "application/json"}},
                             R"({"email":"bench@example.com","password":"bench password"})"});
      const std::string key = "\"accessToken\":\"";
      auto at = login ? login->body.find(key) : std::string::npos;
      if (at == std::string::npos) {
        std::fprintf(stderr, "sign in failed\n");
        std::exit(1);
      }
      at += key.size();
      fx->token = login->body.substr(at, login->body.find('"', at) - at);
      return fx;
    }();
    return *f;
  }
};

// 1,000 small authenticated calls (the changes since a cursor) per iteration. Argument 0: the client
// keeps its connection; 1: each call asks for the connection to be closed after it.
void BM_RestCalls(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const bool fresh = state.range(0) == 1;
  auto client = http::NewCurlClient(http::ServiceOptions());
  http::Request req{"GET",
                    f.server->baseUrl() + "/api/v1/sync/manifest?since=0",
                    {{"Authorization", "Bearer " + f.token}},
                    std::nullopt};
  if (fresh) req.headers.emplace_back("Connection", "close");
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto r = client->Do(req);
      if (!r || r->status != 200) {
        state.SkipWithError("call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(fresh ? "a connection per call" : "kept connection");
}
BENCHMARK(BM_RestCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
