#include "http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/console.h"
#include "beast_session.h"  // first: it includes <utility> before Asio
#include "crypto.h"
#include "sqlite_store.h"
#include "upload_file.h"
#include "wire.h"

namespace server {
namespace {

using namespace detail;  // NOLINT: beast, http and net aliases
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kMaxJsonBody = 1024 * 1024;
constexpr std::size_t kTransferChunk = 1024 * 1024;  // bytes per read or write of a pre-signed transfer
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kUploadPieces = 3;  // buffers of kTransferChunk bytes in an upload's ring
constexpr int kMaxDraining = 8;  // refused connections kept open a moment for their client to read the 503

// A buffer whose bytes are not cleared when it is made (every byte is written before it is read), so
// that an upload of a few kilobytes does not pay for clearing a megabyte.
class RawBuffer {
 public:
  // At least `n` bytes; the bytes held before are kept only when no larger buffer is needed.
  char* Get(std::size_t n) {
    if (size_ < n) {
      data_.reset(new char[n]);
      size_ = n;
    }
    return data_.get();
  }
  void Release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

struct Shared {
  Service* service = nullptr;
  StreamSettings streams;
  net::thread_pool* workers = nullptr;
  FaultRules* faults = nullptr;
  std::uint64_t transfer_rate = 0;
  // Sign-ins whose answer has not been handed to a connection yet; Stop() waits for none.
  mutable std::atomic<int> logins_in_flight{0};
};

std::string pathOnly(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// One HTTP connection: requests are read and answered in turn; handlers run on the worker pool. The
// bodies of pre-signed transfers are moved here in large pieces, written straight to (or read straight
// from) their files, and an upload is hashed as it arrives.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, const Shared& shared, std::string remote, std::shared_ptr<void> slot)
      : stream_(std::move(stream)),
        shared_(shared),
        remote_(std::move(remote)),
        slot_(std::move(slot)),
        timer_(stream_.get_executor()) {}

  ~HttpSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Run() { doRead(); }

 private:
  using Self = HttpSession<Stream>;
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void doRead() {
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    // The declared length is checked in onHeader, against the limit of the request's kind.
    header_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_read_header(stream_, buffer_, *header_,
                            beast::bind_front_handler(&Self::onHeader, this->shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return close();  // the peer closed, timed out or sent garbage
    started_ = std::chrono::steady_clock::now();
    const auto& req = header_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    keep_alive_ = req.keep_alive();
    version_ = req.version();

    if (shared_.faults) {
      if (auto f = shared_.faults->TakeFailure(method_, pathOnly(target_))) {
        if (f->status == 0) return cutConnection("dropped by a fault rule");
        return respond(fail(f->status, "failed by a fault rule"), false);
      }
    }
    if (beast::websocket::is_upgrade(req)) {
      if (pathOnly(target_) != "/api/v1/sync/events") return respond(fail(404, "not found"), false);
      return startEventStream();
    }
    // The declared length is refused before anything is allocated for the body or any other work is
    // done: a body that could never be accepted is not read at all.
    auto declared = header_->content_length();  // boost::optional
    if (Service::IsUpload(method_, target_)) {
      if (header_->chunked()) return respond(fail(411, "an upload needs a Content-Length"), false);
      std::uint64_t length = declared.value_or(0);
      if (length > static_cast<std::uint64_t>(shared_.service->maxUploadBytes())) {
        return respond(fail(413, "file larger than this service accepts"), false);
      }
      return startUpload(static_cast<std::int64_t>(length));
    }
    if (declared && *declared > kMaxJsonBody) return respond(fail(413, "request body too large"), false);

    body_.emplace(std::move(*header_));
    body_->body_limit(kMaxJsonBody);
    http::async_read(stream_, buffer_, *body_,
                     beast::bind_front_handler(&Self::onBody, this->shared_from_this()));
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
    r.remote = remote_;
    r.device_id = std::string(msg["X-Device-Id"]);
    if (Service::IsLogin(method_, target_)) return submitLogin(std::move(r));
    onWorker(
        [self = this->shared_from_this(), r = std::move(r)] { return self->shared_.service->Handle(r); });
  }

  // Runs `work` on the worker pool and answers with its result on this connection's strand. Whatever
  // `work` throws becomes a 500: no request ends a worker.
  template <class Work>
  void onWorker(Work work) {
    net::post(*shared_.workers, [self = this->shared_from_this(), work = std::move(work)]() mutable {
      HttpResponse resp;
      try {
        resp = work();
      } catch (const std::exception& e) {
        base::Err(std::string("request failed: ") + e.what() + "\n");
        resp = fail(500, "internal error");
      }
      net::post(self->stream_.get_executor(), [self, resp = std::move(resp)]() mutable {
        self->respond(std::move(resp), self->keep_alive_);
      });
    });
  }

  // Sign-ins go to the service's own hashing threads, so that a flood of them leaves the workers free.
  void submitLogin(HttpRequest r) {
    // The answer may come on a hashing thread: it hands the session over to the connection's strand and
    // keeps no reference of its own afterwards, so that Stop() can wait for every sign-in in flight.
    auto holder = std::make_shared<std::shared_ptr<Self>>(this->shared_from_this());
    const Shared* shared = &shared_;
    shared->logins_in_flight++;
    shared_.service->SubmitLogin(std::move(r), [holder, shared](HttpResponse resp) {
      std::shared_ptr<Self> self = std::move(*holder);
      if (self) {
        auto executor = self->stream_.get_executor();
        net::post(executor, [self = std::move(self), resp = std::move(resp)]() mutable {
          self->respond(std::move(resp), self->keep_alive_);
        });
      }
      shared->logins_in_flight--;
    });
  }

  // An upload is received on the connection's strand and stored (written, hashed, its writeback started)
  // on the worker pool, one piece after the other, so that receiving the next piece overlaps storing the
  // last: the body is read into a ring of kUploadPieces buffers, and a buffer is filled again only once
  // its bytes are stored. A store job keeps the file (and this session) alive while it runs.
  void startUpload(std::int64_t length) {
    HttpResponse refusal;
    auto ticket = shared_.service->CheckUpload(target_, length, refusal);
    if (!ticket) return respond(std::move(refusal), false);  // the body is never read
    ticket_ = std::move(*ticket);
    auto file = UploadFile::Create(shared_.service->NewUploadTempPath());
    if (!file) {
      base::Err("upload: " + file.error().message() + "\n");
      return respond(fail(500, "internal error"), false);
    }
    upload_ = std::move(*file);
    if (!store_) store_.emplace(net::make_strand(*shared_.workers));
    store_failed_ = false;
    reading_ = false;
    remaining_ = length;
    // No piece is ever larger than the body: a small file takes a small buffer.
    piece_bytes_ = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, kTransferChunk));
    beginTransfer(/*upload=*/true);
    // Body bytes that came with the header (far less than the ring holds: the header is capped).
    while (remaining_ > 0 && buffer_.size() > 0 && storing_ < kUploadPieces) {
      std::size_t n = std::min({static_cast<std::size_t>(remaining_), buffer_.size(), kTransferChunk});
      char* piece = nextPiece();
      std::memcpy(piece, buffer_.data().data(), n);
      buffer_.consume(n);
      if (!takeUploadBytes(piece, n)) return;
    }
    if (remaining_ > 0 && transferred_ == 0 &&
        beast::iequals(header_->get()[http::field::expect], "100-continue")) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      reading_ = true;
      http::async_write(stream_, *continue_,
                        [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                          self->reading_ = false;
                          if (e) return self->abandonUpload();
                          self->readUploadSome();
                        });
      return;
    }
    readUploadSome();
  }

