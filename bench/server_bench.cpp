// Throughput and latency of nimbrel-server on loopback: pre-signed uploads and downloads (the body is
// hashed and flushed to disk before the answer) beside the machine's limits for each, full manifests,
// and sign-in (a memory-hard hash).
// Run a Release build: build-dir/bench/server_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "server_launcher.h"

namespace {

using nlohmann::json;

struct Answer {
  long status = 0;
  std::string body;
};

std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Counts the body and drops it, as `curl -o /dev/null` does, so that a large download measures the
// service rather than this program's copies.
std::size_t count(char*, std::size_t size, std::size_t n, void* out) {
  *static_cast<std::size_t*>(out) += size * n;
  return size * n;
}

// `received`, when given, counts the body in place of collecting it.
Answer request(const std::string& method, const std::string& url, const std::string& body = "",
               const std::string& token = "", std::size_t* received = nullptr) {
  CURL* c = curl_easy_init();
  Answer a;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "PUT" || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE,
                   512L * 1024);  // large downloads in large pieces, as curl(1) reads them
  if (received != nullptr) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, received);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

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
      fx->token = json::parse(request("POST", fx->server->baseUrl() + "/api/v1/auth/login",
                                      R"({"email":"bench@example.com","password":"bench password"})")
                                  .body)["accessToken"];
      return fx;
    }();
    return *f;
  }
};

