#include <deque>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "beast_session.h"
#include "wire.h"

namespace server::detail {
namespace {

namespace websocket = beast::websocket;

constexpr std::size_t kMaxIncomingMessage = 64 * 1024;
constexpr int kSocketSendBuffer = 64 * 1024;

template <class Next>
class EventSession : public std::enable_shared_from_this<EventSession<Next>> {
 public:
  EventSession(Next&& next, User user, const StreamSettings& settings, std::shared_ptr<void> slot)
      : ws_(std::move(next)),
        user_(std::move(user)),
        feed_(*settings.feed),
        capacity_(settings.queue_capacity),
        slot_(std::move(slot)) {}

  ~EventSession() {
    if (subscription_ != 0) feed_.Unsubscribe(subscription_);
  }

  void Run(http::request<http::empty_body> request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket layer keeps its own timeouts
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxIncomingMessage);
    // A small kernel buffer keeps a stalled device's backlog in our bounded queue, where it is noticed,
    // instead of in megabytes of socket memory.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kSocketSendBuffer),
                                                     ignored);
    ws_.async_accept(request_, beast::bind_front_handler(&EventSession::onAccept, this->shared_from_this()));
  }

  // Called on any thread; the message joins the queue on the session's strand.
  void Offer(std::shared_ptr<const std::string> message) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(message)]() mutable {
      self->enqueue(std::move(m));
    });
  }

 private:
  // The feed holds this sink; it must not keep the session alive after the connection ends.
  class Sink : public EventSink {
   public:
    explicit Sink(std::weak_ptr<EventSession> session) : session_(std::move(session)) {}
    void Deliver(std::shared_ptr<const std::string> message) override {
      if (auto s = session_.lock()) s->Offer(std::move(message));
    }
    void Close() override {
      auto s = session_.lock();
      if (!s) return;
      net::post(s->ws_.get_executor(), [s] { s->drop("closed by a fault rule"); });
    }

   private:
    std::weak_ptr<EventSession> session_;
  };

  void onAccept(beast::error_code ec) {
    if (ec) return;
    subscription_ = feed_.Subscribe(user_.id, std::make_shared<Sink>(this->weak_from_this()));
    enqueue(std::make_shared<const std::string>(wire::ConnectedEvent(user_)));
    doRead();
  }

  void enqueue(std::shared_ptr<const std::string> message) {
    if (dropped_) return;
    if (queue_.size() >= capacity_) {
      // The device is not reading: drop the stream rather than buffer without bound. It reconnects
      // and fetches what it missed from the change log.
      return drop("send queue full");
    }
    queue_.push_back(std::move(message));
    if (!writing_) doWrite();
  }

  void drop(const char* why) {
    if (dropped_) return;
    dropped_ = true;
    base::Out("event stream of user " + user_.id + " dropped: " + why + "\n");
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&EventSession::onWrite, this->shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      queue_.clear();
      dropped_ = true;
      return;
    }
    queue_.pop_front();
    if (!queue_.empty() && !dropped_) doWrite();
  }

  void doRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&EventSession::onRead, this->shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return;  // closed by the device, broken, or timed out: the session ends with its last handler
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    try {
      auto j = nlohmann::json::parse(text);
      if (j.is_object() && j.value("type", std::string()) == "ping") {
        enqueue(std::make_shared<const std::string>(wire::PongEvent()));
      }
    } catch (const nlohmann::json::exception&) {
      // Not JSON: nothing to answer.
    }
    doRead();
  }

  websocket::stream<Next> ws_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  const User user_;
  ChangeFeed& feed_;
  const std::size_t capacity_;
  std::uint64_t subscription_ = 0;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool dropped_ = false;
  std::shared_ptr<void> slot_;  // the connection's place under the service's connection cap
};

}  // namespace

void RunEventStream(beast::tcp_stream stream, http::request<http::empty_body> request, User user,
                    const StreamSettings& settings, std::shared_ptr<void> slot) {
  std::make_shared<EventSession<beast::tcp_stream>>(std::move(stream), std::move(user), settings,
                                                    std::move(slot))
      ->Run(std::move(request));
}

void RunEventStream(beast::ssl_stream<beast::tcp_stream> stream, http::request<http::empty_body> request,
                    User user, const StreamSettings& settings, std::shared_ptr<void> slot) {
  std::make_shared<EventSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(stream), std::move(user),
                                                                       settings, std::move(slot))
      ->Run(std::move(request));
}

}  // namespace server::detail
