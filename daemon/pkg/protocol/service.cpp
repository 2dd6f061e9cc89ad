#include "protocol/service.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "protocol/fields.h"
#include "protocol/json_text.h"

namespace protocol {
namespace {

using nlohmann::json;

using JsonFields = Fields<json>;

#define NIMBREL_TRY(expr)                 \
  do {                                    \
    auto status_ = (expr);                \
    if (!status_) return status_.error(); \
  } while (0)

base::Result<FileChange> fileChangeFrom(const json& v, const std::string& where) {
  FileChange c;
  auto isObject = IsObjectOrNull(v, where);
  if (!isObject) return isObject.error();
  if (!*isObject) return c;
  JsonFields in(v, where.empty() ? "" : where + ".");
  NIMBREL_TRY(in.Int64("seq", c.Seq));
  NIMBREL_TRY(in.Text("path", c.Path));
  NIMBREL_TRY(in.Text("changeType", c.ChangeType));
  NIMBREL_TRY(in.Text("oldPath", c.OldPath));
  NIMBREL_TRY(in.Text("sha256", c.SHA256));
  NIMBREL_TRY(in.Int64("sizeBytes", c.SizeBytes));
  NIMBREL_TRY(in.Bool("isDirectory", c.IsDir));
  NIMBREL_TRY(in.Text("createdAt", c.CreatedAt));
  return c;
}

// What one field of a record reads, and where the value goes.
enum class FieldKind { kText, kInt64, kBool };

template <typename T>
struct Field {
  const char* key;
  FieldKind kind;
  std::string T::*text = nullptr;
  int64_t T::*number = nullptr;
  bool T::*flag = nullptr;
};

// A record with one list: its own fields (type and cursor), the list's key and the fields of each
// of the list's elements.
template <typename T, typename E>
struct ListRecord {
  std::vector<Field<T>> topFields;
  const char* listKey;
  std::vector<E> T::*list;
  std::vector<Field<E>> elementFields;
};

// The last value the text gave a field: a repeated key replaces it, null makes it absent again.
struct Slot {
  enum State : uint8_t { kAbsent, kText, kNumber, kBool, kOther };
  State state = kAbsent;
  std::string text;
  int64_t number = 0;
  bool flag = false;
};

// Moves the slots' values into `out` in the fields' order; the first value of the wrong kind fails
// with `"<prefix><key>" must be <kind>`, as Fields would say.
template <typename T>
base::Status fill(const std::vector<Field<T>>& fields, std::vector<Slot>& slots, T& out,
                  const std::string& prefix) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field<T>& f = fields[i];
    Slot& slot = slots[i];
    if (slot.state == Slot::kAbsent) continue;
    const char* kind = nullptr;
    switch (f.kind) {
      case FieldKind::kText:
        if (slot.state == Slot::kText)
          out.*f.text = std::move(slot.text);
        else
          kind = "a string";
        break;
      case FieldKind::kInt64:
        if (slot.state == Slot::kNumber)
          out.*f.number = slot.number;
        else
          kind = "a 64-bit integer";
        break;
      case FieldKind::kBool:
        if (slot.state == Slot::kBool)
          out.*f.flag = slot.flag;
        else
          kind = "a boolean";
        break;
    }
    if (kind != nullptr) return base::Error("\"" + prefix + f.key + "\" must be " + kind);
  }
  return {};
}

