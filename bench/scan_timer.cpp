// Times one full scan of a folder with every file read and hashed, as the start-up sync does on a
// folder it has never seen: prints the seconds taken, the files and bytes hashed.
//   scan_timer FOLDER [THREADS]     THREADS 0 (the default): one per core
// The files should be in the page cache (read them once before) so that the figure is the
// hashing's and not the disk's.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/scanner.h"
#include "fs/local_file_system.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: scan_timer FOLDER [THREADS]\n");
    return 2;
  }
  const unsigned threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  fs::LocalFileSystem folder(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  auto scan = engine::ScanFolder(folder, engine::ScanOptions{.threads = threads});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!scan) {
    std::fprintf(stderr, "scan_timer: %s\n", scan.error().message().c_str());
    return 1;
  }
  long long files = 0, bytes = 0;
  for (const auto& e : scan->entries) {
    if (e.isDir) continue;
    if (e.sha256.empty()) {
      std::fprintf(stderr, "scan_timer: %s could not be read\n", e.path.c_str());
      return 1;
    }
    ++files;
    bytes += e.size;
  }
  std::printf("%.4f %lld %lld\n", took.count(), files, bytes);
  return 0;
}
