#include "http_server.h"

#include "beast_session.h"  // first: it includes <utility> before Asio

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <limits>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/console.h"
#include "sqlite_store.h"
#include "wire.h"

namespace server {
namespace {

using namespace detail;  // NOLINT: beast, http and net aliases
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr std::size_t kHeaderLimit = 16 * 1024;

struct Shared {
  Service* service = nullptr;
  StreamSettings streams;
  net::thread_pool* workers = nullptr;
};

std::string pathOnly(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// One HTTP connection: requests are read and answered in turn; handlers run on the worker pool.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, const Shared& shared, std::string remote)
      : stream_(std::move(stream)), shared_(shared), remote_(std::move(remote)) {}

  void Run() { doRead(); }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void doRead() {
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    // No body limit yet: the right one is known only once the target has been read (uploads may be
    // large, JSON bodies may not), and a limit here would refuse a large upload without an answer.
    header_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *header_,
                            beast::bind_front_handler(&HttpSession::onHeader, this->shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return close();  // the peer closed, timed out or sent garbage
    started_ = std::chrono::steady_clock::now();
    const auto& req = header_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    if (beast::websocket::is_upgrade(req)) {
      if (pathOnly(target_) != "/api/v1/sync/events") return respond(fail(404, "not found"), false);
      return startEventStream();
    }
    if (Service::IsUpload(method_, target_)) return startUpload();

    body_.emplace(std::move(*header_));
    body_->body_limit(1024 * 1024);
    http::async_read(stream_, buffer_, *body_,
                     beast::bind_front_handler(&HttpSession::onBody, this->shared_from_this()));
  }

  void onBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return respond(fail(413, "request body too large"), false);
    if (ec) return close();
    auto msg = body_->release();
    HttpRequest r;
    r.method = method_;
    r.target = target_;
    r.authorization = std::string(msg[http::field::authorization]);
    r.host = std::string(msg[http::field::host]);
    r.body = std::move(msg.body());
    onWorker([self = this->shared_from_this(), r = std::move(r)] { return self->shared_.service->Handle(r); });
  }

  // Runs `work` on the worker pool and answers with its result on this connection's strand.
  template <class Work>
  void onWorker(Work work) {
    net::post(*shared_.workers, [self = this->shared_from_this(), work = std::move(work)]() mutable {
      HttpResponse resp = work();
      net::post(self->stream_.get_executor(),
                [self, resp = std::move(resp)]() mutable { self->respond(std::move(resp), self->keep_alive_); });
    });
  }

  void startUpload() {
    std::optional<std::int64_t> length;
    if (auto n = header_->content_length()) length = static_cast<std::int64_t>(*n);
    if (header_->chunked() || !length) length.reset();
    HttpResponse refusal;
    auto ticket = shared_.service->CheckUpload(target_, length, refusal);
    if (!ticket) return respond(std::move(refusal), false);  // the body is never read
    ticket_ = std::move(*ticket);
    temp_path_ = shared_.service->blobs().NewTempPath();
    bool expect_continue = beast::iequals(header_->get()[http::field::expect], "100-continue");
    file_.emplace(std::move(*header_));
    // One byte more than announced is enough to know the body is too long.
    file_->body_limit(static_cast<std::uint64_t>(ticket_.size_bytes) + 1);
    beast::error_code ec;
    file_->get().body().open(temp_path_.c_str(), beast::file_mode::write, ec);
    if (ec) return respond(fail(500, "internal error"), false);
    if (expect_continue) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      http::async_write(stream_, *continue_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->abandonUpload();
        self->readUploadSome();
      });
      return;
    }
    readUploadSome();
  }

  // Reads the upload in pieces, so that the timeout counts idle time, not the whole transfer.
  void readUploadSome() {
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_some(stream_, buffer_, *file_,
                          beast::bind_front_handler(&HttpSession::onUploadSome, this->shared_from_this()));
  }

