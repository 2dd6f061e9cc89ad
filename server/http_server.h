#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "change_feed.h"
#include "fault_rules.h"
#include "service.h"

namespace server {

struct ListenOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;  // 0 picks a free port
  std::string tls_cert;        // PEM chain; with tls_key, the service speaks https:// and wss://
  std::string tls_key;
  int io_threads = 2;
  // Run the handlers, which mostly wait on the disk: an upload's commit waits for the flush of its
  // batch, and while it does the next uploads need workers to be stored and join the next batch.
  int worker_threads = 16;
  std::size_t stream_queue_capacity = 256;
  // Connections served at once (event streams included); beyond it a new connection gets a 503 and is
  // closed. 0: derived from the descriptor limit, leaving room for files and the database.
  int max_connections = 0;
  // Bytes per second for each pre-signed transfer, both directions; 0: no limit (a test aid).
  std::uint64_t transfer_rate = 0;
  // Failures on purpose, for tests (`serve --fault-rules`); null: none.
  FaultRules* faults = nullptr;
};

// The connection cap that max_connections = 0 stands for under the present descriptor limit.
int DefaultMaxConnections();

// HttpServer accepts connections and serves the REST endpoints, the pre-signed transfers and the event
// stream. It writes one access-log line per request on standard output, with the path but never the
// query (which holds signatures), nor any header.
//
// Threads: io_threads for the sockets and worker_threads for the handlers, all joined by Stop(). No
// request can end a thread: whatever a handler throws becomes a 500 answer.
// Ownership: borrows the service and the feed, which outlive it.
class HttpServer {
 public:
  static base::Result<std::unique_ptr<HttpServer>> Start(Service& service, ChangeFeed& feed,
                                                         const ListenOptions& options);
  virtual ~HttpServer() = default;
  // The port actually bound.
  virtual unsigned short port() const = 0;
  // Stops accepting, closes every connection and joins all threads. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace server
