/*
 * Drives the event-stream client against test servers and checks what a caller can observe: queued
 * changes, the connected flag, error texts and what reaches the server. A message sent by the
 * server is parsed on the client's read thread and lands in Events(), where the test pops it.
 * Because that happens on other threads, the tests wait with deadlines (WaitForSessions, PopFor,
 * eventually) before they assert. Servers and token sources are declared before the client that
 * uses them, so the client's destructor joins its threads while both still exist.
 */
#include "remote/websocket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "tls_server.h"
#include "ws_test_server.h"

using namespace std::chrono_literals;


namespace remote {
namespace {

using ::testing::WsTestServer;

// Polls a condition that has no event of its own to wait on, up to a deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 5s) {
  // The condition is tested before the clock on each round, so it runs at least once, and one that
  // turns true during the last sleep still counts as success.
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The number goes into both seq and path, so change(10) carries seq 10 and path "/f10" and a
// mix-up of records shows in either field.
std::string change(int64_t seq) {
  return R"({"type":"file_change","data":{"seq":)" + std::to_string(seq) + R"(,"path":"/f)" +
         std::to_string(seq) + R"(","changeType":"create","isDirectory":false,"createdAt":"t"}})";
}

// The returned closure points back at this object, so it must outlive each client built from it.
// The count is atomic because Reconnect may ask for a token on another thread.
struct Tokens {
  std::atomic<int> calls{0};
  TokenSource source() {
    return [this]() -> base::Result<std::string> {
      ++calls;
      return std::string("tok-SECRET");
    };
  }
};

// With a first pause of 10 ms, repeated failures wait 10, 20, 40 ms instead of whole seconds.
WSOptions fastOptions() {
  WSOptions o;
  o.dialTimeout = 2s;
  o.firstReconnectPause = 10ms;
  return o;
}

