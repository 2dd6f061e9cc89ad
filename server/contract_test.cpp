// Contract tests: the real nimbrel-server on loopback, driven over HTTP, HTTPS and WebSocket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>  // before Asio

#include "base/bounded_queue.h"
#include "crypto.h"
#include "postgres_launcher.h"
#include "server_launcher.h"

namespace server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;
using ::testing::PostgresProcess;
using ::testing::ServerProcess;

// The default patience for raw reads, queued messages and polling loops. A wait ends as soon as
// its condition holds, so the ten seconds are spent in full only when something expected does not
// arrive.
constexpr auto kWait = std::chrono::seconds(10);
// StartServer() creates this account on each server it starts, and Login() signs in to it unless
// told otherwise.
const std::string kEmail = "ada@example.com";
const std::string kPassword = "correct horse battery";

// Host and port stay text because both the resolver and the Host header take them that way; the
// target keeps its query string, which holds the signature of a pre-signed URL.
struct Url {
  bool tls = false;
  std::string host, port, target;
};

Url parseUrl(const std::string& url) {
  Url u;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = url.substr(8);
  } else {
    rest = url.substr(7);
  }
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  // A request line needs a target, so a bare base URL such as the server's own asks for "/". In
  // that case slash is npos and the substr above has taken the whole rest.
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  u.host = hostport.substr(0, colon);
  u.port = hostport.substr(colon + 1);
  return u;
}

// Copies of what the tests look at, so an Answer outlives the connection and the response it came
// from. A missing Retry-After header leaves retry_after empty.
struct Answer {
  int status = 0;
  std::string body;
  std::string retry_after;  // the Retry-After header
  // Parses anew on each call and returns a temporary; a body that is not JSON throws. Keep the
  // result in a variable before taking references into it.
  json Json() const { return json::parse(body); }
};

// One request on a fresh connection; certificates are not checked (the tests' own are self-signed).
Answer Send(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& token = "", const std::map<std::string, std::string>& headers = {}) {
  Url u = parseUrl(url);
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  // The 11 is Beast's way of writing HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(method), u.target, 11};
  req.set(http::field::host, u.host + ":" + u.port);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  // Applied after the defaults, and set() replaces a field of the same name, so a caller can
  // override Host, Authorization or Content-Type as well as add the upgrade headers.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The two branches differ only in the stream type. Connecting, the handshake and writing throw
  // on failure, while the read reports through ec, so a broken answer becomes a failed expectation
  // that names the request.
  if (u.tls) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    // The TCP connection belongs to the lowest layer and has to exist before the TLS handshake can
    // run over it.
    beast::get_lowest_layer(stream).connect(resolver.resolve(u.host, u.port));
    stream.handshake(ssl::stream_base::client);
    http::write(stream, req);
    http::read(stream, buffer, res, ec);
  } else {
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve(u.host, u.port));
    http::write(stream, req);
    http::read(stream, buffer, res, ec);
  }
  EXPECT_FALSE(ec) << method << " " << u.target << ": " << ec.message();
  return Answer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::retry_after])};
}

// A plain TCP connection to the server for requests written byte by byte; every read has a deadline.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }
  // The object owns its descriptor, and a copy would close it a second time. It cannot be moved
  // either, which is why the tests keep groups of clients as unique_ptr.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // May be called repeatedly. Resetting fd_ keeps the destructor from closing the same number
  // again after the system may have handed it to another socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // send() may take only part of the bytes, so the rest is offered again until nothing is left.
  // False means the connection failed, though a first part may already have gone out.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the whole test program when the server cuts a request short.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the text holds `until` (empty: until the connection ends) or the deadline passes.
  std::string Read(const std::string& until = "", std::chrono::milliseconds timeout = kWait) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all the text gathered so far, so a marker split between two reads is still
    // found. With an empty marker only a break below ends the loop.
    while (until.empty() || got.find(until) == std::string::npos) {
      // The remaining time is computed again on each round from one deadline, so a server that
      // trickles bytes cannot stretch the wait beyond the timeout.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};  // polled at least once, however short the timeout
      // The time left may be negative once the deadline has passed, and poll() takes a negative
      // timeout as "wait forever"; hence the floor of 0. A timeout and a poll error both end the
      // loop with what has come so far.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the server closed its side, a negative value an error such as a reset. The text
      // received before that is returned either way.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // One request on this connection; the answer's status line and headers, and as much body as came.
  std::string Exchange(const std::string& request) {
    // A failed write and a connection closed without an answer both give an empty string, which
    // statusOf() turns into -1.
    if (!Write(request)) return "";
    return Read("\r\n\r\n");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Reads the number after the 9 characters of "HTTP/1.1 ": in "HTTP/1.1 503 Service Unavailable"
// atoi starts at the 5 and stops at the blank, giving 503. An empty or foreign answer gives -1,
// which matches no real status.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::atoi(answer.c_str() + 9);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Needs no token. It sends no "Connection: close", so under HTTP/1.1 the connection stays open
// after the answer; the test of the connection cap uses this to hold its places.
std::string health() { return "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The server's resident memory in KiB and its CPU time in clock ticks, from /proc.
long residentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:     5120 kB". Skipping the 6 characters of the label leaves atol
    // the blanks and the number, here 5120. The result is -1 when the process is gone or has no
    // such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Nanoseconds that the process's threads spent running or ready to run (waiting for a core): a
// thread that spins adds up wall time here however busy the machine is; a waiting one adds nothing.
long long busyNanoseconds(pid_t pid) {
  // Sums over the threads that exist at the moment of the call, so only the difference between two
  // calls is useful. A process that has ended gives 0, because the error code makes the directory
  // listing empty.
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long running = 0, waiting = 0;
    // The first two fields of schedstat are the time on a core and the time spent waiting for one,
    // both in nanoseconds. A thread that ended after the listing has no readable file and is
    // skipped.
    if (in >> running >> waiting) total += running + waiting;
  }
  return total;
}

// A device's event stream: a thread reads every message into a queue until the connection ends.
class EventClient {
 public:
  // Connects and completes the handshake (open() says whether it succeeded). A positive `rcvbuf` makes
  // the socket's receive buffer that small.
  explicit EventClient(const std::string& base_url, const std::string& token, int rcvbuf = 0) : ws_(ioc_) {
    Url u = parseUrl(base_url);
    tcp::resolver resolver(ioc_);
    // The socket is opened by hand because the buffer size must be set between open and connect:
    // TCP settles its window scaling while connecting, so a later change would not limit the
    // window in the same way. Only the first resolved address is tried.
    auto& sock = ws_.next_layer();
    auto endpoints = resolver.resolve(u.host, u.port);
    sock.open(endpoints.begin()->endpoint().protocol());
    if (rcvbuf > 0) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf));
    sock.connect(endpoints.begin()->endpoint());
    // The decorator adds its header while the upgrade request is being built, so it must be
    // installed before handshake(). An empty token sends no Authorization header at all.
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    // Failing to resolve or connect throws, whereas a refused upgrade is an outcome the tests ask
    // for and only leaves open_ false.
    beast::error_code ec;
    ws_.handshake(u.host + ":" + u.port, "/api/v1/sync/events", ec);
    open_ = !ec;
  }

  // Call it once, on an open stream: assigning to a reader_ that is still joinable would terminate
  // the program. Until it is called nothing is taken off the socket, which is how a stalled device
  // is imitated.
  void StartReading() {
    reader_ = std::thread([this] {
      while (true) {
        beast::flat_buffer buf;
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) break;
        messages_.Push(beast::buffers_to_string(buf.data()));
      }
      // Reached after a normal close and after an error alike. The closed queue is what lets
      // ended() tell a finished stream from a quiet one.
      messages_.Close();
    });
  }

  // Shutting the socket down makes a blocked read in the reader thread return with an error, so
  // the thread leaves its loop and can be joined. Without the join the thread would go on using
  // members being destroyed, and destroying a joinable std::thread terminates the program. A
  // client that never started reading has nothing to join.
  ~EventClient() {
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  bool open() const { return open_; }
  void Send(const std::string& text) { ws_.write(net::buffer(text)); }

  // The next message, or null when none came in time or the stream ended.
  json Next(std::chrono::milliseconds timeout = kWait) {
    // A null json stands for "no message". Indexing it with ["type"] yields another null, so a
    // test that compares the type directly fails its expectation instead of crashing.
    auto m = messages_.PopFor(timeout);
    return m ? json::parse(*m) : json();
  }
  // The next message of one type, skipping others.
  json NextOf(const std::string& type) {
    // One deadline covers the whole search, however many messages are skipped. Skipped messages
    // are lost to later calls, so the order in which a test asks for types matters.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      json m = Next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (m.is_null()) break;
      if (m["type"] == type) return m;
    }
    return json();
  }
  // Both conditions are needed: after the connection ends, the queue may still hold messages that
  // the test has not taken.
  bool ended() { return messages_.closed() && messages_.size() == 0; }
  base::BoundedQueue<std::string>& messages() { return messages_; }

 private:
  // Must stay declared before ws_, which is constructed from it and has to be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  bool open_ = false;
  std::thread reader_;
  base::BoundedQueue<std::string> messages_{100000};
};

