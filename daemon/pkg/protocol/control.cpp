/*
 * Translates the control protocol between lines of JSON and typed records, in both directions and
 * without state of its own. A request goes through MakeRequest and EncodeRequest, then on the
 * other side through DecodeRequest and DecodeParams, which picks the decoder by method name; an
 * answer goes through a ToJson overload and EncodeResponse, then DecodeResponse and the matching
 * FromJson function. Bad input comes back as an Error, except in StatusFromJson, which skips what
 * it cannot read. The key names are written out on both sides, so a renamed key has to change in
 * the writer and the reader together.
 */
#include "protocol/control.h"

#include <limits>

#include "protocol/fields.h"

namespace protocol {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Indent -1 keeps the text on one line, and JSON escapes line breaks inside strings, so a message
// contains no raw newline. Text beyond ASCII is written as UTF-8, not as escapes.
template <typename J>
std::string dump(const J& j) {
  // Replace rather than throw on text that is not UTF-8; decoded input is always valid, so this only
  // guards values that came from elsewhere.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// The control protocol reads its fields with the shared strict readers.
template <typename J>
Status readString(const J& obj, const char* key, std::string& out) {
  // `obj` must already be known to be an object; the callers check that first. A plain string
  // cannot show whether the key was there, so callers that need to know look it up themselves.
  return Fields<J>(obj).Text(key, out);
}

// Reads a bare value rather than a field; an empty result means it is no 64-bit integer.
template <typename J>
std::optional<int64_t> strictInt64(const J& v) {
  return StrictInt64(v);
}

// The optional lets a caller tell a missing number from 0; DecodeResponse turns a missing one into
// 0, DecodeSetConfigParams keeps it missing.
template <typename J>
Status readInt64(const J& obj, const char* key, std::optional<int64_t>& out) {
  return Fields<J>(obj).Int64(key, out);
}

template <typename J>
Status readStringList(const J& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  return Fields<J>(obj).TextList(key, out);
}

// Keeps "no list" (null) apart from "an empty list" ([]), which a plain array could not.
Json stringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

// Params arrive as any JSON value: absent or null is the empty record, anything but an object is an error.
Result<const RequestJson*> paramsObject(const std::optional<RequestJson>& params) {
  // Success with a null pointer means "no params", so callers check twice: first for an error,
  // then for null. The cast gives the null its pointer type for Result.
  if (!params || params->is_null()) return static_cast<const RequestJson*>(nullptr);
  // An array of positional params such as ["/a"] is refused here too.
  if (!params->is_object()) return Error("params must be an object");
  // Points into the caller's optional, not at a copy; it must not be used after `params` is gone.
  return &*params;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added.
std::string_view ToString(SyncState state) {
  switch (state) {
    case SyncState::kLoggedOut:
      return "logged_out";
    case SyncState::kSyncing:
      return "syncing";
    case SyncState::kSynced:
      return "synced";
    case SyncState::kPaused:
      return "paused";
    case SyncState::kError:
      return "error";
  }
  // Reached when the value is none of the enumerators, for example after a cast from a number.
  return "error";
}

Result<IPCRequest> DecodeRequest(std::string_view line) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw, so
  // is_discarded() must be checked before anything else.
  RequestJson j = RequestJson::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("malformed JSON");
  IPCRequest req;
  if (j.is_null()) return req;  // the literal null decodes as an empty request
  if (!j.is_object()) return Error("request must be an object");
  if (auto s = readString(j, "jsonrpc", req.jsonrpc); !s) return s.error();
  if (auto s = readString(j, "method", req.method); !s) return s.error();
  // Taken over without looking at its shape; the decoder of the method checks it later through
  // paramsObject. A null is carried along and counts there as no params.
  if (auto it = j.find("params"); it != j.end()) req.params = std::move(*it);
  // A missing or null id leaves the record's default; an id of another kind is an error rather
  // than being dropped.
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    auto id = strictInt64(*it);
    if (!id) return Error("\"id\" must be a 64-bit integer");
    req.id = *id;
  }
  return req;
}

// Counterpart of DecodeRequest: params are left out when unset, while the id is written whatever
// its value.
std::string EncodeRequest(const IPCRequest& request) {
  Json j;
  j["jsonrpc"] = request.jsonrpc;
  j["method"] = request.method;
  // RequestJson and Json are bridged through text: the params are printed and parsed again.
  // MakeRequest does the same the other way round.
  if (request.params) j["params"] = Json::parse(request.params->dump());
  j["id"] = request.id;
  return dump(j);
}

Result<IPCResponse> DecodeResponse(std::string_view line) {
  Json j = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("malformed JSON");
  // Stricter than DecodeRequest: a literal null is no response.
  if (!j.is_object()) return Error("response must be an object");
  IPCResponse resp;
  if (auto s = readString(j, "jsonrpc", resp.jsonrpc); !s) return s.error();
  // A null result counts as absent. EncodeResponse writes null for a missing result, so that case
  // comes back as it went out.
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) resp.result = *it;
  // A null error means no error, so a peer may send both keys with one of them null.
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("\"error\" must be an object");
    IPCError err;
    std::optional<int64_t> code;
    if (auto s = readInt64(*it, "code", code); !s) return s.error();
    // An error without a code is still an error; its code becomes 0.
    err.code = code.value_or(0);
    if (auto s = readString(*it, "message", err.message); !s) return s.error();
    resp.error = std::move(err);
  }
  std::optional<int64_t> id;
  if (auto s = readInt64(j, "id", id); !s) return s.error();
  resp.id = id.value_or(0);
  return resp;
}

