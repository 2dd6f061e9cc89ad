#pragma once

// The control protocol between the daemon and its local clients (the command-line client and the
// tray app): JSON-RPC 2.0 messages, one per line, over a Unix-domain stream socket.
//
// Decoding is strict and never throws: anything that is not one JSON text of the expected shape is
// an Error. Encoding writes compact JSON with keys in the protocol's order.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace protocol {

// Answers are written with ordered objects so that keys come out in the protocol's order. Requests are
// read into plain objects: their key order does not matter, and lookups stay fast however many keys a
// hostile line holds.
using Json = nlohmann::ordered_json;
using RequestJson = nlohmann::json;

// The largest request or answer line, its line end included.
inline constexpr std::size_t kMaxLineBytes = 1'048'576;

// JSON-RPC error codes used by the daemon.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kFailure = -1;

// The daemon's state as reported by "status".
enum class SyncState { kLoggedOut, kSyncing, kSynced, kPaused, kError };
std::string_view ToString(SyncState state);

struct IPCRequest {
  std::string jsonrpc;
  std::string method;                 // absent means ""
  std::optional<RequestJson> params;  // absent when the request had none
  int64_t id = 0;                     // absent or null means 0
};

struct IPCError {
  int64_t code = 0;
  std::string message;
};

struct IPCResponse {
  std::string jsonrpc = "2.0";
  std::optional<Json> result;  // exactly one of result and error is set
  std::optional<IPCError> error;
  int64_t id = 0;
};

struct LoginParams {
  std::string email;
  std::string password;
  std::string serverUrl;  // empty: keep the configured server
};

struct LoginResult {
  bool success = true;
  std::string email;
  std::string userId;
};

// Keys absent or null leave the setting unchanged.
struct SetConfigParams {
  std::optional<std::string> syncFolder;
  std::optional<int64_t> maxConcurrency;
  std::optional<std::vector<std::string>> includePaths;
  std::optional<std::vector<std::string>> excludePaths;
  // The transfer caps in KiB per second (0 or less: none) and the built-in ignore list; they take
  // effect at once, without a restart.
  std::optional<int64_t> maxUploadKiBps;
  std::optional<int64_t> maxDownloadKiBps;
  std::optional<bool> ignoreDefaults;
  // Accepted only while nobody is signed in: the stored rows belong to one service.
  std::optional<std::string> serverUrl;
};

struct ConfigResult {
  std::string serverUrl;
  std::string syncFolder;
  int64_t maxConcurrency = 0;
  std::string deviceId;
  std::optional<std::vector<std::string>> includePaths;  // null when the configuration holds no list
  std::optional<std::vector<std::string>> excludePaths;
  // After the original keys, so that a client reading those alone loses nothing.
  int64_t maxUploadKiBps = 0;
  int64_t maxDownloadKiBps = 0;
  bool ignoreDefaults = true;
};

// One transfer under way, in "status".
struct TransferStatus {
  std::string path;
  std::string direction;  // "up" or "down"
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;      // 0 when not known beforehand
  int64_t bytesPerSecond = 0;  // 0 while not yet known
  int64_t secondsLeft = -1;    // -1 while not known
};

// How many entries are not in sync for one reason, in "status".
struct NotSyncedCount {
  std::string reason;  // one of kNotSyncedReasons
  int64_t count = 0;
  std::string text;  // one sentence: "3 items are outside the synced folders /Vault/ and /Memory/"
};

struct StatusResult {
  std::string state;
  int64_t pendingUploads = 0;
  int64_t pendingDownloads = 0;
  std::string lastSync;  // left out when empty
  std::string syncFolder;
  std::string serverUrl;
  std::string userEmail;     // left out when empty
  std::string errorMessage;  // left out when empty
  // Added later, after every key above, so that a client that ignores them loses nothing.
  int64_t pendingFiles = 0;               // queued operations of every kind below the retry limit
  int64_t pendingBytes = 0;               // still to move by the queued uploads and downloads
  std::vector<TransferStatus> transfers;  // under way, oldest first
  // Added after those: the entries not in sync, one count per reason ([] when none), and when the
  // last change was synced in either direction (RFC 3339, UTC; left out when none).
  std::vector<NotSyncedCount> notSynced;
  std::string lastChange;
};

// History and trash. Paths are relative to the sync folder ("/docs/a.txt"); a folder of "/" (or
// none) is the whole sync folder. Durations are whole seconds back from the daemon's clock.