  // Reads the next piece of the body, in pieces so that the timeout counts idle time, not the whole
  // transfer; or finishes once everything is received and stored. Waits (for onStored) while every
  // buffer is being stored.
  void readUploadSome() {
    if (!upload_) return;
    if (store_failed_) return failUpload();
    if (remaining_ == 0) {
      if (storing_ == 0) finishUpload();
      return;
    }
    if (storing_ == kUploadPieces) return;
    std::size_t want = std::min<std::size_t>(pieceSize(), static_cast<std::size_t>(remaining_));
    reading_ = true;
    pace(want, [self = this->shared_from_this(), want] {
      beast::get_lowest_layer(self->stream_).expires_after(kReadTimeout);
      self->stream_.async_read_some(net::buffer(self->nextPiece(), want),
                                    beast::bind_front_handler(&Self::onUploadSome, self));
    });
  }

  void onUploadSome(beast::error_code ec, std::size_t n) {
    reading_ = false;
    if (!upload_) return;
    if (store_failed_) return failUpload();
    if (n > 0 && !takeUploadBytes(nextPiece(), n)) return;
    if (ec && remaining_ > 0) return abandonUpload(), close();  // the device went away: nothing is stored
    readUploadSome();
  }

  // The buffer the next piece is read into.
  char* nextPiece() { return pieces_[next_piece_].Get(piece_bytes_); }