// Writes exactly one of "error" and "result"; when the record holds both, the error wins and the
// result is not sent.
std::string EncodeResponse(const IPCResponse& response) {
  Json j;
  j["jsonrpc"] = response.jsonrpc;
  if (response.error) {
    j["error"] = Json{{"code", response.error->code}, {"message", response.error->message}};
  } else {
    // The key is present even without a result, with null as its value.
    j["result"] = response.result.value_or(Json());
  }
  j["id"] = response.id;
  return dump(j);
}

Result<LoginParams> DecodeLoginParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  LoginParams p;
  // No params give a record of defaults, not an error; most decoders below do the same, and those
  // with a required field go on to check it.
  if (*obj == nullptr) return p;
  // The first pair is spelled out so that the type of the list can be deduced; the others convert
  // to it. The pointers lead into `p`, so reading a field fills the record directly.
  for (auto [key, field] :
       {std::pair{"email", &p.email}, {"password", &p.password}, {"serverUrl", &p.serverUrl}}) {
    if (auto s = readString(**obj, key, *field); !s) return s.error();
  }
  return p;
}

// Tells "not given" from "given" for each setting: a field is set in the record when the request
// carried it, so a change of one setting leaves the others unmentioned.
Result<SetConfigParams> DecodeSetConfigParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  SetConfigParams p;
  if (*obj == nullptr) return p;
  const RequestJson& o = **obj;
  std::string folder;
  // The string reader cannot report absence, so the key is looked up first: null or no key leaves
  // the setting unset, while "" sets it to the empty string.
  if (auto it = o.find("syncFolder"); it != o.end() && !it->is_null()) {
    if (auto s = readString(o, "syncFolder", folder); !s) return s.error();
    p.syncFolder = folder;
  }
  // The number and list readers fill an optional themselves, so these need no lookup of their own.
  if (auto s = readInt64(o, "maxConcurrency", p.maxConcurrency); !s) return s.error();
  if (auto s = readStringList(o, "includePaths", p.includePaths); !s) return s.error();
  if (auto s = readStringList(o, "excludePaths", p.excludePaths); !s) return s.error();
  if (auto s = readInt64(o, "maxUploadKiBps", p.maxUploadKiBps); !s) return s.error();
  if (auto s = readInt64(o, "maxDownloadKiBps", p.maxDownloadKiBps); !s) return s.error();
  // The starting value is not used as a setting: it reaches the record after a successful read of
  // a key that is present.
  bool defaults = true;
  if (auto it = o.find("ignoreDefaults"); it != o.end() && !it->is_null()) {
    if (auto s = Fields<RequestJson>(o).Bool("ignoreDefaults", defaults); !s) return s.error();
    p.ignoreDefaults = defaults;
  }
  std::string server;
  // The same three cases as for "syncFolder": missing, empty and given stay distinct.
  if (auto it = o.find("serverUrl"); it != o.end() && !it->is_null()) {
    if (auto s = readString(o, "serverUrl", server); !s) return s.error();
    p.serverUrl = server;
  }
  return p;
}

// The path is not required at this point; without params the record keeps its default.
Result<HistoryParams> DecodeHistoryParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  HistoryParams p;
  if (*obj == nullptr) return p;
  if (auto s = readString(**obj, "path", p.path); !s) return s.error();
  return p;
}

namespace {

// A duration back from now: a whole number of seconds, not negative.
Status readSince(const RequestJson& o, int64_t& out) {
  // Shared by the trash and restore decoders, so both refuse the same values.
  if (auto s = Fields<RequestJson>(o).Int64("sinceSeconds", out); !s) return s;
  // 0 is accepted, and it is the value ToJson leaves out as "not given".
  if (out < 0) return Error("\"sinceSeconds\" must not be negative");
  return {};
}

}  // namespace

Result<TrashParams> DecodeTrashParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  TrashParams p;
  if (*obj == nullptr) return p;
  if (auto s = readString(**obj, "folder", p.folder); !s) return s.error();
  if (auto s = readSince(**obj, p.sinceSeconds); !s) return s.error();
  return p;
}

// Accepts two forms: one path with an optional version, or deleted entries with an optional folder
// and age. All fields are read first, since the checks below compare them with each other.
Result<RestoreParams> DecodeRestoreParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  RestoreParams p;
  if (*obj == nullptr) return p;
  const RequestJson& o = **obj;
  Fields<RequestJson> in(o);
  if (auto s = in.Text("path", p.path); !s) return s.error();
  if (auto s = in.Int64("version", p.version); !s) return s.error();
  if (auto s = in.Bool("deleted", p.deleted); !s) return s.error();
  if (auto s = in.Text("folder", p.folder); !s) return s.error();
  if (auto s = readSince(o, p.sinceSeconds); !s) return s.error();
  // Versions count from 1; a request without a version passes.
  if (p.version && *p.version < 1) return Error("\"version\" must be 1 or more");
  // {"deleted": true, "folder": "/docs"} passes; adding "path": "/a" or "version": 2 fails.
  if (p.deleted && (!p.path.empty() || p.version)) {
    return Error("a restore of deleted entries takes a folder, not a path or version");
  }
  // The reverse check: {"path": "/a", "version": 2} passes and {"path": "/a", "folder": "/docs"}
  // fails. A sinceSeconds of 0 looks the same as a missing one, so it passes.
  if (!p.deleted && (!p.folder.empty() || p.sinceSeconds != 0)) {
    return Error("a restore of one path takes no folder or sinceSeconds");
  }
  return p;
}

