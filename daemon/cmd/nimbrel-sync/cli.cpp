// The command-line client: one request per connection to the running daemon.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// Sends one encoded request to the daemon over a Unix socket, waits for one answer line and turns
// it into text and an exit code. The command functions build the parameters, call sendIPCRequest
// and return 0 or 1; that function connects, writes the line and reads the reply under one
// deadline. Strings from answers and error messages pass through Printable before they are shown,
// so a file name or a server message cannot drive the terminal. Socket closes its descriptor when
// it leaves scope, which covers each early return once the descriptor is open.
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
  // The remaining time is worked out afresh on each pass, so a signal that interrupts poll (EINTR)
  // does not lengthen the wait.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true on a hang-up or socket error, which poll reports whatever events were asked for;
    // the recv or send that follows then returns the actual outcome.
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
    // The line feed stays in the result and bytes after it are dropped. This test comes before the
    // size test, so a line that ends within the current chunk is accepted even if that chunk takes
    // it past the limit.
    if (auto nl = answer.find('\n'); nl != std::string::npos) return answer.substr(0, nl + 1);
    if (answer.size() >= protocol::kMaxLineBytes) return Error("answer line too long");
  }
}

// The first blank-separated word of a line ("" for a blank line).
std::string firstWord(const std::string& line) {
  const char* kBlank = " \t\r\n\v\f";
  auto b = line.find_first_not_of(kBlank);
  if (b == std::string::npos) return "";
  // For "  a@b  " the word starts at 2 and the next blank is at 5, which gives 3 characters. With
  // no blank after the word find_first_of returns npos, and substr cuts the huge length at the end
  // of the line.
  return line.substr(b, line.find_first_of(kBlank, b) - b);
}

// End of input gives the same empty string as Enter alone, so callers cannot tell the two apart. A
// trailing carriage return, as left by CRLF line ends, is removed.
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
  // `old` is filled only if tcgetattr succeeds; `tty` also guards the restore below, so settings
  // that were not read are not written back.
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

// An unknown state has no symbol; FormatStatus still prints its name.
std::string_view stateSymbol(const std::string& state) {
  if (state == "synced") return "\u2713";
  if (state == "syncing") return "\u21BB";
  if (state == "paused") return "\u23F8";
  if (state == "error") return "\u26A0";
  if (state == "logged_out") return "\u25CB";
  return "";
}