  // Counts `n` received bytes in the buffer from nextPiece() and hands them to the store; false (with
  // the connection ended) when a fault rule cuts the upload here.
  bool takeUploadBytes(const char* piece, std::size_t n) {
    if (cut_after_ >= 0 && transferred_ + static_cast<std::int64_t>(n) >= cut_after_) {
      abandonUpload();
      cutConnection("upload cut by a fault rule");
      return false;
    }
    remaining_ -= static_cast<std::int64_t>(n);
    transferred_ += static_cast<std::int64_t>(n);
    next_piece_ = (next_piece_ + 1) % kUploadPieces;
    ++storing_;
    net::post(*store_, [self = this->shared_from_this(), file = upload_, piece, n] {
      auto stored = file->Append(piece, n);
      if (!stored) base::Err("upload: " + stored.error().message() + "\n");
      net::post(self->stream_.get_executor(), [self, ok = bool(stored)] { self->onStored(ok); });
    });
    return true;
  }

  void onStored(bool ok) {
    --storing_;
    if (!upload_) return;
    if (!ok) store_failed_ = true;
    if (!reading_) readUploadSome();  // else the read in flight carries on
  }

  // Storing failed (a full disk, say): the device tries again later.
  void failUpload() {
    abandonUpload();
    respond(fail(500, "internal error"), false);
  }

  void finishUpload() {
    auto file = std::move(upload_);
    auto sha = file->Finish();
    if (!sha) {
      base::Err("upload: " + sha.error().message() + "\n");
      return respond(fail(500, "internal error"), false);  // the file goes with `file`
    }
    releasePieces();
    std::string temp = file->path();  // FinishUpload owns the file from here on
    onWorker([self = this->shared_from_this(), temp, sha = *sha] {
      return self->shared_.service->FinishUpload(self->ticket_, temp, sha);
    });
  }

  // Drops the upload: its file is removed once no store job holds it any more.
  void abandonUpload() {
    upload_.reset();
    if (storing_ == 0) releasePieces();  // else store jobs still read them; they go with the session
  }

  void releasePieces() {
    for (auto& piece : pieces_) piece.Release();
  }

  // Transfers: the throttle (serve --transfer-rate) and the cut of a fault rule.
  void beginTransfer(bool upload) {
    transferred_ = 0;
    transfer_started_ = std::chrono::steady_clock::now();
    cut_after_ = -1;
    if (shared_.faults) {
      if (auto cut = shared_.faults->TakeCut(upload)) cut_after_ = *cut;
    }
  }

  std::size_t pieceSize() const {
    if (shared_.transfer_rate == 0) return kTransferChunk;
    // A tenth of a second's worth, so that the pace is even.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(shared_.transfer_rate / 10, 1, kTransferChunk));
  }

  // Runs `next` (which moves `ahead` more bytes) at once, or, under a transfer rate, once those bytes
  // are due.
  template <class Next>
  void pace(std::size_t ahead, Next next) {
    if (shared_.transfer_rate == 0) return next();
    double bytes = static_cast<double>(transferred_) + static_cast<double>(ahead);
    auto due = transfer_started_ + std::chrono::microseconds(static_cast<std::int64_t>(
                                       bytes * 1e6 / static_cast<double>(shared_.transfer_rate)));
    if (due <= std::chrono::steady_clock::now()) return next();
    timer_.expires_at(due);
    timer_.async_wait([next = std::move(next)](beast::error_code ec) mutable {
      if (!ec) next();
    });
  }

