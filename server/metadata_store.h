#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "login_limits.h"
#include "records.h"

namespace server {

enum class EnsureOutcome { kCreated, kExists, kBlocked };
enum class CommitOutcome { kCommitted, kUnchanged, kBlocked, kConflict };

struct CommitResult {
  CommitOutcome outcome = CommitOutcome::kCommitted;
  std::optional<Change> change;  // set when a change was appended
};

struct DeleteResult {
  bool conflict = false;        // the path did not hold the expected version; nothing was deleted
  std::vector<Change> changes;  // one per visible entry deleted
};

enum class RestoreOutcome {
  kRestored,   // the kept version (or the folder) is the path's current one again, with changes appended
  kUnchanged,  // the path holds that content (or that folder) already; nothing was appended
  kConflict,   // the path does not hold what the restoring side expected
  kBlocked,    // a folder is at the path of a file, or a file lies on the way
  kNotFound,   // nothing kept at the path, or not that version
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::kRestored;
  bool is_directory = false;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::int64_t version = 0;     // the path's version now; 0 for a folder
  std::int64_t seq = 0;         // the seq of the restore's change, or the user's last seq when unchanged
  std::vector<Change> changes;  // the folders made on the way, then the restored entry itself
};

struct CollectResult {
  std::int64_t removed = 0;     // contents no longer referred to, removed from the blob store
  std::int64_t referenced = 0;  // candidates referred to again, kept and no longer candidates
  std::int64_t held = 0;        // candidates held by an upload, looked at again later
};

// The version a conditional write expects a path to hold, so that a device never replaces or deletes
// a version it has not seen: "" means "no committed file" (nothing, a folder, or a record still
// waiting for its content), otherwise the SHA-256 of the committed file. kAnyVersion: unconditional.
using ExpectedVersion = std::optional<std::string>;
inline const ExpectedVersion kAnyVersion = std::nullopt;

// One content to commit, as CommitContent takes it, and the upload hold to end with it (0: none).
struct ContentCommit {
  std::string user_id;
  std::string path;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string mime_type;
  std::optional<std::string> base;  // an ExpectedVersion
  std::string device_id;
  std::int64_t hold_id = 0;
  // The bytes themselves, for a content kept in the store (at most InlineContentLimit bytes): they
  // are written in the commit's own transaction, so that one flush makes record and bytes durable.
  std::optional<std::string> bytes;
};

// Whether an entry (as GetFile returns it) holds the version `base` names.
inline bool HoldsVersion(const std::optional<FileEntry>& entry, const std::string& base) {
  bool file = entry.has_value() && !entry->is_directory && entry->committed;
  return base.empty() ? !file : file && entry->sha256 == base;
}

// A wake-up from the commits of other processes, delivered for as long as it lives.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
};

// The right to run one background job (history collection, log trimming ...) while other processes
// share the data: at most one process holds it at a time.
class JobLease {
 public:
  virtual ~JobLease() = default;
  // Whether this process holds the lease now, taking it when it is free. Cheap enough for every pass.
  virtual bool Held() = 0;
};

