/*
 * Turns the command line into either a running sync service or one administrative action on the
 * same data. RunCli picks the command and parseArgs sorts the remaining words; the command
 * functions check them, then open the data through openData and, where contents are involved, the
 * object store through openObjects. Administrative commands write to the store directly, and a
 * running service learns of their changes from the change log. serve starts its helpers first and
 * the HTTP server last, waits for a signal and stops them in reverse. Exit codes are 0 for
 * success, 1 for a failed action and 2 for wrong usage.
 */
#include "cli.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "change_feed.h"
#include "change_log_trimmer.h"
#include "crypto.h"
#include "data_dir.h"
#include "fault_rules.h"
#include "history_collector.h"
#include "http_server.h"
#include "paths.h"
#include "postgres_store.h"
#include "s3_blob_store.h"
#include "service.h"
#include "upload_settler.h"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: nimbrel-server COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  serve [--data DIR] [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "        [--access-ttl SECONDS] [--max-upload-bytes N] [--public-url URL]\n"
    "        [--stream-queue N] [--max-connections N] [--max-login-failures N]\n"
    "        [--login-queue N] [--transfer-rate BYTES_PER_S] [--keep-days N]\n"
    "        [--change-log-days N] [--change-log-rows N]\n"
    "        [--fault-rules [--fault-folder DIR]]\n"
    "        [--metadata postgresql://USER@HOST:PORT/DB]\n"
    "        [--objects s3://BUCKET?endpoint=URL[&region=R] [--objects-key-file FILE]]\n"
    "                                Run the sync service (default 127.0.0.1:8080); replaced\n"
    "                                versions and deleted entries are kept N days (default 30,\n"
    "                                0: none). The change log keeps each account's changes of\n"
    "                                the last N days (default 90) and at most N of them (default\n"
    "                                100000; 0: no bound); a device behind that reads the whole\n"
    "                                manifest. With --objects, file contents live in an S3 store\n"
    "                                that devices upload to and download from directly; its key\n"
    "                                comes from FILE (lines access_key_id = ... and\n"
    "                                secret_access_key = ...) or from the environment\n"
    "                                (NIMBREL_S3_ACCESS_KEY_ID, NIMBREL_S3_SECRET_ACCESS_KEY)\n"
    "  user add EMAIL [--handle NAME] [--data DIR]\n"
    "                                Add an account; the password is read without echo from a\n"
    "                                terminal, or as one line from standard input\n"
    "  user passwd EMAIL [--data DIR] Set a new password (ends the account's sign-ins)\n"
    "  user list [--data DIR]        List the accounts\n"
    "  file put EMAIL PATH [--from FILE] [--mime TYPE] [--data DIR] [--objects ...]\n"
    "                                Store a file's content (from FILE or standard input)\n"
    "  file mkdir EMAIL PATH [--data DIR]\n"
    "                                Create a folder\n"
    "  file rm EMAIL PATH [--data DIR]\n"
    "                                Delete a file, or a folder with everything below it\n"
    "  file mv EMAIL FROM TO [--data DIR]\n"
    "                                Move or rename a file or folder\n"
    "  file ls EMAIL [--data DIR]    List an account's files: path, size, SHA-256 and update\n"
    "                                time, tab-separated (\"-\" for a folder's size and hash)\n"
    "  file versions EMAIL PATH [--data DIR]\n"
    "                                List a file's kept versions, newest first: number, SHA-256,\n"
    "                                size, time, writer device (\"-\" when not known), and\n"
    "                                \"current\" for the one the path holds now\n"
    "  file trash EMAIL [FOLDER] [--data DIR]\n"
    "                                List the deleted entries kept (below FOLDER), newest first:\n"
    "                                deletion time, path (\"/\" after a folder), size, SHA-256,\n"
    "                                deleting device\n"
    "  file restore EMAIL PATH [--version N] [--data DIR]\n"
    "                                Make a kept version (default: the newest) the file's current\n"
    "                                one, or make a deleted folder again\n"
    "  help                          Show this help\n"
    "\n"
    "The file commands act on the store as another device would, also while the service runs;\n"
    "connected devices receive their changes. PATH is relative to the store, e.g. /docs/a.txt.\n"
    "The data folder defaults to ~/.nimbrel-server.\n"
    "Every command takes --metadata URI to keep the accounts and file records in PostgreSQL instead\n"
    "of the data folder (several service instances may share one database); the password comes from\n"
    "PGPASSWORD or a password file (PGPASSFILE, ~/.pgpass), never from the command line.\n";