// The fixture begins without a server. StartServer() sets server_ and url_ together, and the other
// helpers build their requests from url_, so it has to run before them.
class ContractTest : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT macros require it. A failed ASSERT leaves this helper, not
  // the test that called it.
  void StartServer(ServerProcess::Options options = {}) {
    auto s = ServerProcess::Start(options);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // By now the new server is running; the assignment then destroys the launcher of an earlier
    // one. A test may therefore call StartServer() twice to go on with different options, but must
    // read url_ again.
    server_ = std::move(*s);
    url_ = server_->baseUrl();
    ASSERT_TRUE(server_->AddUser(kEmail, kPassword).has_value());
  }

  json Login(const std::string& email = kEmail, const std::string& password = kPassword) {
    // Each call is a separate sign-in with its own session and tokens. The whole answer is
    // returned, so callers pick accessToken, refreshToken or user from it.
    Answer a =
        Send("POST", url_ + "/api/v1/auth/login", json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json();
  }

  // Asks for an upload URL and sends `bytes` to it; returns the PUT's status.
  int Upload(const std::string& token, const std::string& path, const std::string& bytes,
             const std::string& announced = "") {
    // The hash and size come from the announced text, the transfer from `bytes`. Upload(token,
    // path, "hell", "hello") thus announces 5 bytes with the hash of "hello" and sends 4. No
    // baseSha256 is sent, so this helper replaces whatever the path holds.
    const std::string& said = announced.empty() ? bytes : announced;
    Answer u = Send("POST", url_ + "/api/v1/sync/upload-url",
                    json{{"path", path},
                         {"sha256", Sha256Hex(said)},
                         {"sizeBytes", said.size()},
                         {"contentType", "application/octet-stream"}}
                        .dump(),
                    token);
    EXPECT_EQ(u.status, 200) << u.body;
    return PutRaw(u.Json()["uploadUrl"], bytes);
  }

  // Takes a URL already issued, so a test can collect several first and use them later in an order
  // of its choice. It speaks plain HTTP only. The result is -1 when no complete answer could be
  // read.
  static int PutRaw(const std::string& url, const std::string& bytes) {
    Url u = parseUrl(url);
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve(u.host, u.port));
    http::request<http::string_body> req{http::verb::put, u.target, 11};
    req.set(http::field::host, u.host);
    req.body() = bytes;
    req.prepare_payload();
    req.content_length(bytes.size());  // also "Content-Length: 0" for an empty file
    beast::error_code ec;
    http::write(stream, req, ec);  // may fail when the service cuts the upload
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    // The read overwrites the error of the write on purpose: a server that refuses an upload early
    // may break the write and still have sent its answer.
    http::read(stream, buffer, res, ec);
    return ec ? -1 : static_cast<int>(res.result_int());
  }

  // Returns an empty string both for a refused link and for an empty file; pass `status` to tell
  // them apart. That status belongs to the request for the link, while the transfer itself is
  // checked here.
  std::string Download(const std::string& token, const std::string& path, int* status = nullptr) {
    Answer d = Send("POST", url_ + "/api/v1/sync/download-url", json{{"path", path}}.dump(), token);
    if (status) *status = d.status;
    if (d.status != 200) return "";
    Answer got = Send("GET", d.Json()["downloadUrl"]);
    EXPECT_EQ(got.status, 200);
    return got.body;
  }

  // Flattens the change log to lines such as "4 move /d/z.txt from /d/x.txt", so a test compares a
  // whole history at once. `since` is exclusive: with 1, the first line is change 2.
  std::vector<std::string> Changes(const std::string& token, std::int64_t since) {
    Answer a = Send("GET", url_ + "/api/v1/sync/manifest?since=" + std::to_string(since), "", token);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    // The parsed answer needs a name: looping over a.Json()["changes"] directly would keep a
    // reference into a temporary that is already gone.
    json page = a.Json();
    for (const auto& c : page["changes"]) {
      out.push_back(std::to_string(c["seq"].get<int>()) + " " + c["changeType"].get<std::string>() + " " +
                    c["path"].get<std::string>() +
                    (c.contains("oldPath") ? " from " + c["oldPath"].get<std::string>() : ""));
    }
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string url_;
};

// Follows one session through its tokens. With a lifetime of 2 seconds, the requests that expect a
// fresh access token to work must be made soon after it was issued.
TEST_F(ContractTest, SignInRefreshRotationExpiryAndSignOut) {
  StartServer({.access_ttl_seconds = 2});
  EXPECT_EQ(
      Send("POST", url_ + "/api/v1/auth/login", json{{"email", kEmail}, {"password", "wrong"}}.dump()).status,
      401);
  json login = Login();
  EXPECT_EQ(login["user"]["email"], kEmail);
  EXPECT_FALSE(login["user"]["id"].get<std::string>().empty());
  std::string access = login["accessToken"], refresh = login["refreshToken"];
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", access).status, 200);

  // Refresh tokens rotate: the used one is dead, the new one works.
  Answer r1 = Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", refresh}}.dump());
  ASSERT_EQ(r1.status, 200) << r1.body;
  std::string access2 = r1.Json()["accessToken"], refresh2 = r1.Json()["refreshToken"];
  EXPECT_NE(access2, access);
  EXPECT_NE(refresh2, refresh);
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", refresh}}.dump()).status, 401);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", access2).status, 200);

  // Access tokens expire; the refresh token brings a working one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the token's lifetime is what is tested
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", access2).status, 401);
  Answer r2 = Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", refresh2}}.dump());
  ASSERT_EQ(r2.status, 200);
  std::string access3 = r2.Json()["accessToken"], refresh3 = r2.Json()["refreshToken"];
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", access3).status, 200);

  // Signing out ends the session: its access and refresh tokens are dead, another sign-in is not.
  std::string other = Login()["accessToken"];
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/logout", "", access3).status, 200);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", access3).status, 401);
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", refresh3}}.dump()).status, 401);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", other).status, 200);

  // The access log names each request but never a token or password.
  std::string log = server_->output();
  EXPECT_NE(log.find("POST /api/v1/auth/refresh 401"), std::string::npos) << log;
  // These travelled in different ways: the access token in a header, the refresh tokens and the
  // password in request bodies.
  for (const std::string& secret : {access, refresh, refresh3, kPassword})
    EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_TRUE(server_->Stop().has_value());
}

