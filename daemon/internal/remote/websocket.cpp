// clang-format off
// Asio must see <utility> first with Boost 1.74.
#include <utility>
// clang-format on

#include "remote/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/console.h"

namespace remote {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kEventsPath = "/api/v1/sync/events";

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Where to dial, split from a ws:// or wss:// URL.
struct StreamTarget {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  std::string hostHeader;  // the authority as written, port included when given
  std::string path;        // path and query
};

base::Result<StreamTarget> parseStreamURL(std::string_view url) {
  StreamTarget t;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
    t.port = "80";
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    t.tls = true;
    t.port = "443";
  } else {
    return base::Error("malformed ws or wss URL");
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return base::Error("user information in the URL is not supported");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Error("malformed ws or wss URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return base::Error("malformed ws or wss URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Error("malformed ws or wss URL: no host");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535) {
      return base::Error("malformed ws or wss URL: invalid port");
    }
    t.port = std::string(port);
  }
  t.host = std::string(host);
  t.hostHeader = std::string(authority);
  t.path = path.starts_with("?") ? "/" + std::string(path) : std::string(path);
  return t;
}

}  // namespace

std::string EventStreamURL(std::string_view serverURL) {
  std::string url(serverURL);
  replaceFirst(url, "https://", "wss://");
  replaceFirst(url, "http://", "ws://");
  url += kEventsPath;
  return url;
}

// One dialled connection. All socket work runs on the connection's own I/O thread, so the socket
// is never touched by two threads; the public members post to that thread. The I/O thread never
// takes WSClient::mu_, which is what lets Close hold mu_ while it waits for the socket to close.
class WSClient::Connection {
 public:
  virtual ~Connection() = default;

  // Resolves, connects, runs TLS (for wss) and the WebSocket handshake, all within `timeout`.
  virtual base::Status Dial(const StreamTarget& target, const std::string& token,
                            std::chrono::milliseconds timeout) = 0;
  // Starts the read task; it ends on a read failure, or before a read once `done` or the
  // connection's own retirement is signalled.
  virtual void StartReading(std::shared_ptr<base::StopSignal> done) = 0;
  // Queues one text message; skipped while an earlier write is still in flight. Failures are ignored.
  virtual void WriteText(std::string text) = 0;
  // Closes the socket at once, without a close message. Waits for the I/O thread to do it.
  virtual base::Status CloseNow() = 0;

  // A retired connection's tasks end and no longer act for the client.
  void Retire() { retired_.Stop(); }
  const base::StopSignal& retired() const { return retired_; }
  // True once the read task has ended.
  bool ended() const { return ended_.load(); }

 protected:
  std::atomic<bool> ended_{false};
  base::StopSignal retired_;
};

namespace {

template <bool kTLS>
class StreamConnection final : public WSClient::Connection {
  using Layer = std::conditional_t<kTLS, ssl::stream<tcp::socket>, tcp::socket>;

 public:
  StreamConnection(const WSOptions& options, std::function<void(const std::string&)> onMessage,
                   std::function<void()> onEnd)
      : options_(options), onMessage_(std::move(onMessage)), onEnd_(std::move(onEnd)) {}

  ~StreamConnection() override {
    if (thread_.joinable()) {
      net::post(ioc_, [this] {
        finishDial(base::Error("connection destroyed"));
        (void)closeSocket();
      });
      work_.reset();
      thread_.join();
    }
  }