// The keys of `options` keep their leading dashes. The first positional word is the sub-command,
// such as add in "user add". A flag is stored with an empty value, so its presence is tested with
// count.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// The options of all commands in one table; the bool tells whether a value must follow. parseArgs
// refuses a name that is not listed, so a new option needs an entry before a command can see it.
// The table does not record which command an option belongs to.
const std::map<std::string, bool> kOptionsWithValue = {{"--data", true},
                                                       {"--listen", true},
                                                       {"--tls-cert", true},
                                                       {"--tls-key", true},
                                                       {"--access-ttl", true},
                                                       {"--max-upload-bytes", true},
                                                       {"--public-url", true},
                                                       {"--handle", true},
                                                       {"--from", true},
                                                       {"--stream-queue", true},
                                                       {"--mime", true},
                                                       {"--max-connections", true},
                                                       {"--max-login-failures", true},
                                                       {"--login-queue", true},
                                                       {"--transfer-rate", true},
                                                       {"--keep-days", true},
                                                       {"--change-log-days", true},
                                                       {"--change-log-rows", true},
                                                       {"--version", true},
                                                       {"--metadata", true},
                                                       {"--objects", true},
                                                       {"--objects-key-file", true},
                                                       {"--fault-rules", false},
                                                       {"--fault-folder", true}};

// Accepts both "--key value" and "--key=value", in any order with the positional words. When an
// option is repeated, the last value wins.
base::Result<Args> parseArgs(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "--" is too short for this test and a single dash lacks the prefix, so both count as
    // positional words.
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string value;
      bool inline_value = false;
      // Splits at the first equals sign only: "--from=a=b" gives the key --from and the value a=b.
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inline_value = true;
      }
      auto known = kOptionsWithValue.find(arg);
      if (known == kOptionsWithValue.end()) return base::Error("unknown option " + arg);
      if (!known->second) {
        if (inline_value) return base::Error("option " + arg + " takes no value");
        a.options[arg] = "";
        continue;
      }
      if (!inline_value) {
        if (i + 1 >= argc) return base::Error("option " + arg + " needs a value");
        // Takes the next word whatever it looks like, even one that starts with dashes, and moves
        // `i` past it so that the loop does not read it again.
        value = argv[++i];
      }
      a.options[arg] = value;
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// With the default fallback, an absent option looks the same as one given an empty value; code
// that must tell them apart asks options.count.
std::string option(const Args& a, const std::string& key, const std::string& fallback = "") {
  auto it = a.options.find(key);
  return it == a.options.end() ? fallback : it->second;
}

// An empty HOME counts as unset, and the folder then lies below the working directory.
std::string defaultDataDir() {
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.nimbrel-server";
}

// Takes plain digits only, so signs and blanks are refused. The largest value of 18 digits,
// 999999999999999999, fits in 64 bits, so stoll cannot overflow. For "0" it sets `out` to 0 and
// still returns false, so a caller that allows 0 has to test for it first.
bool parsePositive(const std::string& s, std::int64_t& out) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(s);
  return out > 0;
}

int usageError(const std::string& message) {
  base::Err("nimbrel-server: " + message + "\n\n" + kUsage);
  return 2;
}

int failure(const base::Error& e) {
  base::Err("nimbrel-server: " + e.message() + "\n");
  return 1;
}

base::Result<DataDir> openData(const Args& a) {
  std::string metadata = option(a, "--metadata");
  // Presence is tested by count, so an option given with an empty value is checked as well instead
  // of passing for an absent one.
  if (a.options.count("--metadata") && !IsPostgresUri(metadata)) {
    return base::Error("--metadata needs a PostgreSQL URI (postgresql://USER@HOST:PORT/DB)");
  }
  auto d = DataDir::Open(option(a, "--data", defaultDataDir()), metadata);
  if (d && !d->warning.empty()) base::Err("nimbrel-server: warning: " + d->warning + "\n");
  return d;
}