  void startEventStream() {
    auto request = header_->release();
    std::string auth(request[http::field::authorization]);
    net::post(
        *shared_.workers, [self = this->shared_from_this(), auth, request = std::move(request)]() mutable {
          base::Result<User> user = base::Error("internal error");
          try {
            user = self->shared_.service->Authenticate(auth);
          } catch (const std::exception& e) {
            base::Err(std::string("request failed: ") + e.what() + "\n");
          }
          net::post(self->stream_.get_executor(),
                    [self, user = std::move(user), request = std::move(request)]() mutable {
                      if (!user) {
                        int status = user.error().Is(base::ErrorCode::kUnauthorized) ? 401 : 500;
                        return self->respond(
                            fail(status, status == 401 ? user.error().message() : "internal error"), false);
                      }
                      if (self->shared_.faults && self->shared_.faults->StreamsRefused(user->id)) {
                        return self->respond(fail(503, "event streams refused by a fault rule"), false);
                      }
                      self->log(101, 0);
                      RunEventStream(std::move(self->stream_), std::move(request), *user,
                                     self->shared_.streams, std::move(self->slot_));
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
    if (!r.file_path.empty() || r.object) return startDownload(r);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<http::status>(r.status));
    res->version(version_);
    res->set(http::field::content_type, r.content_type);
    if (r.retry_after_seconds > 0) res->set(http::field::retry_after, std::to_string(r.retry_after_seconds));
    res->keep_alive(keep_alive_);
    res->body() = std::move(r.body);
    res->prepare_payload();
    bytes_ = res->body().size();
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res](beast::error_code e, std::size_t) { self->onWrite(e); });
  }

  // Sends a stored object: the header, then the file in pieces, so that the timeout counts idle time (a
  // large download to a slow device may take far longer than one timeout, a stalled one may not).
  void startDownload(const HttpResponse& r) {
    struct stat st {};
    if (r.object) {
      object_ = r.object;
      st.st_size = static_cast<off_t>(object_->size());
    } else {
      fd_ = ::open(r.file_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0 || ::fstat(fd_, &st) != 0) return respond(fail(500, "internal error"), false);
    }
    remaining_ = st.st_size;
    offset_ = 0;
    bytes_ = static_cast<std::uint64_t>(st.st_size);
    auto head =
        std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(r.status), version_);
    head->set(http::field::content_type, r.content_type);
    head->keep_alive(keep_alive_);
    head->content_length(static_cast<std::uint64_t>(st.st_size));
    beginTransfer(/*upload=*/false);
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    http::async_write_header(stream_, *sr,
                             [self = this->shared_from_this(), head, sr](beast::error_code ec, std::size_t) {
                               if (ec) return self->endDownload(ec);
                               self->writeDownloadSome();
                             });
  }

  void writeDownloadSome() {
    if (remaining_ == 0) return endDownload({});
    std::size_t want = std::min<std::size_t>(pieceSize(), static_cast<std::size_t>(remaining_));
    if (cut_after_ >= 0) {
      if (transferred_ >= cut_after_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        object_.reset();
        chunk_.Release();
        return cutConnection("download cut by a fault rule");
      }
      want = std::min<std::size_t>(want, static_cast<std::size_t>(cut_after_ - transferred_));
    }
    pace(want, [self = this->shared_from_this(), want] { self->sendDownloadPiece(want); });
  }

