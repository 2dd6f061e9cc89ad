#pragma once

// The nimbrel-sync executable: without arguments the background daemon, with a sub-command a
// short-lived client of a running daemon.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/control.h"

namespace nimbrel {

// Dispatches on the first argument and returns the exit status.
int Main(int argc, char** argv);

// Runs the daemon until SIGINT or SIGTERM; 0 after a clean shutdown, 1 after a fatal start-up error.
int runDaemon();

// One request over the control socket, one answer back. The answer is read up to its line feed.
base::Result<protocol::IPCResponse> sendIPCRequest(const std::string& method,
                                                   const std::optional<protocol::RequestJson>& params);

// `text` made safe for a terminal: valid UTF-8 printable text stays as it is; control characters
// become "\n", "\r", "\t" or "\xHH", the C1 controls, the bidirectional-text controls and the
// line and paragraph separators become "\uHHHH", and each byte that is not valid UTF-8 becomes
// "\xHH". The command line passes everything that came from outside (the daemon's answers, the
// service's texts inside them) through it before printing.
std::string Printable(std::string_view text);

// The sub-commands; each returns the exit status.
int cmdStatus();
int cmdLogin();
int cmdSimple(const std::string& method);

}  // namespace nimbrel
