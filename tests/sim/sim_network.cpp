/*
 * Carries requests from device links to the in-memory service and its changes back to event
 * streams, with seeded delays and losses. Do, Upload and Download go through exchange, which waits
 * on the simulated clock, so other actors can change the network's state between its steps.
 * Changes take the other way: the service's listener calls deliver, which queues a message on each
 * connected stream of that user and posts a takeNext task for it. A generation number marks the
 * connection a message belongs to; once it is raised, takeNext discards what was still in flight.
 */
#include "sim_network.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

base::Error unreachable(const char* what) { return base::Error(what, base::ErrorCode::kUnavailable); }
base::Error stopped() { return base::Error("stopped", base::ErrorCode::kCancelled); }

}  // namespace

// One device's client. Every exchange is a round trip through SimNetwork::exchange.
class Link final : public http::Client {
 public:
  Link(SimNetwork& net, std::string device) : net_(net), device_(std::move(device)) {}

  base::Result<http::Response> Do(const http::Request& request) override {
    auto r = net_.exchange(device_, request, true);
    if (!r) return r;
    // Without a limit in the request, 64 MiB applies. A longer body is cut to the limit and marked
    // with bodyError, while status and headers still come back; a body already marked keeps its
    // first error.
    size_t cap = request.maxBodyBytes.value_or(size_t{64} << 20);
    if (r->body.size() > cap && !r->bodyError) {
      r->body.resize(cap);
      r->bodyError = base::Error("response body exceeds " + std::to_string(cap) + " bytes");
    }
    return r;
  }

  base::Result<http::Response> Upload(const http::Request& request, const http::ReadFn& read,
                                      int64_t size) override {
    http::Request withBody = request;
    std::string body;
    char buf[16384];
    while (true) {
      auto n = read(std::span<char>(buf, sizeof buf));
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(buf, *n);
      if (static_cast<int64_t>(body.size()) > size) return base::Error("content longer than declared size");
    }
    if (static_cast<int64_t>(body.size()) < size) return base::Error("content shorter than declared size");
    withBody.body = std::move(body);
    // A body cut short never reaches the service as a whole upload: the exchange fails.
    if (net_.strikes(net_.faults.cutBody, request)) {
      ++net_.counts_.cutBodies;
      if (!net_.pass(net_.delay(), request.stop)) return stopped();
      return unreachable("connection reset while sending");
    }
    auto r = net_.exchange(device_, withBody, false);
    if (!r) return r;
    if (r->bodyError) return *r->bodyError;
    return r;
  }

  base::Result<http::Response> Download(const http::Request& request, long acceptStatus,
                                        const http::SinkFn& sink) override {
    // The answer is fetched whole; cutBody is applied below instead, where it shows as a prefix
    // already given to the sink, followed by an error.
    auto r = net_.exchange(device_, request, false);
    if (!r) return r;
    if (r->status != acceptStatus) return r;
    std::string body = std::move(r->body);
    r->body.clear();
    bool cut = !body.empty() && net_.strikes(net_.faults.cutBody, request);
    size_t end = cut ? net_.sched_.Below(body.size()) : body.size();
    if (cut) ++net_.counts_.cutBodies;
    for (size_t at = 0; at < end;) {
      // Pieces of at most 16384 bytes: an uncut body of 40000 reaches the sink as 16384, 16384 and
      // 7232.
      size_t n = std::min<size_t>(end - at, 16384);
      if (auto s = sink(std::string_view(body).substr(at, n)); !s) return s.error();
      at += n;
    }
    if (cut) return unreachable("connection reset while receiving");
    return r;
  }

 private:
  SimNetwork& net_;
  const std::string device_;
};

SimNetwork::SimNetwork(Scheduler& sched, base::Clock& clock, SimService& service)
    : sched_(sched), clock_(clock), service_(service) {
  service_.OnChange([this](const server::Change& c, const std::string& m) { deliver(c, m); });
}

// The listener holds this object's pointer, so it must be removed while the service still exists.
SimNetwork::~SimNetwork() { service_.OnChange(nullptr); }

std::unique_ptr<http::Client> SimNetwork::NewLink(const std::string& device) {
  return std::make_unique<Link>(*this, device);
}

std::unique_ptr<SimEventStream> SimNetwork::NewEventStream(const std::string& device,
                                                           const std::string& userId) {
  std::unique_ptr<SimEventStream> s(new SimEventStream(*this, device, userId, sched_.NewActor()));
  streams_.push_back(s.get());
  return s;
}

void SimNetwork::SetOffline(const std::string& device, bool offline) {
  if (!offline) {
    offline_.erase(device);
    return;
  }
  // Marked first, so a handler that tries to connect again during breakOff already finds the
  // device offline.
  offline_.insert(device);
  for (auto* s : streams_) {
    if (s->device_ == device && s->connected_) s->breakOff();
  }
}

Duration SimNetwork::delay() {
  auto max = std::chrono::duration_cast<std::chrono::microseconds>(faults.maxDelay).count();
  if (max <= 0) return Duration::zero();
  return std::chrono::microseconds(sched_.Below(static_cast<uint64_t>(max) + 1));
}

bool SimNetwork::strikes(double p, const http::Request& request) {
  // Returns before the draw, so a fault that is off or filtered out asks nothing of the seeded
  // scheduler.
  if (p <= 0 || (faults.appliesTo && !faults.appliesTo(request))) return false;
  return sched_.Chance(p);
}