// The S3 store of --objects, or null for the data folder's own objects.
base::Result<std::unique_ptr<S3BlobStore>> openObjects(const Args& a) {
  if (!a.options.count("--objects")) {
    if (a.options.count("--objects-key-file")) return base::Error("--objects-key-file goes with --objects");
    // A null pointer is a success here and differs from an error: callers test the result first,
    // then the pointer inside it, and fall back to the data folder's blobs when it is null.
    return std::unique_ptr<S3BlobStore>();
  }
  auto location = S3Location::Parse(option(a, "--objects"));
  if (!location) return location.error();
  auto key = LoadS3Key(option(a, "--objects-key-file"));
  if (!key) return key.error();
  return S3BlobStore::Open(std::move(*location), std::move(*key));
}

// A positive count option of at most `max`; true when absent (the default stays).
bool countOption(const Args& a, const std::string& key, std::int64_t max, std::int64_t& out) {
  if (!a.options.count(key)) return true;
  // `out` may be left with a refused value: 2000000 for --max-connections is written and then
  // fails the limit of 1000000. The caller must therefore stop on false.
  return parsePositive(option(a, key), out) && out <= max;
}

// Reads a password: from a terminal without echo and twice, otherwise one line of standard input
// (blanks inside are kept; only the line end is removed).
base::Result<std::string> readPassword() {
  // A pipe or a file gives the password once, with no prompt and no repetition, so that a script
  // can supply it.
  if (!::isatty(STDIN_FILENO)) {
    std::string line;
    if (!std::getline(std::cin, line)) return base::Error("no password on standard input");
    // getline has removed the newline, but a line that ended in CR LF still carries its CR, which
    // would otherwise become part of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return base::Error("the password is empty");
    return line;
  }
  auto ask = [](const char* prompt) -> base::Result<std::string> {
    base::Err(prompt);
    termios old{};
    if (tcgetattr(STDIN_FILENO, &old) != 0) return base::Error("read password: cannot control the terminal");
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed before this point, so input entered ahead of the
    // prompt does not end up in the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    // The old settings come back before `ok` is looked at, so that an end of input does not leave
    // the terminal without echo.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off, the Enter key moves no line on the screen, so the line break is written here.
    base::Err("\n");
    if (!ok) return base::Error("read password: end of input");
    return line;
  };
  auto first = ask("Password: ");
  if (!first) return first;
  if (first->empty()) return base::Error("the password is empty");
  auto again = ask("Repeat password: ");
  if (!again) return again;
  if (*first != *again) return base::Error("the passwords differ");
  return first;
}