TEST_F(ContractTest, RecordsUploadsAndDownloads) {
  StartServer();
  std::string token = Login()["accessToken"];
  const std::string files = url_ + "/api/v1/files";
  EXPECT_EQ(
      Send("POST", files, R"({"isDirectory":false,"mimeType":"text/plain","path":"/docs/a.txt"})", token)
          .status,
      201);
  // The same path again is a conflict, even though the first request recorded only a name and no
  // content.
  EXPECT_EQ(
      Send("POST", files, R"({"isDirectory":false,"mimeType":"text/plain","path":"/docs/a.txt"})", token)
          .status,
      409);
  EXPECT_EQ(Send("POST", files, R"({"isDirectory":false,"mimeType":"","path":"/docs/../a"})", token).status,
            400);

  // A body that is not what was announced is refused and stores nothing.
  EXPECT_EQ(Upload(token, "/docs/a.txt", "hellO", "hello"), 400);
  EXPECT_EQ(Upload(token, "/docs/a.txt", "hell", "hello"), 400);
  EXPECT_EQ(Upload(token, "/docs/a.txt", "hello!", "hello"), 400);
  // The record made above without content is not listed either, so the list stays empty until an
  // upload succeeds.
  EXPECT_TRUE(Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["files"].empty());

  ASSERT_EQ(Upload(token, "/docs/a.txt", "hello"), 200);
  EXPECT_EQ(Download(token, "/docs/a.txt"), "hello");
  // 3,145,735 bytes, deliberately no multiple of a block size. A mark every 4096 bytes ('a', 'o',
  // 'c' and so on) makes neighbouring blocks differ, so blocks swapped or repeated in transit
  // would change the content.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(Upload(token, "/docs/a.txt", big), 200);
  EXPECT_EQ(Download(token, "/docs/a.txt"), big);

  json manifest = Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json();
  EXPECT_EQ(manifest["type"], "full");
  // The cursor is the number of the last change. Only the two successful uploads count; the record
  // without content and the refused uploads took no number.
  EXPECT_EQ(manifest["cursor"], 2);
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["sha256"], Sha256Hex(big));
  EXPECT_EQ(manifest["files"][0]["sizeBytes"], big.size());
  // The type sent with the upload replaced the "text/plain" of the first record.
  EXPECT_EQ(manifest["files"][0]["mimeType"], "application/octet-stream");
  EXPECT_EQ(Changes(token, 0), (std::vector<std::string>{"1 create /docs/a.txt", "2 update /docs/a.txt"}));
  EXPECT_EQ(Changes(token, 1), std::vector<std::string>{"2 update /docs/a.txt"});

  // Pre-signed URLs need no token but a valid signature.
  Answer d = Send("POST", url_ + "/api/v1/sync/download-url", R"({"path":"/docs/a.txt"})", token);
  std::string link = d.Json()["downloadUrl"];
  EXPECT_EQ(link.rfind(url_ + "/storage/download?", 0), 0u);
  // Replaces the last two characters by "00", or by "11" if they already are "00", so the forged
  // link differs from the real one whatever the signature was.
  std::string forged = link.substr(0, link.size() - 2) + (link.substr(link.size() - 2) == "00" ? "11" : "00");
  EXPECT_EQ(Send("GET", forged).status, 403);
  EXPECT_EQ(Send("GET", url_ + "/storage/download").status, 403);
  int status = 0;
  Download(token, "/docs/missing.txt", &status);
  EXPECT_EQ(status, 404);

  EXPECT_EQ(Send("POST", url_ + "/api/v1/sync/cursor", R"({"cursor":2,"deviceId":"device-1"})", token).status,
            200);
  std::string log = server_->output();
  EXPECT_NE(log.find("PUT /storage/upload 200"), std::string::npos);
  EXPECT_EQ(log.find("&s="), std::string::npos);  // signatures stay out of the log
}

// Builds a small tree through both the HTTP interface and the administrative commands, then checks
// that the two write to one numbered change log.
TEST_F(ContractTest, FolderDeletionAndMoves) {
  StartServer();
  std::string token = Login()["accessToken"];
  ASSERT_EQ(
      Send("POST", url_ + "/api/v1/files", R"({"isDirectory":true,"mimeType":"","path":"/d"})", token).status,
      201);
  ASSERT_EQ(Upload(token, "/d/x.txt", "x"), 200);
  // The parent /d/sub is never created explicitly, and the log expected below has no entry for it.
  ASSERT_TRUE(server_->PutFile(kEmail, "/d/sub/y.txt", "y").has_value());
  ASSERT_TRUE(server_->MoveFile(kEmail, "/d/x.txt", "/d/z.txt").has_value());
  EXPECT_EQ(Download(token, "/d/z.txt"), "x");

  // Deleting the folder logs one deletion for each file below it and then one for the folder
  // itself, numbers 5 to 7. The earlier move is a single change, not a deletion and a creation.
  Answer del = Send("DELETE", url_ + "/api/v1/sync/delete", R"({"path":"/d"})", token);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Changes(token, 0),
            (std::vector<std::string>{"1 create /d", "2 create /d/x.txt", "3 create /d/sub/y.txt",
                                      "4 move /d/z.txt from /d/x.txt", "5 delete /d/z.txt",
                                      "6 delete /d/sub/y.txt", "7 delete /d"}));
  EXPECT_TRUE(Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["files"].empty());
  // Deleting again is harmless; the administrative commands report what they could not do.
  EXPECT_EQ(Send("DELETE", url_ + "/api/v1/sync/delete", R"({"path":"/d"})", token).status, 200);
  EXPECT_FALSE(server_->RemoveFile(kEmail, "/d").has_value());
  EXPECT_FALSE(server_->MoveFile(kEmail, "/nothing", "/else").has_value());
  EXPECT_FALSE(server_->PutFile("nobody@example.com", "/a", "a").has_value());
  EXPECT_FALSE(server_->PutFile(kEmail, "/../escape", "a").has_value());
}

