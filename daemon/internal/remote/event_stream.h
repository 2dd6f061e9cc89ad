#pragma once

// EventStream is the service's push channel of remote changes as the engine sees it: a connection
// that is dialled, closed and dialled again, and that hands what it receives to a sink. WSClient is
// the real one; a simulation of the service puts its own in its place.
//
// Threads: every member may be called from any thread. The sink is called on the stream's own
//   threads, never while the stream holds a lock that its other members take, and must not block.
// Ownership: the sink's owner keeps what the sink refers to alive until SetSink(nullptr) returns.
// Blocking: Connect may block up to the stream's dial time limit; the others return promptly.

#include <functional>

#include "base/result.h"
#include "protocol/service.h"

namespace remote {

class EventStream {
 public:
  // What a stream delivers: each change it receives, and the end of a connection that was up
  // (read failure, the service closing it). A connection closed by Close reports no end.
  struct Sink {
    std::function<void(protocol::FileChange)> change;
    std::function<void()> down;
  };

  virtual ~EventStream() = default;

  // Dials the stream; success means it is up. A connection that was up is replaced.
  virtual base::Status Connect() = 0;
  // Closes the connection; a Connect afterwards fails until Reopen.
  virtual base::Status Close() = 0;
  // Makes a closed stream usable again; nothing while it is open.
  virtual void Reopen() = 0;
  virtual bool IsConnected() const = 0;
  // Where changes and ends go from now on; null: nowhere (or, for WSClient, into its own queue).
  // When SetSink returns, no call of the previous sink is running or starts.
  virtual void SetSink(const Sink* sink) = 0;
};

}  // namespace remote