// Decodes a record with one list straight from the parser's events, without a document: each
// element is built when it ends and appended, keys a record does not read are skipped with all they
// hold, and a null element is skipped. So the memory used is that of the decoded records plus one
// element, whatever the text holds. The results and errors are those of reading a document with
// Fields: a repeated key's last value counts (a repeated list key starts the list anew), kinds are
// checked in the fields' order when an element (or the record) ends, and an element that is not an
// object fails as soon as it begins.
template <typename T, typename E>
class ListDecoder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ListDecoder(const ListRecord<T, E>& record, T& out)
      : record_(record),
        out_(out),
        topSlots_(record.topFields.size()),
        elementSlots_(record.elementFields.size()) {}

  bool null() {
    return scalar(true, [](Slot& s) { s.state = Slot::kAbsent; });
  }
  bool boolean(bool v) {
    return scalar(false, [v](Slot& s) {
      s.state = Slot::kBool;
      s.flag = v;
    });
  }
  bool number_integer(json::number_integer_t v) {
    return scalar(false, [v](Slot& s) {
      s.state = Slot::kNumber;
      s.number = v;
    });
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return scalar(false, [v](Slot& s) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        s.state = Slot::kOther;
        return;
      }
      s.state = Slot::kNumber;
      s.number = static_cast<int64_t>(v);
    });
  }
  bool number_float(json::number_float_t, const string_t&) {
    return scalar(false, [](Slot& s) { s.state = Slot::kOther; });
  }
  bool string(string_t& v) {
    return scalar(false, [&v](Slot& s) {
      s.state = Slot::kText;
      // Copied, not moved: the parser's buffer grew by doubling and would bring up to twice the
      // text's room into every decoded record (a list of many files holds a hash in each); kept,
      // it serves the next text without growing again.
      s.text.assign(v);
    });
  }
  bool binary(binary_t&) {
    return scalar(false, [](Slot& s) { s.state = Slot::kOther; });
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skip_ != 0) return true;
    target_ = nullptr;
    if (depth_ == 1) {
      listNext_ = k == record_.listKey;
      target_ = find(record_.topFields, topSlots_, k);
    } else if (depth_ == 3) {
      target_ = find(record_.elementFields, elementSlots_, k);
    }
    return true;
  }

  // A syntax error names its byte; a number too large for a double is merely invalid, as the
  // document parser reports it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    const auto* syntax = dynamic_cast<const json::parse_error*>(&ex);
    error_ = base::Error(syntax != nullptr ? "invalid JSON at byte " + std::to_string(syntax->byte)
                                           : "invalid JSON");
    return false;
  }

  // The decoded record, once the parser has gone through the whole text.
  base::Result<T> finish(bool parsed) {
    if (error_) return *error_;
    if (!parsed) return base::Error("invalid JSON");
    if (top_ == Top::kNull) return T{};
    if (top_ != Top::kObject) return base::Error("expected a JSON object");
    if (auto s = fill(record_.topFields, topSlots_, out_, ""); !s) return s.error();
    if (list_ == Slot::kOther) return base::Error("\"" + std::string(record_.listKey) + "\" must be a list");
    return std::move(out_);
  }

 private:
  enum class Top { kNone, kObject, kNull, kOther };

  template <typename R>
  static Slot* find(const std::vector<Field<R>>& fields, std::vector<Slot>& slots, const string_t& k) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (k == fields[i].key) return &slots[i];
    }
    return nullptr;
  }

  bool fail(std::string message) {
    error_ = base::Error(std::move(message));
    return false;
  }

  std::string elementName() const {
    return std::string(record_.listKey) + "[" + std::to_string(count_ - 1) + "]";
  }

  // Counts one more element of the list, nulls included.
  bool next() {
    if (++count_ <= kMaxListEntries) return true;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about a text prefixed to a string here.
    std::string message = "\"";
    message.append(record_.listKey).append("\": more than ").append(std::to_string(kMaxListEntries));
    return fail(message.append(" entries"));
  }

  // Depths: 0 outside everything, 1 in the record, 2 in its list, 3 in one of the list's elements.
  template <typename SetFn>
  bool scalar(bool isNull, SetFn set) {
    if (skip_ != 0) return true;
    switch (depth_) {
      case 0:
        top_ = isNull ? Top::kNull : Top::kOther;
        return true;
      case 1:
        if (listNext_) {
          // A null list is an absent one; what an earlier list of the same key gave stays.
          list_ = isNull ? Slot::kAbsent : Slot::kOther;
        } else if (target_ != nullptr) {
          set(*target_);
        }
        return true;
      case 2:
        if (!next()) return false;
        return isNull || fail("\"" + elementName() + "\" must be an object");
      default:
        if (target_ != nullptr) set(*target_);
        return true;
    }
  }

  bool open(bool isArray) {
    if (skip_ != 0) {
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:
        if (isArray) return fail("expected a JSON object");
        top_ = Top::kObject;
        depth_ = 1;
        return true;
      case 1:
        if (listNext_ && isArray) {
          list_ = Slot::kNumber;  // present and a list
          (out_.*record_.list).clear();
          count_ = 0;
          depth_ = 2;
          return true;
        }
        if (listNext_) list_ = Slot::kOther;
        break;
      case 2:
        if (!next()) return false;
        if (isArray) return fail("\"" + elementName() + "\" must be an object");
        for (Slot& s : elementSlots_) s.state = Slot::kAbsent;
        target_ = nullptr;
        depth_ = 3;
        return true;
      default:
        break;
    }
    if (target_ != nullptr) target_->state = Slot::kOther;  // an object or list where a field belongs
    skip_ = 1;
    return true;
  }

  bool close() {
    if (skip_ != 0) {
      --skip_;
      return true;
    }
    --depth_;
    if (depth_ != 2) return true;  // the end of the record or of its list
    E element{};
    if (auto s = fill(record_.elementFields, elementSlots_, element, elementName() + "."); !s) {
      return fail(s.error().message());
    }
    (out_.*record_.list).push_back(std::move(element));
    return true;
  }

  const ListRecord<T, E>& record_;
  T& out_;
  std::vector<Slot> topSlots_;
  std::vector<Slot> elementSlots_;
  Top top_ = Top::kNone;
  Slot::State list_ = Slot::kAbsent;
  int depth_ = 0;
  int skip_ = 0;  // > 0: inside a value that is dropped, counting its open containers
  Slot* target_ = nullptr;
  bool listNext_ = false;
  size_t count_ = 0;
  std::optional<base::Error> error_;
};

