/*
 * Answers control requests over a Unix socket, one text line per request and one line back. Start
 * puts the socket in place and launches the accept thread; each admitted connection gets a
 * detached thread that cuts its bytes into lines, decodes each one and passes it to the controller
 * or the shared configuration. The table of connections, the stop flag and the two descriptors of
 * the accept loop are shared between these threads under mu_. Stop sets the flags, shuts the
 * sockets to wake blocked threads, joins the accept thread and then waits for the counted
 * connection threads.
 */
#include "ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/console.h"

namespace ipc {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::SystemError;
using protocol::IPCError;
using protocol::IPCRequest;
using protocol::IPCResponse;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  // The path needs room for its closing zero byte: with Linux's 108-byte sun_path the longest
  // accepted path is 107 bytes. Clearing the whole address below supplies that zero, as copy
  // writes none.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return true;
}

// True when something accepts connections at `path`: a daemon that is still running.
bool someoneListens(const std::string& path) {
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The kernel completes a connect as soon as the other side listens, even before it accepts. A
  // socket file left by a dead process refuses, and any other failure also counts as nobody
  // listening.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Makes a listening socket whose file has mode 0600 from the moment it appears at `path`: the socket
// is bound inside a fresh 0700 folder beside `path`, restricted, and then renamed into place.
Result<int> listenPrivately(const std::string& path) {
  sockaddr_un addr{};
  // The final path is checked before anything is created on disk; addr is filled again below with
  // the temporary path, the one that is bound.
  if (!fillAddress(path, addr)) return Error("socket path is too long");
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The folder must lie beside the target because rename cannot cross file systems. mkdtemp
  // replaces the X's in this string itself, so tmpDir holds the real name afterwards.
  std::string tmpDir = (dir.empty() ? std::string(".") : dir) + "/.sock-XXXXXX";
  if (::mkdtemp(tmpDir.data()) == nullptr) return SystemError("mkdir", tmpDir, errno);
  std::string tmpPath = tmpDir + "/s";
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(tmpDir.c_str());
  };
  // The temporary path is 15 bytes longer than the folder's, so with the 107-byte limit a folder
  // path over 92 bytes fails here, even if the final path fitted.
  if (!fillAddress(tmpPath, addr)) {
    cleanup();
    return Error("socket path is too long");
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanup();
    return SystemError("socket", "", errno);
  }
  // The error number comes in as an argument, read before close, unlink and rmdir can overwrite
  // errno.
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    cleanup();
    return SystemError(op, "", err);
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", errno);
  // The mode is set before listen and before the move out of the 0700 folder, so no other user can
  // connect while the file still has the mode that the umask gave it.
  if (::chmod(tmpPath.c_str(), 0600) != 0) return fail("chmod", errno);
  if (::listen(fd, 128) != 0) return fail("listen", errno);
  // Renaming replaces the name in one step and leaves the listening socket attached to its file,
  // so clients reach it under the new name.
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // After the rename the unlink finds nothing, and the call only removes the empty folder.
  cleanup();
  return fd;
}

// Sends everything, however many pieces the kernel takes it in. It blocks while the peer does not
// read, until a shutdown from Stop or an eviction makes send fail. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a view into the caller's text, valid only as long as that text is unchanged. For " ab\n"
// the first and last kept positions are 1 and 2, giving the two bytes "ab"; a text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  const char* kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Callers pass id 0 when there is no request id to repeat: an unparsable line, or a connection
// refused before it sent anything.
IPCResponse failure(int64_t code, std::string message, int64_t id) {
  return IPCResponse{.error = IPCError{code, std::move(message)}, .id = id};
}

}  // namespace

// The controller and configuration are borrowed and used without null checks, so both must be
// valid and outlive the server. Nothing is opened until Start.
Server::Server(std::string socketPath, Controller* controller, config::Shared* cfg, Limits limits)
    : socket_path_(std::move(socketPath)), controller_(controller), cfg_(cfg), limits_(limits) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  auto fail = [&](const Error& e) { return e.Wrap("listen on " + socket_path_); };
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0) {
    // A socket left by a killed daemon is removed; one that still answers belongs to a running
    // daemon, and two daemons syncing one folder would fight over it.
    if (S_ISSOCK(st.st_mode) && someoneListens(socket_path_))
      return fail(Error("another daemon is already listening"));
    ::unlink(socket_path_.c_str());
  }
  // From here clients can connect; they wait in the listen queue until the accept loop runs.
  auto fd = listenPrivately(socket_path_);
  if (!fd) return fail(fd.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, since close and unlink may change errno.
    const int err = errno;
    ::close(*fd);
    ::unlink(socket_path_.c_str());
    return fail(SystemError("eventfd", "", err));
  }
  {
    // Both descriptors are stored before the accept thread starts, because the loop copies them
    // once at its beginning.
    base::MutexLock lock(mu_);
    listen_fd_ = *fd;
    wake_fd_ = wake;
  }
  accept_thread_ = std::jthread([this] { acceptLoop(); });
  base::Out("IPC server listening on " + socket_path_ + "\n");
  return {};
}