TEST(EventStreamURL, DerivesSchemeAndPath) {
  const struct {
    std::string_view server, stream;
  } kCases[] = {
      {"https://sync.example.com:8443", "wss://sync.example.com:8443/api/v1/sync/events"},
      {"http://localhost", "ws://localhost/api/v1/sync/events"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080//api/v1/sync/events"},
      {"ftp://host", "ftp://host/api/v1/sync/events"},
      {"https://a/?next=http://b", "wss://a/?next=ws://b/api/v1/sync/events"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(EventStreamURL(c.server), c.stream);
  }
}

// Everything travels over one connection and is handled in order, so the first popped change being
// 10 proves that none of the malformed or unknown messages before it was queued.
TEST(WSClient, DeliversChangesAndSkipsWhatIsNotAChange) {
  WsTestServer server;
  Tokens tokens;
  WSClient client(server.BaseURL(), tokens.source(), fastOptions());
  ASSERT_TRUE(client.Connect());
  EXPECT_TRUE(client.IsConnected());
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  EXPECT_EQ(server.Targets().at(0), "/api/v1/sync/events");
  EXPECT_EQ(server.Authorizations().at(0), "Bearer tok-SECRET");

  ::testing::internal::CaptureStdout();
  for (std::string_view message : {
           std::string_view("not json"),
           std::string_view(R"({"data":{"seq":1}})"),
           std::string_view(R"([1,2])"),
           std::string_view(R"({"type":"file_change","data":{"seq":"2"}})"),
           std::string_view(R"({"type":"file_change","data":null})"),
           std::string_view(R"({"type":"file_change"})"),
           std::string_view(R"({"type":"pong"})"),
           std::string_view(R"({"type":"something_new","data":{"seq":3}})"),
           std::string_view(R"({"type":"connected","data":{"userId":"u"}})"),
       }) {
    ASSERT_TRUE(server.Send(message));
  }
  ASSERT_TRUE(server.Send(change(10)));
  // A binary frame must be treated like a text frame with the same content.
  ASSERT_TRUE(server.Send(change(11), /*binary=*/true));
  // Unlike the earlier "connected" message this one has no data, yet it must print its line as
  // well, hence two lines in the expected output.
  ASSERT_TRUE(server.Send(R"({"type":"connected"})"));
  ASSERT_TRUE(server.Send(change(12)));

  for (int64_t want : {10, 11, 12}) {
    auto got = client.Events().PopFor(5s);
    ASSERT_TRUE(got) << "change " << want;
    EXPECT_EQ(got->Seq, want);
    EXPECT_EQ(got->Path, "/f" + std::to_string(want));
  }
  // Change 12 was sent last and has been popped, so both "connected" messages have been handled
  // and the captured output is complete.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WebSocket connected to sync events\nWebSocket connected to sync events\n");
  EXPECT_EQ(client.Events().size(), 0u);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(tokens.calls, 1);
}

TEST(WSClient, FullQueueDropsChangesWithoutStallingTheStream) {
  WsTestServer server;
  Tokens tokens;
  WSClient client(server.BaseURL(), tokens.source(), fastOptions());
  ASSERT_TRUE(client.Connect());
  for (int seq = 1; seq <= 300; ++seq) ASSERT_TRUE(server.Send(change(seq)));
  // The server's close arrives after every change sent before it, so once the client sees the
  // connection end it has handled all 300.
  server.DropSessions();
  ASSERT_TRUE(eventually([&] { return !client.IsConnected(); }));
  // Nobody pops during the burst, so changes 1 to 256 fill the queue and the other 44 are counted
  // as dropped.
  EXPECT_EQ(client.Events().size(), WSClient::kEventsCapacity);
  EXPECT_EQ(client.DroppedEvents(), 300u - WSClient::kEventsCapacity);

  ASSERT_TRUE(client.Events().PopFor(1s));  // the engine takes one: room for the next change
  // The queue belongs to the client and not to the connection, so the 255 changes still waiting
  // survive the reconnect.
  ASSERT_TRUE(client.Reconnect(3));
  ASSERT_TRUE(server.WaitForSessions(2, 5s));
  ASSERT_TRUE(server.Send(change(1000)));
  ASSERT_TRUE(eventually([&] { return client.Events().size() == WSClient::kEventsCapacity; }));
  // The queue now holds 2 to 256 followed by 1000. Changes 257 to 300 are missing because a full
  // queue refuses the newcomer and keeps what it already has.
  for (int64_t want = 2; want <= 256; ++want) ASSERT_EQ(client.Events().PopFor(1s)->Seq, want);
  EXPECT_EQ(client.Events().PopFor(1s)->Seq, 1000);
}

TEST(WSClient, SendsHeartbeats) {
  WsTestServer server;
  Tokens tokens;
  WSOptions options = fastOptions();
  options.heartbeatInterval = 20ms;
  WSClient client(server.BaseURL(), tokens.source(), options);
  ASSERT_TRUE(client.Connect());
  // Waiting for three pings and not one shows that the heartbeat repeats.
  ASSERT_TRUE(server.WaitForReceived(3, 5s));
  for (const auto& frame : server.Received()) EXPECT_EQ(frame, R"({"type":"ping"})");
  EXPECT_TRUE(client.IsConnected());
}

TEST(WSClient, DialFailures) {
  WsTestServer refusing(WsTestServer::Mode::kRefuse);
  WsTestServer silent(WsTestServer::Mode::kSilent);
  std::string closedPort;
  {
    // This server lives just long enough to yield an address. Once the block ends nothing listens
    // there, which is what the "closed port" case needs.
    WsTestServer gone;
    closedPort = gone.BaseURL();
  }
  const struct {
    std::string name, serverURL;
    bool tokenOK;
    std::string error;
  } kCases[] = {
      {"refused handshake", refusing.BaseURL(), true,
       "websocket dial: The WebSocket handshake was declined by the remote peer"},
      {"silent server", silent.BaseURL(), true, "websocket dial: timed out after 300 ms"},
      {"closed port", closedPort, true, "websocket dial: Connection refused"},
      {"other scheme", "ftp://127.0.0.1:1", true, "websocket dial: malformed ws or wss URL"},
      {"no host", "http://:80", true, "websocket dial: malformed ws or wss URL: no host"},
      {"plain server behind wss", "https://" + refusing.BaseURL().substr(7), true, "websocket dial: "},
      {"no token", refusing.BaseURL(), false,
       "get access token: not authenticated: no refresh token available"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One call is expected in every case, including the malformed URLs, so the token is requested
    // before the URL is examined.
    std::atomic<int> calls{0};
    WSOptions options = fastOptions();
    // The "silent server" case expects this number in its error text, so the two must change
    // together.
    options.dialTimeout = 300ms;
    WSClient client(
        c.serverURL,
        [&]() -> base::Result<std::string> {
          ++calls;
          if (!c.tokenOK) return base::Error("not authenticated: no refresh token available");
          return std::string("tok-SECRET");
        },
        options);
    auto started = std::chrono::steady_clock::now();
    auto status = client.Connect();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.error)) << status.error().message();
    EXPECT_EQ(status.error().message().find("SECRET"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(calls, 1);  // a refused handshake asks for no new token
    EXPECT_FALSE(client.IsConnected());
  }
}

// No case can connect, since the server speaks TLS but not WebSocket. The error text tells how far
// the dial came: a certificate failure means TLS stopped it, a declined handshake means
// verification passed.
TEST(WSClient, SecureStreamVerifiesTheCertificateAndHost) {
  ::testing::SelfSignedTlsServer tls;
  ASSERT_GT(tls.port(), 0) << "openssl s_server did not start";
  const std::string port = std::to_string(tls.port());
  const struct {
    std::string name, serverURL;
    bool trustCA;
    std::string error;
  } kCases[] = {
      {"untrusted certificate", "https://127.0.0.1:" + port, false,
       "websocket dial: certificate verify failed"},
      {"trusted, but another host name", "https://localhost:" + port, true,
       "websocket dial: certificate verify failed"},
      // Verified: TLS completes and the plain web page then fails the WebSocket handshake.
      {"trusted", "https://127.0.0.1:" + port, true, "websocket dial: The WebSocket handshake was declined"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WSOptions options = fastOptions();
    // The certificate is self-signed, so it serves as its own authority.
    if (c.trustCA) options.extraCAFileForTest = tls.cert();
    Tokens tokens;
    WSClient client(c.serverURL, tokens.source(), options);
    auto status = client.Connect();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.error)) << status.error().message();
  }
}

TEST(WSClient, LostConnectionIsReportedOnlyThroughIsConnected) {
  WsTestServer server;
  Tokens tokens;
  WSClient client(server.BaseURL(), tokens.source(), fastOptions());
  ASSERT_TRUE(client.Connect());
  server.DropSessions();
  ASSERT_TRUE(eventually([&] { return !client.IsConnected(); }));
  // The queue stays open after a lost connection, so a consumer can keep waiting on it across a
  // reconnect.
  EXPECT_FALSE(client.Events().closed());
  EXPECT_TRUE(client.Close());  // the socket is still ours to close
}

TEST(WSClient, OversizedMessageEndsTheConnection) {
  WsTestServer server;
  Tokens tokens;
  WSOptions options = fastOptions();
  options.maxMessageBytes = 1024;
  WSClient client(server.BaseURL(), tokens.source(), options);
  ASSERT_TRUE(client.Connect());
  // The body exceeds the 1024 byte limit. A "pong" of normal size would simply be skipped, so the
  // connection can end here only because of the size.
  ASSERT_TRUE(server.Send(R"({"type":"pong","data":")" + std::string(4096, 'x') + "\"}"));
  ASSERT_TRUE(eventually([&] { return !client.IsConnected(); }));
  EXPECT_EQ(client.Events().size(), 0u);
}

TEST(WSClient, CloseStopsAndClosesOnce) {
  WsTestServer server;
  Tokens tokens;
  WSClient never(server.BaseURL(), tokens.source(), fastOptions());
  EXPECT_TRUE(never.Close());  // nothing to close

  WSClient client(server.BaseURL(), tokens.source(), fastOptions());
  ASSERT_TRUE(client.Connect());
  auto closed = client.Close();
  EXPECT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(server.WaitForClientGone(5s));
  // The first Close keeps the connection object, so the second one finds a socket that is already
  // closed instead of reporting success as the never-connected client does.
  auto again = client.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "use of closed network connection");

  // Connecting after Close leaves no open connection behind: its tasks end at once.
  ASSERT_TRUE(client.Connect());
  // The handshake still completes, so the server counts a second session before the client drops
  // it. Reopen or Reconnect is needed to get a lasting connection after Close.
  ASSERT_TRUE(server.WaitForSessions(2, 5s));
  EXPECT_TRUE(server.WaitForClientGone(5s));
  EXPECT_FALSE(client.IsConnected());
}