TEST_F(ContractTest, EventStreamsPushEveryChangeToEveryStreamOfTheUser) {
  StartServer();
  ASSERT_TRUE(server_->AddUser("bob@example.com", "bob password").has_value());
  std::string ada = Login()["accessToken"];
  std::string bob = Login("bob@example.com", "bob password")["accessToken"];

  // The handshake checks the bearer token before the upgrade.
  const std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                      {"Upgrade", "websocket"},
                                                      {"Sec-WebSocket-Version", "13"},
                                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (std::string bad : {std::string(), std::string("not-a-token")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/events", "", bad, upgrade).status, 401);
    EXPECT_FALSE(EventClient(url_, bad).open());
  }

  EventClient a1(url_, ada), a2(url_, ada), b(url_, bob);
  ASSERT_TRUE(a1.open() && a2.open() && b.open());
  for (EventClient* c : {&a1, &a2, &b}) {
    c->StartReading();
    // Taking the greeting off each queue here matters later, where Next() expects the very next
    // message to be the reply to a ping.
    EXPECT_EQ(c->Next()["type"], "connected");
  }

  ASSERT_EQ(Upload(ada, "/from-rest.txt", "rest"), 200);
  ASSERT_TRUE(server_->PutFile(kEmail, "/from-admin.txt", "admin").has_value());
  ASSERT_TRUE(server_->PutFile("bob@example.com", "/bobs.txt", "bob").has_value());
  for (EventClient* c : {&a1, &a2}) {
    json first = c->NextOf("file_change");
    EXPECT_EQ(first["data"]["seq"], 1);
    EXPECT_EQ(first["data"]["path"], "/from-rest.txt");
    EXPECT_EQ(first["data"]["changeType"], "create");
    EXPECT_EQ(first["data"]["sha256"], Sha256Hex("rest"));
    EXPECT_EQ(first["data"]["sizeBytes"], 4);
    EXPECT_FALSE(first["data"]["isDirectory"].get<bool>());
    EXPECT_FALSE(first["data"]["createdAt"].get<std::string>().empty());
    json second = c->NextOf("file_change");
    EXPECT_EQ(second["data"]["seq"], 2);
    EXPECT_EQ(second["data"]["path"], "/from-admin.txt");
  }
  // Bob's stream carries Bob's change only.
  json bobs = b.NextOf("file_change");
  EXPECT_EQ(bobs["data"]["path"], "/bobs.txt");
  // Changes are numbered per account: Bob's first is 1 although Ada's log already holds two.
  EXPECT_EQ(bobs["data"]["seq"], 1);

  a1.Send(R"({"type":"ping"})");
  EXPECT_EQ(a1.Next()["type"], "pong");
  // The pong that follows proves two things: the stream survived the bad message, and nothing was
  // sent in reply to it, since Next() would have returned that first.
  a1.Send("not json");  // ignored; the stream stays open
  a1.Send(R"({"type":"ping"})");
  EXPECT_EQ(a1.Next()["type"], "pong");

  // The service stops cleanly with streams open.
  EXPECT_TRUE(server_->Stop().has_value());
  // Both changes were already taken from a2, so nothing is left to read. Null alone could also
  // mean a timeout; ended() rules that out.
  EXPECT_TRUE(a2.Next().is_null());
  EXPECT_TRUE(a2.ended());
}

// History over the real service: versions written by a named device, a deletion, restores by the
// administrative command and by a device, each reaching the other devices as a change.
TEST_F(ContractTest, HistoryTrashAndRestoreReachEveryDevice) {
  StartServer();
  const std::string device = "0b5e1c7a-3f2d-4e8b-9a6c-1d2e3f4a5b6c";
  const std::map<std::string, std::string> named = {{"X-Device-Id", device}};
  std::string token = Login()["accessToken"];
  EventClient other(url_, token);
  ASSERT_TRUE(other.open());
  other.StartReading();
  EXPECT_EQ(other.Next()["type"], "connected");
  auto upload = [&](const std::string& bytes) {
    Answer u =
        Send("POST", url_ + "/api/v1/sync/upload-url",
             json{{"path", "/docs/a.txt"}, {"sha256", Sha256Hex(bytes)}, {"sizeBytes", bytes.size()}}.dump(),
             token, named);
    ASSERT_EQ(u.status, 200) << u.body;
    ASSERT_EQ(PutRaw(u.Json()["uploadUrl"], bytes), 200);
  };
  upload("one");
  upload("two!");
  Answer del = Send("DELETE", url_ + "/api/v1/sync/delete", R"({"path":"/docs/a.txt"})", token, named);
  EXPECT_EQ(del.Json(), (json{{"deleted", 1}, {"keptDays", 30}}));

  auto versions = server_->RunCommand({"file", "versions", kEmail, "/docs/a.txt"});
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  json listed = Send("POST", url_ + "/api/v1/history/versions", R"({"path":"/docs/a.txt"})", token).Json();
  ASSERT_EQ(listed["versions"].size(), 2u);
  EXPECT_EQ(*versions, "2\t" + Sha256Hex("two!") + "\t4\t" +
                           listed["versions"][0]["createdAt"].get<std::string>() + "\t" + device + "\n1\t" +
                           Sha256Hex("one") + "\t3\t" +
                           listed["versions"][1]["createdAt"].get<std::string>() + "\t" + device + "\n");
  auto trash = server_->RunCommand({"file", "trash", kEmail});
  ASSERT_TRUE(trash.has_value());
  EXPECT_NE(trash->find("\t/docs/a.txt\t4\t" + Sha256Hex("two!") + "\t" + device + "\n"), std::string::npos)
      << *trash;

  // The operator brings back version 1; the device's stream gets it as a change.
  auto restored = server_->RunCommand({"file", "restore", kEmail, "/docs/a.txt", "--version", "1"});
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_EQ(*restored, "restored /docs/a.txt as version 3 (3 bytes)\n");
  std::vector<json> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(other.NextOf("file_change")["data"]);
  EXPECT_EQ(seen[2]["changeType"], "delete");
  // Its folder went with it (it had no record of its own), so it is made again first.
  EXPECT_EQ(seen[3]["changeType"], "create");
  EXPECT_EQ(seen[3]["path"], "/docs");
  EXPECT_TRUE(seen[3]["isDirectory"].get<bool>());
  EXPECT_EQ(seen[4]["path"], "/docs/a.txt");
  EXPECT_EQ(seen[4]["sha256"], Sha256Hex("one"));
  EXPECT_EQ(Download(token, "/docs/a.txt"), "one");
  EXPECT_EQ(*server_->RunCommand({"file", "trash", kEmail}), "");

  // A device restores version 2 over what it saw; a stale one is refused.
  json stale = {{"path", "/docs/a.txt"}, {"version", 2}, {"baseSha256", Sha256Hex("two!")}};
  EXPECT_EQ(Send("POST", url_ + "/api/v1/history/restore", stale.dump(), token).status, 409);
  stale["baseSha256"] = Sha256Hex("one");
  Answer r = Send("POST", url_ + "/api/v1/history/restore", stale.dump(), token, named);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["version"], 4);
  json update = other.NextOf("file_change")["data"];
  EXPECT_EQ(update["seq"], r.Json()["seq"]);
  EXPECT_EQ(update["changeType"], "update");
  EXPECT_EQ(Download(token, "/docs/a.txt"), "two!");
  EXPECT_EQ(*server_->RunCommand({"file", "restore", kEmail, "/docs/a.txt"}),
            "/docs/a.txt holds version 4 already\n");
}

TEST_F(ContractTest, KeepDaysZeroKeepsNoHistory) {
  StartServer({.extra_args = {"--keep-days", "0"}});
  std::string token = Login()["accessToken"];
  ASSERT_EQ(Upload(token, "/a.txt", "one"), 200);
  ASSERT_EQ(Upload(token, "/a.txt", "two"), 200);
  json listed = Send("POST", url_ + "/api/v1/history/versions", R"({"path":"/a.txt"})", token).Json();
  ASSERT_EQ(listed["versions"].size(), 1u);
  EXPECT_EQ(listed["versions"][0]["version"], 2);
  EXPECT_EQ(Send("DELETE", url_ + "/api/v1/sync/delete", R"({"path":"/a.txt"})", token).Json(),
            (json{{"deleted", 1}, {"keptDays", 0}}));
  EXPECT_EQ(Send("POST", url_ + "/api/v1/history/trash", "{}", token).Json()["entries"], json::array());
  EXPECT_EQ(
      Send("POST", url_ + "/api/v1/history/restore", R"({"path":"/a.txt","baseSha256":""})", token).status,
      404);
  EXPECT_FALSE(server_->RunCommand({"file", "restore", kEmail, "/a.txt"}).has_value());
}

