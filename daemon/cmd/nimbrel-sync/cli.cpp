// The command-line client: one request per connection to the running daemon.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>

#include "base/console.h"
#include "config/config.h"
#include "nimbrel_sync.h"

namespace nimbrel {
namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 10s;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads one answer line: everything up to the first line feed, at most the protocol's line limit.
Result<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string answer;
  char chunk[65536];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return Error("i/o timeout");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("read", "", errno);
    }
    if (n == 0) {
      if (answer.empty()) return Error("EOF");
      return answer;  // a last line without its line feed
    }
    answer.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = answer.find('\n'); nl != std::string::npos) return answer.substr(0, nl + 1);
    if (answer.size() >= protocol::kMaxLineBytes) return Error("answer line too long");
  }
}

// The first blank-separated word of a line ("" for a blank line).
std::string firstWord(const std::string& line) {
  const char* kBlank = " \t\r\n\v\f";
  auto b = line.find_first_not_of(kBlank);
  if (b == std::string::npos) return "";
  return line.substr(b, line.find_first_of(kBlank, b) - b);
}

std::string readAnswerLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reads the password without echoing it when standard input is a terminal. The whole line is the
// password, blanks inside it included.
std::string readPassword() {
  termios old{};
  bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios silent = old;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string password = readAnswerLine();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    base::Out("\n");  // the user's Enter was not echoed
  }
  return password;
}

std::string_view stateSymbol(const std::string& state) {
  if (state == "synced") return "\u2713";
  if (state == "syncing") return "\u21BB";
  if (state == "paused") return "\u23F8";
  if (state == "error") return "\u26A0";
  if (state == "logged_out") return "\u25CB";
  return "";
}

}  // namespace

Result<protocol::IPCResponse> sendIPCRequest(const std::string& method,
                                             const std::optional<protocol::RequestJson>& params) {
  const std::string path = config::SocketPath();
  auto notRunning = [&](const Error& cause) {
    return Error("daemon not running (connect to " + path + " failed: " + cause.message() + ")");
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return notRunning(Error("socket path is too long"));
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notRunning(base::SystemError("socket", "", errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return notRunning(base::SystemError("connect", "", errno).Wrap("dial unix " + path));
  }
  auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;

  std::string line =
      protocol::EncodeRequest(protocol::IPCRequest{.jsonrpc = "2.0", .method = method, .params = params, .id = 1}) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return Error("i/o timeout").Wrap("write request");
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SystemError("write", "", errno).Wrap("write request");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto answer = readLine(fd, deadline);
  if (!answer) return answer.error().Wrap("read response");
  auto resp = protocol::DecodeResponse(*answer);
  if (!resp) return resp.error().Wrap("parse response");
  return resp;
}

int cmdStatus() {
  auto resp = sendIPCRequest("status", std::nullopt);
  if (!resp) {
    base::Err("Error: " + resp.error().message() + "\n");
    return 1;
  }
  protocol::StatusResult s = protocol::StatusFromJson(resp->result.value_or(protocol::Json()));
  std::string out = std::string(stateSymbol(s.state)) + "  " + s.state + "\n";
  if (!s.userEmail.empty()) out += "   User:      " + s.userEmail + "\n";
  out += "   Folder:    " + s.syncFolder + "\n";
  out += "   Server:    " + s.serverUrl + "\n";
  if (s.pendingUploads > 0 || s.pendingDownloads > 0) {
    out += "   Pending:   \u2191" + std::to_string(s.pendingUploads) + " \u2193" + std::to_string(s.pendingDownloads) + "\n";
  }
  if (!s.lastSync.empty()) out += "   Last sync: " + s.lastSync + "\n";
  if (!s.errorMessage.empty()) out += "   Error:     " + s.errorMessage + "\n";
  base::Out(out);
  return 0;
}

int cmdLogin() {
  protocol::LoginParams p;
  base::Out("Server URL (press Enter for default): ");
  p.serverUrl = firstWord(readAnswerLine());
  base::Out("Email: ");
  p.email = firstWord(readAnswerLine());
  base::Out("Password: ");
  p.password = readPassword();

  auto resp = sendIPCRequest("login", protocol::RequestJson::parse(protocol::ToJson(p).dump()));
  if (!resp) {
    base::Err("Login failed: " + resp.error().message() + "\n");
    return 1;
  }
  if (resp->error) {
    base::Err("Login failed: " + resp->error->message + "\n");
    return 1;
  }
  base::Out("\u2713 Logged in successfully!\n");
  return 0;
}

int cmdSimple(const std::string& method) {
  auto resp = sendIPCRequest(method, std::nullopt);
  if (!resp) {
    base::Err("Error: " + resp.error().message() + "\n");
    return 1;
  }
  if (resp->error) {
    base::Err("Error: " + resp->error->message + "\n");
    return 1;
  }
  if (method == "pause") base::Out("\u23F8  Sync paused\n");
  else if (method == "resume") base::Out("\u25B6  Sync resumed\n");
  else base::Out("\u25CB  Logged out\n");
  return 0;
}

}  // namespace nimbrel