// `value` in `digits` lower-case hex digits.
std::string hex(unsigned value, int digits) {
  // Highest digit first: 0x9b in 2 digits gives 9 at shift 4, then b at shift 0. Bits above the
  // requested digits are lost, so the caller must ask for enough.
  std::string out;
  for (int i = digits - 1; i >= 0; --i) out += "0123456789abcdef"[(value >> (4 * i)) & 0xF];
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the first
// byte does not begin one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  // `s` must not be empty, since its first byte is read at once. When the result is 0, `cp` may
  // hold a partly decoded value and must not be used.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Each of the three tests stops a different form: C0 AF decodes to 0x2F, below the two-byte
  // minimum 0x80; F4 90 80 80 gives 0x110000; ED A0 80 gives the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that would move the cursor, change how the terminal works, or reorder or split what
// the user reads.
bool unprintable(char32_t cp) {
  // The highest value listed is 0x2069, so the four hex digits Printable uses are enough for each
  // of them.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Each pass removes at least one byte, so the loop ends on any input. A backslash in the text is
// kept as it is, so the output cannot be turned back into the input with certainty.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = utf8Sequence(text, cp);
    if (len == 0) {
      // Only the one bad byte is escaped and decoding resumes at the next, so valid text after it
      // survives. E6 96 without its third byte comes out as \xe6\x96.
      out += "\\x" + hex(static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (!unprintable(cp)) {
      out.append(text.substr(0, len));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      out += "\\x" + hex(static_cast<unsigned>(cp), 2);
    } else {
      out += "\\u" + hex(static_cast<unsigned>(cp), 4);
    }
    text.remove_prefix(len);
  }
  return out;
}

// Failures up to and including connect read "daemon not running" with their cause; later ones name
// the stage that failed. Success means only that an answer was decoded: it may itself carry an
// error from the daemon.
Result<protocol::IPCResponse> sendIPCRequest(const std::string& method, const protocol::RequestParams& params,
                                             std::chrono::milliseconds timeout) {
  const std::string path = config::SocketPath();
  auto notRunning = [&](const Error& cause) {
    return Error("daemon not running (connect to " + path + " failed: " + cause.message() + ")");
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because one byte must remain for the terminating NUL, which the zeroed
  // addr supplies; copy adds none.
  if (path.size() >= sizeof addr.sun_path) return notRunning(Error("socket path is too long"));
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notRunning(base::SystemError("socket", "", errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return notRunning(base::SystemError("connect", "", errno).Wrap("dial unix " + path));
  }
  // One deadline covers writing and reading together, so a slow write leaves less time for the
  // answer. It starts after connect.
  auto deadline = std::chrono::steady_clock::now() + timeout;

  std::string line = protocol::EncodeRequest(protocol::MakeRequest(method, params, 1)) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return Error("i/o timeout").Wrap("write request");
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. MSG_DONTWAIT keeps send from blocking past the deadline; on EAGAIN the loop
    // goes back to waitFor.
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
  auto resp = sendIPCRequest("status");
  if (!resp) {
    base::Err("Error: " + Printable(resp.error().message()) + "\n");
    return 1;
  }
  protocol::StatusResult s = protocol::StatusFromJson(resp->result.value_or(protocol::Json()));
  base::Out(FormatStatus(s, ::isatty(STDOUT_FILENO) == 1));
  return 0;
}

// Rounds down and shows at most two units: 325 is 5m 25s, and 7800 is 2h 10m (7800 / 60 = 130, 130
// % 60 = 10). A negative value means unknown.
std::string HumanDuration(int64_t seconds) {
  if (seconds < 0) return "?";
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
}

namespace {

// "12 MiB of 500 MiB (2%), 1.5 MiB/s, 5m 25s left": what is known of one transfer.
std::string transferFigures(const protocol::TransferStatus& t, int percent) {
  // What is unknown is left out: without a total there is no share and no time left, so 100 bytes
  // of an unknown size reads just "100 B".
  std::string out = HumanSize(t.doneBytes);
  if (t.totalBytes > 0) out += " of " + HumanSize(t.totalBytes) + " (" + std::to_string(percent) + "%)";
  if (t.bytesPerSecond > 0) out += ", " + HumanSize(t.bytesPerSecond) + "/s";
  if (t.secondsLeft >= 0 && t.totalBytes > 0) out += ", " + HumanDuration(t.secondsLeft) + " left";
  return out;
}

}  // namespace

// State, folder and server are printed in each case; the other lines appear only when their field
// is not empty or zero.
std::string FormatStatus(const protocol::StatusResult& s, bool terminal) {
  std::string out = std::string(stateSymbol(s.state)) + "  " + Printable(s.state) + "\n";
  if (!s.userEmail.empty()) out += "   User:      " + Printable(s.userEmail) + "\n";
  out += "   Folder:    " + Printable(s.syncFolder) + "\n";
  out += "   Server:    " + Printable(s.serverUrl) + "\n";
  if (s.pendingUploads > 0 || s.pendingDownloads > 0) {
    out += "   Pending:   \u2191" + std::to_string(s.pendingUploads) + " \u2193" +
           std::to_string(s.pendingDownloads) + "\n";
  }
  if (!s.lastSync.empty()) out += "   Last sync: " + Printable(s.lastSync) + "\n";
  if (!s.errorMessage.empty()) out += "   Error:     " + Printable(s.errorMessage) + "\n";
  if (s.pendingFiles > 0) {
    out += "   Queued:    " + std::to_string(s.pendingFiles) + (s.pendingFiles == 1 ? " file" : " files");
    if (s.pendingBytes > 0) out += ", " + HumanSize(s.pendingBytes) + " to transfer";
    out += "\n";
  }
  for (const protocol::TransferStatus& t : s.transfers) {
    const char* arrow = t.direction == "down" ? "\u2193" : "\u2191";
    // Held between 0 and the total, so a count past the total cannot push the percentage over 100
    // or the bar over its cells. The inner max keeps clamp's upper bound from falling below its
    // lower one.
    const int64_t done = std::clamp<int64_t>(t.doneBytes, 0, std::max<int64_t>(t.totalBytes, 0));
    const int percent = t.totalBytes > 0 ? static_cast<int>(done * 100 / t.totalBytes) : 0;
    if (terminal) {
      // A bar of 20 cells, then the figures.
      constexpr int kCells = 20;
      // For 5 MiB of 20 MiB this is 5 * 20 / 20 = 5 cells. Multiplying comes first because the
      // integer quotient done / total would be 0 until the very end.
      const int filled = t.totalBytes > 0 ? static_cast<int>(done * kCells / t.totalBytes) : 0;
      std::string bar;
      for (int i = 0; i < kCells; ++i) bar += i < filled ? "\u2588" : "\u2591";
      out += "   " + std::string(arrow) + " " + bar + " " + Printable(t.path) + "  " +
             transferFigures(t, percent) + "\n";
    } else {
      out += "   " + std::string(arrow) + " " + Printable(t.path) + ": " + transferFigures(t, percent) + "\n";
    }
  }
  if (!s.lastChange.empty()) out += "   Changed:   " + Printable(s.lastChange) + "\n";
  // "synced" says nothing of what the sync leaves out: the counts follow, one line per reason.
  if (!s.notSynced.empty()) {
    out += "   Not synced:\n";
    for (const protocol::NotSyncedCount& n : s.notSynced) out += "     " + Printable(n.text) + "\n";
    out += "     (nimbrel-sync not-synced lists them; nimbrel-sync why PATH explains one)\n";
  }
  return out;
}

// The URL and email are cut to their first word, while the password keeps its blanks. Enter alone
// at the first prompt sends an empty serverUrl; no default is filled in here.
int cmdLogin() {
  protocol::LoginParams p;
  base::Out("Server URL (press Enter for default): ");
  p.serverUrl = firstWord(readAnswerLine());
  base::Out("Email: ");
  p.email = firstWord(readAnswerLine());
  base::Out("Password: ");
  p.password = readPassword();

  auto resp = sendIPCRequest("login", p);
  if (!resp) {
    base::Err("Login failed: " + Printable(resp.error().message()) + "\n");
    return 1;
  }
  // The exchange itself worked but the daemon refused the login; a failed exchange was handled
  // above.
  if (resp->error) {
    base::Err("Login failed: " + Printable(resp->error->message) + "\n");
    return 1;
  }
  base::Out("\u2713 Logged in successfully!\n");
  return 0;
}

int cmdSimple(const std::string& method) {
  auto resp = sendIPCRequest(method);
  if (!resp) {
    base::Err("Error: " + Printable(resp.error().message()) + "\n");
    return 1;
  }
  if (resp->error) {
    base::Err("Error: " + Printable(resp->error->message) + "\n");
    return 1;
  }
  // The message depends on the method name alone, and anything other than pause or resume prints
  // the logout text, so a further method needs its own branch.
  if (method == "pause")
    base::Out("\u23F8  Sync paused\n");
  else if (method == "resume")
    base::Out("\u25B6  Sync resumed\n");
  else
    base::Out("\u25CB  Logged out\n");
  return 0;
}

}  // namespace nimbrel
