// A seeded, randomized convergence test: the real nimbrel-server, two daemons of one account (each
// with its own HOME, Secret Service, state database and sync folder) and the server's `file`
// commands as a third device make random creations, edits, appends, deletions, renames and folder
// moves on a small pool of colliding names. Daemons are killed with SIGKILL and started again at
// random moments, also in the middle of a transfer, and in offline rounds all three sides edit the
// same paths while both daemons are down. When all is quiet the three trees must be equal, no
// temporary file may be left, every version that was the last word on its path must still exist
// (at a path or as a conflict copy), nothing may have been written outside the sync folders, and
// no daemon may have ended except by the test's own hand.
//
// NIMBREL_CONVERGENCE_SEED: one seed or a comma-separated list (default: the CI seeds).
// NIMBREL_CONVERGENCE_ROUNDS: rounds per seed (default 8).
// NIMBREL_CONVERGENCE_KEEP: a folder that receives the logs and trees of a failing seed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "convergence_model.h"
#include "keyring_session.h"
#include "server_launcher.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Model;
using e2e::Subprocess;
using e2e::Tree;

constexpr const char* kUser = "conv@example.org";
constexpr const char* kPassword = "correct horse battery";
constexpr uint64_t kCiSeeds[] = {1, 2, 3};
constexpr int kDefaultRounds = 8;

// The list is read when the suite is instantiated, before SetUp runs. Empty items are skipped, so
// "7,,9" gives the two seeds 7 and 9. An unset or empty variable selects the built-in seeds.
std::vector<uint64_t> seeds() {
  const char* env = std::getenv("NIMBREL_CONVERGENCE_SEED");
  if (env == nullptr || *env == '\0') return {std::begin(kCiSeeds), std::end(kCiSeeds)};
  std::vector<uint64_t> out;
  std::stringstream ss(env);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  }
  return out;
}