// Only the first call does the work; a later one returns at once, even while the first is still
// waiting. It must not run on a connection thread, which would then wait for its own end. Requests
// in progress are waited for, so a slow controller call delays the return.
void Server::Stop() {
  int listenFd;
  int wakeFd;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Set before the wake-up is written, so the accept loop finds it set when poll returns.
    done_.Stop();
    listenFd = listen_fd_;
    wakeFd = wake_fd_;
    // Wake every thread blocked on a socket: the accept loop sees the wake-up (and the listener
    // shut), readers see end of file.
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      // Cannot fail short of a full counter, which would be readable anyway.
      [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    // Every descriptor in conns_ is still open, because its thread removes the entry under mu_
    // before closing. Without that order this could shut an unrelated file that got the same
    // number.
    for (const auto& [fd, conn] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the descriptors are closed, as the loop still polls them, and before wg_.Wait,
  // so no new connection thread can be counted once the waiting begins.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listenFd >= 0) {
    ::close(listenFd);
    ::unlink(socket_path_.c_str());
  }
  if (wakeFd >= 0) ::close(wakeFd);
  // Detached threads use this object's members, so it may not be destroyed before the last one has
  // finished.
  wg_.Wait();
}

void Server::acceptLoop() {
  int listenFd;
  int wakeFd;
  {
    base::MutexLock lock(mu_);
    listenFd = listen_fd_;
    wakeFd = wake_fd_;
  }
  while (!done_.stopped()) {
    // No timeout: Stop writes the wake-up after setting done_, and the counter stays readable, so a
    // stop between the check above and this wait is not missed.
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(p, 2, -1);
    if (done_.stopped()) return;
    // An interrupted poll, or one where the listener has nothing to report, goes round again and
    // rechecks done_.
    if (ready <= 0 || p[0].revents == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Shutting the listener in Stop makes accept fail too; that is a normal end and is not
      // logged.
      if (done_.stopped()) return;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      base::Out("IPC accept error: " + SystemError("accept", "", err).message() + "\n");
      // Out of descriptors or memory: pause briefly instead of spinning on the same failure.
      done_.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    admit(fd);
  }
}

// Takes over fd: it is either handed to a connection thread, which closes it, or closed here. When
// the cap is reached, the connection idle longest gives way to the new one; busy ones are never
// evicted, so if all are busy the newcomer is refused.
void Server::admit(int fd) {
  // The refusal is one short line to a fresh socket; it never blocks the accept loop.
  auto refuse = [fd] {
    std::string line =
        protocol::EncodeResponse(failure(protocol::kFailure, "too many control connections; try again", 0)) +
        "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  };
  {
    base::MutexLock lock(mu_);
    // Stop sets this flag and shuts the listed connections under the same lock, so a connection is
    // either listed in time to be shut or turned away here.
    if (stopped_) {
      ::close(fd);
      return;
    }
    std::size_t live = 0;
    auto oldestIdle = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.evicted) continue;
      ++live;
      if (!it->second.busy &&
          (oldestIdle == conns_.end() || it->second.idleSince < oldestIdle->second.idleSince))
        oldestIdle = it;
    }
    // With a cap of 4 and 4 live connections, one of them idle, that one is evicted, live drops to
    // 3 and the newcomer becomes the fifth entry. Should evicted threads linger until the table
    // holds 8 entries, newcomers are refused even though fewer than 4 are live.
    if (live >= limits_.maxConnections && oldestIdle != conns_.end()) {
      // Its thread sees the end of the stream, closes the socket and ends.
      ::shutdown(oldestIdle->first, SHUT_RDWR);
      // Keeps later calls from counting this connection as live or choosing it again before its
      // thread has removed it.
      oldestIdle->second.evicted = true;
      --live;
    }
    // Evicted connections whose threads have not ended yet still count, up to the cap again.
    if (live >= limits_.maxConnections || conns_.size() >= 2 * limits_.maxConnections) {
      refuse();
      return;
    }
    // Listed before its thread starts, so that Stop can shut it and setBusy finds it from the
    // first request on.
    conns_[fd] = Conn{std::chrono::steady_clock::now()};
  }
  if (!startTask([this, fd] { handleConnection(fd); })) {
    {
      base::MutexLock lock(mu_);
      // Removed before refuse closes the socket, so conns_ never lists a closed descriptor.
      conns_.erase(fd);
    }
    refuse();
  }
}

// Runs the task on a detached thread that wg_ counts. The count goes up before the thread exists;
// raised inside the thread, it could come too late for a Wait already under way.
bool Server::startTask(std::function<void()> task) {
  wg_.Add();
  try {
    std::thread([this, task = std::move(task)]() mutable {
      struct Uncount {
        base::WaitGroup& wg;
        ~Uncount() { wg.Done(); }
      } guard{wg_};
      task();
      task = nullptr;  // destroy captures before the count drops
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    // The thread never ran, so its guard cannot take the count back.
    wg_.Done();
    base::Out(std::string("IPC: cannot start a thread: ") + e.what() + "\n");
    return false;
  }
}

// The flag and idle time steer the choice in admit: a busy connection is spared, and a finished
// one goes to the back of the eviction order.
void Server::setBusy(int fd, bool busy) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.busy = busy;
  if (!busy) it->second.idleSince = std::chrono::steady_clock::now();
}

// Requests of one connection are answered one after another, in the order they arrive, even when
// several come in one piece. The loop ends on idle timeout, end of stream, a failed read or write,
// or an overlong line.
void Server::handleConnection(int fd) {
  std::string buf;
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  char chunk[65536];
  bool open = true;
  // A request line must be complete within the idle limit of connecting or of the last answer.
  auto idleUntil = std::chrono::steady_clock::now() + limits_.idleTimeout;
  while (open) {
    // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait rather than 0, which would count
    // as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(idleUntil - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The wait is cut to 2^30 ms, about 12 days, to fit poll's int. An expired limit skips poll
    // and ends the connection just like a timeout.
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The peer closed (or the read failed): a last line without a line end is still answered.
      if (n == 0 && !buf.empty() && buf.size() < protocol::kMaxLineBytes) {
        std::string_view line = trim(buf);
        if (!line.empty()) writeAll(fd, answerLine(line));
      }
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      // Bytes searched earlier are skipped. With "ab" kept and scanned at 2, the arrival of "c\nd"
      // makes "abc\nd"; the search starts at 2, finds the line feed at 3, yields "abc" and leaves
      // "d" for the next round.
      std::size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      if (nl - start + 1 > protocol::kMaxLineBytes) {
        open = false;
        break;
      }
      // The line points into buf, which therefore stays untouched until all complete lines are
      // answered and are erased together below.
      std::string_view line = trim(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      setBusy(fd, true);
      const std::string answer = answerLine(line);
      setBusy(fd, false);  // before writing: a peer that has its answer finds the connection idle
      const bool written = writeAll(fd, answer);
      // Only an answered request renews the limit; trickled bytes and blank lines do not, so a
      // peer cannot hold its place with them.
      idleUntil = std::chrono::steady_clock::now() + limits_.idleTimeout;
      if (!written) {
        open = false;
        break;
      }
    }
    if (!open) break;
    buf.erase(0, start);
    scanned = buf.size();
    // A line may be at most kMaxLineBytes long, its line end included; a longer one ends the connection.
    if (buf.size() >= protocol::kMaxLineBytes) break;
  }
  {
    base::MutexLock lock(mu_);
    // The entry goes before the socket is closed: once closed, its number may be given to a new
    // connection, whose entry this erase would then remove.
    conns_.erase(fd);
  }
  ::close(fd);
}

// A line that cannot be decoded gets an error answer too, and the connection stays open for the
// next one.
std::string Server::answerLine(std::string_view line) {
  auto req = protocol::DecodeRequest(line);
  IPCResponse resp = req ? HandleRequest(*req) : failure(protocol::kParseError, "Parse error", 0);
  return protocol::EncodeResponse(resp) + "\n";
}

// Runs on many connection threads at once, so the controller must cope with concurrent calls.
// Requests with parameters are recognised by the type DecodeParams produced, those without by
// method name; failures are returned under the request's own id.
IPCResponse Server::HandleRequest(const IPCRequest& req) {
  const std::string& m = req.method;
  auto params = protocol::DecodeParams(req);
  if (!params) return failure(protocol::kFailure, params.error().message(), req.id);
  if (const auto* login = std::get_if<protocol::LoginParams>(&*params)) {
    auto result = handleLogin(*login);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (m == "pause" || m == "resume") {
    m == "pause" ? controller_->Pause() : controller_->Resume();
    return IPCResponse{.result = protocol::OkResult(), .id = req.id};
  }
  if (m == "logout") {
    if (auto s = controller_->Logout(); !s) return failure(protocol::kFailure, s.error().message(), req.id);
    return IPCResponse{.result = protocol::OkResult(), .id = req.id};
  }
  if (m == "status") return IPCResponse{.result = protocol::ToJson(controller_->Status()), .id = req.id};
  if (m == "get_config") return IPCResponse{.result = protocol::ToJson(handleGetConfig()), .id = req.id};
  if (const auto* update = std::get_if<protocol::SetConfigParams>(&*params)) {
    if (auto s = handleSetConfig(*update); !s)
      return failure(protocol::kFailure, s.error().message(), req.id);
    return IPCResponse{.result = protocol::OkResult(), .id = req.id};
  }
  if (const auto* history = std::get_if<protocol::HistoryParams>(&*params)) {
    auto result = controller_->History(*history);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* trash = std::get_if<protocol::TrashParams>(&*params)) {
    auto result = controller_->Trash(*trash);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* restore = std::get_if<protocol::RestoreParams>(&*params)) {
    // Restore is given the server's stop signal, because Stop waits for this thread; the other
    // controller calls get none.
    auto result = controller_->Restore(*restore, done_);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (m == "conflicts") {
    auto result = controller_->Conflicts();
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* activity = std::get_if<protocol::ActivityParams>(&*params)) {
    auto result = controller_->Activity(*activity);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* list = std::get_if<protocol::ListFoldersParams>(&*params)) {
    auto result = controller_->ListFolders(*list);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* resolve = std::get_if<protocol::ResolveParams>(&*params)) {
    auto result = controller_->Resolve(*resolve);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* notSynced = std::get_if<protocol::NotSyncedParams>(&*params)) {
    auto result = controller_->NotSynced(*notSynced);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  if (const auto* why = std::get_if<protocol::WhyParams>(&*params)) {
    auto result = controller_->Why(*why);
    if (!result) return failure(protocol::kFailure, result.error().message(), req.id);
    return IPCResponse{.result = protocol::ToJson(*result), .id = req.id};
  }
  return failure(protocol::kMethodNotFound, "Method not found: " + m, req.id);
}

// Ignores its parameters and fails; HandleRequest passes the text on as a kFailure answer.
Result<protocol::NotSyncedResult> Controller::NotSynced(const protocol::NotSyncedParams&) {
  return Error("not available");
}

Result<protocol::WhyResult> Controller::Why(const protocol::WhyParams&) { return Error("not available"); }

protocol::ConfigResult Server::handleGetConfig() {
  // All fields are read from one local configuration, fetched once.
  config::Config cfg = cfg_->Get();
  return protocol::ConfigResult{
      .serverUrl = cfg.ServerURL,
      .syncFolder = cfg.SyncFolder,
      .maxConcurrency = cfg.MaxConcurrency,
      .deviceId = cfg.DeviceID,
      .includePaths = cfg.Selective.Include,
      .excludePaths = cfg.Selective.Exclude,
      .maxUploadKiBps = cfg.MaxUploadKiBps,
      .maxDownloadKiBps = cfg.MaxDownloadKiBps,
      .ignoreDefaults = cfg.IgnoreDefaults,
  };
}

Result<protocol::LoginResult> Server::handleLogin(const protocol::LoginParams& p) {
  // Missing credentials are answered here without reaching the controller, which judges everything
  // else.
  if (p.email.empty() || p.password.empty()) return Error("email and password required");
  return controller_->Login(p);
}

Status Server::handleSetConfig(const protocol::SetConfigParams& p) {
  // First, so that a refused server leaves every other setting of the request as it was.
  if (p.serverUrl) {
    if (auto s = controller_->SetServerURL(*p.serverUrl); !s) return s;
  }
  // Presence decides, not value: a given 0 or an empty path list is stored, while an absent field
  // keeps its setting. All changes go through a single Update call.
  return cfg_->Update([&](config::Config& c) {
    if (p.syncFolder) c.SyncFolder = *p.syncFolder;
    if (p.maxConcurrency) c.MaxConcurrency = *p.maxConcurrency;
    if (p.includePaths) c.Selective.Include = *p.includePaths;
    if (p.excludePaths) c.Selective.Exclude = *p.excludePaths;
    if (p.maxUploadKiBps) c.MaxUploadKiBps = *p.maxUploadKiBps;
    if (p.maxDownloadKiBps) c.MaxDownloadKiBps = *p.maxDownloadKiBps;
    if (p.ignoreDefaults) c.IgnoreDefaults = *p.ignoreDefaults;
  });
}

}  // namespace ipc