Result<ResolveParams> DecodeResolveParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  ResolveParams p;
  // No early return for missing params: an empty record must still meet the checks below and fail
  // on "path".
  if (*obj != nullptr) {
    Fields<RequestJson> in(**obj);
    if (auto s = in.Text("path", p.path); !s) return s.error();
    if (auto s = in.Text("keep", p.keep); !s) return s.error();
  }
  if (p.path.empty()) return Error("\"path\" is required");
  // Compared exactly, so "Mine" is refused, and so is a missing "keep", which is empty here.
  if (p.keep != "mine" && p.keep != "theirs" && p.keep != "both")
    return Error("\"keep\" must be \"mine\", \"theirs\" or \"both\"");
  return p;
}

Result<ActivityParams> DecodeActivityParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  ActivityParams p;
  if (*obj == nullptr) return p;
  Fields<RequestJson> in(**obj);
  if (auto s = in.Int64("limit", p.limit); !s) return s.error();
  if (auto s = in.Int64("afterId", p.afterId); !s) return s.error();
  // Both ends are allowed. A larger limit is refused, not cut down to the maximum; 0 is what
  // ToJson treats as not given.
  if (p.limit < 0 || p.limit > kMaxActivityLimit)
    return Error("\"limit\" must be 0 to " + std::to_string(kMaxActivityLimit));
  if (p.afterId < 0) return Error("\"afterId\" must not be negative");
  return p;
}

// Comparing a string_view with a C string compares the characters, so this is an exact match that
// is case-sensitive.
bool IsNotSyncedReason(std::string_view code) {
  for (const char* r : kNotSyncedReasons) {
    if (code == r) return true;
  }
  return false;
}

Result<NotSyncedParams> DecodeNotSyncedParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  NotSyncedParams p;
  if (*obj == nullptr) return p;
  Fields<RequestJson> in(**obj);
  if (auto s = in.Int64("limit", p.limit); !s) return s.error();
  if (auto s = in.Text("reason", p.reason); !s) return s.error();
  if (p.limit < 0 || p.limit > kMaxNotSyncedLimit)
    return Error("\"limit\" must be 0 to " + std::to_string(kMaxNotSyncedLimit));
  // An empty reason passes as "not given"; any other text has to be in the list, so a misspelt one
  // gives an error instead of an empty answer.
  if (!p.reason.empty() && !IsNotSyncedReason(p.reason)) return Error("\"reason\" is no known reason");
  return p;
}

Result<WhyParams> DecodeWhyParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  WhyParams p;
  // As in DecodeResolveParams, missing params fall through to the required check.
  if (*obj != nullptr) {
    if (auto s = Fields<RequestJson>(**obj).Text("path", p.path); !s) return s.error();
  }
  if (p.path.empty()) return Error("\"path\" is required");
  return p;
}

Json ToJson(const NotSyncedParams& params) {
  // Starts as an object because a default Json is null: with both fields left out, the result must
  // be {}.
  Json j = Json::object();
  if (params.limit != 0) j["limit"] = params.limit;
  if (!params.reason.empty()) j["reason"] = params.reason;
  return j;
}

// Fields without a value are left out of an entry: "attempts" when the optional is unset,
// "nextTry" when empty. An attempts value of 0 is still written.
Json ToJson(const NotSyncedResult& result) {
  Json entries = Json::array();
  for (const auto& e : result.entries) {
    Json j;
    j["path"] = e.path;
    j["reason"] = e.reason;
    j["text"] = e.text;
    j["side"] = e.side;
    if (e.attempts) j["attempts"] = *e.attempts;
    if (!e.nextTry.empty()) j["nextTry"] = e.nextTry;
    entries.push_back(std::move(j));
  }
  Json j;
  // Copied from the record, not counted from `entries`, so it may be larger than the list when
  // that was cut short.
  j["total"] = result.total;
  j["truncated"] = result.truncated;
  j["entries"] = std::move(entries);
  return j;
}

// The JSON library turns a list of pairs that begin with a string into an object, so this is
// {"path": ...} and not an array.
Json ToJson(const WhyParams& params) { return Json{{"path", params.path}}; }

// All four fields are written even when empty, so a reader finds the keys in any case.
Json ToJson(const WhyResult& result) {
  Json j;
  j["path"] = result.path;
  j["state"] = result.state;
  j["reason"] = result.reason;
  j["text"] = result.text;
  return j;
}