// atoi gives 0 for text that is no number, so such text falls back to the default just as zero and
// negative values do.
int rounds() {
  const char* env = std::getenv("NIMBREL_CONVERGENCE_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : kDefaultRounds;
}

// The pool of names the three sides collide on. Files and folders never share a name, so a folder
// move only ever produces folders where folders were and files where files were.
const std::vector<std::string> kFiles = {
    "/report.txt",
    "/Report.txt",
    "/name with spaces.txt",
    "/\u00dcn\u00efcode \u00fc.txt",     // composed
    "/U\u0308ni\u0308code u\u0308.txt",  // the same name decomposed: another name here
    "/notes",
    "/big file.bin",
    "/docs/report.txt",
    "/docs/\u00dcn\u00efcode \u00fc.txt",
    "/docs/deep/big.bin",
    "/a/b/c/d/e/f.txt",
    "/a/b/x.txt",
    "/d2/notes",
    "/Ordner \u00e4/report.txt",
};
// "/docs moved" has no file of the pool below it, so files get there through a move of a folder.
// Some entries lie inside others, and a move such as "/docs" to "/docs/deep" is then refused by
// the rename and counts as no action.
const std::vector<std::string> kFolders = {"/docs",  "/docs/deep", "/a",          "/a/b",
                                           "/a/b/c", "/d2",        "/docs moved", "/Ordner \u00e4"};

// The size goes by the name at the moment of writing. A big file renamed to "/notes" stays big
// until its content is written afresh.
bool isBig(const std::string& rel) { return rel.ends_with(".bin"); }

// One device: a HOME with its configuration, sync folder and daemon.
struct Device {
  std::string name;
  fs::path home;
  std::vector<std::string> env;  // the daemon's own Secret Service
  // Null while the device's daemon is down. retire() moves a finished run from here to `ended`,
  // and running() relies on that to tell the two states apart.
  std::unique_ptr<Subprocess> daemon;
  std::vector<std::unique_ptr<Subprocess>> ended;  // earlier runs, for their output
  fs::path folder() const { return home / "Sync"; }
  // Pool names begin with "/". The slash must go, because joining a path with an absolute one
  // drops the left side: folder() / "/notes" would be "/notes" in the root of the file system.
  fs::path local(const std::string& rel) const { return folder() / rel.substr(1); }
};

// Holds one seed's whole world. Actions change a tree and tell model_ which version was replaced
// and which was written, and finalChecks() compares the settled trees with that record. All random
// choices draw from rng_, but many of them depend on what the trees hold at that moment, so a
// rerun of a seed repeats the same actions only as far as the daemons' timing agrees.
class Convergence : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    seed_ = GetParam();
    rounds_ = rounds();
    rng_.seed(seed_);
    started_ = Clock::now();
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/nimbrel-convergence-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    // The trash lies under the same base as the sync folders, which lets localDelete() take an
    // entry out with one rename instead of a copy and a removal.
    fs::create_directories(base_ / "trash");
    // A throttled service, so that files of a few MiB take long enough to be cut by a kill.
    auto server = testing::ServerProcess::Start({.extra_args = {"--transfer-rate", "4194304"}});
    // A failed ASSERT leaves SetUp at once and the test body is skipped, but TearDown still runs.
    // It must therefore cope with members that were never set.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->AddUser(kUser, kPassword));
    // Reads the service's metadata database directly. The `file` commands show only the current
    // tree, while this also shows versions that came and went between two listings.
    changes_ = std::make_unique<e2e::ChangeLog>(server_->dataDir() + "/metadata.db");
    a_.name = "A";
    b_.name = "B";
    a_.home = base_ / "a";
    b_.home = base_ / "b";
    for (Device* d : {&a_, &b_}) {
      fs::create_directories(d->home / "logs");
      fs::create_directories(d->home / ".nimbrel");
      // The folder path goes into the JSON without escaping. It consists of the mkdtemp name and
      // fixed parts, none of which holds a quote or a backslash.
      std::ofstream(d->home / ".nimbrel/config.json")
          << R"({"serverUrl":")" << server_->baseUrl() << R"(","syncFolder":")" << d->folder().string()
          << R"(","selectiveSync":{"include":null,"exclude":null}})";
    }
    // Each daemon has a Secret Service of its own, so no sign-in saved by an earlier seed is found.
    std::string error;
    ASSERT_TRUE(keyringA_.Start(base_ / "keyring-a", error)) << error;
    ASSERT_TRUE(keyringB_.Start(base_ / "keyring-b", error)) << error;
    a_.env = keyringA_.env();
    b_.env = keyringB_.env();
  }

  void TearDown() override {
    // The daemons go first, so that none is still running when its Secret Service, the server and
    // at last its files disappear.
    for (Device* d : {&a_, &b_}) d->daemon.reset();
    keyringA_ = {};
    keyringB_ = {};
    server_.reset();
    if (!base_.empty()) fs::remove_all(base_);
  }

  // --- the action log and problems -------------------------------------------------------------

  void note(const std::string& line) {
    // A line starts for example with "  12.34s r3  ". Round 0 marks what happens before the first
    // round and after the last.
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.2fs r%-2d ", t, round_);
    log_.push_back(stamp + line);
  }
  // Collects instead of asserting, so that helpers can go on and report() can print everything
  // together. The entry in the action log shows between which actions the problem came up.
  void problem(const std::string& what) {
    problems_.push_back(what);
    note("PROBLEM: " + what);
  }

  // --- randomness ------------------------------------------------------------------------------

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Both ends are included, so uniform(0, 99) can give 100 different values.
  size_t uniform(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // The vector must not be empty: size() - 1 would wrap around to a huge upper bound. The result
    // refers into the vector and lives no longer than it.
    return v[uniform(0, v.size() - 1)];
  }

  // A tag that makes every written content unique.
  std::string tag(const std::string& side) {
    // The model knows a version by its hash, so two writes with equal bytes would be one version
    // to it and the loss of one could not be seen. The running number rules that out within a
    // seed.
    return "<s" + std::to_string(seed_) + " w" + std::to_string(++writeSeq_) + " " + side + ">\n";
  }
  // Big names get 1 to 3 MiB, a fifth of the others 4096 to 40000 bytes and the rest up to 3000.
  // The loop adds eight random bytes at a time until the content has at least size + 40 bytes.
  // With size 0 and a tag of 10 bytes it grows 10, 18, 26, 34, 42 and stops, so content is never
  // empty and a later same-size edit finds room for its tag.
  std::string fresh(const std::string& rel, const std::string& side) {
    std::string out = tag(side);
    size_t size = isBig(rel)    ? uniform(1 << 20, 3 << 20)
                  : chance(0.2) ? uniform(4096, 40000)
                                : uniform(0, 3000);
    out.reserve(out.size() + size);
    while (out.size() < size + 40) {
      uint64_t r = rng_();
      // The bytes are taken by shifting, lowest first, so a seed gives the same content whatever
      // the machine's byte order.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((r >> (8 * i)) & 0xFF));
    }
    return out;
  }
  enum class Edit { kCreate, kSameSize, kResize, kAppend };
  static const char* name(Edit e) {
    switch (e) {
      case Edit::kCreate:
        return "create";
      case Edit::kSameSize:
        return "edit-same-size";
      case Edit::kResize:
        return "edit-resize";
      case Edit::kAppend:
        return "append";
    }
    return "?";
  }
  // An append keeps the old bytes as a prefix. A same-size edit overwrites a stretch as long as
  // the tag: with 100 old bytes and a tag of 10 it starts somewhere from 0 to 90, and the length
  // stays 100, so the change shows in the content but not in the size. Old content shorter than
  // the tag, a resize and a create all get fresh content, which takes a tag number of its own.
  std::string edited(const std::string& old, Edit how, const std::string& rel, const std::string& side) {
    const std::string t = tag(side);
    if (how == Edit::kAppend) return old + t;
    if (how == Edit::kSameSize && old.size() >= t.size()) {
      std::string out = old;
      out.replace(uniform(0, old.size() - t.size()), t.size(), t);
      return out;
    }
    return fresh(rel, side);
  }

  // --- a device's folder as its user would change it --------------------------------------------

  // Writes in place: what the file held is read through the same descriptor, so the test knows
  // exactly which version it replaced. Should the daemon have replaced the file meanwhile (a
  // download renamed over it), the write went to a file no longer in the folder and is not counted.
  bool localEdit(Device& d, const std::string& rel, Edit how) {
    const fs::path p = d.local(rel);
    // There is no O_CREAT here, so a missing file is noticed and not silently made, and O_NOFOLLOW
    // makes the open fail on a symbolic link.
    int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // writeOn() sends a create here only if something was at the path, so a failed open then means
    // a folder or an entry that has just vanished, and the action is given up. The other edits
    // turn into a creation. If a folder is in the way, localCreate() fails too.
    if (fd < 0) return how == Edit::kCreate ? false : localCreate(d, rel);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    std::string old(static_cast<size_t>(st.st_size), '\0');
    // pread may deliver less than fstat announced, and the string is cut to what really came. A
    // failure gives -1, which max turns into 0 before the cast can make a huge size of it.
    old.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, old.data(), old.size(), 0))));
    const std::string now = edited(old, how, rel, d.name);
    // pwrite alone would leave the old tail behind when the content shrinks: 500 new bytes over
    // 3000 old ones still make a file of 3000 until ftruncate cuts it. Between the two calls a
    // daemon can read such a mixture.
    bool ok = ::pwrite(fd, now.data(), now.size(), 0) == static_cast<ssize_t>(now.size()) &&
              ::ftruncate(fd, static_cast<off_t>(now.size())) == 0;
    ::close(fd);
    struct stat after {};
    // Asks whether the path still names the file that was opened. A download renamed over it gives
    // the path another inode.
    const bool same =
        ::lstat(p.c_str(), &after) == 0 && after.st_ino == st.st_ino && after.st_dev == st.st_dev;
    // The old version counts as replaced even when the write was raced, because it was read and
    // overwritten through this descriptor. The new one goes to the model as written only if it
    // arrived in full and the file is still at the path.
    model_.Replaced(e2e::Sha256Hex(old));
    if (ok && same) {
      model_.Wrote(now, {d.name, rel, name(how), round_});
    } else {
      model_.Saw(now);
    }
    note(d.name + " " + name(how) + " " + rel + " " + e2e::ShortHash(e2e::Sha256Hex(old)) + " -> " +
         e2e::ShortHash(e2e::Sha256Hex(now)) + " (" + std::to_string(now.size()) + " B)" +
         (same ? "" : " [raced by a download: not counted]"));
    // A raced write still counts as an action; only the model treats it differently.
    return true;
  }

  bool localCreate(Device& d, const std::string& rel) {
    const fs::path p = d.local(rel);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    // O_EXCL refuses whatever is at the path by now, even a file downloaded a moment ago. So a
    // creation never overwrites a version that the model has not been told about.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string now = fresh(rel, d.name);
    struct stat st {};
    bool ok =
        ::write(fd, now.data(), now.size()) == static_cast<ssize_t>(now.size()) && ::fstat(fd, &st) == 0;
    ::close(fd);
    struct stat after {};
    // A daemon can put a download on this path between the write and this check, so the inode is
    // compared here as in localEdit().
    const bool same = ::lstat(p.c_str(), &after) == 0 && after.st_ino == st.st_ino;
    if (ok && same) {
      model_.Wrote(now, {d.name, rel, "create", round_});
    } else {
      model_.Saw(now);
    }
    note(d.name + " create " + rel + " -> " + e2e::ShortHash(e2e::Sha256Hex(now)) + " (" +
         std::to_string(now.size()) + " B)" + (same ? "" : " [raced by a download: not counted]"));
    return true;
  }

  // Deletes by moving the entry out of the folder first, so that exactly what was removed is known.
  bool localDelete(Device& d, const std::string& rel) {
    const fs::path gone = base_ / "trash" / std::to_string(++trashSeq_);
    // One rename takes a file or a whole folder away in a single step. Hashing in place and
    // removing afterwards would leave a gap in which a daemon could put another version there,
    // which would then be deleted without being recorded.
    if (::rename(d.local(rel).c_str(), gone.c_str()) != 0) return false;
    std::string hashes;
    auto drop = [&](const fs::path& p) {
      const std::string sha = e2e::Sha256Hex(e2e::ReadWhole(p));
      model_.Replaced(sha);
      hashes += " " + e2e::ShortHash(sha);
    };
    std::error_code ec;
    if (fs::is_directory(gone, ec)) {
      for (auto it = fs::recursive_directory_iterator(gone, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Folders have no content to record, so only the files inside a removed folder are
        // reported as replaced.
        if (it->is_regular_file(ec)) drop(it->path());
      }
    } else {
      drop(gone);
    }
    fs::remove_all(gone, ec);
    note(d.name + " delete " + rel + " (" + hashes + " )");
    return true;
  }

  // A move leaves the content as it is, and the model goes by hash, so it is told nothing. Parents
  // created for the target stay even if the rename then fails.
  bool localMove(Device& d, const std::string& from, const std::string& to, const char* what) {
    std::error_code ec;
    fs::create_directories(d.local(to).parent_path(), ec);
    // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step as the move. A
    // check beforehand would leave time for a download to land there and be overwritten without a
    // record. Moving a path onto itself is refused as well.
    if (::renameat2(AT_FDCWD, d.local(from).c_str(), AT_FDCWD, d.local(to).c_str(), RENAME_NOREPLACE) != 0)
      return false;
    note(d.name + " " + what + " " + from + " -> " + to);
    return true;
  }

  // --- the service's store, changed through its `file` commands -----------------------------------

  Tree serverTree(std::vector<std::string>* temps = nullptr) {
    // A failed listing is recorded as a problem and gives an empty tree, so callers can go on
    // without a check of their own.
    auto out = server_->RunCommand({"file", "ls", kUser});
    if (!out) {
      problem("file ls failed: " + out.error().message());
      return {};
    }
    return e2e::ParseListing(*out, temps);
  }

  // Versions committed at `rel` (or below it) between `after` and the change `until` (inclusive of
  // neither) were replaced by the test's own command, whether or not it saw them.
  void replacedInWindow(int64_t after, const std::string& rel,
                        const std::function<bool(const e2e::ChangeLog::Change&)>& until) {
    auto log = changes_->After(after);
    if (!log) {
      problem("could not read the service's change log");
      return;
    }
    for (const auto& c : *log) {
      if (until(c)) break;
      // The added slash keeps neighbours out: "/docs" covers "/docs/report.txt" but not "/docs
      // moved".
      if ((c.path == rel || c.path.starts_with(rel + "/")) && (c.type == "create" || c.type == "update"))
        model_.Replaced(c.sha256);
    }
  }

  bool serverWrite(const std::string& rel, Edit how) {
    // The id must be taken before the listing. A version committed while or after the tree is read
    // then falls into the window that replacedInWindow() goes through.
    auto before = changes_->LastId();
    if (!before) return false;
    const Tree t = serverTree();
    auto it = t.find(rel);
    if (it != t.end() && it->second == e2e::kFolder) return false;
    // The action log names what is really done, so a create on an existing file becomes a resize,
    // and any edit of a missing file becomes a create below.
    if (how == Edit::kCreate && it != t.end()) how = Edit::kResize;
    std::string now;
    std::string old = it == t.end() ? "" : it->second;
    if (it == t.end()) {
      how = Edit::kCreate;
      now = fresh(rel, "S");
    } else if (const std::string* content = model_.Content(old)) {
      now = edited(*content, how, rel, "S");
    } else {
      now = fresh(rel, "S");
    }
    auto r = server_->RunCommand({"file", "put", kUser, rel}, now);
    if (!r) return false;  // a file on the way, or a folder there now
    const std::string sha = e2e::Sha256Hex(now);
    // The model is changed only after the command has succeeded. A refused put replaced nothing.
    model_.Replaced(old);
    replacedInWindow(*before, rel,
                     [&](const e2e::ChangeLog::Change& c) { return c.path == rel && c.sha256 == sha; });
    model_.Wrote(now, {"S", rel, name(how), round_});
    note(std::string("S ") + name(how) + " " + rel + " " + e2e::ShortHash(old) + " -> " +
         e2e::ShortHash(sha) + " (" + std::to_string(now.size()) + " B)");
    return true;
  }

  bool serverDelete(const std::string& rel) {
    auto before = changes_->LastId();
    if (!before) return false;
    const Tree t = serverTree();
    if (!t.contains(rel)) return false;
    auto r = server_->RunCommand({"file", "rm", kUser, rel});
    if (!r) return false;
    // A deletion has no content hash to look for in the log, so the newest id right after the
    // command closes the window instead. If that id cannot be read, the window runs to the end of
    // the log.
    auto last = changes_->LastId();
    std::string hashes;
    for (const auto& [p, sha] : t) {
      if (p == rel || p.starts_with(rel + "/")) {
        model_.Replaced(sha);
        if (sha != e2e::kFolder) hashes += " " + e2e::ShortHash(sha);
      }
    }
    replacedInWindow(*before, rel, [&](const e2e::ChangeLog::Change& c) { return last && c.id > *last; });
    note("S delete " + rel + " (" + hashes + " )");
    return true;
  }

  bool serverMove(const std::string& from, const std::string& to, const char* what) {
    // As with a local move, the content keeps its hash and the model needs no change.
    if (!server_->RunCommand({"file", "mv", kUser, from, to})) return false;
    note(std::string("S ") + what + " " + from + " -> " + to);
    return true;
  }

  // --- one random action on one side -------------------------------------------------------------

  Tree sideTree(const std::string& side) {
    if (side == "S") return serverTree();
    return e2e::ScanFolder(device(side).folder(), nullptr, false);
  }
  // Every name but "A" means B, so callers must have dealt with "S" before they come here.
  Device& device(const std::string& side) { return side == "A" ? a_ : b_; }

  std::string someFile(const Tree& t) {
    std::vector<std::string> files;
    for (const auto& [p, sha] : t) {
      if (sha != e2e::kFolder) files.push_back(p);
    }
    // The pool is preferred even for names that do not exist now, which keeps the sides meeting on
    // the same paths. The existing files also bring in names outside the pool, such as conflict
    // copies or files that came along with a moved folder.
    return files.empty() || chance(0.7) ? pick(kFiles) : pick(files);
  }
  std::string someFolder(const Tree& t) {
    std::vector<std::string> folders;
    for (const auto& [p, sha] : t) {
      if (sha == e2e::kFolder) folders.push_back(p);
    }
    return folders.empty() || chance(0.5) ? pick(kFolders) : pick(folders);
  }

  bool writeOn(const std::string& side, const std::string& rel, Edit how) {
    if (side == "S") return serverWrite(rel, how);
    Device& d = device(side);
    // The condition takes in both tests: only a create on a free path goes to localCreate(). A
    // create on an existing file replaces its content in place through localEdit().
    return how == Edit::kCreate && !fs::exists(d.local(rel)) ? localCreate(d, rel) : localEdit(d, rel, how);
  }
  bool deleteOn(const std::string& side, const std::string& rel) {
    return side == "S" ? serverDelete(rel) : localDelete(device(side), rel);
  }
  bool moveOn(const std::string& side, const std::string& from, const std::string& to, const char* what) {
    return side == "S" ? serverMove(from, to, what) : localMove(device(side), from, to, what);
  }

  // One roll decides: 15 in 100 create, 17 edit at the same size, 17 resize, 11 append, 14 delete,
  // 14 rename and 12 move a folder. An attempt that finds nothing to act on, or is refused, is not
  // made up for and does not count in actions_.
  void randomAction(const std::string& side) {
    const Tree t = sideTree(side);
    const size_t roll = uniform(0, 99);
    bool done = false;
    if (roll < 15) {
      done = writeOn(side, someFile(t), Edit::kCreate);
    } else if (roll < 32) {
      done = writeOn(side, someFile(t), Edit::kSameSize);
    } else if (roll < 49) {
      done = writeOn(side, someFile(t), Edit::kResize);
    } else if (roll < 60) {
      done = writeOn(side, someFile(t), Edit::kAppend);
    } else if (roll < 74) {
      done = deleteOn(side, chance(0.85) ? someFile(t) : someFolder(t));
    } else if (roll < 88) {
      done = moveOn(side, someFile(t), pick(kFiles), "rename");
    } else {
      done = moveOn(side, someFolder(t), pick(kFolders), "folder-move");
    }
    if (done) ++actions_;
  }

  // --- the daemons ---------------------------------------------------------------------------------

  void start(Device& d) {
    // The previous run must have been retired by now. Assigning over it would drop its output,
    // which report() wants to print.
    d.daemon = std::make_unique<Subprocess>(std::vector<std::string>{NIMBREL_SYNC_BIN}, d.home.string(), "",
                                            d.home / "logs", d.env);
    ++starts_;
    note(d.name + " daemon started (pid " + std::to_string(d.daemon->pid()) + ")");
    if (!d.daemon->WaitForOutput("IPC server listening on", 30s)) {
      problem(d.name + " daemon did not listen within 30 s: " + d.daemon->stderrText());
    }
  }
  // Whether the daemon runs; one that ended without the test's doing is a problem.
  bool running(Device& d) {
    if (!d.daemon) return false;
    if (auto st = d.daemon->Wait(0ms)) {
      problem(d.name + " daemon ended by itself with status " + std::to_string(*st) + "; standard error:\n" +
              d.daemon->stderrText());
      retire(d);
      return false;
    }
    return true;
  }
  void retire(Device& d) {
    // A sanitizer can report an error without ending the process, so the output of each finished
    // run is searched, however it ended. The first mark found is enough, as the problem carries
    // the whole text.
    const std::string err = d.daemon->stderrText();
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
      if (err.find(mark) != std::string::npos) {
        problem(d.name + " daemon reported a sanitizer finding:\n" + err);
        break;
      }
    }
    d.ended.push_back(std::move(d.daemon));
  }
  void kill(Device& d) {
    if (!running(d)) return;
    d.daemon->Signal(SIGKILL);
    auto st = d.daemon->Wait(30s);
    // A process ended by a signal is reported as 128 plus its number, here 137. An empty result,
    // meaning it did not end in 30 s, is unequal too and so also a problem.
    if (st != 128 + SIGKILL) problem(d.name + " daemon did not end by SIGKILL");
    ++kills_;
    note(d.name + " daemon killed");
    retire(d);
  }
  void stop(Device& d) {
    if (!running(d)) return;
    d.daemon->Signal(SIGTERM);
    auto st = d.daemon->Wait(60s);
    // An empty optional is unequal to 0, so this catches a wrong status as well as a daemon that
    // ignored SIGTERM for 60 s.
    if (st != 0) {
      problem(d.name + " daemon's SIGTERM ended with status " + (st ? std::to_string(*st) : "none in 60 s") +
              "; standard error:\n" + d.daemon->stderrText());
      // A daemon that hangs is killed and waited for before it is retired, so that it cannot go on
      // changing the folder beside its successor. The comma keeps both calls under the if.
      if (!st) d.daemon->Signal(SIGKILL), d.daemon->Wait(30s);
    }
    note(d.name + " daemon stopped");
    retire(d);
  }
  void login(Device& d) {
    std::vector<std::string> args = {NIMBREL_SYNC_BIN, "login"};
    // Sign-in is a process of its own that shares the daemon's HOME and Secret Service, so what it
    // saves is where that device's daemon looks.
    Subprocess p(args, d.home.string(), std::string("\n") + kUser + "\n" + kPassword + "\n", d.home / "logs",
                 d.env);
    auto st = p.Wait(60s);
    if (st != 0) problem(d.name + " login failed: " + p.stdoutText() + p.stderrText());
  }
  // Waits until the current run's start-up sync has ended, either way.
  bool waitStartupSync(Device& d, std::chrono::seconds limit = 120s) {
    const auto deadline = Clock::now() + limit;
    while (running(d)) {
      // Each start makes a new Subprocess, so this output belongs to the current run and the line
      // of an earlier sync cannot end the wait. The result is false if the daemon ended or the
      // limit passed, and both are already recorded as problems.
      const std::string out = d.daemon->stdoutText();
      if (out.find("Full reconciliation complete") != std::string::npos ||
          out.find("Initial sync failed") != std::string::npos) {
        return true;
      }
      if (Clock::now() > deadline) {
        problem(d.name + " daemon's start-up sync did not end within " + std::to_string(limit.count()) +
                " s");
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool hasTemp(const Device& d) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d.folder(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // One match is enough. If the walk breaks off because a daemon changes the folder
      // underneath, the answer is simply no, and the caller asks again a few milliseconds later.
      if (e2e::IsTempName(it->path().string())) return true;
    }
    return false;
  }
  // (Re)starts the daemon and kills it during its sync: when a download is being written, or at a
  // random moment.
  void killDuringSync(Device& d) {
    if (running(d)) chance(0.5) ? kill(d) : stop(d);
    start(d);
    // Waits for the sync to begin, so that the kill cannot come before it. Without that line the
    // daemon is left running.
    if (!d.daemon->WaitForOutput("Starting full reconciliation...", 30s)) return;
    const auto at = Clock::now() + std::chrono::milliseconds(uniform(0, 2500));
    const bool onDownload = chance(0.5);
    // Ends at whichever comes first: the random moment up to 2.5 s away, a temporary file if this
    // kill is to hit a download, the end of the sync, or the daemon's own end. In the last case
    // kill() finds no daemon and does nothing.
    while (Clock::now() < at && running(d)) {
      if (onDownload && hasTemp(d)) {
        note(d.name + " a download is being written");
        break;
      }
      if (d.daemon->stdoutText().find("Full reconciliation complete") != std::string::npos) break;
      // The pause is short because a temporary file exists only while its download lasts.
      std::this_thread::sleep_for(5ms);
    }
    kill(d);
  }
  // In 35 of 100 cases a kill, in 35 a kill during the sync and in 30 a clean restart. After a
  // kill the daemon often stays down, so later actions change its folder unobserved and its next
  // start-up sync has to find them.
  void randomDaemonEvent(Device& d) {
    const size_t roll = uniform(0, 99);
    if (roll < 35) {
      kill(d);
      if (chance(0.5)) start(d);
    } else if (roll < 70) {
      killDuringSync(d);
      if (chance(0.6)) start(d);
    } else {
      stop(d);
      start(d);
    }
  }

  // --- rounds --------------------------------------------------------------------------------------

  void liveRound() {
    note("live round");
    const size_t n = uniform(2, 7);
    for (size_t i = 0; i < n; ++i) {
      // The temporary vector lives until the end of this statement, so the reference that pick()
      // returns is still valid inside randomAction().
      randomAction(pick(std::vector<std::string>{"A", "B", "S"}));
      if (chance(0.3)) randomDaemonEvent(chance(0.5) ? a_ : b_);
      // Most actions follow one another without a pause and so fall into a sync that is still
      // handling earlier ones.
      if (chance(0.3)) std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 400)));
    }
    for (Device* d : {&a_, &b_}) {
      // A daemon that is down stays down in 3 of 10 cases and goes into the next round that way.
      if (!running(*d) && chance(0.7)) start(*d);
    }
  }

  // Both daemons down; all three sides change the same paths; both come back.
  void offlineRound() {
    note("offline round");
    // Both calls do nothing for a daemon that is already down.
    for (Device* d : {&a_, &b_}) chance(0.5) ? kill(*d) : stop(*d);
    std::vector<std::string> paths;
    // A name can be drawn twice, and each side then acts on that path twice in a row.
    for (size_t i = uniform(1, 3); i > 0; --i) paths.push_back(pick(kFiles));
    for (const char* side : {"A", "B", "S"}) {
      for (const auto& rel : paths) {
        // Each side rolls for itself on each path. From 92 up nothing is done, so there are also
        // paths that one side left alone while another changed them.
        const size_t roll = uniform(0, 99);
        bool done = false;
        if (roll < 25) {
          done = writeOn(side, rel, Edit::kSameSize);
        } else if (roll < 50) {
          done = writeOn(side, rel, Edit::kResize);
        } else if (roll < 65) {
          done = writeOn(side, rel, Edit::kAppend);
        } else if (roll < 80) {
          done = writeOn(side, rel, Edit::kCreate);
        } else if (roll < 92) {
          done = deleteOn(side, rel);
        }
        if (done) ++actions_;
      }
    }
    ++offline_;
    std::vector<Device*> order = {&a_, &b_};
    if (chance(0.5)) std::swap(order[0], order[1]);
    start(*order[0]);
    // Half the time the first daemon finishes its sync before the second starts, so the second
    // meets its results. Otherwise both can reconcile at the same time.
    if (chance(0.5)) waitStartupSync(*order[0]);
    start(*order[1]);
  }

  // --- quiet and the final checks -------------------------------------------------------------------

  std::optional<nlohmann::json> status(const Device& d) {
    const std::string sock = (d.home / ".nimbrel/daemon.sock").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf always terminates the path and would cut one that is too long. Here it has 54
    // characters, and sun_path has room for 108 bytes on Linux.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // Without a limit, a daemon that accepts the connection but never answers would block the test
    // for good. After 5 s read fails and the loop ends with what has arrived.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string req = R"({"jsonrpc":"2.0","method":"status","id":1})"
                              "\n";
      if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        ssize_t n;
        // An answer is one line and can come in several pieces, so reading goes on until the
        // newline, the end of the stream or an error.
        while (answer.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
          answer.append(buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(fd);
    // Parsing without exceptions turns an empty or cut-off answer into a discarded value, so each
    // kind of failure comes back as nullopt.
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return std::nullopt;
    return j["result"];
  }
  bool idle(const Device& d) {
    auto s = status(d);
    // The default of 1 makes a missing counter count as pending work. A daemon that does not
    // answer is not idle either.
    return s && (*s)["state"] == "synced" && (*s).value("pendingUploads", 1) == 0 &&
           (*s).value("pendingDownloads", 1) == 0;
  }

  struct Trees {
    Tree a, b, s;
    bool equal() const { return a == b && b == s; }
  };
  // The three trees are read one after another and are no snapshot of one moment. For that reason
  // waitQuiet() does not trust a single match.
  Trees trees() { return {e2e::ScanFolder(a_.folder()), e2e::ScanFolder(b_.folder()), serverTree()}; }

  // Quiet: both daemons report "synced" with nothing pending, and the three trees are equal and stay
  // so for a few seconds. Live sync carries everything; no restart is needed.
  bool waitQuiet(std::chrono::seconds limit) {
    for (Device* d : {&a_, &b_}) {
      // The rounds can leave a daemon down, and without it the trees could not become equal.
      if (!running(*d)) start(*d);
    }
    const auto deadline = Clock::now() + limit;
    std::optional<Clock::time_point> since;
    Tree last;
    while (Clock::now() < deadline && running(a_) && running(b_)) {
      Trees t = trees();
      if (idle(a_) && idle(b_) && t.equal()) {
        // The clock starts again when the trees are equal but differ from the last equal state. If
        // they match at 10 s and match with other content at 12 s, the earliest success is at 15
        // s.
        if (!since || t.a != last) since = Clock::now(), last = t.a;
        if (Clock::now() - *since >= 3s) return true;
      } else {
        since.reset();
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Everything below HOME but the sync folder, the daemon's own files and the test's logs.
  std::set<std::string> homeExtras(const Device& d) {
    static const std::set<std::string> kOwn = {"config.json",           "sync-state.db",
                                               "sync-state.db-wal",     "sync-state.db-shm",
                                               "sync-state.db-journal", "daemon.sock"};
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d.home, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), d.home, ec);
      const std::string top = rel.begin()->string();
      if (top == "Sync" || top == "logs") {
        // Leaves out the content as well as the entry: a plain continue would still let the
        // iterator go down into the folder.
        it.disable_recursion_pending();
        continue;
      }
      if (top == ".nimbrel" && (rel == ".nimbrel" || kOwn.contains(rel.filename().string()))) continue;
      out.insert(rel.string());
    }
    return out;
  }

  void finalChecks() {
    std::vector<std::string> tempsA, tempsB, tempsS;
    const Tree a = e2e::ScanFolder(a_.folder(), &tempsA);
    const Tree b = e2e::ScanFolder(b_.folder(), &tempsB);
    const Tree s = serverTree(&tempsS);
    // Goes through the paths of both trees, so that a path missing on one side is named too.
    // Comparing A with B and A with the service is enough, because two equalities imply the third.
    auto differ = [&](const Tree& x, const Tree& y, const std::string& nx, const std::string& ny) {
      std::set<std::string> paths;
      for (const auto& [p, _] : x) paths.insert(p);
      for (const auto& [p, _] : y) paths.insert(p);
      for (const auto& p : paths) {
        auto i = x.find(p), j = y.find(p);
        const std::string hx = i == x.end() ? "absent" : e2e::ShortHash(i->second);
        const std::string hy = j == y.end() ? "absent" : e2e::ShortHash(j->second);
        if (hx != hy) problem("trees differ at " + p + ": " + nx + " " + hx + ", " + ny + " " + hy);
      }
    };
    differ(a, b, "A", "B");
    differ(a, s, "A", "service");
    for (const auto& [side, temps] : {std::pair{"A", &tempsA}, {"B", &tempsB}, {"service", &tempsS}}) {
      for (const auto& p : *temps) problem(std::string("temporary file left on ") + side + ": " + p);
    }
    // Every version that was the last word somewhere still exists.
    std::map<std::string, std::string> where;  // hash -> a path holding it
    // Only A's tree is searched. Where B or the service differ from it, that has been reported
    // above.
    for (const auto& [p, sha] : a) where.emplace(sha, p);
    size_t kept = 0;
    for (const auto& [sha, v] : model_.MustSurvive()) {
      if (where.contains(sha)) {
        ++kept;
        continue;
      }
      problem("lost version " + e2e::ShortHash(sha) + ": written by " + v.side + " (" + v.what + ", " +
              std::to_string(v.size) + " B) at " + v.path + " in round " + std::to_string(v.round) +
              "; nobody replaced it" + changes_->History(sha));
    }
    // Files are only ever what some side wrote; a conflict copy may hold a version read mid-write.
    for (const auto& [p, sha] : a) {
      if (sha != e2e::kFolder && !model_.Known(sha) && !e2e::IsConflictCopy(p))
        problem("content nobody wrote at " + p + ": " + e2e::ShortHash(sha));
    }
    for (Device* d : {&a_, &b_}) {
      const auto extras = homeExtras(*d);
      if (extras != homeBefore_[d->name]) {
        // Only additions are named; an entry that has disappeared since the first sync is no
        // problem here.
        for (const auto& x : extras) {
          if (!homeBefore_[d->name].contains(x)) problem(d->name + " wrote outside its sync folder: " + x);
        }
      }
    }
    std::error_code ec;
    // Catches files written beside the HOME folders: at this level only the five entries that the
    // test itself set up may exist.
    for (const auto& e : fs::directory_iterator(base_, ec)) {
      const std::string n = e.path().filename().string();
      if (n != "a" && n != "b" && n != "keyring-a" && n != "keyring-b" && n != "trash")
        problem("unexpected entry in the test folder: " + n);
    }
    note("final tree: " + std::to_string(a.size()) + " entries; " + std::to_string(kept) +
         " versions that had to survive are there");
  }

  // Must run before TearDown, which deletes the folder that is copied here. The summary line is
  // printed for a passing seed too, the rest only for a failing one.
  void report(bool passed) {
    const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "[convergence] seed=%llu rounds=%d offline=%d actions=%d kills=%d starts=%d result=%s "
                  "time=%.1fs\n",
                  static_cast<unsigned long long>(seed_), rounds_, offline_, actions_, kills_, starts_,
                  passed ? "PASS" : "FAIL", secs);
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (passed) return;
    std::ostringstream out;
    out << "\nseed " << seed_ << " failed. Rerun it with:\n"
        << "  NIMBREL_CONVERGENCE_SEED=" << seed_ << " NIMBREL_CONVERGENCE_ROUNDS=" << rounds_
        << " ctest --test-dir build-test -R e2e_convergence --output-on-failure\n"
        << "or:\n  NIMBREL_CONVERGENCE_SEED=" << seed_ << " NIMBREL_CONVERGENCE_ROUNDS=" << rounds_
        << " build-test/tests/e2e/e2e_convergence_test\n\nproblems:\n";
    for (const auto& p : problems_) out << "  " << p << "\n";
    out << "\naction log:\n";
    for (const auto& l : log_) out << "  " << l << "\n";
    for (Device* d : {&a_, &b_}) {
      std::vector<Subprocess*> runs;
      for (auto& r : d->ended) runs.push_back(r.get());
      if (d->daemon) runs.push_back(d->daemon.get());
      // Prints the last three runs at most, numbered from 1: of eight runs these are 6, 7 and 8.
      // The comparison comes before the subtraction because an unsigned size below 3 would wrap
      // around.
      for (size_t i = runs.size() > 3 ? runs.size() - 3 : 0; i < runs.size(); ++i) {
        out << "\n--- daemon " << d->name << ", run " << i + 1 << " of " << runs.size() << " ---\n"
            << runs[i]->stdoutText() << runs[i]->stderrText();
      }
    }
    std::fputs(out.str().c_str(), stdout);
    std::fflush(stdout);
    if (const char* keep = std::getenv("NIMBREL_CONVERGENCE_KEEP"); keep != nullptr && *keep != '\0') {
      const fs::path dest = fs::path(keep) / ("seed-" + std::to_string(seed_));
      std::error_code ec;
      fs::create_directories(dest, ec);
      std::ofstream(dest / "report.txt") << line << out.str();
      for (auto it = fs::recursive_directory_iterator(base_, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The keyring folders hold the saved sign-ins and sockets of the session, so they stay out
        // of the kept copy. Errors are ignored from here on, and one file that cannot be copied
        // does not stop the others.
        if (!it->is_regular_file(ec) || it->path().string().find("keyring") != std::string::npos) continue;
        const fs::path to = dest / fs::relative(it->path(), base_, ec);
        fs::create_directories(to.parent_path(), ec);
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      }
    }
  }

  uint64_t seed_ = 0;
  int rounds_ = 0;
  std::mt19937_64 rng_;
  Clock::time_point started_;
  fs::path base_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<e2e::ChangeLog> changes_;
  e2e::PrivateKeyring keyringA_, keyringB_;
  Device a_, b_;
  Model model_;
  // Per device name, what homeExtras() found after the first sign-in and sync.
  std::map<std::string, std::set<std::string>> homeBefore_;
  std::vector<std::string> log_, problems_;
  int round_ = 0, writeSeq_ = 0, trashSeq_ = 0, actions_ = 0, kills_ = 0, starts_ = 0, offline_ = 0;
};

TEST_P(Convergence, AllSidesConvergeWithoutLosingAVersion) {
  note("seed " + std::to_string(seed_) + ", " + std::to_string(rounds_) + " rounds");
  // A start: some files on every side, both daemons signed in and synced once.
  for (const char* side : {"A", "B", "S"}) {
    // No daemon runs yet, so these files wait in the folders and the very first syncs already meet
    // colliding names. If a name is drawn twice on one side, the second write replaces the first.
    for (int i = 0; i < 3; ++i) writeOn(side, pick(kFiles), Edit::kCreate);
  }
  for (Device* d : {&a_, &b_}) {
    // Device A is signed in and through its first sync before B starts, so B's first sync also
    // meets what A has uploaded.
    start(*d);
    login(*d);
    waitStartupSync(*d);
    homeBefore_[d->name] = homeExtras(*d);
  }
  // Stops at the first problem, so that the action log ends close to its cause. With 8 rounds and
  // no offline round in the first 7, the eighth is made one whatever the draw says.
  for (round_ = 1; round_ <= rounds_ && problems_.empty(); ++round_) {
    // Every run has at least one offline round.
    chance(0.25) || (round_ == rounds_ && offline_ == 0) ? offlineRound() : liveRound();
  }
  round_ = 0;
  // After a problem in the rounds the final checks are left out. If only the quiet was not reached
  // they still run, because the differences they list show what is stuck.
  if (problems_.empty()) {
    if (!waitQuiet(240s)) {
      std::string states;
      for (Device* d : {&a_, &b_}) {
        auto st = status(*d);
        states += " " + d->name + ": " + (st ? st->dump() : "no answer");
      }
      problem("no quiet within the deadline;" + states);
    }
    finalChecks();
  }
  // The daemons stop before the report, because a wrong exit status or a leak found at exit is
  // known only then and has to count for this seed.
  for (Device* d : {&a_, &b_}) stop(*d);
  report(problems_.empty());
  EXPECT_TRUE(problems_.empty()) << problems_.size() << " problems; the action log is above";
}

// Test names may hold only letters, digits and underscores, and they must differ, so a seed may
// appear only once in the list.
INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<uint64_t>& param) {
                           return "seed_" + std::to_string(param.param);
                         });

}  // namespace