struct HistoryParams {
  std::string path;
};

// One kept version of a path, as the service listed it.
struct HistoryVersion {
  int64_t version = 0;
  bool current = false;  // the version the path holds now
  std::string createdAt;
  int64_t sizeBytes = 0;
  std::string sha256;
  std::string deviceId;  // left out when the writer is not known
};

struct HistoryResult {
  std::string path;
  std::vector<HistoryVersion> versions;  // newest first
};

struct TrashParams {
  std::string folder;        // empty: "/"
  int64_t sinceSeconds = 0;  // deleted in the last this many seconds; 0: everything kept
};

struct TrashItem {
  std::string path;
  bool isDirectory = false;
  std::string deletedAt;
  int64_t sizeBytes = 0;
  std::string sha256;    // empty for a folder
  std::string deviceId;  // left out when the deleting device is not known
};

// A listing keeps the answer line below the protocol's limit: `entries` may hold fewer than
// `total`, and then `truncated` is true.
struct TrashResult {
  int64_t total = 0;
  bool truncated = false;
  std::vector<TrashItem> entries;  // newest deletion first
};

// Either one path (`path`, with `version`: none for the newest kept one), or, with `deleted`,
// every entry deleted at or below `folder` in the last `sinceSeconds` seconds (0: everything kept)
// that is still deleted.
struct RestoreParams {
  std::string path;
  std::optional<int64_t> version;
  bool deleted = false;
  std::string folder;
  int64_t sinceSeconds = 0;
};

struct RestoredItem {
  std::string path;
  bool isDirectory = false;
  int64_t version = 0;  // the number of the new current version
};

// Why a path was not restored: "conflict" (the service holds a version of it that this device has
// not seen), "not_found" (no such version is kept), "error" (anything else; see the message).
struct RestoreFailure {
  std::string path;
  std::string reason;
  std::string message;
};

// Per path, in the order the restores ran (folders before what is inside them). The lists keep
// the answer line below the protocol's limit (failures first): the counts are whole, and
// `truncated` says that a list holds fewer.
struct RestoreResult {
  int64_t restoredCount = 0;
  int64_t failedCount = 0;
  bool truncated = false;
  std::vector<RestoredItem> restored;
  std::vector<RestoreFailure> failed;
};

// Conflict copies in the sync folder. A copy's name carries its mark ("report.conflict-2025-03-14T
// 09-26-53.pdf"); it belongs to the file of the name without the mark.
struct ConflictItem {
  std::string path;      // the copy
  std::string original;  // the file it belongs to
  std::string madeAt;    // RFC 3339 in UTC, from the mark
  bool originalExists = false;
};

// Sorted by path; `entries` may hold fewer than `total` to keep the answer line below its limit.
struct ConflictsResult {
  int64_t total = 0;
  bool truncated = false;
  std::vector<ConflictItem> entries;
};

// Which version "resolve" keeps: "mine" (the one written on this device), "theirs" (the other
// one), or "both" (the copy stays under its name and leaves the list).
struct ResolveParams {
  std::string path;  // the copy, or the file when exactly one copy belongs to it
  std::string keep;
};

struct ResolveResult {
  std::string path;      // the copy
  std::string original;  // the file it belongs to
  std::string kept;      // "mine", "theirs" or "both"
  // The path whose version went to the service's trash ("" for "both"): the copy, also when it
  // held the version kept, which then replaced the file (whose version stays in its history).
  std::string removed;
  bool replacedOriginal = false;  // the file took the copy's content
};

// What the daemon did, newest last. `limit` entries at most (1 to kMaxActivityLimit; 0 or absent:
// kDefaultActivityLimit), of those with an id above `afterId` (0: from the start), the newest ones.
inline constexpr int64_t kDefaultActivityLimit = 20;
inline constexpr int64_t kMaxActivityLimit = 1000;
struct ActivityParams {
  int64_t limit = 0;
  int64_t afterId = 0;
};

struct ActivityItem {
  int64_t id = 0;
  std::string at;  // RFC 3339, UTC
  std::string path;
  // "upload", "download", "delete_local", "delete_remote", "move_local", "conflict", or
  // "large_deletion" (many files deleted on the service at once: path "/", cause the line that
  // says how many and how to restore them)
  std::string action;
  std::string direction;  // "up" or "down"
  int64_t sizeBytes = 0;
  std::string outcome;   // "done" or "failed"
  std::string cause;     // left out when empty
  std::string copyPath;  // a conflict's copy; left out when empty
};