  // Prepares the TLS context and starts the I/O thread.
  base::Status Init() {
    if constexpr (kTLS) {
      try {
        ssl_.emplace(ssl::context::tls_client);
        ssl_->set_default_verify_paths();
        if (!options_.extraCAFileForTest.empty()) ssl_->load_verify_file(options_.extraCAFileForTest);
        ssl_->set_verify_mode(ssl::verify_peer);
        ws_.emplace(ioc_, *ssl_);
      } catch (const std::exception& e) {
        return base::Error(std::string("TLS set-up: ") + e.what());
      }
    } else {
      ws_.emplace(ioc_);
    }
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  base::Status Dial(const StreamTarget& target, const std::string& token,
                    std::chrono::milliseconds timeout) override {
    auto result = dialResult_.get_future();
    net::post(ioc_, [this, target, token, timeout] { startDial(target, token, timeout); });
    return result.get();
  }

  void StartReading(std::shared_ptr<base::StopSignal> done) override {
    net::post(ioc_, [this, done = std::move(done)]() mutable {
      done_ = std::move(done);
      readNext();
    });
  }

  void WriteText(std::string text) override {
    net::post(ioc_, [this, text = std::move(text)]() mutable {
      if (writing_ || !socket().is_open()) return;
      writing_ = true;
      writeBuffer_ = std::move(text);
      ws_->text(true);
      ws_->async_write(net::buffer(writeBuffer_),
                       [this](beast::error_code, std::size_t) { writing_ = false; });
    });
  }

  base::Status CloseNow() override {
    std::promise<base::Status> closed;
    auto result = closed.get_future();
    net::post(ioc_, [this, &closed] {
      // The first close reports success also when the socket is already shut (the read task ends
      // it when the client was closed before the task began); later ones report it as closed.
      if (closeCalled_) return closed.set_value(base::Error("use of closed network connection"));
      closeCalled_ = true;
      closed.set_value(closeSocket());
    });
    return result.get();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

  base::Status closeSocket() {
    if (!socket().is_open()) return {};
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);  // a peer already gone is not a failure here
    socket().close(ec);
    if (ec) return base::Error(ec.message());
    return {};
  }

  // --- dial, on the I/O thread ---

  void startDial(const StreamTarget& target, const std::string& token, std::chrono::milliseconds timeout) {
    target_ = target;
    token_ = token;
    deadline_.expires_after(timeout);
    deadline_.async_wait([this, timeout](beast::error_code ec) {
      if (ec || dialFinished_) return;
      resolver_.cancel();
      (void)closeSocket();
      finishDial(base::Error("timed out after " + std::to_string(timeout.count()) + " ms"));
    });
    resolver_.async_resolve(
        target_.host, target_.port, [this](beast::error_code ec, tcp::resolver::results_type results) {
          if (dialFinished_) return;
          if (ec) return failDial(ec);
          net::async_connect(socket(), results,
                             [this](beast::error_code ec2, const tcp::endpoint&) { onConnected(ec2); });
        });
  }

  void onConnected(beast::error_code ec) {
    if (dialFinished_) return;
    if (ec) return failDial(ec);
    if constexpr (kTLS) {
      auto& tls = ws_->next_layer();
      beast::error_code addressEc;
      net::ip::make_address(target_.host, addressEc);
      // Server name indication, for names only (SSL_set_tlsext_host_name spelled out without its C cast).
      if (addressEc && SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(target_.host.c_str())) != 1) {
        return failDial(
            beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()));
      }
      tls.set_verify_callback(ssl::host_name_verification(target_.host));
      tls.async_handshake(ssl::stream_base::client, [this](beast::error_code ec2) {
        if (dialFinished_) return;
        if (ec2) return failDial(ec2);
        startHandshake();
      });
    } else {
      startHandshake();
    }
  }

  void startHandshake() {
    ws_->set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
      req.set(beast::http::field::user_agent, "nimbrel-sync");
    }));
    token_.clear();
    ws_->read_message_max(options_.maxMessageBytes);
    ws_->async_handshake(target_.hostHeader, target_.path, [this](beast::error_code ec) {
      if (dialFinished_) return;
      if (ec) return failDial(ec);
      deadline_.cancel();
      finishDial({});
    });
  }

  void failDial(beast::error_code ec) {
    (void)closeSocket();
    deadline_.cancel();
    finishDial(base::Error(ec.message()));
  }

  void finishDial(base::Status status) {
    if (dialFinished_) return;
    dialFinished_ = true;
    dialResult_.set_value(std::move(status));
  }

  // --- read task, on the I/O thread ---

  void readNext() {
    if (done_->stopped() || retired_.stopped()) {
      (void)closeSocket();  // a connection nobody reads is not left open
      ended_ = true;
      return;
    }
    ws_->async_read(readBuffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended_ = true;
        if (!retired_.stopped()) onEnd_();
        return;
      }
      std::string text = beast::buffers_to_string(readBuffer_.data());
      readBuffer_.consume(readBuffer_.size());
      if (!retired_.stopped()) onMessage_(text);
      readNext();
    });
  }

  const WSOptions options_;
  const std::function<void(const std::string&)> onMessage_;
  const std::function<void()> onEnd_;  // the read task ended while the connection was current

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::optional<ssl::context> ssl_;
  std::optional<websocket::stream<Layer>> ws_;
  tcp::resolver resolver_{ioc_};
  net::steady_timer deadline_{ioc_};
  std::promise<base::Status> dialResult_;

  // Used on the I/O thread only.
  StreamTarget target_;
  std::string token_;
  bool dialFinished_ = false;
  std::shared_ptr<base::StopSignal> done_;
  beast::flat_buffer readBuffer_;
  std::string writeBuffer_;
  bool writing_ = false;
  bool closeCalled_ = false;

  std::thread thread_;  // last: started after everything it uses exists
};

}  // namespace

WSClient::WSClient(std::string serverURL, TokenSource token, WSOptions options)
    : serverURL_(std::move(serverURL)),
      token_(std::move(token)),
      options_(std::move(options)),
      done_(std::make_shared<base::StopSignal>()) {}

WSClient::~WSClient() {
  (void)Close();
  tasks_.Wait();
  std::shared_ptr<Connection> last;
  {
    base::MutexLock lock(mu_);
    last = std::move(conn_);
  }
}