// Asks for an @ somewhere, at most 254 bytes, and no blank or control character. Refusing tabs and
// line ends also keeps each account on one tab-separated line in "user list".
bool validEmail(const std::string& e) {
  if (e.empty() || e.size() > 254 || e.find('@') == std::string::npos) return false;
  for (unsigned char c : e) {
    // `c` is unsigned, so bytes from 0x80 up, as in UTF-8 text, pass. As negative values of a
    // signed char they would fall below 0x20 and be refused.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Most options are checked before the data folder is opened, so a mistyped number changes nothing
// on disk. The objects made afterwards borrow each other by reference (store, blobs, feed,
// service), so the order of their declarations matters: they are destroyed in reverse, and the
// data outlives its users.
int serve(const Args& a) {
  if (!a.positional.empty()) return usageError("serve takes no arguments");
  ListenOptions listen;
  std::string addr = option(a, "--listen", "127.0.0.1:8080");
  // The last colon parts host and port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080", and the brackets are then taken off to leave "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return usageError("--listen needs HOST:PORT");
  listen.host = addr.substr(0, colon);
  if (listen.host.size() >= 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  }
  std::string port = addr.substr(colon + 1);
  // The length is tested before stoi runs, which therefore sees at most 99999 and cannot overflow.
  // Port 0 passes the test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return usageError("invalid port in --listen: " + port);
  }
  listen.port = static_cast<unsigned short>(std::stoi(port));
  listen.tls_cert = option(a, "--tls-cert");
  listen.tls_key = option(a, "--tls-key");
  // Comparing the two empty() results catches exactly the case where one of the files is given
  // without the other.
  if (listen.tls_cert.empty() != listen.tls_key.empty())
    return usageError("--tls-cert and --tls-key go together");

  ServiceOptions opts;
  opts.tls = !listen.tls_cert.empty();
  opts.public_url = option(a, "--public-url");
  while (!opts.public_url.empty() && opts.public_url.back() == '/') opts.public_url.pop_back();
  if (a.options.count("--access-ttl") && !parsePositive(option(a, "--access-ttl"), opts.access_ttl_seconds)) {
    return usageError("--access-ttl needs a positive number of seconds");
  }
  if (a.options.count("--max-upload-bytes") &&
      !parsePositive(option(a, "--max-upload-bytes"), opts.max_upload_bytes)) {
    return usageError("--max-upload-bytes needs a positive number");
  }

  if (a.options.count("--stream-queue")) {
    std::int64_t n = 0;
    if (!parsePositive(option(a, "--stream-queue"), n) || n > 1000000) {
      return usageError("--stream-queue needs a positive number of messages");
    }
    listen.stream_queue_capacity = static_cast<std::size_t>(n);
  }
  std::int64_t keep_days = opts.keep_days;
  if (a.options.count("--keep-days")) {
    std::string v = option(a, "--keep-days");
    // parsePositive refuses 0, which is a valid choice here, so "0" skips the check and is set
    // separately below.
    if (v != "0" && (!parsePositive(v, keep_days) || keep_days > 36500)) {
      return usageError("--keep-days needs a number of days from 0 to 36500");
    }
    if (v == "0") keep_days = 0;
  }
  opts.keep_days = keep_days;
  // The change log's bounds: a device whose position lies in the trimmed part reads the whole manifest.
  ChangeLogTrimmer::Options trim;
  // Both bounds accept 0 and differ only in their maximum, 36500 days against 2^40 rows. When an
  // option is absent, the default from ChangeLogTrimmer::Options stays in place.
  for (const auto& [key, max] : {std::pair{std::string("--change-log-days"), std::int64_t{36500}},
                                 std::pair{std::string("--change-log-rows"), std::int64_t{1} << 40}}) {
    if (!a.options.count(key)) continue;
    std::string v = option(a, key);
    std::int64_t n = 0;
    if (v != "0" && (!parsePositive(v, n) || n > max)) {
      return usageError(key + " needs a number from 0 (no bound) to " + std::to_string(max));
    }
    if (key == "--change-log-days") {
      // 30 days become 720 hours, held as 2592000 seconds. For "0" `n` is still 0, which the
      // trimmer takes as no bound by age.
      trim.max_age = std::chrono::hours(24 * n);
    } else {
      trim.max_rows = n;
    }
  }
  // Each starts with the value that holds when its option is absent. countOption accepts no 0, so
  // a 0 left in max_connections or rate means that the option was not given.
  std::int64_t max_connections = 0, failures = opts.max_login_failures,
               queue = static_cast<std::int64_t>(opts.login_queue), rate = 0;
  if (!countOption(a, "--max-connections", 1000000, max_connections)) {
    return usageError("--max-connections needs a positive number");
  }
  if (!countOption(a, "--max-login-failures", 1000000, failures)) {
    return usageError("--max-login-failures needs a positive number");
  }
  if (!countOption(a, "--login-queue", 100000, queue))
    return usageError("--login-queue needs a positive number");
  if (!countOption(a, "--transfer-rate", std::int64_t{1} << 40, rate)) {
    return usageError("--transfer-rate needs a positive number of bytes per second");
  }
  // The limits checked above keep these casts exact: both int values are at most 1000000.
  listen.max_connections = static_cast<int>(max_connections);
  listen.transfer_rate = static_cast<std::uint64_t>(rate);
  opts.max_login_failures = static_cast<int>(failures);
  opts.login_queue = static_cast<std::size_t>(queue);
  // Password checks get half the cores, so that sign-ins never take the whole machine.
  opts.login_threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));

  // The signals are taken by sigwait below; every thread made from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This must come before the first thread is made. A thread without the mask could receive
  // SIGTERM with its default action, which ends the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto data = openData(a);
  if (!data) return failure(data.error());
  // Deletes what it finds in tmp/ without looking at age or owner, so it has to come before the
  // HTTP server can take an upload.
  data->blobs->RemoveLeftovers();
  auto s3 = openObjects(a);
  if (!s3) return failure(s3.error());
  // A device sends a file in one PUT, which an S3 store takes up to 5 GiB.
  if (*s3 && opts.max_upload_bytes > S3BlobStore::kMaxObjectBytes)
    return usageError(
        "with --objects, --max-upload-bytes is at most 5368709120 (5 GiB, one PUT to the store)");
  // Refers into either `s3` or `data`, both of which live until serve returns. The collector and
  // the service get the same store, so one collects where the other looks contents up.
  BlobStore& blobs = *s3 ? static_cast<BlobStore&>(**s3) : *data->blobs;
  auto key = data->SigningKey();
  if (!key) return failure(key.error());
  // Stored with the data, so that the administrative commands keep and show the same.
  if (auto s = data->store->SetKeepSeconds(keep_days * 24 * 3600); !s) return failure(s.error());
  ChangeFeed feed(*data->store);
  // Start fixes the feed's position at the present end of the log. Running it before the
  // collector, the service and the HTTP server exist puts the changes they cause after that
  // position.
  if (auto s = feed.Start(); !s) return failure(s.error());
  HistoryCollector collector(*data->store, blobs, HistoryCollector::Options{});
  collector.Start();
  ChangeLogTrimmer trimmer(*data->store, trim);
  trimmer.Start();
  Service service(*data->store, blobs, feed, *key, opts);
  UploadSettler settler(service);
  // Only a store that devices upload to directly has uploads waiting to be settled. With the data
  // folder the settler is never started, though the Stop at the end is still called on it.
  if (blobs.Direct() != nullptr) settler.Start();
  std::optional<FaultRules> faults;
  if (a.options.count("--fault-rules")) {
    // Instances that share a data folder each read rules from a folder of their own.
    faults.emplace(option(a, "--fault-folder", data->path + "/faults"), *data->store, feed);
    faults->Start();
    // Points into `faults`, which is declared before `http` and therefore outlives it. It has to
    // be set before HttpServer::Start receives `listen`.
    listen.faults = &*faults;
  }
  // Last to start, since requests may arrive from here on and use everything above. If it fails,
  // the early return destroys the locals in reverse order, and the destructors of the trimmer and
  // the feed join their threads.
  auto http = HttpServer::Start(service, feed, listen);
  if (!http) return failure(http.error());
  // Puts the brackets back around an IPv6 host: "::1" is shown as "[::1]", which keeps its colons
  // apart from the one before the port.
  std::string shown = listen.host.find(':') != std::string::npos ? "[" + listen.host + "]" : listen.host;
  base::Out(std::string("nimbrel-server listening on ") + (opts.tls ? "https://" : "http://") + shown + ":" +
            std::to_string((*http)->port()) + "\n");

  int sig = 0;
  // Keeps this thread waiting for as long as the service runs. The set holds two signals, so
  // whatever is not SIGINT below is SIGTERM.
  sigwait(&signals, &sig);
  base::Out(std::string("nimbrel-server: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", shutting down\n");
  (*http)->Stop();
  // With the HTTP server stopped, the helpers stop in the reverse order of their start. The feed
  // comes last because the service and the fault rules were both given a reference to it.
  if (faults) faults->Stop();
  settler.Stop();
  trimmer.Stop();
  collector.Stop();
  feed.Stop();
  return 0;
}

int userCommand(const Args& a) {
  if (a.positional.empty()) return usageError("user needs a sub-command");
  const std::string& sub = a.positional[0];
  if (sub == "list") {
    auto data = openData(a);
    if (!data) return failure(data.error());
    auto users = data->store->ListUsers();
    if (!users) return failure(users.error());
    // The handle is a third column that is left out altogether when the account has none.
    for (const auto& u : *users)
      base::Out(u.email + "\t" + u.id + (u.handle.empty() ? "" : "\t" + u.handle) + "\n");
    return 0;
  }
  if ((sub != "add" && sub != "passwd") || a.positional.size() != 2)
    return usageError("usage: user add|passwd EMAIL");
  const std::string& email = a.positional[1];
  if (!validEmail(email)) return usageError("invalid e-mail address: " + email);
  auto data = openData(a);
  if (!data) return failure(data.error());
  if (sub == "passwd") {
    // The account is looked up before the prompt, so an unknown address fails without asking for a
    // password.
    auto user = data->store->FindUserByEmail(email);
    if (!user) return failure(user.error().Wrap(email));
    auto password = readPassword();
    if (!password) return failure(password.error());
    auto hash = HashPassword(*password);
    if (!hash) return failure(hash.error());
    if (auto s = data->store->SetPassword(user->id, *hash); !s) return failure(s.error());
    base::Out("password of " + email + " changed\n");
    return 0;
  }
  auto password = readPassword();
  if (!password) return failure(password.error());
  auto hash = HashPassword(*password);
  if (!hash) return failure(hash.error());
  // Only the result of HashPassword goes to the store, not the password. An error from AddUser
  // appears after the prompts, since this path makes no lookup of its own first.
  auto user = data->store->AddUser(email, option(a, "--handle"), *hash);
  if (!user) return failure(user.error());
  base::Out("added user " + user->email + " (" + user->id + ")\n");
  return 0;
}

// Holds the whole content in memory, because "file put" needs its hash and size before it stores
// anything. Empty input gives empty content: inserting nothing sets the failbit of `ss`, which
// str() does not depend on.
base::Result<std::string> readContent(const Args& a) {
  std::string from = option(a, "--from");
  std::stringstream ss;
  if (from.empty()) {
    ss << std::cin.rdbuf();
    if (std::cin.bad()) return base::Error("read standard input");
  } else {
    std::ifstream in(from, std::ios::binary);
    if (!in) return base::Error("open " + from);
    ss << in.rdbuf();
    if (in.bad()) return base::Error("read " + from);
  }
  return ss.str();
}

// file versions, trash and restore.
int historyCommand(const Args& a, DataDir& data, const User& user) {
  // fileCommand has already checked the number of words, so positional[2] exists for versions and
  // restore; trash alone may lack it.
  MetadataStore& store = *data.store;
  const std::string& sub = a.positional[0];
  if (sub == "versions") {
    auto list = store.ListVersions(user.id, a.positional[2]);
    if (!list) return failure(list.error());
    // A path without kept versions ends with exit code 1, unlike an empty trash, which prints
    // nothing and succeeds.
    if (list->empty()) return failure(base::Error("no versions of " + a.positional[2] + " are kept"));
    for (const auto& v : *list) {
      base::Out(std::to_string(v.version) + "\t" + v.sha256 + "\t" + std::to_string(v.size_bytes) + "\t" +
                v.created_at + "\t" + (v.device_id.empty() ? "-" : v.device_id) +
                (v.current ? "\tcurrent" : "") + "\n");
    }
    return 0;
  }
  if (sub == "trash") {
    auto list = store.ListTrash(user.id, a.positional.size() > 2 ? a.positional[2] : "", 0);
    if (!list) return failure(list.error());
    for (const auto& t : *list) {
      // The slash is joined to the path before it: a folder /docs appears as "/docs/" with dashes
      // for size and hash, so that file and folder lines have the same number of columns.
      std::string size_and_hash =
          t.is_directory ? "/\t-\t-" : "\t" + std::to_string(t.size_bytes) + "\t" + t.sha256;
      base::Out(t.deleted_at + "\t" + t.path + size_and_hash + "\t" +
                (t.device_id.empty() ? "-" : t.device_id) + "\n");
    }
    return 0;
  }
  // Stays empty without --version, which leaves the choice of version to the store.
  std::optional<std::int64_t> version;
  if (a.options.count("--version")) {
    std::int64_t n = 0;
    if (!parsePositive(option(a, "--version"), n)) return usageError("--version needs a version number");
    version = n;
  }
  // The operator restores over whatever the path holds: what it held stays a kept version.
  auto r = store.Restore(user.id, a.positional[2], version, kAnyVersion, "");
  if (!r) return failure(r.error());
  const std::string& path = a.positional[2];
  // An outcome is separate from an error: `r` is valid here even when nothing was restored, and
  // the outcome picks the message and the exit code.
  switch (r->outcome) {
    case RestoreOutcome::kNotFound:
      return failure(base::Error(version
                                     ? "version " + std::to_string(*version) + " of " + path + " is not kept"
                                     : "nothing is kept at " + path));
    case RestoreOutcome::kConflict:
    case RestoreOutcome::kBlocked:
      return failure(base::Error(r->is_directory ? "a file is at " + path + " or on the way to it"
                                                 : path + " is a folder, or a file lies on the way to it"));
    // The path already holds what was asked for, so this counts as success and a repeated restore
    // also exits with 0.
    case RestoreOutcome::kUnchanged:
      base::Out(r->is_directory ? path + " exists already\n"
                                : path + " holds version " + std::to_string(r->version) + " already\n");
      return 0;
    case RestoreOutcome::kRestored:
      base::Out(r->is_directory ? "restored folder " + path + "\n"
                                : "restored " + path + " as version " + std::to_string(r->version) + " (" +
                                      std::to_string(r->size_bytes) + " bytes)\n");
      return 0;
  }
  // Each case above returns, so control gets here only with a value that none of them names.
  return 1;
}

int fileCommand(const Args& a) {
  // The counts include the sub-command and the e-mail address: "put EMAIL PATH" has 3 words and
  // "mv EMAIL FROM TO" has 4. trash is listed with 2, and its optional FOLDER is allowed for
  // separately below.
  static const std::map<std::string, std::size_t> kArity = {{"put", 3},   {"mkdir", 3},  {"rm", 3},
                                                            {"mv", 4},    {"ls", 2},     {"versions", 3},
                                                            {"trash", 2}, {"restore", 3}};
  // Refusing unknown names first is what lets kArity.at below find its key instead of throwing.
  if (a.positional.empty() || !kArity.count(a.positional[0]))
    return usageError("file needs put, mkdir, rm, mv, ls, versions, trash or restore");
  const std::string& sub = a.positional[0];
  bool arity_ok = a.positional.size() == kArity.at(sub) || (sub == "trash" && a.positional.size() == 3);
  if (!arity_ok) return usageError("wrong number of arguments for file " + sub);
  if (a.options.count("--version") && sub != "restore") return usageError("--version goes with file restore");
  // Paths begin at index 2, after the address; mv has two of them and ls has none. They are
  // checked before the data is opened, so an invalid path exits with 2 and touches nothing.
  for (std::size_t i = 2; i < a.positional.size(); ++i) {
    if (sub == "trash" && a.positional[i] == "/") continue;  // the whole store
    if (auto s = ValidatePath(a.positional[i]); !s)
      return usageError("invalid path " + a.positional[i] + ": " + s.error().message());
  }
  auto data = openData(a);
  if (!data) return failure(data.error());
  auto user = data->store->FindUserByEmail(a.positional[1]);
  if (!user) return failure(user.error().Wrap(a.positional[1]));
  MetadataStore& store = *data->store;
  if (sub == "ls") {
    auto m = store.FullManifest(user->id);
    if (!m) return failure(m.error());
    for (const auto& f : m->files) {
      std::string size_and_hash =
          f.is_directory ? "/\t-\t-" : "\t" + std::to_string(f.size_bytes) + "\t" + f.sha256;
      base::Out(f.path + size_and_hash + "\t" + f.updated_at + "\n");
    }
    return 0;
  }
  if (sub == "versions" || sub == "trash" || sub == "restore") return historyCommand(a, *data, *user);
  if (sub == "put") {
    // Checked before the content is read, so that a wrong type is reported without first waiting
    // for all of standard input.
    if (auto s = ValidateContentType(option(a, "--mime")); !s)
      return usageError("invalid --mime: " + s.error().message());
    auto content = readContent(a);
    if (!content) return failure(content.error());
    // Held against the running service's collection of unreferenced contents until committed.
    std::string sha = Sha256Hex(*content);
    // The hold ends by itself after 3600 seconds. It covers the time between storing the bytes and
    // committing the record, when nothing refers to the object yet; without it, a collection in
    // the running service could remove the object before CommitContent names it.
    auto hold = store.HoldContent(sha, static_cast<std::int64_t>(std::time(nullptr)) + 3600);
    if (!hold) return failure(hold.error());
    auto s3 = openObjects(a);
    if (!s3) return failure(s3.error());
    BlobStore& blobs = *s3 ? static_cast<BlobStore&>(**s3) : *data->blobs;
    // PutBytes works out the SHA-256 again from the same bytes, so the object it stores is the one
    // that is held.
    auto stored = blobs.PutBytes(*content);
    if (!stored) {
      (void)store.ReleaseContent(*hold);
      return failure(stored.error());
    }
    // Comes after PutBytes, so that a record is not written for contents that failed to be stored.
    // kAnyVersion replaces whatever version the path holds at this moment.
    auto r = store.CommitContent(user->id, a.positional[2], sha, static_cast<std::int64_t>(content->size()),
                                 option(a, "--mime"), kAnyVersion);
    (void)store.ReleaseContent(*hold);  // a hold left behind ends by itself
    if (!r) return failure(r.error());
    // A blocked path is an outcome rather than an error, so the test of `r` above does not catch
    // it and it needs a test of its own.
    if (r->outcome == CommitOutcome::kBlocked) {
      return failure(
          base::Error(a.positional[2] + " is a folder, lies below a file, or has entries below it"));
    }
    base::Out("stored " + a.positional[2] + " (" + std::to_string(content->size()) + " bytes)\n");
    return 0;
  }
  if (sub == "mkdir") {
    auto r = store.EnsureRecord(user->id, a.positional[2], true, "", nullptr);
    if (!r) return failure(r.error());
    // An existing entry is a failure with exit code 1, so a script that repeats "file mkdir" has
    // to expect it.
    if (*r == EnsureOutcome::kExists) return failure(base::Error(a.positional[2] + " exists already"));
    if (*r == EnsureOutcome::kBlocked)
      return failure(base::Error("a file lies on the way to " + a.positional[2]));
    base::Out("created " + a.positional[2] + "\n");
    return 0;
  }
  if (sub == "rm") {
    auto r = store.DeletePath(user->id, a.positional[2], kAnyVersion);
    if (!r) return failure(r.error());
    // An empty list of changes means that the path held nothing. Otherwise its length is the
    // printed count, which for a folder can be more than one.
    if (r->changes.empty()) return failure(base::Error("nothing at " + a.positional[2]));
    base::Out("deleted " + std::to_string(r->changes.size()) + " entries\n");
    return 0;
  }
  // mv is the one sub-command left here: the kArity test admits eight names, and the other seven
  // have returned by now.
  auto r = store.MovePath(user->id, a.positional[2], a.positional[3]);
  if (!r) return failure(r.error());
  base::Out("moved " + a.positional[2] + " to " + a.positional[3] + "\n");
  return 0;
}

}  // namespace

// The command is argv[1], so option parsing begins at argv[2]. Help is answered before that, and
// words after it are not checked. A "--help" that follows a command is not in the option table, so
// it ends as a usage error, which prints the same text but exits with 2.
int RunCli(int argc, char** argv) {
  if (argc < 2) return usageError("missing command");
  std::string cmd = argv[1];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    base::Out(kUsage);
    return 0;
  }
  auto args = parseArgs(argc, argv, 2);
  if (!args) return usageError(args.error().message());
  if (cmd == "serve") return serve(*args);
  if (cmd == "user") return userCommand(*args);
  if (cmd == "file") return fileCommand(*args);
  // Reached only after the options were parsed, so an unknown option is reported ahead of an
  // unknown command.
  return usageError("unknown command " + cmd);
}

}  // namespace server