// `lastId` is the newest id listed, or the request's afterId when nothing is newer: the afterId of
// the next request that follows on.
struct ActivityResult {
  std::vector<ActivityItem> entries;
  int64_t lastId = 0;
};

// What is not synced, and why. The reasons, as their codes:
//   "outside_selection"  outside the selective-sync folders (or in an excluded one)
//   "local_name"         a name that stays on this device (a segment beginning with "." or "~")
//   "ignored"            matched by an ignore pattern (.nimbrelignore or the built-in list)
//   "refused_name"       a name or path the service does not take (a control character, not UTF-8,
//                        too long), or a service path that is not safe here
//   "special_file"       a FIFO, socket or device, or a link to a folder or to nothing
//   "unreadable"         an entry or folder that cannot be read
//   "failing"            an operation that fails (its cause, attempts and next try are given)
//   "waiting"            an operation held back while the service cannot be reached
// A folder counts as one item: what lies below it is not counted again.
inline constexpr const char* kNotSyncedReasons[] = {"outside_selection", "local_name",   "ignored",
                                                    "refused_name",      "special_file", "unreadable",
                                                    "failing",           "waiting"};
bool IsNotSyncedReason(std::string_view code);

// "not_synced": `limit` entries at most (1 to kMaxNotSyncedLimit; 0 or absent: kDefaultNotSyncedLimit),
// of one reason when `reason` is not empty.
inline constexpr int64_t kDefaultNotSyncedLimit = 100;
inline constexpr int64_t kMaxNotSyncedLimit = 1000;
struct NotSyncedParams {
  int64_t limit = 0;
  std::string reason;
};

struct NotSyncedItem {
  std::string path;
  std::string reason;
  std::string text;  // one sentence
  std::string side;  // "local" (in the folder) or "service" (on the service, never arriving)
  // For "failing": the failed attempts so far, and when the next one comes (RFC 3339, UTC; left out
  // when none comes by itself: the operation waits for Retry Sync).
  std::optional<int64_t> attempts;
  std::string nextTry;
};

// In reason order, then by path. `total` counts every entry of the reasons asked for; `entries` holds
// `limit` of them at most, and then `truncated` is true.
struct NotSyncedResult {
  int64_t total = 0;
  bool truncated = false;
  std::vector<NotSyncedItem> entries;
};

// "why": one path explained. The path is relative to the sync folder ("/docs/a.txt") or an absolute
// path inside it; one that leads out of the folder is refused.
struct WhyParams {
  std::string path;
};

// `state`: "synced", "pending", "not_synced" or "unknown" (neither here nor on the service); `reason`
// is a code of kNotSyncedReasons, or "" when none applies; `text` is one sentence.
struct WhyResult {
  std::string path;
  std::string state;
  std::string reason;
  std::string text;
};

// The folders directly inside `path` ("/" for the top) that the state database knows on either
// side, for a tree of folders to tick. Sorted by path; at most kMaxListedFolders, then `truncated`.
inline constexpr std::size_t kMaxListedFolders = 1000;
struct ListFoldersParams {
  std::string path = "/";
};

struct ListedFolder {
  std::string path;
  bool local = false;    // this device has synced it (a stored local row at or below it)
  bool service = false;  // the service holds it (a stored service row at or below it)
};

struct ListFoldersResult {
  std::vector<ListedFolder> folders;
  bool truncated = false;
};

// Decodes one request line (line end already removed). The literal null decodes as an empty request.
base::Result<IPCRequest> DecodeRequest(std::string_view line);
// One compact line without the line end.
std::string EncodeRequest(const IPCRequest& request);

// Decodes one answer line; surrounding white space (the line feed) is allowed.
base::Result<IPCResponse> DecodeResponse(std::string_view line);
// One compact line without the line end, keys in the order jsonrpc, result|error, id.
std::string EncodeResponse(const IPCResponse& response);

