#pragma once

// What is not in sync, and why: the entries of the folder that the sync leaves out, the entries of
// the service that never arrive here, and the queued operations that fail or wait for the service.
//
// Where it comes from, so that it stays cheap at a million files and exact:
//   - a full look at both sides (the start-up sync, a rescan, each verification) meets every entry
//     anyway: the scan says why it left an entry out (LeftOutWhy), and the comparison's pass over
//     the manifest judges each service entry by the same rules (JudgeServiceSide). The result
//     replaces what the table held for that side;
//   - live local changes update the entry they concern (and forget what lay below a path that went);
//     names that stay on this device are never reported by the watcher, so those counts are as of
//     the last full look;
//   - failing and waiting operations come from the queue each time the engine settles its state.
// A folder counts as one item: an entry lies below one recorded already is not recorded again.
// Each side keeps at most kMaxTrackedPerSide paths; beyond that only the counts grow, and those
// extra entries are neither listed nor forgotten until the next full look replaces them.
//
// Threads: every member may be called from any thread. Reading the counts costs the same however
// many entries are held.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "engine/scanner.h"
#include "fs/sync_names.h"
#include "protocol/control.h"
#include "protocol/service.h"
#include "state/store.h"

namespace engine {

// In the order status lists them; each has its code in protocol::kNotSyncedReasons at its index.
enum class NotSyncedReason : uint8_t {
  kOutsideSelection,
  kLocalName,
  kIgnored,
  kRefusedName,
  kSpecialFile,
  kUnreadable,
  kFailing,
  kWaiting,
};
inline constexpr size_t kNotSyncedReasonCount = 8;
std::string_view ReasonCode(NotSyncedReason reason);
std::optional<NotSyncedReason> ReasonFromCode(std::string_view code);

// What more an entry's sentence says.
enum class NotSyncedDetail : uint8_t {
  kNone,
  kNotUtf8,
  kControlCharacter,
  kTooLong,        // a path the service does not take for its length
  kUnsafePath,     // a service path that could not be placed safely in the folder
  kLink,           // a link to a folder or to nothing
  kUnlistableDir,  // a folder whose content could not be listed
};

enum class Side : uint8_t { kLocal, kService };

struct NotSyncedEntry {
  std::string path;
  NotSyncedReason reason = NotSyncedReason::kOutsideSelection;
  NotSyncedDetail detail = NotSyncedDetail::kNone;
  bool operator==(const NotSyncedEntry&) const = default;
};

// A queued operation that fails or waits for the service.
struct QueueProblem {
  std::string path;
  state::OpKind kind = state::OpKind::kUpload;
  NotSyncedReason reason = NotSyncedReason::kFailing;  // kFailing or kWaiting
  int attempts = 0;                                    // failed attempts so far
  std::string cause;
  std::string nextTry;  // RFC 3339, UTC; empty: no next try by itself (at the retry limit)
};

// The longest path the service takes, in bytes.
inline constexpr size_t kMaxServicePathBytes = 4096;

// The selective-sync rule applied to one entry, a folder when `isDir`: whether it is outside the
// synced folders (or in an excluded one). A folder on the way to an included folder ("/Vault" for
// "/Vault/") is not outside.
bool OutsideSelection(const config::SelectiveSync& lists, std::string_view path, bool isDir);

// Why a scan left an entry out, as a reason; none for the entries that are no user's (temporary
// download files, the folder's marker and ignore file).
std::optional<NotSyncedEntry> FromLeftOut(const LeftOut& left);

// What a look at the local folder `under` ("/" or empty: the sync folder; "/docs" for a scan of that
// folder alone) found: the scan's left-out entries and the recorded entries outside the selection,
// one item per outermost entry, with their paths in the sync folder.
std::vector<NotSyncedEntry> JudgeLocalSide(const ScanResult& scan, const config::SelectiveSync& lists,
                                           std::string_view under = "");

// What a full look found on the service: the entries of `manifest` that never arrive here, one item
// per outermost entry, leaving out the paths of `localSide` (they are counted here already). A hidden
// name on the service does arrive (only its changes here are never sent back), so it is no reason.
std::vector<NotSyncedEntry> JudgeServiceSide(const protocol::FullManifest& manifest,
                                             const config::SelectiveSync& lists,
                                             const fs::IgnoreRules& ignore,
                                             const std::vector<NotSyncedEntry>& localSide);

// Why a local entry that exists, as it shows now (`isDir`, `special`: a FIFO, socket, device or a
// link that is not followed), is not synced; none when it takes part in sync. The name rule is
// applied to every segment.
std::optional<NotSyncedEntry> JudgeLocalPath(std::string_view path, bool isDir, bool special,
                                             const config::SelectiveSync& lists,
                                             const fs::IgnoreRules& ignore);

// The sentences. `lists` names the synced folders.
// "3 items are outside the synced folders /Vault/ and /Memory/".
std::string CountText(NotSyncedReason reason, int64_t count, const config::SelectiveSync& lists);
// "/notes.txt is outside the synced folders /Vault/ and /Memory/" (a service entry says so).
std::string EntryText(const NotSyncedEntry& e, Side side, const config::SelectiveSync& lists);
// "Upload of /a.bin failed 2 times: <cause>; next try at <time>".
std::string ProblemText(const QueueProblem& p);
// "it is outside the synced folders ..." with a hint of what to change, for "why".
std::string WhyClause(const NotSyncedEntry& e, Side side, const config::SelectiveSync& lists);

class NotSyncedTable {
 public:
  static constexpr size_t kMaxTrackedPerSide = 100000;