bool SimNetwork::pass(Duration d, const base::StopSignal* stop) {
  const base::StopSignal& s = stop != nullptr ? *stop : never_;
  if (s.stopped()) return false;
  if (d <= Duration::zero()) return true;
  return clock_.WaitUntil(clock_.SteadyNow() + d, s) != base::WakeReason::kStopped;
}

base::Result<http::Response> SimNetwork::exchange(const std::string& device, const http::Request& request,
                                                  bool mayCutBody) {
  if (request.stop != nullptr && request.stop->stopped()) return stopped();
  ++counts_.exchanges;
  if (offline_.contains(device)) {
    ++counts_.refused;
    if (!pass(delay(), request.stop)) return stopped();
    return unreachable("connect: network is unreachable");
  }
  if (!pass(delay(), request.stop)) return stopped();
  if (strikes(faults.dropRequest, request)) {
    ++counts_.droppedRequests;
    // A lost request shows up late: with a maxDelay of 40 ms, up to 40 ms on the way and then up
    // to 160 ms more.
    if (!pass(delay() * 4, request.stop)) return stopped();
    return unreachable("connection reset");
  }
  http::Response answer;
  if (strikes(faults.serverError, request)) {
    ++counts_.serverErrors;
    answer.status = 503;
    answer.body = R"({"error":"service unavailable"})";
    answer.headers.emplace_back("content-type", "application/json");
  } else {
    answer = service_.Handle(request);
  }
  // The service has acted; from here on, a loss or a stop leaves the device not knowing it did.
  if (!pass(delay(), request.stop)) return stopped();
  // Asked again because the device can have gone offline during the waits; that counts as a
  // dropped answer, and what the service did stands.
  if (offline_.contains(device) || strikes(faults.dropAnswer, request)) {
    ++counts_.droppedAnswers;
    return unreachable("connection reset while receiving");
  }
  if (mayCutBody && !answer.body.empty() && strikes(faults.cutBody, request)) {
    ++counts_.cutBodies;
    // The response still returns as a result with its status; only bodyError tells the caller that
    // the body is a prefix.
    answer.body.resize(sched_.Below(answer.body.size()));
    answer.bodyError = unreachable("body cut short");
  }
  return answer;
}

void SimNetwork::deliver(const server::Change& change, const std::string& message) {
  // Only streams connected at this moment get the change; Connect replays nothing, so one that
  // connects later does not receive it.
  for (auto* s : streams_) {
    if (!s->connected_ || s->user_ != change.user_id) continue;
    // A stream keeps its order: each message arrives after the one before it.
    base::SteadyTime at = std::max(sched_.Now() + delay(), s->last_arrival_);
    // If the last message is due at 30 ms and this one drew 15 ms, it also arrives at 30 ms.
    s->last_arrival_ = at;
    s->in_flight_.emplace_back(message, s->generation_);
    ++counts_.streamMessages;
    sched_.Post(
        s->actor_, "stream " + s->device_, [s] { s->takeNext(); }, at - sched_.Now());
  }
}

SimEventStream::SimEventStream(SimNetwork& net, std::string device, std::string userId, Actor actor)
    : net_(net), device_(std::move(device)), user_(std::move(userId)), actor_(actor) {}

SimEventStream::~SimEventStream() {
  auto& v = net_.streams_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

base::Status SimEventStream::Connect() {
  if (closed_) return base::Error("websocket dial: client closed", base::ErrorCode::kCancelled);
  if (net_.IsOffline(device_))
    return base::Error("websocket dial: network is unreachable", base::ErrorCode::kUnavailable);
  ++generation_;
  connected_ = true;
  last_arrival_ = net_.sched_.Now();
  return {};
}

base::Status SimEventStream::Close() {
  closed_ = true;
  connected_ = false;
  // Queued messages are not erased: their tasks still run, and takeNext drops them by this number.
  ++generation_;
  return {};
}

base::Status SimEventStream::Reconnect(int maxAttempts) {
  connected_ = false;
  ++generation_;
  for (int i = 0; i < maxAttempts; ++i) {
    if (closed_) return base::Error("reconnect: client closed", base::ErrorCode::kCancelled);
    if (Connect()) return {};
    // Also waited after the last failure, so three attempts on an offline device take 3 seconds.
    // Another actor may call Close meanwhile, hence the check of closed_ in each turn.
    net_.pass(std::chrono::seconds(1), nullptr);
  }
  return base::Error("failed to reconnect after " + std::to_string(maxAttempts) + " attempts");
}

void SimEventStream::breakOff() {
  connected_ = false;
  ++generation_;
  ++breaks_;
  ++net_.counts_.streamBreaks;
  // Called last, so the handler sees the stream disconnected and may connect again.
  if (sink_ != nullptr && sink_->down) sink_->down();
}

void SimEventStream::takeNext() {
  if (in_flight_.empty()) return;
  auto [message, generation] = std::move(in_flight_.front());
  // Removed before the checks, since each message has one task: a stale one left in front would
  // shift the deliveries behind it.
  in_flight_.pop_front();
  if (generation != generation_ || !connected_) return;  // sent on a connection that broke
  // The message already taken is lost with the connection. appliesTo has no say here, as it
  // filters requests only.
  if (net_.sched_.Chance(net_.faults.dropStream)) {
    breakOff();
    return;
  }
  auto envelope = protocol::DecodeEnvelope(message);
  if (!envelope || envelope->Type != "file_change") return;
  auto change = protocol::DecodeFileChange(envelope->Data);
  if (!change) return;
  if (sink_ != nullptr) {
    sink_->change(std::move(*change));
  } else if (!events_.TryPush(std::move(*change))) {
    ++dropped_;
  }
}

}  // namespace sim