// Accepts "/" or a plain absolute path without a trailing slash, and refuses paths that could
// climb or be spelled in two ways, such as "/a/../b" or "/a//b".
Result<ListFoldersParams> DecodeListFoldersParams(const std::optional<RequestJson>& params) {
  auto obj = paramsObject(params);
  if (!obj) return obj.error();
  ListFoldersParams p;
  if (*obj != nullptr) {
    if (auto s = Fields<RequestJson>(**obj).Text("path", p.path); !s) return s.error();
  }
  // Must come before front() and back() below, which need a string that is not empty.
  if (p.path.empty()) p.path = "/";
  // The root returns early because it would fail the check for a trailing slash.
  if (p.path == "/") return p;
  if (p.path.front() != '/' || p.path.back() == '/') return Error("\"path\" must be \"/\" or \"/folder\"");
  // Walks the segments between slashes. For "/a/b" (size 4): at 1 the end is 2 and the segment
  // "a"; at 3 the end is 4 and the segment "b"; then at is 5 and the loop ends.
  for (size_t at = 1; at <= p.path.size();) {
    size_t end = p.path.find('/', at);
    // The last segment has no slash behind it and runs to the end of the text.
    if (end == std::string::npos) end = p.path.size();
    const std::string_view segment = std::string_view(p.path).substr(at, end - at);
    // In "/a//b" the second round has at 3 and end 3, an empty segment. A zero character can
    // arrive through a JSON escape, and a system call taking a C string would cut the path there.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos)
      return Error("\"path\" has an empty, \".\" or \"..\" segment");
    at = end + 1;
  }
  return p;
}

// The path is written even when empty; the decoder then reads it as "/".
Json ToJson(const ListFoldersParams& params) {
  Json j;
  j["path"] = params.path;
  return j;
}

Json ToJson(const ListFoldersResult& result) {
  Json folders = Json::array();
  for (const auto& f : result.folders) {
    Json e;
    e["path"] = f.path;
    e["local"] = f.local;
    e["service"] = f.service;
    folders.push_back(std::move(e));
  }
  Json j;
  j["folders"] = std::move(folders);
  j["truncated"] = result.truncated;
  return j;
}

Json ToJson(const ActivityParams& params) {
  // With both fields at 0 the params are {}, which the decoder accepts and turns into the same
  // zeros.
  Json j = Json::object();
  if (params.limit != 0) j["limit"] = params.limit;
  if (params.afterId != 0) j["afterId"] = params.afterId;
  return j;
}

Json ToJson(const ActivityResult& result) {
  Json entries = Json::array();
  for (const auto& e : result.entries) {
    Json j;
    j["id"] = e.id;
    j["at"] = e.at;
    j["path"] = e.path;
    j["action"] = e.action;
    j["direction"] = e.direction;
    j["sizeBytes"] = e.sizeBytes;
    j["outcome"] = e.outcome;
    // Left out when empty, so a missing "cause" and an empty one mean the same to a reader.
    if (!e.cause.empty()) j["cause"] = e.cause;
    if (!e.copyPath.empty()) j["copyPath"] = e.copyPath;
    entries.push_back(std::move(j));
  }
  Json j;
  j["entries"] = std::move(entries);
  j["lastId"] = result.lastId;
  return j;
}

Json ToJson(const ResolveParams& params) {
  Json j;
  j["path"] = params.path;
  j["keep"] = params.keep;
  return j;
}

// One entry of the list in ConflictsResult, which calls this overload for its elements;
// ConflictsFromJson reads the same four keys.
Json ToJson(const ConflictItem& item) {
  Json j;
  j["path"] = item.path;
  j["original"] = item.original;
  j["madeAt"] = item.madeAt;
  j["originalExists"] = item.originalExists;
  return j;
}

Json ToJson(const ConflictsResult& result) {
  Json entries = Json::array();
  for (const auto& e : result.entries) entries.push_back(ToJson(e));
  Json j;
  j["total"] = result.total;
  j["truncated"] = result.truncated;
  j["entries"] = std::move(entries);
  return j;
}

// Writes the five keys that ResolveFromJson reads back, empty or false values included.
Json ToJson(const ResolveResult& result) {
  Json j;
  j["path"] = result.path;
  j["original"] = result.original;
  j["kept"] = result.kept;
  j["removed"] = result.removed;
  j["replacedOriginal"] = result.replacedOriginal;
  return j;
}

Json ToJson(const HistoryParams& params) { return Json{{"path", params.path}}; }

Json ToJson(const TrashParams& params) {
  // An empty folder and an age of 0 are left out; what remains is still an object.
  Json j = Json::object();
  if (!params.folder.empty()) j["folder"] = params.folder;
  if (params.sinceSeconds != 0) j["sinceSeconds"] = params.sinceSeconds;
  return j;
}

// Writes one of the two forms that DecodeRestoreParams accepts. The early return keeps path and
// version out of a restore of deleted entries, even if the record has them set, because the
// decoder refuses the mixture.
Json ToJson(const RestoreParams& params) {
  Json j = Json::object();
  if (params.deleted) {
    j["deleted"] = true;
    if (!params.folder.empty()) j["folder"] = params.folder;
    if (params.sinceSeconds != 0) j["sinceSeconds"] = params.sinceSeconds;
    return j;
  }
  j["path"] = params.path;
  // Decided by presence: a restore without a version sends no "version" key.
  if (params.version) j["version"] = *params.version;
  return j;
}

