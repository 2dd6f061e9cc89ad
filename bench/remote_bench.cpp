// Decoding the service's answers: a full manifest is read whole into memory and must be decoded well
// within the 30-second limit of its exchange, also for a store of a few hundred thousand entries.

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/service.h"

namespace {

// Builds a full manifest as text, spreading the files over at most 100 folders. Entry 205, for
// example, becomes /projects/2026/folder-5/document-205.pdf with a size of 1205. Zero entries give
// an empty but valid array.
std::string manifestOf(int entries) {
  std::string json = R"({"type":"full","cursor":123456,"files":[)";
  for (int i = 0; i < entries; ++i) {
    // The comma goes before each entry but the first, since JSON allows none after the last.
    if (i > 0) json += ',';
    json +=
        R"({"isDirectory":false,"mimeType":"application/pdf","path":"/projects/2026/folder-)" +
        std::to_string(i % 100) + "/document-" + std::to_string(i) +
        R"(.pdf","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","sizeBytes":)" +
        std::to_string(1000 + i) + R"(,"updatedAt":"2026-12-15T05:31:00Z"})";
  }
  return json + "]}";
}

// Paths and sequence numbers both follow the index, so no two changes are alike: entry 2 is
// /docs/file-2.txt with seq 2.
std::string changesOf(int entries) {
  std::string json = R"({"type":"incremental","cursor":99,"changes":[)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) json += ',';
    json +=
        R"({"changeType":"update","createdAt":"2026-12-15T05:32:00Z","isDirectory":false,"path":"/docs/file-)" +
        std::to_string(i) + R"(.txt","seq":)" + std::to_string(i) +
        R"(,"sha256":"486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7","sizeBytes":5})";
  }
  return json + "]}";
}

void BM_DecodeFullManifest(benchmark::State& state) {
  const std::string json = manifestOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = protocol::DecodeFullManifest(json);
    // Comparing the count keeps a decoder that drops entries from passing as a fast one.
    if (!m || m->Files.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("decode failed");
    // Keeps the compiler from discarding the decoded result. Its destruction at the end of each
    // iteration is timed too.
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The argument is the number of entries. Two sizes a hundredfold apart show whether the cost per
// entry stays level as the manifest grows.
BENCHMARK(BM_DecodeFullManifest)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeIncrementalChanges(benchmark::State& state) {
  const std::string json = changesOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = protocol::DecodeIncrementalManifest(json);
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeIncrementalChanges)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DecodeEventMessage(benchmark::State& state) {
  const std::string message =
      R"({"data":{"changeType":"move","createdAt":"2026-12-15T05:33:00Z","isDirectory":false,"oldPath":"/docs/a.txt","path":"/docs/b.txt","seq":7,"sha256":"486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7","sizeBytes":5},"type":"file_change"})";
  for (auto _ : state) {
    auto envelope = protocol::DecodeEnvelope(message);
    // Decoding takes two steps: the envelope yields Data, which is then decoded as a file change.
    // Both are timed together as one message.
    auto change = protocol::DecodeFileChange(envelope->Data);
    benchmark::DoNotOptimize(change);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEventMessage);

}  // namespace

BENCHMARK_MAIN();