  void sendDownloadPiece(std::size_t want) {
    char* piece = chunk_.Get(want);
    ssize_t n;
    if (object_) {
      n = static_cast<ssize_t>(
          std::min<std::size_t>(want, object_->size() - static_cast<std::size_t>(offset_)));
      std::memcpy(piece, object_->data() + offset_, static_cast<std::size_t>(n));
    } else {
      do {
        n = ::pread(fd_, piece, want, offset_);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return endDownload(beast::error_code(n < 0 ? errno : EIO, beast::system_category()));
    beast::get_lowest_layer(stream_).expires_after(kReadTimeout);
    net::async_write(stream_, net::buffer(piece, static_cast<std::size_t>(n)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t sent) {
                       if (ec) return self->endDownload(ec);
                       self->offset_ += static_cast<off_t>(sent);
                       self->remaining_ -= static_cast<std::int64_t>(sent);
                       self->transferred_ += static_cast<std::int64_t>(sent);
                       self->writeDownloadSome();
                     });
  }

  void endDownload(beast::error_code ec) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    object_.reset();
    chunk_.Release();
    if (ec) keep_alive_ = false;  // the body was not sent whole: the connection cannot carry on
    onWrite(ec);
  }

  void onWrite(beast::error_code ec) {
    log(status_, bytes_);
    if (ec || !keep_alive_) return close();
    body_.reset();
    doRead();
  }

  // One line per request: no query (it carries signatures), no header (they carry tokens).
  void log(int status, std::uint64_t bytes) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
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
      // Read on a little (a refused body, say), so that closing does not reset the connection before the
      // device has read the answer.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      drain();
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }

  void drain() {
    constexpr std::size_t kDrainPiece = 64 * 1024;
    stream_.async_read_some(net::buffer(chunk_.Get(kDrainPiece), kDrainPiece),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (!ec && self->drained_ < kTransferChunk) self->drain();
                            });
  }

  // Ends the connection at once with a reset, as a broken network would (fault rules only).
  void cutConnection(const char* why) {
    status_ = 0;
    log(0, static_cast<std::uint64_t>(std::max<std::int64_t>(transferred_, 0)));
    base::Out(std::string("connection ") + why + "\n");
    beast::error_code ignored;
    socket().set_option(net::socket_base::linger(true, 0), ignored);
    socket().close(ignored);
  }

  Stream stream_;
  const Shared& shared_;
  const std::string remote_;
  std::shared_ptr<void> slot_;  // this connection's place under the connection cap
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  // The pre-signed transfer in progress.
  UploadTicket ticket_;
  std::shared_ptr<UploadFile> upload_;  // null once the upload is finished or dropped
  std::optional<net::strand<net::thread_pool::executor_type>> store_;  // runs the store jobs in order
  std::array<RawBuffer, kUploadPieces> pieces_;
  std::size_t piece_bytes_ = kTransferChunk;  // the size of each buffer of the ring for this upload
  std::size_t next_piece_ = 0;                // the buffer the next piece is read into
  std::size_t storing_ = 0;                   // pieces handed to the store and not yet stored
  bool reading_ = false;                      // a read (or the pace before it) is in flight
  bool store_failed_ = false;
  int fd_ = -1;                                // the stored object being sent
  std::shared_ptr<const std::string> object_;  // or the one held in memory
  RawBuffer chunk_;
  std::int64_t remaining_ = 0;
  off_t offset_ = 0;
  std::int64_t transferred_ = 0;
  std::int64_t cut_after_ = -1;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point transfer_started_;