Json ToJson(const HistoryResult& result) {
  Json versions = Json::array();
  for (const auto& v : result.versions) {
    Json e;
    e["version"] = v.version;
    e["current"] = v.current;
    e["createdAt"] = v.createdAt;
    e["sizeBytes"] = v.sizeBytes;
    e["sha256"] = v.sha256;
    // Left out when no device is known; HistoryFromJson therefore has to cope with entries that
    // lack the key.
    if (!v.deviceId.empty()) e["deviceId"] = v.deviceId;
    versions.push_back(std::move(e));
  }
  Json j;
  j["path"] = result.path;
  j["versions"] = std::move(versions);
  return j;
}

// An item of TrashResult; "deviceId" is again left out when empty, the other keys are written for
// folders as well as files.
Json ToJson(const TrashItem& item) {
  Json e;
  e["path"] = item.path;
  e["isDirectory"] = item.isDirectory;
  e["deletedAt"] = item.deletedAt;
  e["sizeBytes"] = item.sizeBytes;
  e["sha256"] = item.sha256;
  if (!item.deviceId.empty()) e["deviceId"] = item.deviceId;
  return e;
}

Json ToJson(const TrashResult& result) {
  Json entries = Json::array();
  for (const auto& item : result.entries) entries.push_back(ToJson(item));
  Json j;
  j["total"] = result.total;
  j["truncated"] = result.truncated;
  j["entries"] = std::move(entries);
  return j;
}

Json ToJson(const RestoredItem& item) {
  Json e;
  e["path"] = item.path;
  e["isDirectory"] = item.isDirectory;
  e["version"] = item.version;
  return e;
}

Json ToJson(const RestoreFailure& failure) {
  Json e;
  e["path"] = failure.path;
  e["reason"] = failure.reason;
  e["message"] = failure.message;
  return e;
}

// Both counts come from the record and are independent of the two lists, so a shortened answer can
// still carry the full numbers.
Json ToJson(const RestoreResult& result) {
  Json restored = Json::array();
  for (const auto& item : result.restored) restored.push_back(ToJson(item));
  Json failed = Json::array();
  for (const auto& f : result.failed) failed.push_back(ToJson(f));
  Json j;
  j["restoredCount"] = result.restoredCount;
  j["failedCount"] = result.failedCount;
  j["truncated"] = result.truncated;
  j["restored"] = std::move(restored);
  j["failed"] = std::move(failed);
  return j;
}