void BM_UploadThenDownload(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::string bytes = server::RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::string sha = server::Sha256Hex(bytes);
  int i = 0;
  for (auto _ : state) {
    bytes[0] = static_cast<char>(i++);  // new content each round, so every upload is stored
    state.PauseTiming();
    sha = server::Sha256Hex(bytes);
    state.ResumeTiming();
    std::string path = "/bench/" + std::to_string(state.range(0)) + ".bin";
    Answer u = request("POST", f.server->baseUrl() + "/api/v1/sync/upload-url",
                       json{{"path", path}, {"sha256", sha}, {"sizeBytes", bytes.size()}}.dump(), f.token);
    Answer put = request("PUT", json::parse(u.body)["uploadUrl"], bytes);
    Answer d = request("POST", f.server->baseUrl() + "/api/v1/sync/download-url", json{{"path", path}}.dump(),
                       f.token);
    Answer got = request("GET", json::parse(d.body)["downloadUrl"]);
    if (put.status != 200 || got.body.size() != bytes.size()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_UploadThenDownload)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One direction at a time for a large file, to set beside the limits measured below in the same run
// (BM_LoopbackLimit, BM_DurableWriteLimit). The upload's figure includes the service's checks: the body
// hashed and counted, flushed to disk and committed before the answer, so its limit is the slower of
// the two.
void BM_UploadLarge(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::string bytes = server::RandomBytes(static_cast<std::size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bytes[0] = static_cast<char>(i++);  // new content each round, so every upload is stored
    std::string sha = server::Sha256Hex(bytes);
    Answer u = request(
        "POST", f.server->baseUrl() + "/api/v1/sync/upload-url",
        json{{"path", "/bench/large.bin"}, {"sha256", sha}, {"sizeBytes", bytes.size()}}.dump(), f.token);
    state.ResumeTiming();
    Answer put = request("PUT", json::parse(u.body)["uploadUrl"], bytes);
    if (put.status != 200) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UploadLarge)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DownloadLarge(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  std::string bytes = server::RandomBytes(static_cast<std::size_t>(state.range(0)));
  Answer u = request(
      "POST", f.server->baseUrl() + "/api/v1/sync/upload-url",
      json{
          {"path", "/bench/large-get.bin"}, {"sha256", server::Sha256Hex(bytes)}, {"sizeBytes", bytes.size()}}
          .dump(),
      f.token);
  if (request("PUT", json::parse(u.body)["uploadUrl"], bytes).status != 200)
    state.SkipWithError("upload failed");
  Answer d = request("POST", f.server->baseUrl() + "/api/v1/sync/download-url",
                     R"({"path":"/bench/large-get.bin"})", f.token);
  std::string url = json::parse(d.body)["downloadUrl"];
  for (auto _ : state) {
    std::size_t received = 0;
    Answer got = request("GET", url, "", "", &received);
    if (got.status != 200 || received != bytes.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DownloadLarge)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The limits the two above are set beside. Loopback: one thread writes the bytes into a TCP connection on
// loopback, in 1 MiB writes, while another reads them, with no HTTP and no file.
void BM_LoopbackLimit(benchmark::State& state) {
  const std::string bytes = server::RandomBytes(1 << 20);
  const auto total = static_cast<std::size_t>(state.range(0));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::vector<char> sink(1 << 20);
  for (auto _ : state) {
    int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < total;) {
        ssize_t n = ::send(out, bytes.data(), std::min(bytes.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(out);
    });
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(in, sink.data(), sink.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
    writer.join();
    ::close(in);
    if (got != total) state.SkipWithError("short transfer");
  }
  ::close(listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LoopbackLimit)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Durable storage: the bytes written to a new file in the service's data folder in 1 MiB writes, then
// the file and its folder flushed, as every upload must be before its answer.
void BM_DurableWriteLimit(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string bytes = server::RandomBytes(1 << 20);
  const auto total = static_cast<std::size_t>(state.range(0));
  const std::string folder = f.server->dataDir() + "/tmp";
  const std::string path = folder + "/bench-limit.part";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < total; done += bytes.size()) {
      ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DurableWriteLimit)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One kept-alive connection: requests reuse the same handle, as the daemon's transfers do.
class KeptConnection {
 public:
  KeptConnection() : c_(curl_easy_init()) {}
  ~KeptConnection() { curl_easy_cleanup(c_); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  Answer Send(const std::string& method, const std::string& url, const std::string& body,
              const std::string& token = "") {
    curl_easy_reset(c_);  // drops the options, keeps the connection
    Answer a;
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &a.body);
    if (curl_easy_perform(c_) == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    return a;
  }

 private:
  CURL* c_;
};

constexpr std::size_t kSmallFile = 32 * 1024;  // the middle of the first-upload data set's 1-64 KiB

// The first upload of many small files, as the service sees it: each file takes the daemon's three
// requests (its record, its upload URL, the pre-signed PUT, which is hashed, flushed and committed
// before its answer), each thread on one kept-alive connection. Items are files; set the rate beside
// BM_SmallDurableWriteLimit of the same thread count.
void BM_SmallFileUploads(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  KeptConnection conn;
  std::string bytes = server::RandomBytes(kSmallFile);
  static std::atomic<std::int64_t> next{0};  // every file of every run and thread is a new one
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t i = next++;
    std::memcpy(bytes.data(), &i, sizeof i);  // new content each time, so every upload is stored
    const std::string sha = server::Sha256Hex(bytes);
    const std::string path = "/small/" + std::to_string(i) + ".bin";
    state.ResumeTiming();
    Answer rec = conn.Send("POST", f.server->baseUrl() + "/api/v1/files",
                           json{{"path", path}, {"isDirectory", false}}.dump(), f.token);
    Answer u = conn.Send("POST", f.server->baseUrl() + "/api/v1/sync/upload-url",
                         json{{"path", path}, {"sha256", sha}, {"sizeBytes", bytes.size()}}.dump(), f.token);
    if (rec.status != 201 || u.status != 200) {
      state.SkipWithError("upload url refused");
      break;
    }
    Answer put = conn.Send("PUT", json::parse(u.body)["uploadUrl"], bytes);
    if (put.status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallFileUploads)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The limit BM_SmallFileUploads is set beside: the durable part of each upload alone, a small file
// written to the data folder, flushed, renamed into a folder of its own and that folder flushed, each
// thread one file after the other. Items are files.
void BM_SmallDurableWriteLimit(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  const std::string bytes = server::RandomBytes(kSmallFile);
  const std::string folder = f.server->dataDir() + "/tmp";
  const std::string target = folder + "/limit-" + std::to_string(state.thread_index());
  ::mkdir(target.c_str(), 0700);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(state.thread_index()) + "-" + std::to_string(i++);
    const std::string temp = folder + "/limit-" + name + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), (target + "/" + name).c_str()) == 0;
    int dir = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallDurableWriteLimit)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullManifest(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  static bool filled = false;
  if (!filled) {
    for (int i = 0; i < state.range(0); ++i) {
      request("POST", f.server->baseUrl() + "/api/v1/files",
              json{{"path", "/m/" + std::to_string(i)}, {"isDirectory", true}}.dump(), f.token);
    }
    filled = true;
  }
  for (auto _ : state) {
    Answer a = request("GET", f.server->baseUrl() + "/api/v1/sync/manifest", "", f.token);
    if (a.status != 200) state.SkipWithError("manifest failed");
  }
}
BENCHMARK(BM_FullManifest)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Login(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  for (auto _ : state) {
    Answer a = request("POST", f.server->baseUrl() + "/api/v1/auth/login",
                       R"({"email":"bench@example.com","password":"bench password"})");
    if (a.status != 200) state.SkipWithError("login failed");
  }
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
