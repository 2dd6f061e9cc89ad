#pragma once

// WSClient keeps a WebSocket connection to the sync service's event stream
// ("<server>/api/v1/sync/events") and hands each "file_change" it receives to the engine through a
// sink (see EventStream), or without one through a queue of 256 records.
//
// Threads: every public operation may be called from any thread. Each connection runs one I/O
// thread that reads the stream, and one heartbeat thread that sends {"type":"ping"} every 30
// seconds. Neither ever blocks on the engine or on mu_: a full queue drops the change (the engine's
// periodic poll brings it in), and a heartbeat write is queued without waiting for it.
// A connection that has been replaced (Reconnect, a second Connect) or closed is retired: its read
// and heartbeat tasks end and never touch the current connection or its connected flag.
// Ownership: owns its connections and their threads; the destructor closes and joins them.
// Errors: Connect returns "get access token: %w" or "websocket dial: %w"; Reconnect returns
// "failed to reconnect after %d attempts". A read failure ends the connection silently
// (IsConnected turns false); messages that are not an envelope, or a "file_change" whose data is
// not a change record, are skipped. No error text carries the token.
// Blocking: Connect holds mu_ across the token request and the dial, which is limited to
// dialTimeout (10 seconds) from name resolution to the end of the WebSocket handshake.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bounded_queue.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "protocol/service.h"
#include "remote/event_stream.h"

namespace remote {

// Gives the access token for the opening handshake (the authentication manager's GetAccessToken).
using TokenSource = std::function<base::Result<std::string>()>;

struct WSOptions {
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(30)};
  // Reconnect waits this long after its first failed attempt, doubling up to maxReconnectPause.
  std::chrono::milliseconds firstReconnectPause{std::chrono::seconds(1)};
  std::chrono::milliseconds maxReconnectPause{std::chrono::seconds(30)};
  // A single message larger than this ends the connection like a read failure.
  std::size_t maxMessageBytes = std::size_t{4} << 20;
  // PEM file of extra trusted certificate authorities, for tests with their own CA. Certificates
  // and host names are verified whether or not it is set.
  std::string extraCAFileForTest;
};

// The event stream's URL for a server URL: the first "https://" becomes "wss://", then the first
// "http://" becomes "ws://", then "/api/v1/sync/events" is appended. Other schemes stay unchanged
// (and the dial then fails).
std::string EventStreamURL(std::string_view serverURL);

class WSClient final : public EventStream {
 public:
  static constexpr std::size_t kEventsCapacity = 256;

  WSClient(std::string serverURL, TokenSource token, WSOptions options = {});
  ~WSClient() override;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Opens the connection and starts its read and heartbeat tasks. A connection that was still
  // present is retired and closed first. After Close the new connection's tasks end at once.
  base::Status Connect() override;

  // Stops the client and closes the connection's socket at once (no close message). Returns the
  // outcome of closing it, or success when there is no connection; a second Close reports the
  // socket as already closed.
  base::Status Close() override;

  // Closes the current connection, renews the stop signal, and tries Connect up to maxAttempts
  // times, pausing 1, 2, 4 ... (at most 30) seconds after each failure. A Close during the
  // attempts ends them (the error then has code kCancelled).
  base::Status Reconnect(int maxAttempts);

  // Makes a client that was closed usable again: a Connect after it dials as it did before Close.
  // For an owner that stops and later starts again. Does nothing while the client is open.
  void Reopen() override;

  bool IsConnected() const override;

  // While a sink is set, changes go to it instead of the queue, and the end of the current
  // connection's read task (unless it was closed or replaced) is reported to it.
  void SetSink(const Sink* sink) override;

  // Hands `change` on as if the stream had carried it; false when it did not fit in the queue.
  bool DeliverForTest(protocol::FileChange change) { return deliver(std::move(change)); }

  // How many changes were dropped so far because the queue was full. The engine compares it with
  // what it saw before to know that a catch-up fetch of the change log is due.
  std::uint64_t DroppedEvents() const { return dropped_.load(); }

  // The receiving side of the change queue. Made once, never replaced and never closed by the
  // client; only the client's read tasks push to it.
  base::BoundedQueue<protocol::FileChange>& Events() { return events_; }

  class Connection;  // one dialled connection with its I/O thread, defined in websocket.cpp

 private:
  void handleMessage(const std::string& text);
  // To the sink, or into the queue; false when it was dropped.
  bool deliver(protocol::FileChange change);
  // The read task of a connection that was not retired ended.
  void connectionEnded();
  void heartbeat(std::shared_ptr<Connection> conn, std::shared_ptr<base::StopSignal> done);

  // Constant after construction.
  const std::string serverURL_;
  const TokenSource token_;
  const WSOptions options_;

  base::BoundedQueue<protocol::FileChange> events_{kEventsCapacity};
  std::atomic<std::uint64_t> dropped_{0};
  base::WaitGroup tasks_;  // heartbeat threads

  mutable base::Mutex mu_;
  std::shared_ptr<Connection> conn_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;  // also false once conn_'s read task has ended (see IsConnected)
  std::shared_ptr<base::StopSignal> done_ GUARDED_BY(mu_);

  // Held while the sink is called, so that SetSink waits for a call in progress. Never taken with
  // mu_ held, and the sink takes neither.
  mutable base::Mutex sinkMu_;
  const Sink* sink_ GUARDED_BY(sinkMu_) = nullptr;
};

}  // namespace remote