TEST_F(ContractTest, ConcurrentUploadsOfOnePathLeaveOneConsistentRecord) {
  StartServer();
  std::string token = Login()["accessToken"];
  constexpr int kWriters = 6;
  std::vector<std::thread> writers;
  // Sized before the threads start. Each thread writes its own element, so no lock is needed as
  // long as the vector does not grow.
  std::vector<int> statuses(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the test leaves this scope.
    writers.emplace_back(
        [&, i] { statuses[i] = Upload(token, "/same.txt", "content " + std::to_string(i)); });
  }
  for (auto& t : writers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto log = Send("GET", url_ + "/api/v1/sync/manifest?since=0", "", token).Json();
  ASSERT_EQ(log["changes"].size(), static_cast<std::size_t>(kWriters));
  // Whichever writer came first, the numbers must run from 1 to 6 without a gap or a repeat.
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(log["changes"][i]["seq"], i + 1);
  EXPECT_EQ(log["changes"][0]["changeType"], "create");
  json files = Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["files"];
  ASSERT_EQ(files.size(), 1u);
  // Ties the listed file to the end of the log: the version that remains must be the one the last
  // change describes.
  EXPECT_EQ(files[0]["sha256"], log["changes"][kWriters - 1]["sha256"]);
  // Any writer may have come last, so only the length is compared; "content 0" to "content 5" all
  // have 9 characters.
  EXPECT_EQ(Download(token, "/same.txt").size(), std::string("content 0").size());
}

TEST_F(ContractTest, AnUploadOrDeletionOverAVersionCommittedMeanwhileIsRefused) {
  StartServer();
  std::string token = Login()["accessToken"];
  ASSERT_EQ(Upload(token, "/a.txt", "one"), 200);
  // Two devices saw "one" and each asks for a URL to replace it; both are handed one.
  auto url = [&](const std::string& path, const std::string& bytes, const std::string& base) {
    Answer u = Send(
        "POST", url_ + "/api/v1/sync/upload-url",
        json{{"path", path}, {"sha256", Sha256Hex(bytes)}, {"sizeBytes", bytes.size()}, {"baseSha256", base}}
            .dump(),
        token);
    EXPECT_EQ(u.status, 200) << u.body;
    return u.status == 200 ? u.Json()["uploadUrl"].get<std::string>() : std::string();
  };
  const std::string two = url("/a.txt", "two", Sha256Hex("one"));
  const std::string three = url("/a.txt", "three", Sha256Hex("one"));
  // The first to arrive wins; the second would replace a version its device never saw.
  EXPECT_EQ(PutRaw(two, "two"), 200);
  EXPECT_EQ(PutRaw(three, "three"), 409);
  EXPECT_EQ(Download(token, "/a.txt"), "two");
  // The winner's retry (its answer lost) succeeds and changes nothing.
  EXPECT_EQ(PutRaw(two, "two"), 200);
  EXPECT_EQ(Changes(token, 0), (std::vector<std::string>{"1 create /a.txt", "2 update /a.txt"}));

  // The same for two devices creating one new path.
  const std::string mine = url("/new.txt", "mine", ""), theirs = url("/new.txt", "theirs", "");
  EXPECT_EQ(PutRaw(theirs, "theirs"), 200);
  EXPECT_EQ(PutRaw(mine, "mine"), 409);
  EXPECT_EQ(Download(token, "/new.txt"), "theirs");

  // A download link for a version the path no longer holds is refused.
  auto link = [&](const std::string& bytes) {
    return Send("POST", url_ + "/api/v1/sync/download-url",
                json{{"path", "/a.txt"}, {"sha256", Sha256Hex(bytes)}}.dump(), token)
        .status;
  };
  EXPECT_EQ(link("two"), 200);
  EXPECT_EQ(link("one"), 409);

  // A deletion by a device that saw "one" leaves "two" in place; one that saw "two" deletes it.
  auto remove = [&](const std::string& base) {
    return Send("DELETE", url_ + "/api/v1/sync/delete", json{{"path", "/a.txt"}, {"baseSha256", base}}.dump(),
                token);
  };
  Answer stale = remove(Sha256Hex("one"));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.Json()["error"], "the path holds another version");
  EXPECT_EQ(Download(token, "/a.txt"), "two");
  EXPECT_EQ(remove(Sha256Hex("two")).status, 200);
  EXPECT_EQ(remove(Sha256Hex("two")).status, 200);  // gone already
  int status = 0;
  Download(token, "/a.txt", &status);
  EXPECT_EQ(status, 404);

  // A folder's deletion that names the change-log position the device had seen is refused, deleting
  // nothing, while anything below the folder changed after it; one that saw the latest goes.
  ASSERT_TRUE(server_->PutFile(kEmail, "/f/a.txt", "a").has_value());
  auto position = [&] { return Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["cursor"]; };
  const json seen = position();
  ASSERT_TRUE(server_->PutFile(kEmail, "/f/sub/b.txt", "b").has_value());
  auto removeFolder = [&](const json& since) {
    return Send("DELETE", url_ + "/api/v1/sync/delete",
                json{{"path", "/f"}, {"unchangedSince", since}}.dump(), token)
        .status;
  };
  EXPECT_EQ(removeFolder("soon"), 400);
  EXPECT_EQ(removeFolder(seen), 409);
  EXPECT_EQ(Download(token, "/f/a.txt"), "a");
  EXPECT_EQ(Download(token, "/f/sub/b.txt"), "b");
  EXPECT_EQ(removeFolder(position()), 200);
  Download(token, "/f/sub/b.txt", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(ContractTest, AStalledStreamIsDroppedWithoutHoldingUpOthers) {
  // One process's send queue: a balancer in front would take the stalled stream's bytes in its buffers.
  StartServer({.extra_args = {"--stream-queue", "8"}, .instances = 1});
  std::string token = Login()["accessToken"];
  EventClient healthy(url_, token);
  EventClient stalled(url_, token, 4096);  // reads nothing until the end
  ASSERT_TRUE(healthy.open() && stalled.open());
  healthy.StartReading();
  ASSERT_EQ(healthy.Next()["type"], "connected");

  constexpr int kChanges = 200;
  const std::string long_name(3000, 'n');
  for (int i = 0; i < kChanges; ++i) {
    std::string path = "/" + std::to_string(i) + long_name;
    ASSERT_EQ(Send("POST", url_ + "/api/v1/files", json{{"path", path}, {"isDirectory", true}}.dump(), token)
                  .status,
              201);
  }
  for (int i = 0; i < kChanges; ++i) {
    json m = healthy.NextOf("file_change");
    ASSERT_FALSE(m.is_null()) << "change " << i;
    EXPECT_EQ(m["data"]["seq"], i + 1);
  }
  stalled.StartReading();
  int received = 0;
  while (!stalled.Next().is_null()) ++received;
  EXPECT_TRUE(stalled.ended());
  EXPECT_LT(received, kChanges + 1);
  EXPECT_NE(server_->output().find("send queue full"), std::string::npos);
}

TEST_F(ContractTest, ServesHttpsAndWss) {
  std::string dir = std::filesystem::temp_directory_path() / ("nimbrel-tls-" + NewId());
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + dir +
                    "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The balancer in front of two instances speaks plain HTTP only.
  StartServer(
      {.extra_args = {"--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"}, .instances = 1});
  EXPECT_EQ(url_.rfind("https://127.0.0.1:", 0), 0u) << url_;
  std::string token = Login()["accessToken"];
  Answer u = Send("POST", url_ + "/api/v1/sync/upload-url",
                  json{{"path", "/a"}, {"sha256", Sha256Hex("a")}, {"sizeBytes", 1}}.dump(), token);
  EXPECT_EQ(u.Json()["uploadUrl"].get<std::string>().rfind(url_ + "/storage/upload?", 0), 0u);

  // The event stream over TLS.
  {
    Url tls = parseUrl(url_);
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(ioc, ctx);
    net::connect(beast::get_lowest_layer(ws), tcp::resolver(ioc).resolve(tls.host, tls.port));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    ws.handshake(tls.host + ":" + tls.port, "/api/v1/sync/events");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(json::parse(beast::buffers_to_string(buf.data()))["type"], "connected");
    ASSERT_TRUE(server_->PutFile(kEmail, "/over-tls.txt", "t").has_value());
    buf.clear();
    ws.read(buf);
    json change = json::parse(beast::buffers_to_string(buf.data()));
    EXPECT_EQ(change["type"], "file_change");
    EXPECT_EQ(change["data"]["path"], "/over-tls.txt");
  }
  // A plain-HTTP request to the TLS port gets no answer.
  Url plain = parseUrl(url_);
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::resolver(ioc).resolve(plain.host, plain.port));
  http::request<http::string_body> req{http::verb::get, "/api/v1/health", 11};
  http::write(s, req);
  http::response<http::string_body> res;
  beast::flat_buffer b;
  beast::error_code ec;
  http::read(s, b, res, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(server_->Stop().has_value());
  std::filesystem::remove_all(dir);
}

TEST_F(ContractTest, CommandLine) {
  StartServer();
  auto help = server_->RunCommand({"help"});
  ASSERT_TRUE(help.has_value());
  EXPECT_NE(help->find("serve [--data DIR] [--listen HOST:PORT]"), std::string::npos);
  const struct {
    std::vector<std::string> args;
    std::string input;
    bool ok;
  } kCases[] = {
      {{"user", "add", kEmail}, "another password\n", false},  // exists already
      {{"user", "add", "not-an-address"}, "pw\n", false},
      {{"user", "add", "empty@example.com"}, "\n", false},
      {{"user", "add", "carol@example.com"}, "  blanks kept  \n", true},
      {{"user", "list"}, "", true},
      {{"file", "mkdir", "carol@example.com", "/docs"}, "", true},
      {{"file", "put", "carol@example.com", "/docs/a.txt"}, "abc", true},
      {{"file", "put", "carol@example.com", "/docs/a.txt/below"}, "abc", false},
      {{"file", "mv", "carol@example.com", "/docs", "/docs/inside"}, "", false},
      {{"file", "ls", "carol@example.com"}, "", true},
      {{"file", "rm", "carol@example.com", "relative"}, "", false},
      {{"file", "versions", "carol@example.com", "/docs/a.txt"}, "", true},
      {{"file", "versions", "carol@example.com", "/docs/none"}, "", false},
      {{"file", "versions", "carol@example.com", "/docs/a.txt", "--version", "1"}, "", false},
      {{"file", "trash", "carol@example.com", "/"}, "", true},
      {{"file", "trash", "carol@example.com", "/docs", "/extra"}, "", false},
      {{"file", "restore", "carol@example.com", "/docs/a.txt", "--version", "0"}, "", false},
      {{"file", "restore", "carol@example.com", "/docs/a.txt", "--version", "7"}, "", false},
      {{"file", "restore", "carol@example.com", "/docs/a.txt"}, "", true},
      {{"serve", "--keep-days", "-1"}, "", false},
      {{"serve", "--keep-days", "1.5"}, "", false},
      {{"serve", "--listen", "no-port"}, "", false},
      {{"serve", "--access-ttl", "-5"}, "", false},
      {{"bogus"}, "", false},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = server_->RunCommand(c.args, c.input);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
  }
  EXPECT_EQ(Login("carol@example.com", "  blanks kept  ")["user"]["email"], "carol@example.com");
  // Each entry with its update time, as the manifest has it.
  auto ls = server_->RunCommand({"file", "ls", "carol@example.com"});
  ASSERT_TRUE(ls.has_value());
  std::string token = Login("carol@example.com", "  blanks kept  ")["accessToken"];
  json files = Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*ls, "/docs/\t-\t-\t" + files[0]["updatedAt"].get<std::string>() + "\n/docs/a.txt\t3\t" +
                     Sha256Hex("abc") + "\t" + files[1]["updatedAt"].get<std::string>() + "\n");
  EXPECT_EQ(files[1]["updatedAt"].get<std::string>().size(), std::string("2024-01-01T00:00:00Z").size());
  EXPECT_FALSE(
      server_->RunCommand({"file", "put", "carol@example.com", "/m", "--mime", "a\nb"}, "x").has_value());
}

TEST_F(ContractTest, HugeDeclaredLengthsAreRefusedBeforeTheBodyIsRead) {
  StartServer({.extra_args = {"--max-upload-bytes", "1000"}, .instances = 1});  // one process's memory
  long before = residentKib(server_->pid());
  const struct {
    std::string head;
  } kCases[] = {
      // Once this killed the service: the parser reserved the announced length.
      {"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\nabc"},
      // 400 MiB to a path that does not exist, without a token: answered at once, never read.
      {"POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n"},
      {"POST /api/v1/files HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n"},
      // An upload longer than the service takes is refused before its signature is even looked at.
      {"PUT /storage/upload?u=x HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head.substr(0, c.head.find('\r')));
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    std::string answer = client.Exchange(c.head);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    // Others are served at once.
    RawClient other(server_->port());
    EXPECT_EQ(statusOf(other.Exchange(health())), 200);
  }
  // A chunked body may not grow past the limit either.
  RawClient chunked(server_->port());
  ASSERT_TRUE(chunked.Write("POST /api/v1/files HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::string piece(64 * 1024, 'x');
  std::string answer;
  for (int i = 0; i < 40 && answer.empty(); ++i) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!chunked.Write(size + piece + "\r\n")) break;
    answer = chunked.Read("\r\n\r\n", std::chrono::milliseconds(1));
  }
  if (answer.empty()) answer = chunked.Read("\r\n\r\n");
  EXPECT_EQ(statusOf(answer), 413) << answer;
  long after = residentKib(server_->pid());
  EXPECT_LT(after - before, 64 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
  EXPECT_EQ(Send("GET", url_ + "/api/v1/health").status, 200);
  EXPECT_TRUE(server_->Stop().has_value());
}

TEST_F(ContractTest, AnEmptyFileUploadsAndDownloads) {
  StartServer();
  std::string token = Login()["accessToken"];
  ASSERT_EQ(Upload(token, "/empty.txt", ""), 200);
  int status = 0;
  EXPECT_EQ(Download(token, "/empty.txt", &status), "");
  // Download() returns an empty string for a failure too, so only the status proves that the link
  // was granted.
  EXPECT_EQ(status, 200);
  json files = Send("GET", url_ + "/api/v1/sync/manifest", "", token).Json()["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["sizeBytes"], 0);
  EXPECT_EQ(files[0]["sha256"], Sha256Hex(""));
  // The same with "Expect: 100-continue", as curl sends it: no body follows and none is awaited.
  Answer u = Send("POST", url_ + "/api/v1/sync/upload-url",
                  json{{"path", "/empty2"}, {"sha256", Sha256Hex("")}, {"sizeBytes", 0}}.dump(), token);
  Url put = parseUrl(u.Json()["uploadUrl"]);
  RawClient client(server_->port());
  // Exchange() stops at the first blank line, so an interim "100 Continue" would be read as status
  // 100 and fail the check. The final answer has to come first.
  std::string answer = client.Exchange(
      "PUT " + put.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(statusOf(answer), 200) << answer;
}

TEST_F(ContractTest, FailedSignInsGet429AndAFullHashingQueueGets503) {
  StartServer({.extra_args = {"--max-login-failures", "3"}});
  const std::string wrong = json{{"email", kEmail}, {"password", "wrong"}}.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/login", wrong).status, 401);
  // The right password after three wrong ones: it is refused as well, so guessing on beyond the
  // limit reveals nothing.
  Answer limited =
      Send("POST", url_ + "/api/v1/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  EXPECT_EQ(limited.status, 429) << limited.body;
  // A missing header is an empty string, which atoi turns into 0, so this also checks that the
  // header is there.
  EXPECT_GT(std::atoi(limited.retry_after.c_str()), 0);

  // Many sign-ins at once: those beyond the one being checked and the one waiting are refused at once.
  StartServer({.extra_args = {"--login-queue", "1"}});
  ASSERT_TRUE(server_->AddUser("bob@example.com", "bob password").has_value());
  const std::string body = json{{"email", "bob@example.com"}, {"password", "bob password"}}.dump();
  const std::string request =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<RawClient>> clients;
  // All connections are opened before the first request is written, so the eight sign-ins reach
  // the server as close together as possible.
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(server_->port()));
  for (auto& c : clients) ASSERT_TRUE(c->Write(request));
  int ok = 0, busy = 0;
  for (auto& c : clients) {
    std::string answer = c->Read("\r\n\r\n");
    if (statusOf(answer) == 200) ++ok;
    if (statusOf(answer) == 503) {
      ++busy;
      EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    }
  }
  // How many get through depends on timing, so only one of each kind is required. The sum of 8
  // then rules out other statuses and requests left without an answer.
  EXPECT_GE(ok, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(ok + busy, kClients);
  // Health is served by threads that never hash a password.
  EXPECT_EQ(Send("GET", url_ + "/api/v1/health").status, 200);
}

TEST_F(ContractTest, ConnectionsBeyondTheCapAreRefusedClearly) {
  StartServer({.extra_args = {"--max-connections", "4"}, .instances = 1});  // one process's cap
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_EQ(statusOf(held.back()->Exchange(health())), 200);  // accepted and kept alive
  }
  RawClient extra(server_->port());
  std::string refused = extra.Read("", std::chrono::seconds(10));  // the answer comes unasked
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos);
  held.clear();
  // Places come free as the held connections end.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    RawClient again(server_->port());
    status = statusOf(again.Exchange(health()));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(ContractTest, UnderALowDescriptorLimitTheServiceRefusesWithoutSpinningAndRecovers) {
  // 80 idle clients against a descriptor limit of 64: the default cap (derived from the limit) serves
  // what the descriptors allow and refuses the rest at once, instead of running out and spinning. (The
  // pause after a failed accept, for a cap set above what the limit allows, is measured by
  // bench/server_hostile.py on a Release build: a sanitizer build cannot be run dry of descriptors,
  // because its runtime needs descriptors of its own.)
  StartServer({.max_open_files = 64, .instances = 1});  // one process's descriptors
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(std::make_unique<RawClient>(server_->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every connection has been accepted
  long long busy = busyNanoseconds(server_->pid());
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the time over which the service is watched
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double share = static_cast<double>(busyNanoseconds(server_->pid()) - busy) / 1e9 / seconds;
  EXPECT_LT(share, 0.3) << "the service ran (or waited to run) " << share * 100
                        << "% of the time with its descriptors taken";
  int refused = 0;
  for (auto& c : idle) {
    std::string got = c->Read("\r\n\r\n", std::chrono::milliseconds(1));
    if (statusOf(got) == 503 && got.find("too many connections") != std::string::npos) ++refused;
  }
  EXPECT_GE(refused, 1);
  EXPECT_EQ(server_->output().find("pausing new connections"), std::string::npos) << "descriptors ran out";
  idle.clear();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    RawClient again(server_->port());
    status = statusOf(again.Exchange(health()));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(server_->Stop().has_value());
}

TEST_F(ContractTest, RestartKeepsPortDataAndSignIns) {
  StartServer();
  std::string token = Login()["accessToken"];
  ASSERT_EQ(Upload(token, "/kept.txt", "kept"), 200);
  int port = server_->port();
  ASSERT_TRUE(server_->Restart().has_value());
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(server_->baseUrl(), url_);
  EXPECT_EQ(Download(token, "/kept.txt"), "kept");

  // A rule written while the service is down applies from its first request on (counted rules need
  // one instance).
  if (server_->instances() > 1) return;
  ASSERT_TRUE(server_->Stop().has_value());
  EXPECT_FALSE(server_->running());
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/manifest", 1, 503).has_value());
  ASSERT_TRUE(server_->Restart().has_value());
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", token).status, 503);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", token).status, 200);
  server_->Kill();
  ASSERT_TRUE(server_->Restart().has_value());
  EXPECT_EQ(Download(token, "/kept.txt"), "kept");
}

// The log keeps at most --change-log-rows changes per account (trimmed at the start and then in the
// background): a device behind that is told to read the whole manifest, never handed a list with a hole.
TEST_F(ContractTest, ADeviceBehindTheTrimmedLogIsToldToReadTheWholeManifest) {
  StartServer({.extra_args = {"--change-log-rows", "3"}});
  std::string token = Login()["accessToken"];
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(Send("POST", url_ + "/api/v1/files",
                   json{{"path", "/d" + std::to_string(i)}, {"isDirectory", true}}.dump(), token)
                  .status,
              201);
  }
  ASSERT_TRUE(server_->Restart().has_value());  // the trim's first pass
  Answer behind = Send("GET", url_ + "/api/v1/sync/manifest?since=4", "", token);
  EXPECT_EQ(behind.status, 410) << behind.body;
  EXPECT_NE(behind.body.find("read the whole manifest"), std::string::npos) << behind.body;
  Answer kept = Send("GET", url_ + "/api/v1/sync/manifest?since=5", "", token);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.Json()["cursor"], 8);
  EXPECT_EQ(kept.Json()["changes"].size(), 3u);
  Answer full = Send("GET", url_ + "/api/v1/sync/manifest", "", token);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.Json()["cursor"], 8);
  EXPECT_EQ(full.Json()["files"].size(), 8u);
  EXPECT_FALSE(ServerProcess::Start({.extra_args = {"--change-log-rows", "-1"}}).has_value());
}

TEST_F(ContractTest, FaultRulesFailDropAndCutRequests) {
  StartServer({.instances = 1});  // counted rules count on one instance
  std::string token = Login()["accessToken"];
  ASSERT_TRUE(server_->FailRequests("/api/v1/sync/manifest", 2, 503, "GET").has_value());
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", token).status, 503);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/health").status, 200);  // other paths are not touched
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", token).status, 503);
  EXPECT_EQ(Send("GET", url_ + "/api/v1/sync/manifest", "", token).status, 200);

  ASSERT_TRUE(server_->DropRequests("/api/v1/health", 1).has_value());
  {
    RawClient dropped(server_->port());
    EXPECT_EQ(dropped.Exchange(health()), "");  // closed without an answer
  }
  EXPECT_EQ(Send("GET", url_ + "/api/v1/health").status, 200);

  // A download cut after 1000 bytes: the header and exactly 1000 bytes of the body arrive.
  std::string content(100000, 'c');
  ASSERT_EQ(Upload(token, "/big.bin", content), 200);
  ASSERT_TRUE(server_->CutTransfers(ServerProcess::Transfer::kDownload, 1000).has_value());
  Answer link = Send("POST", url_ + "/api/v1/sync/download-url", R"({"path":"/big.bin"})", token);
  {
    RawClient cut(server_->port());
    ASSERT_TRUE(
        cut.Write("GET " + parseUrl(link.Json()["downloadUrl"]).target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = cut.Read();
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Content-Length: 100000"), std::string::npos);
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 1000u);
  }
  EXPECT_EQ(Download(token, "/big.bin"), content);  // the rule was for one download

  // An upload cut midway stores nothing; the next one goes through.
  ASSERT_TRUE(server_->CutTransfers(ServerProcess::Transfer::kUpload, 1000).has_value());
  std::string other(50000, 'o');
  EXPECT_EQ(Upload(token, "/big.bin", other), -1);
  EXPECT_EQ(Download(token, "/big.bin"), content);
  EXPECT_EQ(Upload(token, "/big.bin", other), 200);
  EXPECT_EQ(Download(token, "/big.bin"), other);
}

TEST_F(ContractTest, FaultRulesCloseAndRefuseEventStreams) {
  StartServer();
  ASSERT_TRUE(server_->AddUser("bob@example.com", "bob password").has_value());
  std::string ada = Login()["accessToken"];
  std::string bob = Login("bob@example.com", "bob password")["accessToken"];
  EventClient a1(url_, ada), a2(url_, ada), b(url_, bob);
  ASSERT_TRUE(a1.open() && a2.open() && b.open());
  for (EventClient* c : {&a1, &a2, &b}) {
    c->StartReading();
    ASSERT_EQ(c->Next()["type"], "connected");
  }
  ASSERT_TRUE(server_->CloseEventStreams(kEmail).has_value());
  EXPECT_TRUE(a1.Next().is_null());
  EXPECT_TRUE(a1.ended());
  EXPECT_TRUE(a2.Next().is_null());
  EXPECT_TRUE(a2.ended());
  b.Send(R"({"type":"ping"})");  // another account's stream stays
  EXPECT_EQ(b.Next()["type"], "pong");

  ASSERT_TRUE(server_->RefuseEventStreams(kEmail, std::chrono::milliseconds(1500)).has_value());
  // Taken after the command has returned, when part of the 1500 ms may already be over. The lower
  // bound at the end is therefore only 1000 ms.
  auto refused_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(EventClient(url_, ada).open());
  EXPECT_TRUE(EventClient(url_, bob).open());
  // Once the time is up, streams open again.
  bool reopened = false;
  // Each try is a complete connection with its own handshake, since a refused client cannot be
  // used again.
  while (!reopened && std::chrono::steady_clock::now() < refused_at + kWait) {
    reopened = EventClient(url_, ada).open();
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reopened);
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, std::chrono::milliseconds(1000));
}

