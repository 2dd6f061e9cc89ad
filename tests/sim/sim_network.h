#pragma once

// SimNetwork carries every exchange between the world's devices and its service, and its faults:
// seeded delays each way (during which other actors run, so the answers of different requests
// arrive in another order than they were sent), requests lost before the service saw them, answers
// lost after it acted, bodies cut short, the service answering 503 without acting, and devices that
// are offline. Each device talks through links of its own (http::Client), and reads the event
// stream through a SimEventStream.
//
// Threads: one thread (the world's). Ownership: borrows the scheduler, the clock and the service,
// which outlive it and every link and stream.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/stop_signal.h"
#include "http/client.h"
#include "protocol/service.h"
#include "remote/event_stream.h"
#include "scheduler.h"
#include "sim_service.h"

namespace sim {

struct NetworkFaults {
  Duration maxDelay = std::chrono::milliseconds(40);  // each way, uniform from 0
  double dropRequest = 0;                             // lost before the service sees it
  double dropAnswer = 0;                              // the service acted; the answer is lost
  double cutBody = 0;                                 // an answer's (or an upload's) body is cut short
  double serverError = 0;                             // 503 without acting
  double dropStream = 0;                              // per message: the event stream breaks before it
  // When set, the faults of exchanges apply only to the requests it accepts.
  std::function<bool(const http::Request&)> appliesTo;
};

// What the network did, for the world's report.
struct NetworkCounts {
  uint64_t exchanges = 0, droppedRequests = 0, droppedAnswers = 0, cutBodies = 0, serverErrors = 0,
           refused = 0, streamMessages = 0, streamBreaks = 0;
};

class SimEventStream;

class SimNetwork {
 public:
  SimNetwork(Scheduler& sched, base::Clock& clock, SimService& service);
  ~SimNetwork();

  NetworkFaults faults;
  const NetworkCounts& counts() const { return counts_; }

  // A client for `device`, to the service and its storage alike.
  std::unique_ptr<http::Client> NewLink(const std::string& device);
  // The event stream of `device`, signed in as `userId`; reads the service's change feed.
  std::unique_ptr<SimEventStream> NewEventStream(const std::string& device, const std::string& userId);

  // An offline device reaches nothing: its exchanges fail as unreachable and its streams break.
  void SetOffline(const std::string& device, bool offline);
  bool IsOffline(const std::string& device) const { return offline_.contains(device); }

 private:
  friend class Link;
  friend class SimEventStream;
  base::Result<http::Response> exchange(const std::string& device, const http::Request& request,
                                        bool mayCutBody);
  // Waits `d` on the world's clock; false when `stop` was given.
  bool pass(Duration d, const base::StopSignal* stop);
  Duration delay();
  // Whether the fault of probability `p` strikes `request`.
  bool strikes(double p, const http::Request& request);
  void deliver(const server::Change& change, const std::string& message);

  Scheduler& sched_;
  base::Clock& clock_;
  SimService& service_;
  NetworkCounts counts_;
  std::set<std::string> offline_;
  std::vector<SimEventStream*> streams_;
  base::StopSignal never_;
};

// The event stream of one device, with the surface of the daemon's WebSocket client: changes of
// its user arrive in log order in a queue of 256 (a full queue drops the change and counts it),
// the connection can break (a fault, or the device going offline), and a message in flight when it
// breaks is lost, as a real stream loses it.
class SimEventStream final : public remote::EventStream {
 public:
  static constexpr std::size_t kEventsCapacity = 256;

  ~SimEventStream() override;

  // Fails with kUnavailable while the device is offline.
  base::Status Connect() override;
  base::Status Close() override;
  // Up to `maxAttempts` attempts, one simulated second apart.
  base::Status Reconnect(int maxAttempts);
  void Reopen() override { closed_ = false; }
  bool IsConnected() const override { return connected_; }
  // Where changes and the ends of connections go (a connection closed by Close reports no end);
  // null: changes go into Events() and ends are not reported. Borrowed until replaced.
  using Sink = remote::EventStream::Sink;
  void SetSink(const Sink* sink) override { sink_ = sink; }
  uint64_t DroppedEvents() const { return dropped_; }
  base::BoundedQueue<protocol::FileChange>& Events() { return events_; }
  // How many times the connection broke by itself (not by Close).
  uint64_t Breaks() const { return breaks_; }

 private:
  friend class SimNetwork;
  SimEventStream(SimNetwork& net, std::string device, std::string userId, Actor actor);
  // Hands over the oldest message in flight: messages leave in the order they were sent, whichever
  // of the delivery tasks runs first.
  void takeNext();
  void breakOff();

  SimNetwork& net_;
  const std::string device_;
  const std::string user_;
  const Actor actor_;
  bool connected_ = false;
  bool closed_ = false;
  uint64_t generation_ = 0;  // a new one at each connection: messages of an older one are lost
  base::SteadyTime last_arrival_{};
  uint64_t dropped_ = 0;
  uint64_t breaks_ = 0;
  const Sink* sink_ = nullptr;
  std::deque<std::pair<std::string, uint64_t>> in_flight_;  // message, generation
  base::BoundedQueue<protocol::FileChange> events_{kEventsCapacity};
};

}  // namespace sim
