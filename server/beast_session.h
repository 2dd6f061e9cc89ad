#pragma once

// Boost.Beast is heavy to compile: only http_server.cpp and event_stream.cpp include this header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // before Asio, which needs it with this compiler

#include "change_feed.h"
#include "records.h"

namespace server::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

struct StreamSettings {
  ChangeFeed* feed = nullptr;
  std::size_t queue_capacity = 256;
};

// Completes the WebSocket handshake of an authenticated upgrade request and serves the event stream:
// a "connected" message, then every change of the user's store as a "file_change" message, and a
// "pong" for each {"type":"ping"}. Each stream has a bounded send queue; a stream whose queue is full
// is closed, so one stalled device never holds up the others (it catches up from the change log).
// `slot` is kept as long as the stream lives (the connection's place under the connection cap).
void RunEventStream(beast::tcp_stream stream, http::request<http::empty_body> request, User user,
                    const StreamSettings& settings, std::shared_ptr<void> slot);
void RunEventStream(beast::ssl_stream<beast::tcp_stream> stream, http::request<http::empty_body> request,
                    User user, const StreamSettings& settings, std::shared_ptr<void> slot);

}  // namespace server::detail