TEST(WSClient, ReconnectReplacesTheConnection) {
  WsTestServer server;
  Tokens tokens;
  WSOptions options = fastOptions();
  options.heartbeatInterval = 20ms;
  WSClient client(server.BaseURL(), tokens.source(), options);

  // Zero attempts is a failure even when there was no connection to replace.
  auto none = client.Reconnect(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to reconnect after 0 attempts");

  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(server.WaitForSessions(1, 5s));
  auto zero = client.Reconnect(0);  // closes the current connection, makes no attempt
  ASSERT_FALSE(zero);
  EXPECT_TRUE(server.WaitForClientGone(5s));
  EXPECT_FALSE(client.IsConnected());

  ASSERT_TRUE(client.Reconnect(2));
  ASSERT_TRUE(server.WaitForSessions(2, 5s));
  // This time the connection being replaced is still live, with its read and heartbeat tasks
  // running.
  ASSERT_TRUE(client.Reconnect(2));
  ASSERT_TRUE(server.WaitForSessions(3, 5s));
  // The replaced connections' tasks ended without touching the new one.
  ASSERT_TRUE(server.Send(change(5)));
  ASSERT_TRUE(client.Events().PopFor(5s));
  EXPECT_TRUE(client.IsConnected());
  // Earlier connections may have sent pings too, so only growth from this point shows that the
  // current heartbeat is running.
  auto pings = server.Received().size();
  ASSERT_TRUE(server.WaitForReceived(pings + 2, 5s));
  EXPECT_TRUE(client.IsConnected());
}

TEST(WSClient, ReconnectGivesUpAfterItsAttemptsOrAtClose) {
  WsTestServer server(WsTestServer::Mode::kRefuse);
  Tokens tokens;
  WSClient client(server.BaseURL(), tokens.source(), fastOptions());
  auto failed = client.Reconnect(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to reconnect after 3 attempts");
  // Refused handshakes are recorded as well, so this counts the dials actually made.
  EXPECT_EQ(server.Targets().size(), 3u);

  WSOptions slow = fastOptions();
  // Even if capped at the default 30 seconds, this pause outlasts the 5 second wait below, so the
  // result arrives in time only if Close interrupts it.
  slow.firstReconnectPause = 1h;
  WSClient waiting(server.BaseURL(), tokens.source(), slow);
  auto result = std::async(std::launch::async, [&] { return waiting.Reconnect(5); });
  // Three requests came from the first client; the fourth is this client's first attempt.
  ASSERT_TRUE(eventually([&] { return server.Targets().size() == 4; }));
  EXPECT_TRUE(waiting.Close());
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto cancelled = result.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorCode::kCancelled));
}

}  // namespace
}  // namespace remote