namespace {

// The list at `key` of an answer object, each element an object read by `read`.
template <typename T, typename ReadFn>
Status readList(const Json& obj, const char* key, std::vector<T>& out, ReadFn read) {
  // A failed result means the field is not a list; a null pointer means there is none, and then
  // `out` stays as it was and the read succeeds.
  auto list = Fields<Json>(obj).List(key);
  if (!list) return list.error();
  if (*list == nullptr) return {};
  size_t i = 0;
  // `where` names the element in error messages: the third entry of "versions" gets the prefix
  // "versions[2].", so a bad field below it can be located.
  for (const auto& e : **list) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of operator+ here.
    std::string where(key);
    where.append("[").append(std::to_string(i++)).append("]");
    // Must precede the field reads, which expect an object; a list such as [5] ends here with the
    // index in the message.
    if (!e.is_object()) {
      std::string text("\"");
      text.append(where).append("\" must be an object");
      return Error(text);
    }
    where.append(".");
    // A new item for each element, so a field missing in one entry cannot inherit the value of the
    // entry before.
    T item;
    // Stops at the first bad element. Items already read stay in `out`, but the callers give up
    // their whole record on an error.
    if (auto s = read(Fields<Json>(e, where), item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

// Returns from the function or lambda it stands in, with the error of `expr`, so it works where
// the return type can be made from an Error. The do-while makes it a single statement, and `expr`
// is evaluated once.
#define NIMBREL_TRY(expr)                 \
  do {                                    \
    auto status_ = (expr);                \
    if (!status_) return status_.error(); \
  } while (0)

}  // namespace

// Reads what ToJson(HistoryResult) writes. As in the readers below, the object check comes first,
// and one bad field fails the whole answer rather than giving a partial one.
Result<HistoryResult> HistoryFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  HistoryResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Text("path", r.path));
  // The condition after the semicolon tests the status just made, so the branch is taken when the
  // list could not be read. The returns inside the lambda leave the lambda, and readList passes
  // the error on.
  if (auto listed = readList(result, "versions", r.versions,
                             [](const Fields<Json>& e, HistoryVersion& v) -> Status {
                               NIMBREL_TRY(e.Int64("version", v.version));
                               NIMBREL_TRY(e.Bool("current", v.current));
                               NIMBREL_TRY(e.Text("createdAt", v.createdAt));
                               NIMBREL_TRY(e.Int64("sizeBytes", v.sizeBytes));
                               NIMBREL_TRY(e.Text("sha256", v.sha256));
                               // ToJson omits an empty deviceId, so this key is missing in
                               // ordinary answers.
                               NIMBREL_TRY(e.Text("deviceId", v.deviceId));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

Result<TrashResult> TrashFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  TrashResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Int64("total", r.total));
  NIMBREL_TRY(in.Bool("truncated", r.truncated));
  // The lambda reads one entry at a time; `e` already carries the prefix "entries[i].", so short
  // key names are enough here.
  if (auto listed = readList(result, "entries", r.entries,
                             [](const Fields<Json>& e, TrashItem& t) -> Status {
                               NIMBREL_TRY(e.Text("path", t.path));
                               NIMBREL_TRY(e.Bool("isDirectory", t.isDirectory));
                               NIMBREL_TRY(e.Text("deletedAt", t.deletedAt));
                               NIMBREL_TRY(e.Int64("sizeBytes", t.sizeBytes));
                               NIMBREL_TRY(e.Text("sha256", t.sha256));
                               NIMBREL_TRY(e.Text("deviceId", t.deviceId));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

// Reads two lists; an error in "failed" also discards the restored items read before it.
Result<RestoreResult> RestoreFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  RestoreResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Int64("restoredCount", r.restoredCount));
  NIMBREL_TRY(in.Int64("failedCount", r.failedCount));
  NIMBREL_TRY(in.Bool("truncated", r.truncated));
  if (auto listed = readList(result, "restored", r.restored,
                             [](const Fields<Json>& e, RestoredItem& t) -> Status {
                               NIMBREL_TRY(e.Text("path", t.path));
                               NIMBREL_TRY(e.Bool("isDirectory", t.isDirectory));
                               NIMBREL_TRY(e.Int64("version", t.version));
                               return {};
                             });
      !listed)
    return listed.error();
  if (auto listed = readList(result, "failed", r.failed,
                             [](const Fields<Json>& e, RestoreFailure& f) -> Status {
                               NIMBREL_TRY(e.Text("path", f.path));
                               NIMBREL_TRY(e.Text("reason", f.reason));
                               NIMBREL_TRY(e.Text("message", f.message));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

Result<ConflictsResult> ConflictsFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  ConflictsResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Int64("total", r.total));
  NIMBREL_TRY(in.Bool("truncated", r.truncated));
  // The entries match ToJson(ConflictItem) key by key; a key added there needs a line here to
  // reach the client.
  if (auto listed = readList(result, "entries", r.entries,
                             [](const Fields<Json>& e, ConflictItem& c) -> Status {
                               NIMBREL_TRY(e.Text("path", c.path));
                               NIMBREL_TRY(e.Text("original", c.original));
                               NIMBREL_TRY(e.Text("madeAt", c.madeAt));
                               NIMBREL_TRY(e.Bool("originalExists", c.originalExists));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

Result<ActivityResult> ActivityFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  ActivityResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Int64("lastId", r.lastId));
  if (auto listed = readList(result, "entries", r.entries,
                             [](const Fields<Json>& e, ActivityItem& a) -> Status {
                               NIMBREL_TRY(e.Int64("id", a.id));
                               NIMBREL_TRY(e.Text("at", a.at));
                               NIMBREL_TRY(e.Text("path", a.path));
                               NIMBREL_TRY(e.Text("action", a.action));
                               NIMBREL_TRY(e.Text("direction", a.direction));
                               NIMBREL_TRY(e.Int64("sizeBytes", a.sizeBytes));
                               NIMBREL_TRY(e.Text("outcome", a.outcome));
                               // "cause" and "copyPath" are omitted by the writer when empty, so
                               // an entry without them is a normal one.
                               NIMBREL_TRY(e.Text("cause", a.cause));
                               NIMBREL_TRY(e.Text("copyPath", a.copyPath));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

Result<NotSyncedResult> NotSyncedFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  NotSyncedResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Int64("total", r.total));
  NIMBREL_TRY(in.Bool("truncated", r.truncated));
  if (auto listed = readList(result, "entries", r.entries,
                             [](const Fields<Json>& e, NotSyncedItem& n) -> Status {
                               NIMBREL_TRY(e.Text("path", n.path));
                               NIMBREL_TRY(e.Text("reason", n.reason));
                               NIMBREL_TRY(e.Text("text", n.text));
                               NIMBREL_TRY(e.Text("side", n.side));
                               // The writer sends "attempts" when it has a number, and likewise
                               // "nextTry" when it has text.
                               NIMBREL_TRY(e.Int64("attempts", n.attempts));
                               NIMBREL_TRY(e.Text("nextTry", n.nextTry));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

// Builds its reader for the single scalar in place; the folders go through readList like the other
// lists.
Result<ListFoldersResult> ListFoldersFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  ListFoldersResult r;
  NIMBREL_TRY(Fields<Json>(result).Bool("truncated", r.truncated));
  if (auto listed = readList(result, "folders", r.folders,
                             [](const Fields<Json>& e, ListedFolder& f) -> Status {
                               NIMBREL_TRY(e.Text("path", f.path));
                               NIMBREL_TRY(e.Bool("local", f.local));
                               NIMBREL_TRY(e.Bool("service", f.service));
                               return {};
                             });
      !listed)
    return listed.error();
  return r;
}

// A flat record without a list, so the readers and the macro are all it needs.
Result<WhyResult> WhyFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  WhyResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Text("path", r.path));
  NIMBREL_TRY(in.Text("state", r.state));
  NIMBREL_TRY(in.Text("reason", r.reason));
  NIMBREL_TRY(in.Text("text", r.text));
  return r;
}

// The counterpart of ToJson(ResolveResult), with the same five keys.
Result<ResolveResult> ResolveFromJson(const Json& result) {
  if (!result.is_object()) return Error("expected an object");
  ResolveResult r;
  Fields<Json> in(result);
  NIMBREL_TRY(in.Text("path", r.path));
  NIMBREL_TRY(in.Text("original", r.original));
  NIMBREL_TRY(in.Text("kept", r.kept));
  NIMBREL_TRY(in.Text("removed", r.removed));
  NIMBREL_TRY(in.Bool("replacedOriginal", r.replacedOriginal));
  return r;
}

#undef NIMBREL_TRY

// Presence decides, not value: an empty includePaths list is sent as [] and can clear the
// setting's list, while an unset one is not mentioned. This fits DecodeSetConfigParams, which
// keeps the two apart.
Json ToJson(const SetConfigParams& params) {
  Json j = Json::object();
  if (params.syncFolder) j["syncFolder"] = *params.syncFolder;
  if (params.maxConcurrency) j["maxConcurrency"] = *params.maxConcurrency;
  if (params.includePaths) j["includePaths"] = *params.includePaths;
  if (params.excludePaths) j["excludePaths"] = *params.excludePaths;
  if (params.maxUploadKiBps) j["maxUploadKiBps"] = *params.maxUploadKiBps;
  if (params.maxDownloadKiBps) j["maxDownloadKiBps"] = *params.maxDownloadKiBps;
  if (params.ignoreDefaults) j["ignoreDefaults"] = *params.ignoreDefaults;
  if (params.serverUrl) j["serverUrl"] = *params.serverUrl;
  return j;
}

// Builds the record alone; EncodeRequest turns it into text. The method name and the kind of
// params are not checked against each other here.
IPCRequest MakeRequest(std::string method, const RequestParams& params, int64_t id) {
  IPCRequest req{.jsonrpc = "2.0", .method = std::move(method), .params = std::nullopt, .id = id};
  std::visit(
      [&](const auto& p) {
        // The branch must be decided at compile time, because there is no ToJson for monostate.
        // For that alternative params stay unset and EncodeRequest leaves the key out.
        if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          // The ToJson overloads return Json while the request holds RequestJson, so the value is
          // printed and parsed into the other type.
          req.params = RequestJson::parse(ToJson(p).dump());
        }
      },
      params);
  return req;
}

// Matches method names exactly and adds the method's context to a decoding error. A method added
// to the protocol with params needs a branch here, or its params are ignored.
Result<RequestParams> DecodeParams(const IPCRequest& request) {
  if (request.method == "login") {
    auto p = DecodeLoginParams(request.params);
    if (!p) return p.error().Wrap("invalid login params");
    // Moves the decoded record into the variant, whose active alternative then tells the caller
    // which method's params it holds.
    return RequestParams(std::move(*p));
  }
  if (request.method == "set_config") {
    auto p = DecodeSetConfigParams(request.params);
    if (!p) return p.error().Wrap("invalid config params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "history") {
    auto p = DecodeHistoryParams(request.params);
    if (!p) return p.error().Wrap("invalid history params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "trash") {
    auto p = DecodeTrashParams(request.params);
    if (!p) return p.error().Wrap("invalid trash params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "restore") {
    auto p = DecodeRestoreParams(request.params);
    if (!p) return p.error().Wrap("invalid restore params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "activity") {
    auto p = DecodeActivityParams(request.params);
    if (!p) return p.error().Wrap("invalid activity params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "not_synced") {
    auto p = DecodeNotSyncedParams(request.params);
    if (!p) return p.error().Wrap("invalid not_synced params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "why") {
    auto p = DecodeWhyParams(request.params);
    if (!p) return p.error().Wrap("invalid why params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "list_folders") {
    auto p = DecodeListFoldersParams(request.params);
    if (!p) return p.error().Wrap("invalid list_folders params");
    return RequestParams(std::move(*p));
  }
  if (request.method == "resolve") {
    auto p = DecodeResolveParams(request.params);
    if (!p) return p.error().Wrap("invalid resolve params");
    return RequestParams(std::move(*p));
  }
  // Any other method gets the empty alternative, whether it takes no params or is unknown; params
  // it carried are not looked at. Refusing an unknown name is thus left to the caller.
  return RequestParams();
}

// The server URL is left out when empty; email and password are written in any case.
Json ToJson(const LoginParams& params) {
  Json j;
  j["email"] = params.email;
  j["password"] = params.password;
  if (!params.serverUrl.empty()) j["serverUrl"] = params.serverUrl;
  return j;
}

Json ToJson(const LoginResult& result) {
  Json j;
  j["success"] = result.success;
  j["email"] = result.email;
  j["userId"] = result.userId;
  return j;
}

Json ToJson(const ConfigResult& result) {
  Json j;
  j["serverUrl"] = result.serverUrl;
  j["syncFolder"] = result.syncFolder;
  j["maxConcurrency"] = result.maxConcurrency;
  j["deviceId"] = result.deviceId;
  // No list is sent as null and an empty list as [], so the receiver can tell them apart. The same
  // holds for excludePaths.
  j["includePaths"] = stringList(result.includePaths);
  j["excludePaths"] = stringList(result.excludePaths);
  j["maxUploadKiBps"] = result.maxUploadKiBps;
  j["maxDownloadKiBps"] = result.maxDownloadKiBps;
  j["ignoreDefaults"] = result.ignoreDefaults;
  return j;
}

Json ToJson(const StatusResult& result) {
  Json j;
  j["state"] = result.state;
  j["pendingUploads"] = result.pendingUploads;
  j["pendingDownloads"] = result.pendingDownloads;
  // The four texts with such a check are left out when empty; the other fields, the two lists
  // included, are written in any case.
  if (!result.lastSync.empty()) j["lastSync"] = result.lastSync;
  j["syncFolder"] = result.syncFolder;
  j["serverUrl"] = result.serverUrl;
  if (!result.userEmail.empty()) j["userEmail"] = result.userEmail;
  if (!result.errorMessage.empty()) j["errorMessage"] = result.errorMessage;
  j["pendingFiles"] = result.pendingFiles;
  j["pendingBytes"] = result.pendingBytes;
  // Made as an array, so that a status without transfers carries [] and not null. The same goes
  // for the counts below.
  Json transfers = Json::array();
  for (const TransferStatus& t : result.transfers) {
    Json e;
    e["path"] = t.path;
    e["direction"] = t.direction;
    e["doneBytes"] = t.doneBytes;
    e["totalBytes"] = t.totalBytes;
    e["bytesPerSecond"] = t.bytesPerSecond;
    e["secondsLeft"] = t.secondsLeft;
    transfers.push_back(std::move(e));
  }
  j["transfers"] = std::move(transfers);
  Json notSynced = Json::array();
  for (const NotSyncedCount& n : result.notSynced) {
    Json e;
    e["reason"] = n.reason;
    e["count"] = n.count;
    e["text"] = n.text;
    notSynced.push_back(std::move(e));
  }
  j["notSynced"] = std::move(notSynced);
  if (!result.lastChange.empty()) j["lastChange"] = result.lastChange;
  return j;
}

// The answer {"ok": true}, for a success that has no data to return.
Json OkResult() { return Json{{"ok", true}}; }

// Lenient where the readers above are strict: it returns no error, and a field that is missing or
// of the wrong kind keeps its default. A value that is not an object gives a status of defaults
// only.
StatusResult StatusFromJson(const Json& result) {
  StatusResult s;
  if (!result.is_object()) return s;
  // As in DecodeLoginParams, the pointers lead into the record. The status of a read is dropped on
  // purpose, so one bad text does not stop the others.
  for (auto [key, field] : {std::pair{"state", &s.state},
                            {"lastSync", &s.lastSync},
                            {"syncFolder", &s.syncFolder},
                            {"serverUrl", &s.serverUrl},
                            {"userEmail", &s.userEmail},
                            {"errorMessage", &s.errorMessage}}) {
    (void)readString(result, key, *field);
  }
  for (auto [key, field] : {std::pair{"pendingUploads", &s.pendingUploads},
                            {"pendingDownloads", &s.pendingDownloads},
                            {"pendingFiles", &s.pendingFiles},
                            {"pendingBytes", &s.pendingBytes}}) {
    // Declared inside the loop, so the number of one key cannot be carried over to the next.
    std::optional<int64_t> v;
    // Two conditions: the read worked, and the key held a number. Otherwise the field keeps its
    // default.
    if (readInt64(result, key, v) && v) *field = *v;
  }
  // A daemon of before sends no transfers; an entry that is not an object is skipped.
  if (auto it = result.find("transfers"); it != result.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      TransferStatus t;
      (void)readString(e, "path", t.path);
      (void)readString(e, "direction", t.direction);
      // The same treatment as the counters above, applied to one transfer: a bad number leaves
      // that field at its default and the transfer is still listed.
      for (auto [key, field] : {std::pair{"doneBytes", &t.doneBytes},
                                {"totalBytes", &t.totalBytes},
                                {"bytesPerSecond", &t.bytesPerSecond},
                                {"secondsLeft", &t.secondsLeft}}) {
        std::optional<int64_t> v;
        if (readInt64(e, key, v) && v) *field = *v;
      }
      // Added even when some of its fields could not be read, so the length of the list follows
      // the objects received.
      s.transfers.push_back(std::move(t));
    }
  }
  // Likewise the counts of what is not synced; an entry of another shape is skipped.
  if (auto it = result.find("notSynced"); it != result.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      NotSyncedCount n;
      (void)readString(e, "reason", n.reason);
      (void)readString(e, "text", n.text);
      std::optional<int64_t> v;
      // An entry with an unreadable count is kept with the default count, so its reason and text
      // still reach the reader.
      if (readInt64(e, "count", v) && v) n.count = *v;
      s.notSynced.push_back(std::move(n));
    }
  }
  (void)readString(result, "lastChange", s.lastChange);
  return s;
}

}  // namespace protocol