  std::string method_, target_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 32\r\n"
    "\r\n"
    "{\"error\":\"too many connections\"}";

class Server : public HttpServer {
 public:
  Server(Service& service, ChangeFeed& feed, const ListenOptions& options)
      : options_(options),
        workers_(static_cast<std::size_t>(options.worker_threads)),
        acceptor_(net::make_strand(ioc_)),
        accept_pause_(acceptor_.get_executor()),
        connections_(std::make_shared<std::atomic<int>>(0)),
        max_connections_(options.max_connections > 0 ? options.max_connections : DefaultMaxConnections()) {
    shared_.service = &service;
    shared_.streams.feed = &feed;
    shared_.streams.queue_capacity = options.stream_queue_capacity;
    shared_.workers = &workers_;
    shared_.faults = options.faults;
    shared_.transfer_rate = options.transfer_rate;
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
    if (ec)
      return base::Error("listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                         ec.message());
    port_ = acceptor_.local_endpoint().port();
    doAccept();
    for (int i = 0; i < options_.io_threads; ++i) threads_.emplace_back([this] { runIo(); });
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
    // Sign-ins in flight hand their session back to the (stopped) io_context, which must still exist.
    while (shared_.logins_in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  // An exception out of a handler must not end an io thread: it is reported and the thread goes on.
  void runIo() {
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        base::Err(std::string("connection handler failed: ") + e.what() + "\n");
      }
    }
  }

  void doAccept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, say: the connection waits in the backlog. Trying again at once would
        // only spin, so pause briefly; it is taken once descriptors are free again.
        if (!accept_failing_) base::Out("accept: " + ec.message() + "; pausing new connections\n");
        accept_failing_ = true;
        accept_pause_.expires_after(kAcceptPause);
        accept_pause_.async_wait([this](beast::error_code e) {
          if (!e) doAccept();
        });
        return;
      }
      if (accept_failing_) base::Out("accept: working again\n");
      accept_failing_ = false;
      if (connections_->load() >= max_connections_) {
        refuse(std::move(socket));
      } else {
        startSession(std::move(socket));
      }
      doAccept();
    });
  }

  // A connection beyond the cap: a short 503 (for plain HTTP) and the end, without serving a request.
  // It costs no waiting: what the client sent so far is dropped, the answer fits in the socket's buffer,
  // and only a few refused connections stay open a moment to let their client read it.
  void refuse(tcp::socket socket) {
    if (tls_) return;  // a TLS client could not read a plain answer; closing is the clearest refusal
    beast::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink;
    for (int i = 0; i < 16 && !ec && socket.read_some(net::buffer(sink), ec) > 0;) ++i;
    socket.write_some(net::buffer(kTooManyConnections.data(), kTooManyConnections.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (draining_->load() >= kMaxDraining) return;  // closed at once
    draining_->fetch_add(1);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    stream->expires_after(std::chrono::seconds(1));
    drain(stream, draining_);
  }

  // Reads and drops what the client sends until it closes (or the time is up), so that closing does not
  // reset the connection before the client has read the refusal.
  static void drain(const std::shared_ptr<beast::tcp_stream>& stream,
                    std::shared_ptr<std::atomic<int>> count) {
    auto buf = std::make_shared<std::array<char, 1024>>();
    stream->async_read_some(net::buffer(*buf), [stream, buf, count](beast::error_code ec, std::size_t) {
      if (!ec) return drain(stream, count);
      count->fetch_sub(1);
    });
  }

  std::shared_ptr<void> takeSlot() {
    connections_->fetch_add(1);
    auto counter = connections_;
    return std::shared_ptr<void>(nullptr, [counter](void*) { counter->fetch_sub(1); });
  }

  void startSession(tcp::socket socket) {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    std::string remote = ec ? "-" : ep.address().to_string();
    auto slot = takeSlot();
    // Answers are written whole or in large pieces: waiting to fill a segment only adds the peer's
    // delayed acknowledgement to each piece.
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls_) {
      std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared_, remote,
                                                       std::move(slot))
          ->Run();
      return;
    }
    auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *tls_);
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    stream->async_handshake(ssl::stream_base::server, [this, stream, remote, slot](beast::error_code e) {
      if (e) return;
      std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(*stream), shared_, remote,
                                                                          slot)
          ->Run();
    });
  }

  const ListenOptions options_;
  // Declared before the io_context, so it outlives it: the handlers the io_context abandons when it
  // is destroyed may still hold a connection's strand on this pool.
  net::thread_pool workers_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_pause_;
  bool accept_failing_ = false;  // only on the acceptor's strand
  std::optional<ssl::context> tls_;
  Shared shared_;
  std::shared_ptr<std::atomic<int>> connections_;  // shared with the slots, which may outlive the server
  std::shared_ptr<std::atomic<int>> draining_ = std::make_shared<std::atomic<int>>(0);  // refused, still open
  const int max_connections_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

}  // namespace

int DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 10000;
  auto limit = static_cast<std::int64_t>(rl.rlim_cur);
  // Room for the database, the stored objects being sent or received, and the process's own descriptors.
  std::int64_t reserve = std::min<std::int64_t>(64, limit / 2);
  return static_cast<int>(std::clamp<std::int64_t>(limit - reserve, 1, 10000));
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service, ChangeFeed& feed,
                                                            const ListenOptions& options) {
  auto server = std::make_unique<Server>(service, feed, options);
  if (auto s = server->Listen(); !s) return s.error();
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace server