  // Replaces what the table held for `side` with what a full look found.
  void Replace(Side side, const std::vector<NotSyncedEntry>& entries);
  // A live look at `path`: forgets it and everything below it, then records `entry` when given (for
  // that path, or a folder above it that the look found kept out).
  void Update(Side side, std::string_view path, const std::optional<NotSyncedEntry>& entry);
  // A live look at the folder `path`: forgets what lay below it (not the folder itself), then records
  // `entries`, all below it.
  void ReplaceBelow(Side side, std::string_view path, const std::vector<NotSyncedEntry>& entries);
  // Replaces the queue's problems: `failing` and `waiting` are the whole counts, `problems` the
  // entries (at most protocol::kMaxNotSyncedLimit of each reason).
  void SetQueue(std::vector<QueueProblem> problems, int64_t failing, int64_t waiting);
  // Forgets everything (the engine stopped).
  void Clear();

  std::array<int64_t, kNotSyncedReasonCount> Counts() const;
  // The entry that covers `path` on `side` (it or a folder above it), if any.
  std::optional<NotSyncedEntry> Covering(std::string_view path, Side side) const;
  std::optional<QueueProblem> ProblemOf(std::string_view path) const;

  struct Listed {
    NotSyncedEntry entry;
    Side side = Side::kLocal;
    std::optional<QueueProblem> problem;  // for failing and waiting
  };
  // Up to `limit` entries of `only` (none: every reason), in reason order, then local before
  // service, then by path; `total` is set to the count of every such entry.
  std::vector<Listed> List(std::optional<NotSyncedReason> only, size_t limit, int64_t& total) const;

 private:
  struct SideTable {
    std::map<std::string, NotSyncedEntry, std::less<>> paths;
    std::array<int64_t, kNotSyncedReasonCount> extra{};   // counted beyond kMaxTrackedPerSide
    std::array<int64_t, kNotSyncedReasonCount> counts{};  // of `paths`
  };
  void forgetLocked(SideTable& t, std::string_view path) REQUIRES(mu_);
  void addLocked(SideTable& t, const NotSyncedEntry& e) REQUIRES(mu_);

  mutable base::Mutex mu_;
  SideTable sides_[2] GUARDED_BY(mu_);
  std::vector<QueueProblem> problems_ GUARDED_BY(mu_);
  int64_t failing_ GUARDED_BY(mu_) = 0;
  int64_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace engine