base::Status WSClient::Connect() {
  std::shared_ptr<Connection> replaced;  // closed and released after mu_ is let go
  base::Status status = [&]() -> base::Status {
    base::MutexLock lock(mu_);
    auto token = token_();
    if (!token) return token.error().Wrap("get access token");

    auto target = parseStreamURL(EventStreamURL(serverURL_));
    if (!target) return target.error().Wrap("websocket dial");
    auto onMessage = [this](const std::string& text) { handleMessage(text); };
    auto onEnd = [this] { connectionEnded(); };
    std::shared_ptr<Connection> conn;
    base::Status init;
    if (target->tls) {
      auto c = std::make_shared<StreamConnection<true>>(options_, onMessage, onEnd);
      init = c->Init();
      conn = std::move(c);
    } else {
      auto c = std::make_shared<StreamConnection<false>>(options_, onMessage, onEnd);
      init = c->Init();
      conn = std::move(c);
    }
    if (!init) return init.error().Wrap("websocket dial");
    if (auto dialled = conn->Dial(*target, *token, options_.dialTimeout); !dialled) {
      return dialled.error().Wrap("websocket dial");
    }

    replaced = std::move(conn_);
    conn_ = conn;
    // Connected after Close: the tasks end at once, and the connection never counts as up (it
    // could otherwise read as connected until its reading task has seen the end).
    connected_ = !done_->stopped();
    if (done_->stopped()) conn->Retire();
    conn->StartReading(done_);
    base::Go(tasks_, [this, conn, done = done_] { heartbeat(conn, done); });
    return {};
  }();
  if (replaced) {
    replaced->Retire();
    (void)replaced->CloseNow();
  }
  return status;
}

base::Status WSClient::Close() {
  base::MutexLock lock(mu_);
  done_->Stop();
  connected_ = false;
  if (!conn_) return {};
  conn_->Retire();
  return conn_->CloseNow();
}

base::Status WSClient::Reconnect(int maxAttempts) {
  std::shared_ptr<Connection> old;
  std::shared_ptr<base::StopSignal> done;
  {
    base::MutexLock lock(mu_);
    old = std::move(conn_);
    connected_ = false;
    done_ = std::make_shared<base::StopSignal>();
    done = done_;
  }
  if (old) {
    old->Retire();
    (void)old->CloseNow();
    old.reset();
  }

  auto pause = options_.firstReconnectPause;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    if (Connect()) return {};
    if (done->WaitFor(pause))
      return base::Error("failed to reconnect: client closed", base::ErrorCode::kCancelled);
    pause = std::min(pause * 2, options_.maxReconnectPause);
  }
  return base::Error("failed to reconnect after " + std::to_string(maxAttempts) + " attempts");
}

void WSClient::Reopen() {
  base::MutexLock lock(mu_);
  if (done_->stopped()) done_ = std::make_shared<base::StopSignal>();
}

bool WSClient::IsConnected() const {
  base::MutexLock lock(mu_);
  return connected_ && conn_ && !conn_->ended();
}

void WSClient::handleMessage(const std::string& text) {
  auto envelope = protocol::DecodeEnvelope(text);
  if (!envelope) return;
  if (envelope->Type == "connected") {
    base::Out("WebSocket connected to sync events\n");
  } else if (envelope->Type == "file_change") {
    if (!envelope->Data.starts_with("{")) return;  // absent, null or not a record
    auto change = protocol::DecodeFileChange(envelope->Data);
    if (!change) return;
    (void)deliver(std::move(*change));  // a change that did not fit is counted as dropped
  }
}

bool WSClient::deliver(protocol::FileChange change) {
  base::MutexLock sink(sinkMu_);
  if (sink_ != nullptr) {
    sink_->change(std::move(change));
    return true;
  }
  if (events_.TryPush(std::move(change))) return true;
  ++dropped_;  // the engine's catch-up brings it in
  return false;
}

void WSClient::connectionEnded() {
  // On the I/O thread, which never takes mu_: the connection was not retired (closed or replaced)
  // when its read failed, and IsConnected reads it as ended from now on.
  base::MutexLock sink(sinkMu_);
  if (sink_ != nullptr && sink_->down) sink_->down();
}

void WSClient::SetSink(const Sink* sink) {
  base::MutexLock lock(sinkMu_);
  sink_ = sink;
}

void WSClient::heartbeat(std::shared_ptr<Connection> conn, std::shared_ptr<base::StopSignal> done) {
  while (!conn->retired().WaitFor(options_.heartbeatInterval)) {
    if (done->stopped()) return;
    base::MutexLock lock(mu_);
    if (conn_ == conn && connected_ && !conn->ended()) conn->WriteText(protocol::EncodeHeartbeat());
  }
}

}  // namespace remote