// MetadataStore holds accounts, sessions, the file records and the change log. The service sees it
// only through this interface, so that a database server can replace the single SQLite file.
//
// Threads: every method may be called from any thread; each write is one transaction.
// Errors: kNotFound for a missing user or path, kUnauthorized for an unknown or expired token, kOther
// for storage failures (with the cause in the message).
// Tokens are handed in as hashes only: the store never sees a token itself.
class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  // Accounts. E-mail addresses compare without regard to ASCII case.
  virtual base::Result<User> AddUser(const std::string& email, const std::string& handle,
                                     const std::string& password_hash) = 0;
  virtual base::Result<User> FindUserByEmail(const std::string& email) = 0;
  virtual base::Result<User> FindUserById(const std::string& id) = 0;
  virtual base::Result<std::vector<User>> ListUsers() = 0;
  virtual base::Status SetPassword(const std::string& user_id, const std::string& password_hash) = 0;

  // Sessions: one per sign-in; a session has one live refresh token and any number of access tokens.
  // Times are seconds since the epoch.
  virtual base::Status CreateSession(const std::string& user_id, const std::string& access_hash,
                                     std::int64_t access_expires, const std::string& refresh_hash,
                                     std::int64_t refresh_expires) = 0;
  // The user of a live access token.
  virtual base::Result<std::string> UserForAccess(const std::string& access_hash, std::int64_t now) = 0;
  // Replaces a live refresh token by a new one and adds a new access token to its session; the old
  // refresh token is dead afterwards. Returns the session's user.
  virtual base::Result<std::string> RotateRefresh(const std::string& refresh_hash, std::int64_t now,
                                                  const std::string& new_access_hash,
                                                  std::int64_t access_expires,
                                                  const std::string& new_refresh_hash,
                                                  std::int64_t refresh_expires) = 0;
  // Ends the session of an access token with all its tokens. Unknown tokens are not an error.
  virtual base::Status RevokeSessionOfAccess(const std::string& access_hash) = 0;

  // Files and the change log. Paths have passed ValidatePath.
  virtual base::Result<Manifest> FullManifest(const std::string& user_id) = 0;
  // The full manifest handed out as it is read, for an answer written row by row: `cursor` once
  // with the position, then `file` for each entry in path order, all from one snapshot. The
  // callbacks must not call the store. This default reads the whole manifest first.
  virtual base::Status VisitManifest(const std::string& user_id,
                                     const std::function<void(std::int64_t)>& cursor,
                                     const std::function<void(const FileEntry&)>& file) {
    auto m = FullManifest(user_id);
    if (!m) return m.error();
    cursor(m->cursor);
    for (const FileEntry& f : m->files) file(f);
    return {};
  }
  // The changes after `since`, or (ChangePage::trimmed) word that some of them were trimmed.
  virtual base::Result<ChangePage> ChangesSince(const std::string& user_id, std::int64_t since) = 0;
  virtual base::Result<std::optional<FileEntry>> GetFile(const std::string& user_id,
                                                         const std::string& path) = 0;
  // Makes a record for a path. kBlocked when a file lies on the way to it, or (for a file) when
  // entries lie below the path. A new folder appends a "create" change; a new file waits for content.
  virtual base::Result<EnsureOutcome> EnsureRecord(const std::string& user_id, const std::string& path,
                                                   bool is_directory, const std::string& mime_type,
                                                   std::optional<Change>* change) = 0;
  // Sets a file's content, creating the record when needed, and appends "create" (first content) or
  // "update". kUnchanged when the same content is committed again (whatever `base` says: a device
  // retrying an upload whose answer it lost); kBlocked as for EnsureRecord, and when the path is a
  // folder; kConflict when the path does not hold `base`. The check and the write are one transaction.
  // Every content committed becomes the path's next version; the one it replaces stays in the history
  // as long as history is kept. `device_id` is the writer's, when known (else "").
  virtual base::Result<CommitResult> CommitContent(const std::string& user_id, const std::string& path,
                                                   const std::string& sha256, std::int64_t size_bytes,
                                                   const std::string& mime_type, const ExpectedVersion& base,
                                                   const std::string& device_id = "") = 0;
  // Commits several contents, each decided on its own as CommitContent decides it, and ends their
  // holds (ReleaseContent; an error there is no failure of the commit). Results are in the order of
  // `batch`; one content refused or failed leaves the others as they would be alone. On success every
  // committed content is durable; an error of the call itself means none of them may be: the caller
  // reports each as failed. A store that can, writes the batch in one transaction with one flush;
  // this default commits one by one.
  virtual base::Result<std::vector<base::Result<CommitResult>>> CommitContents(
      const std::vector<ContentCommit>& batch) {
    std::vector<base::Result<CommitResult>> out;
    out.reserve(batch.size());
    for (const ContentCommit& c : batch) {
      if (c.bytes) {
        out.push_back(base::Error("commit: this store keeps no contents of its own"));
        continue;
      }
      out.push_back(
          CommitContent(c.user_id, c.path, c.sha256, c.size_bytes, c.mime_type, c.base, c.device_id));
      if (c.hold_id != 0) (void)ReleaseContent(c.hold_id);  // a stale hold ends by itself
    }
    return out;
  }
  // Small contents kept in the store itself rather than in the blob store (see ContentCommit::bytes):
  // the largest size it keeps so (0: none), and the bytes of one such content (none when it holds
  // no such copy). Kept contents are removed with the rest by CollectContent.
  virtual std::int64_t InlineContentLimit() const { return 0; }
  virtual base::Result<std::optional<std::string>> InlineContent(const std::string& sha256) {
    (void)sha256;
    return std::optional<std::string>();
  }
  // Removes a path and everything below it; one "delete" change per visible entry, deepest first.
  // With a `base`, only when the path holds it: a path that devices see nothing at is gone already (no
  // changes, no conflict, nothing touched); any other path is a conflict (a file of other content, a
  // folder when a file was expected, a file when none was). The check and the delete are one transaction.
  // Every entry deleted goes to the trash, with `device_id` as who deleted it (when known).
  virtual base::Result<DeleteResult> DeletePath(const std::string& user_id, const std::string& path,
                                                const ExpectedVersion& base,
                                                const std::string& device_id = "") = 0;
  // Moves a path and everything below it; one "move" change for the path. Each file moved ends its
  // history at the old path (kept as for a replaced version) and starts a new version at the new one.
  // kNotFound when nothing is at `from`; kOther when `to` is taken, lies below `from`, or a file lies on the
  // way to it.
  virtual base::Result<Change> MovePath(const std::string& user_id, const std::string& from,
                                        const std::string& to) = 0;
  virtual base::Status SetCursor(const std::string& user_id, const std::string& device_id,
                                 std::int64_t cursor) = 0;

  // History and trash. Versions a file no longer holds and deleted entries are kept for a number of
  // seconds, stored with the data so that every process sharing it keeps the same (0: none is kept;
  // until it is first set, 30 days). What is past it is invisible at once and removed by ExpireHistory.
  virtual base::Status SetKeepSeconds(std::int64_t seconds) = 0;
  virtual base::Result<std::int64_t> KeepSeconds() = 0;
  // A path's kept versions, newest first (empty when none is kept).
  virtual base::Result<std::vector<FileVersion>> ListVersions(const std::string& user_id,
                                                              const std::string& path) = 0;
  // The entries deleted at or below `folder` ("" or "/": everywhere) at or after `since` (seconds since
  // the epoch) that are still deleted, newest deletion first; a path deleted more than once appears once.
  virtual base::Result<std::vector<TrashEntry>> ListTrash(const std::string& user_id,
                                                          const std::string& folder, std::int64_t since) = 0;
  // Makes a kept version of a file (`version`, or the newest kept one) the path's current content as a
  // new version, or makes a deleted folder again; deleted folders on the way are made again too. With
  // a `base`, only while the path holds it (as for CommitContent). The check and the write are one
  // transaction.
  virtual base::Result<RestoreResult> Restore(const std::string& user_id, const std::string& path,
                                              std::optional<std::int64_t> version,
                                              const ExpectedVersion& base, const std::string& device_id) = 0;
  // Removes at most `limit` versions and trash entries kept longer than the keep time as of `now`;
  // contents that none refers to any more become candidates for CollectContent. Returns how many.
  virtual base::Result<std::int64_t> ExpireHistory(std::int64_t now, int limit) = 0;
  // An upload holds its content from before the object is stored until its commit has ended, so that
  // CollectContent never removes an object that a commit is about to refer to. The hold lasts until
  // ReleaseContent or, after a crash, until `until` (seconds since the epoch).
  virtual base::Result<std::int64_t> HoldContent(const std::string& sha256, std::int64_t until) = 0;
  virtual base::Status ReleaseContent(std::int64_t hold_id) = 0;
  // Looks at no more than `limit` candidates and calls `remove` for each content that no file, kept
  // version or upload hold refers to (and drops the store's own copy of it, if any). `remove` is called
  // inside the store's write transaction, so that no hold or commit can come between the check and the
  // removal; it must not call the store. A content whose `remove` fails stays a candidate.
  virtual base::Result<CollectResult> CollectContent(
      int limit, const std::function<bool(const std::string& sha256)>& remove) = 0;

  // The change log is bounded: removes, oldest first, at most `limit` changes that are older than
  // `max_age_seconds` as of `now` (seconds since the epoch) or that lie more than `max_rows` below their
  // account's newest change (0 for either: no bound of that kind). Each account keeps up to where its
  // log was trimmed, in the same transaction, so that ChangesSince tells every reader whose position
  // lies below it instead of answering with a gap. Returns how many changes were removed.
  virtual base::Result<std::int64_t> TrimChanges(std::int64_t now, std::int64_t max_age_seconds,
                                                 std::int64_t max_rows, int limit) = 0;

  // The change log of all users in order, for pushing changes to open event streams.
  virtual base::Result<std::vector<Change>> ChangesAfterId(std::int64_t id, int limit) = 0;
  virtual base::Result<std::int64_t> LastChangeId() = 0;

  // Calls `wake` (on a thread of the store's, with no lock held) soon after any process has committed
  // changes, until the watch is destroyed; `wake` must not block. It is only a hint: the log stays the
  // truth, and a reader still looks at it now and then. Null when the store has no such signal.
  virtual std::unique_ptr<ChangeWatch> WatchChanges(std::function<void()> wake) {
    (void)wake;
    return nullptr;
  }
  // A lease on the background job `name`, for stores shared by several serving processes; null when
  // one serving process has the data to itself, which then runs every job.
  virtual std::unique_ptr<JobLease> LeadJobs(const std::string& name) {
    (void)name;
    return nullptr;
  }
  // The limit on failed sign-ins kept in the store, for stores shared by several serving processes, so
  // that an account or an address meets the same limit through every one of them; null when the
  // service keeps the count in its own memory.
  virtual std::unique_ptr<SignInLimits> SharedSignInLimits(int max_failures, std::int64_t window_seconds) {
    (void)max_failures;
    (void)window_seconds;
    return nullptr;
  }
};

}  // namespace server