  void onUploadSome(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) {
      abandonUpload();
      return respond(fail(400, "the body is longer than the announced size"), false);
    }
    if (ec) return abandonUpload(), close();
    if (!file_->is_done()) return readUploadSome();
    file_->get().body().close();
    onWorker([self = this->shared_from_this()] {
      return self->shared_.service->FinishUpload(self->ticket_, self->temp_path_);
    });
  }

  void abandonUpload() {
    if (file_) file_->get().body().close();
    if (!temp_path_.empty()) std::remove(temp_path_.c_str());
  }

  void startEventStream() {
    auto request = header_->release();
    onWorkerThenStream(std::move(request));
  }

  void onWorkerThenStream(http::request<http::empty_body> request) {
    std::string auth(request[http::field::authorization]);
    net::post(*shared_.workers, [self = this->shared_from_this(), auth, request = std::move(request)]() mutable {
      auto user = self->shared_.service->Authenticate(auth);
      net::post(self->stream_.get_executor(), [self, user = std::move(user), request = std::move(request)]() mutable {
        if (!user) {
          int status = user.error().Is(base::ErrorCode::kUnauthorized) ? 401 : 500;
          return self->respond(fail(status, status == 401 ? user.error().message() : "internal error"), false);
        }
        self->log(101, 0);
        RunEventStream(std::move(self->stream_), std::move(request), *user, self->shared_.streams);
      });
    });
  }

  static HttpResponse fail(int status, const std::string& message) {
    HttpResponse r;
    r.status = status;
    r.body = wire::ErrorBody(message);
    return r;
  }

  void respond(HttpResponse r, bool keep_alive) {
    keep_alive_ = keep_alive;
    status_ = r.status;
    if (!r.file_path.empty()) {
      auto res = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      res->body().open(r.file_path.c_str(), beast::file_mode::scan, ec);
      if (ec) return respond(fail(500, "internal error"), false);
      res->result(static_cast<http::status>(r.status));
      res->version(version_);
      res->set(http::field::content_type, r.content_type);
      res->keep_alive(keep_alive_);
      res->prepare_payload();
      bytes_ = res->body().size();
      file_response_ = std::move(res);
      file_writer_.emplace(*file_response_);
      return writeFileSome();
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<http::status>(r.status));
    res->version(version_);
    res->set(http::field::content_type, r.content_type);
    res->keep_alive(keep_alive_);
    res->body() = std::move(r.body);
    res->prepare_payload();
    bytes_ = res->body().size();
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code e, std::size_t) { self->onWrite(e); });
  }

  // Sends a stored object in pieces, so that the timeout counts idle time: a large download to a slow
  // device may take far longer than one timeout, a stalled one may not.
  void writeFileSome() {
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_write_some(stream_, *file_writer_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec || self->file_writer_->is_done()) {
                               self->file_writer_.reset();
                               self->file_response_.reset();
                               return self->onWrite(ec);
                             }
                             self->writeFileSome();
                           });
  }

  void onWrite(beast::error_code ec) {
    log(status_, bytes_);
    if (ec || !keep_alive_) return close();
    body_.reset();
    file_.reset();
    temp_path_.clear();
    doRead();
  }

  // One line per request: no query (it carries signatures), no header (they carry tokens).
  void log(int status, std::uint64_t bytes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    char line[160];
    std::snprintf(line, sizeof line, " %d %llu %lldms\n", status, static_cast<unsigned long long>(bytes),
                  static_cast<long long>(ms.count()));
    std::string path = pathOnly(target_);
    for (char& c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';  // keep one request on one line
    }
    base::Out(NowRfc3339() + " " + remote_ + " " + method_ + " " + path + line);
  }

  void close() {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      socket().shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }

  Stream stream_;
  const Shared& shared_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<http::request_parser<http::file_body>> file_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  std::shared_ptr<http::response<http::file_body>> file_response_;
  std::optional<http::response_serializer<http::file_body>> file_writer_;
  UploadTicket ticket_;
  std::string temp_path_;
  std::string method_, target_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

class Server : public HttpServer {
 public:
  Server(Service& service, ChangeFeed& feed, const ListenOptions& options)
      : options_(options), acceptor_(net::make_strand(ioc_)), workers_(static_cast<std::size_t>(options.worker_threads)) {
    shared_.service = &service;
    shared_.streams.feed = &feed;
    shared_.streams.queue_capacity = options.stream_queue_capacity;
    shared_.workers = &workers_;
  }
  ~Server() override { Stop(); }

  base::Status Listen() {
    if (!options_.tls_cert.empty()) {
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      beast::error_code ec;
      tls_->use_certificate_chain_file(options_.tls_cert, ec);
      if (ec) return base::Error("load certificate " + options_.tls_cert + ": " + ec.message());
      tls_->use_private_key_file(options_.tls_key, ssl::context::pem, ec);
      if (ec) return base::Error("load key " + options_.tls_key + ": " + ec.message());
    }
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return base::Error("resolve " + options_.host + ": " + ec.message());
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Error("listen on " + options_.host + ":" + std::to_string(options_.port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    doAccept();
    for (int i = 0; i < options_.io_threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return {};
  }

  unsigned short port() const override { return port_; }

  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    net::post(acceptor_.get_executor(), [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    workers_.join();  // handlers in flight finish their store work; their answers are dropped
  }

 private:
  void doAccept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) startSession(std::move(socket));
      doAccept();
    });
  }

  void startSession(tcp::socket socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    std::string remote = ec ? "-" : ep.address().to_string();
    if (!tls_) {
      std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared_, remote)->Run();
      return;
    }
    auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_);
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    stream->async_handshake(ssl::stream_base::server, [this, stream, remote](beast::error_code e) {
      if (e) return;
      std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(*stream), shared_, remote)->Run();
    });
  }

  const ListenOptions options_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  net::thread_pool workers_;
  Shared shared_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service, ChangeFeed& feed,
                                                            const ListenOptions& options) {
  auto server = std::make_unique<Server>(service, feed, options);
  if (auto s = server->Listen(); !s) return s.error();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace server