// Method parameters, decoded from the request's generic "params" (absent or null gives the empty record).
// Errors describe the problem, e.g. "\"email\" must be a string".
base::Result<LoginParams> DecodeLoginParams(const std::optional<RequestJson>& params);
base::Result<SetConfigParams> DecodeSetConfigParams(const std::optional<RequestJson>& params);
base::Result<HistoryParams> DecodeHistoryParams(const std::optional<RequestJson>& params);
base::Result<TrashParams> DecodeTrashParams(const std::optional<RequestJson>& params);
base::Result<RestoreParams> DecodeRestoreParams(const std::optional<RequestJson>& params);
base::Result<ResolveParams> DecodeResolveParams(const std::optional<RequestJson>& params);
base::Result<ActivityParams> DecodeActivityParams(const std::optional<RequestJson>& params);
// "path" absent or empty is "/"; otherwise a path with a leading "/", no trailing "/" and no
// empty, "." or ".." segment.
base::Result<ListFoldersParams> DecodeListFoldersParams(const std::optional<RequestJson>& params);
base::Result<NotSyncedParams> DecodeNotSyncedParams(const std::optional<RequestJson>& params);
base::Result<WhyParams> DecodeWhyParams(const std::optional<RequestJson>& params);

// A request's parameters, typed by its method: "login" takes LoginParams, "set_config"
// SetConfigParams, "history" HistoryParams, "trash" TrashParams, "restore" RestoreParams,
// "resolve" ResolveParams, "activity" ActivityParams, "list_folders" ListFoldersParams,
// "not_synced" NotSyncedParams, "why" WhyParams; every other method takes none.
using RequestParams =
    std::variant<std::monostate, LoginParams, SetConfigParams, HistoryParams, TrashParams, RestoreParams,
                 ResolveParams, ActivityParams, ListFoldersParams, NotSyncedParams, WhyParams>;

// The request for `method` with `params` (none: no "params" member), as a client sends it.
IPCRequest MakeRequest(std::string method, const RequestParams& params, int64_t id);
// The parameters of `request`, read as its method takes them; the "params" of a method that takes
// none are ignored. Errors: "invalid login params: %w", "invalid config params: %w", "invalid
// history params: %w", "invalid trash params: %w", "invalid restore params: %w", "invalid resolve
// params: %w", "invalid activity params: %w", "invalid list_folders params: %w", "invalid
// not_synced params: %w", "invalid why params: %w".
base::Result<RequestParams> DecodeParams(const IPCRequest& request);

Json ToJson(const LoginParams& params);
Json ToJson(const SetConfigParams& params);
Json ToJson(const LoginResult& result);
Json ToJson(const ConfigResult& result);
Json ToJson(const StatusResult& result);
Json ToJson(const HistoryParams& params);
Json ToJson(const TrashParams& params);
Json ToJson(const RestoreParams& params);
Json ToJson(const HistoryResult& result);
Json ToJson(const TrashResult& result);
Json ToJson(const RestoreResult& result);
Json ToJson(const TrashItem& item);
Json ToJson(const RestoredItem& item);
Json ToJson(const RestoreFailure& failure);
Json ToJson(const ResolveParams& params);
Json ToJson(const ConflictsResult& result);
Json ToJson(const ConflictItem& item);
Json ToJson(const ResolveResult& result);
Json ToJson(const ActivityParams& params);
Json ToJson(const ActivityResult& result);
Json ToJson(const NotSyncedParams& params);
Json ToJson(const NotSyncedResult& result);
Json ToJson(const WhyParams& params);
Json ToJson(const WhyResult& result);
Json ToJson(const ListFoldersParams& params);
Json ToJson(const ListFoldersResult& result);
Json OkResult();  // {"ok":true}

// Read strictly, as the command-line client prints them: an answer of another shape is an error.
base::Result<HistoryResult> HistoryFromJson(const Json& result);
base::Result<TrashResult> TrashFromJson(const Json& result);
base::Result<RestoreResult> RestoreFromJson(const Json& result);
base::Result<ConflictsResult> ConflictsFromJson(const Json& result);
base::Result<ResolveResult> ResolveFromJson(const Json& result);
base::Result<ActivityResult> ActivityFromJson(const Json& result);
base::Result<NotSyncedResult> NotSyncedFromJson(const Json& result);
base::Result<WhyResult> WhyFromJson(const Json& result);
base::Result<ListFoldersResult> ListFoldersFromJson(const Json& result);

// Reads a status result leniently, as the command-line client does: a member of the wrong type is left empty.
StatusResult StatusFromJson(const Json& result);

}  // namespace protocol