TEST_F(ContractTest, TransferRateThrottlesBothDirections) {
  StartServer({.extra_args = {"--transfer-rate", "200000"}});
  std::string token = Login()["accessToken"];
  std::string content(100000, 't');
  // The measured time includes the request for the link as well as the transfer, which can only
  // lengthen it and so does not disturb a lower bound.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Upload(token, "/slow.bin", content), 200);
  auto up = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Download(token, "/slow.bin"), content);
  auto down = std::chrono::steady_clock::now() - start;
  // 100,000 bytes at 200,000 bytes a second take half a second at least (a lower bound only).
  EXPECT_GE(up, std::chrono::milliseconds(400));
  EXPECT_GE(down, std::chrono::milliseconds(400));
}

// Two instances on one PostgreSQL database and one shared data folder (the contents), as behind a
// load balancer: whatever a device does through one is there through the other.
class TwoInstancesTest : public ContractTest {
 protected:
  void SetUp() override {
    if (std::string why; !PostgresProcess::Available(&why)) GTEST_SKIP() << why;
    auto pg = PostgresProcess::Start();
    ASSERT_TRUE(pg.has_value()) << pg.error().message();
    pg_ = std::move(*pg);
    auto db = pg_->CreateDatabase();
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ServerProcess::Options first;
    first.metadata = *db;
    first.instances = 1;  // each instance at its own address here
    StartServer(first);
    if (HasFatalFailure()) return;
    ServerProcess::Options second;
    second.metadata = *db;
    second.shared_data_dir = server_->dataDir();
    second.fault_rules = false;
    second.instances = 1;
    auto s = ServerProcess::Start(second);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    other_ = std::move(*s);
  }
  void TearDown() override {
    // The instances stop before their database does.
    other_.reset();
    server_.reset();
    pg_.reset();
  }