template <typename T, typename E>
base::Result<T> decodeWithList(std::string_view text, const ListRecord<T, E>& record) {
  try {
    if (auto deep = CheckJsonDepth(text); !deep) return deep.error();
    T out{};
    ListDecoder<T, E> decoder(record, out);
    const bool parsed = json::sax_parse(text, &decoder);
    return decoder.finish(parsed);
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

// Parses `text` as one JSON object (null gives the empty record) and lets `fill` read its fields.
template <typename T, typename FillFn>
base::Result<T> decodeObject(std::string_view text, FillFn fill) {
  try {
    auto v = ParseJson(text);
    if (!v) return v.error();
    T out{};
    auto isObject = IsObjectOrNull(*v, "");
    if (!isObject) return isObject.error();
    if (!*isObject) return out;
    JsonFields in(*v, "");
    if (base::Status s = fill(in, out); !s) return s.error();
    return out;
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

base::Result<std::string> urlFrom(std::string_view text, const char* key) {
  return decodeObject<std::string>(
      text, [key](const JsonFields& in, std::string& url) { return in.Text(key, url); });
}

// Compact, keys sorted (nlohmann's object is a std::map); invalid UTF-8 is an error, not replaced.
base::Result<std::string> dumpStrict(const json& body) {
  try {
    return body.dump();
  } catch (const json::type_error&) {
    return base::Error("a text of the request is not valid UTF-8");
  } catch (const std::exception&) {
    return base::Error("cannot encode the request");
  }
}

const ListRecord<FullManifest, ManifestFile> kFullManifest{
    .topFields = {{"type", FieldKind::kText, &FullManifest::Type},
                  {"cursor", FieldKind::kInt64, nullptr, &FullManifest::Cursor}},
    .listKey = "files",
    .list = &FullManifest::Files,
    .elementFields = {{"path", FieldKind::kText, &ManifestFile::Path},
                      {"sha256", FieldKind::kText, &ManifestFile::SHA256},
                      {"sizeBytes", FieldKind::kInt64, nullptr, &ManifestFile::SizeBytes},
                      {"isDirectory", FieldKind::kBool, nullptr, nullptr, &ManifestFile::IsDirectory},
                      {"mimeType", FieldKind::kText, &ManifestFile::MimeType},
                      {"updatedAt", FieldKind::kText, &ManifestFile::UpdatedAt}}};

const ListRecord<IncrementalManifest, FileChange> kIncrementalManifest{
    .topFields = {{"type", FieldKind::kText, &IncrementalManifest::Type},
                  {"cursor", FieldKind::kInt64, nullptr, &IncrementalManifest::Cursor}},
    .listKey = "changes",
    .list = &IncrementalManifest::Changes,
    .elementFields = {{"seq", FieldKind::kInt64, nullptr, &FileChange::Seq},
                      {"path", FieldKind::kText, &FileChange::Path},
                      {"changeType", FieldKind::kText, &FileChange::ChangeType},
                      {"oldPath", FieldKind::kText, &FileChange::OldPath},
                      {"sha256", FieldKind::kText, &FileChange::SHA256},
                      {"sizeBytes", FieldKind::kInt64, nullptr, &FileChange::SizeBytes},
                      {"isDirectory", FieldKind::kBool, nullptr, nullptr, &FileChange::IsDir},
                      {"createdAt", FieldKind::kText, &FileChange::CreatedAt}}};

const ListRecord<VersionList, FileVersion> kVersionList{
    .topFields = {{"path", FieldKind::kText, &VersionList::Path}},
    .listKey = "versions",
    .list = &VersionList::Versions,
    .elementFields = {{"version", FieldKind::kInt64, nullptr, &FileVersion::Version},
                      {"sha256", FieldKind::kText, &FileVersion::SHA256},
                      {"sizeBytes", FieldKind::kInt64, nullptr, &FileVersion::SizeBytes},
                      {"createdAt", FieldKind::kText, &FileVersion::CreatedAt},
                      {"deviceId", FieldKind::kText, &FileVersion::DeviceID},
                      {"current", FieldKind::kBool, nullptr, nullptr, &FileVersion::Current}}};

const ListRecord<TrashList, TrashEntry> kTrashList{
    .topFields = {},
    .listKey = "entries",
    .list = &TrashList::Entries,
    .elementFields = {{"path", FieldKind::kText, &TrashEntry::Path},
                      {"isDirectory", FieldKind::kBool, nullptr, nullptr, &TrashEntry::IsDirectory},
                      {"sha256", FieldKind::kText, &TrashEntry::SHA256},
                      {"sizeBytes", FieldKind::kInt64, nullptr, &TrashEntry::SizeBytes},
                      {"deletedAt", FieldKind::kText, &TrashEntry::DeletedAt},
                      {"deviceId", FieldKind::kText, &TrashEntry::DeviceID}}};

}  // namespace

base::Result<FullManifest> DecodeFullManifest(std::string_view text) {
  return decodeWithList(text, kFullManifest);
}

base::Result<IncrementalManifest> DecodeIncrementalManifest(std::string_view text) {
  return decodeWithList(text, kIncrementalManifest);
}

base::Result<FileChange> DecodeFileChange(std::string_view text) {
  try {
    auto v = ParseJson(text);
    if (!v) return v.error();
    return fileChangeFrom(*v, "");
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

base::Result<Envelope> DecodeEnvelope(std::string_view text) {
  try {
    auto v = ParseJson(text);
    if (!v) return v.error();
    if (!v->is_object()) return base::Error("expected a JSON object");
    Envelope e;
    JsonFields in(*v, "");
    NIMBREL_TRY(in.Text("type", e.Type));
    if (auto data = v->find("data"); data != v->end()) e.Data = data->dump();
    return e;
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

base::Result<std::string> DecodeUploadURL(std::string_view text) { return urlFrom(text, "uploadUrl"); }
base::Result<std::string> DecodeDownloadURL(std::string_view text) { return urlFrom(text, "downloadUrl"); }

base::Result<UploadTarget> DecodeUploadTarget(std::string_view text) {
  return decodeObject<UploadTarget>(text, [](const JsonFields& in, UploadTarget& t) -> base::Status {
    NIMBREL_TRY(in.Text("uploadUrl", t.URL));
    // Only a plain true is the promise; anything else leaves the record step in place.
    const auto* creates = in.Find("createsRecord");
    t.CreatesRecord = creates != nullptr && creates->is_boolean() && creates->template get<bool>();
    return {};
  });
}

base::Result<VersionList> DecodeVersionList(std::string_view text) {
  return decodeWithList(text, kVersionList);
}

base::Result<TrashList> DecodeTrashList(std::string_view text) { return decodeWithList(text, kTrashList); }

base::Result<RestoredEntry> DecodeRestoredEntry(std::string_view text) {
  return decodeObject<RestoredEntry>(text, [](const JsonFields& in, RestoredEntry& r) -> base::Status {
    NIMBREL_TRY(in.Text("path", r.Path));
    NIMBREL_TRY(in.Bool("isDirectory", r.IsDirectory));
    NIMBREL_TRY(in.Int64("seq", r.Seq));
    NIMBREL_TRY(in.Text("sha256", r.SHA256));
    NIMBREL_TRY(in.Int64("sizeBytes", r.SizeBytes));
    NIMBREL_TRY(in.Int64("version", r.Version));
    return {};
  });
}

base::Result<DeleteResult> DecodeDeleteResult(std::string_view text) {
  return decodeObject<DeleteResult>(text, [](const JsonFields& in, DeleteResult& r) -> base::Status {
    NIMBREL_TRY(in.Int64("deleted", r.Deleted));
    NIMBREL_TRY(in.Int64("keptDays", r.KeptDays));
    return {};
  });
}

base::Result<std::string> EncodeUploadURLRequest(std::string_view path, std::string_view contentType,
                                                 std::string_view sha256, int64_t sizeBytes,
                                                 std::optional<std::string_view> baseSHA256) {
  json body = json::object();
  if (baseSHA256) body["baseSha256"] = std::string(*baseSHA256);
  body["contentType"] = std::string(contentType);
  body["path"] = std::string(path);
  body["sha256"] = std::string(sha256);
  body["sizeBytes"] = sizeBytes;
  return dumpStrict(body);
}

base::Result<std::string> EncodeDownloadURLRequest(std::string_view path, std::string_view sha256) {
  json body = json::object();
  body["path"] = std::string(path);
  if (!sha256.empty()) body["sha256"] = std::string(sha256);
  return dumpStrict(body);
}

base::Result<std::string> EncodeCursorUpdate(std::string_view deviceID, int64_t cursor) {
  json body = json::object();
  body["cursor"] = cursor;
  body["deviceId"] = std::string(deviceID);
  return dumpStrict(body);
}

base::Result<std::string> EncodeFileRecord(std::string_view path, bool isDirectory,
                                           std::string_view mimeType) {
  json body = json::object();
  body["isDirectory"] = isDirectory;
  body["mimeType"] = std::string(mimeType);
  body["path"] = std::string(path);
  return dumpStrict(body);
}

base::Result<std::string> EncodeDeleteRequest(std::string_view path,
                                              std::optional<std::string_view> baseSHA256) {
  json body = json::object();
  if (baseSHA256) body["baseSha256"] = std::string(*baseSHA256);
  body["path"] = std::string(path);
  return dumpStrict(body);
}

base::Result<std::string> EncodeVersionsRequest(std::string_view path) {
  json body = json::object();
  body["path"] = std::string(path);
  return dumpStrict(body);
}

base::Result<std::string> EncodeTrashRequest(std::string_view folder, std::string_view since) {
  json body = json::object();
  body["folder"] = std::string(folder);
  body["since"] = std::string(since);
  return dumpStrict(body);
}

base::Result<std::string> EncodeRestoreRequest(std::string_view path, std::optional<int64_t> version,
                                               std::string_view baseSHA256) {
  json body = json::object();
  body["baseSha256"] = std::string(baseSHA256);
  body["path"] = std::string(path);
  if (version) body["version"] = *version;
  return dumpStrict(body);
}

std::string EncodeHeartbeat() { return R"({"type":"ping"})"; }

}  // namespace protocol