  std::unique_ptr<PostgresProcess> pg_;
  std::unique_ptr<ServerProcess> other_;
};

TEST_F(TwoInstancesTest, ADeviceOnOneInstanceSeesWhatIsWrittenThroughTheOther) {
  json signin = Login();  // through the first instance
  std::string token = signin["accessToken"];
  const std::string other = other_->baseUrl();

  // The session lives in the database: the second instance takes the first one's tokens, and a
  // refresh through it rotates the refresh token for both.
  EventClient stream(other, token);
  ASSERT_TRUE(stream.open());
  stream.StartReading();
  ASSERT_EQ(stream.Next()["type"], "connected");
  Answer refreshed =
      Send("POST", other + "/api/v1/auth/refresh", json{{"refreshToken", signin["refreshToken"]}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", signin["refreshToken"]}}.dump())
                .status,
            401);

  // Each change written through the first instance reaches the stream held by the second one at once
  // (the database's notification), not at its slow poll.
  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    std::string path = "/f" + std::to_string(i) + ".txt";
    ASSERT_EQ(Upload(token, path, "content " + std::to_string(i)), 200);
    auto committed = std::chrono::steady_clock::now();
    json change = stream.NextOf("file_change");
    auto seen = std::chrono::steady_clock::now();
    ASSERT_EQ(change["data"]["path"], path);
    EXPECT_EQ(change["data"]["seq"], i + 1);
    latencies.push_back(std::chrono::duration<double, std::milli>(seen - committed).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::cerr << "change fan-out across instances: median " << latencies[2] << " ms, worst " << latencies[4]
            << " ms\n";
  EXPECT_LT(latencies[2], 200.0);
  // A change made by the administrative command reaches it too.
  ASSERT_TRUE(server_->PutFile(kEmail, "/admin.txt", "admin").has_value());
  EXPECT_EQ(stream.NextOf("file_change")["data"]["path"], "/admin.txt");

  // What was uploaded through the first is listed and downloaded through the second.
  std::string url = url_;
  url_ = other;
  Answer manifest = Send("GET", other + "/api/v1/sync/manifest", "", token);
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.Json()["files"].size(), 6u);
  EXPECT_EQ(Download(token, "/f3.txt"), "content 3");
  // Two devices saw /f0.txt's content and each gets a URL to replace it from another instance: the first
  // to arrive wins, the second is refused where it arrives.
  auto uploadUrl = [&](const std::string& base_url, const std::string& bytes) {
    Answer u = Send("POST", base_url + "/api/v1/sync/upload-url",
                    json{{"path", "/f0.txt"},
                         {"sha256", Sha256Hex(bytes)},
                         {"sizeBytes", bytes.size()},
                         {"baseSha256", Sha256Hex("content 0")}}
                        .dump(),
                    token);
    EXPECT_EQ(u.status, 200) << u.body;
    return u.status == 200 ? u.Json()["uploadUrl"].get<std::string>() : std::string();
  };
  const std::string through_first = uploadUrl(url, "first"), through_second = uploadUrl(other, "second");
  EXPECT_EQ(PutRaw(through_second, "second"), 200);
  EXPECT_EQ(PutRaw(through_first, "first"), 409);
  EXPECT_EQ(Download(token, "/f0.txt"), "second");
  url_ = url;
  EXPECT_EQ(Download(token, "/f0.txt"), "second");
}

// Behind the balancer each request of a sequence goes to the next instance: a sign-in limit, an upload
// URL, a session and an event stream made through one are honoured through the other.
TEST_F(TwoInstancesTest, EverySequenceWorksWhenItsRequestsAlternateBetweenInstances) {
  auto db = pg_->CreateDatabase();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  server_.reset();
  StartServer({.extra_args = {"--max-login-failures", "3"}, .metadata = *db, .instances = 2});
  ASSERT_EQ(server_->instances(), 2);
  json signin = Login();
  std::string token = signin["accessToken"];
  EventClient stream(url_, token);
  ASSERT_TRUE(stream.open());
  stream.StartReading();
  ASSERT_EQ(stream.Next()["type"], "connected");
  for (int i = 0; i < 4; ++i) {
    std::string path = "/n" + std::to_string(i) + ".txt";
    ASSERT_EQ(Upload(token, path, "n" + std::to_string(i)), 200);  // the URL, then the PUT
    EXPECT_EQ(stream.NextOf("file_change")["data"]["path"], path);
    EXPECT_EQ(Download(token, path), "n" + std::to_string(i));
  }
  Answer refreshed =
      Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", signin["refreshToken"]}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Download(refreshed.Json()["accessToken"], "/n0.txt"), "n0");
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/refresh", json{{"refreshToken", signin["refreshToken"]}}.dump())
                .status,
            401);
  // Failed sign-ins count the same whichever instance they meet.
  const std::string wrong = json{{"email", kEmail}, {"password", "wrong"}}.dump();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/login", wrong).status, 401);
  EXPECT_EQ(Send("POST", url_ + "/api/v1/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump())
                .status,
            429);
  // An upload URL handed out by one instance was used at the other.
  auto crossed = [&](int from, int to) {
    return occurrences(server_->InstanceOutput(from), " POST /api/v1/sync/upload-url") > 0 &&
           occurrences(server_->InstanceOutput(to), " PUT /storage/upload") > 0;
  };
  EXPECT_TRUE(crossed(0, 1) || crossed(1, 0)) << server_->InstanceOutput(0) << "\n"
                                              << server_->InstanceOutput(1);
}

TEST_F(ContractTest, TheLauncherRemovesTheDataFolderOfATestThatDies) {
  // Carries the path of the data folder from the child to this process. O_CLOEXEC keeps programs
  // started by the child from holding the write end open, which would stop the read loop below
  // from ever seeing the end.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test that starts a server and dies without any clean-up.
    ::close(pipe_fds[0]);
    auto s = ServerProcess::Start();
    // If the server did not start, nothing is written and the parent fails on the empty path.
    // SIGKILL then ends the child without destructors or exit handlers, so the child itself cannot
    // remove the folder.
    std::string dir = s ? (*s)->dataDir() : "";
    (void)!::write(pipe_fds[1], dir.data(), dir.size());
    ::close(pipe_fds[1]);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(pipe_fds[1]);
  std::string dir;
  char buf[512];
  // read() returns 0 only when no write end is open any more, which is why this process closes its
  // own before the loop.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) dir.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that the child died from the signal and did not leave by a normal exit, which could
  // have cleaned up.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(dir.empty());
  // The removal has to be done by something that outlives the child, at a time this process cannot
  // know, so the folder is polled for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace server
