// libFuzzer target for the decoders of the service's manifests: any bytes must decode to a record or
// an error, never crash, hang or leak, and the decoders must agree with a reference that reads the
// text through the JSON library's document parser (records and error texts alike).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/fields.h"
#include "protocol/json_text.h"
#include "protocol/service.h"

namespace {

using namespace protocol;
using nlohmann::json;

using JsonFields = Fields<json>;

#define NIMBREL_TRY(expr)                 \
  do {                                    \
    auto status_ = (expr);                \
    if (!status_) return status_.error(); \
  } while (0)

base::Result<ManifestFile> manifestFileFrom(const json& v, const std::string& where) {
  ManifestFile f;
  auto isObject = IsObjectOrNull(v, where);
  if (!isObject) return isObject.error();
  if (!*isObject) return f;
  JsonFields in(v, where.empty() ? "" : where + ".");
  NIMBREL_TRY(in.Text("path", f.Path));
  NIMBREL_TRY(in.Text("sha256", f.SHA256));
  NIMBREL_TRY(in.Int64("sizeBytes", f.SizeBytes));
  NIMBREL_TRY(in.Bool("isDirectory", f.IsDirectory));
  NIMBREL_TRY(in.Text("mimeType", f.MimeType));
  NIMBREL_TRY(in.Text("updatedAt", f.UpdatedAt));
  return f;
}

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

// Ends a parse from inside the parser's callback with a decode error.
struct DecodeAbort {
  base::Error error;
};

// What a record with one list reads: the top-level keys (the list's among them) and the keys of
// each list element. Everything else is dropped as soon as it is read.
struct ListRecord {
  std::vector<std::string_view> topKeys;
  const char* listKey;
  std::vector<std::string_view> elementKeys;
};

bool named(const std::vector<std::string_view>& keys, const json& key) {
  const auto& text = key.get_ref<const std::string&>();
  return std::find(keys.begin(), keys.end(), text) != keys.end();
}

// Parses `text` as one JSON object whose list under `record.listKey` is decoded element by element
// while parsing: each element is handed to `element` as soon as it is complete and then dropped
// from the tree, a null element is skipped, and the tree keeps only the keys the record reads. So
// the memory used is that of the decoded records plus one element, whatever the text holds.
// Returns the tree without the list's elements (the list itself stays, empty, so its kind can
// still be checked); `out` holds the decoded elements in order.
template <typename T, typename ElementFn>
base::Result<json> parseWithList(std::string_view text, const ListRecord& record, ElementFn element,
                                 std::vector<T>& out) {
  if (auto deep = CheckJsonDepth(text); !deep) return deep.error();
  std::string topKey;  // the top-level key being read
  bool inList = false;
  std::size_t count = 0;  // elements of the list so far, nulls included
  auto next = [&] {
    if (++count > kMaxListEntries) {
      throw DecodeAbort{base::Error("\"" + std::string(record.listKey) + "\": more than " +
                                    std::to_string(kMaxListEntries) + " entries")};
    }
  };
  auto take = [&](const json& v) {
    if (v.is_null()) return;  // carries no record
    auto decoded = element(v, std::string(record.listKey) + "[" + std::to_string(count - 1) + "]");
    if (!decoded) throw DecodeAbort{decoded.error()};
    out.push_back(std::move(*decoded));
  };
  // Depths as the parser counts them: the top object's keys and values are at 1, the list's
  // elements at 2, an element's keys at 3.
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    using Event = json::parse_event_t;
    const bool listElement = inList && depth == 2;
    switch (event) {
      case Event::key:
        if (depth == 1) {
          topKey = parsed.get_ref<const std::string&>();
          return named(record.topKeys, parsed);
        }
        return !(inList && depth == 3) || named(record.elementKeys, parsed);
      case Event::object_start:
        if (listElement) next();
        return true;
      case Event::array_start:
        if (depth == 0) throw DecodeAbort{base::Error("expected a JSON object")};
        if (depth == 1 && topKey == record.listKey) {
          inList = true;  // a repeated key replaces the list, as it would replace any value
          out.clear();
          count = 0;
        } else if (listElement) {
          next();
          take(json::array());  // refused by `element` before the list inside is read
        }
        return true;
      case Event::value:
        if (!listElement) return true;
        next();
        take(parsed);
        return false;
      case Event::object_end:
        if (!listElement) return true;
        take(parsed);
        return false;
      case Event::array_end:
        if (depth == 1) inList = false;
        return true;
    }
    return true;
  };
  try {
    return json::parse(text, callback);
  } catch (const DecodeAbort& abort) {
    return abort.error;
  } catch (const json::parse_error& e) {
    return base::Error("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

// Decodes a record with one list (see parseWithList); `fill` reads the other fields.
template <typename T, typename U, typename ElementFn, typename FillFn>
base::Result<T> decodeWithList(std::string_view text, const ListRecord& record, ElementFn element,
                               std::vector<U> T::*list, FillFn fill) {
  try {
    T out{};
    auto v = parseWithList(text, record, element, out.*list);
    if (!v) return v.error();
    auto isObject = IsObjectOrNull(*v, "");
    if (!isObject) return isObject.error();
    if (!*isObject) return T{};
    JsonFields in(*v, "");
    if (base::Status s = fill(in, out); !s) return s.error();
    if (auto kind = in.List(record.listKey); !kind) return kind.error();
    return out;
  } catch (const std::exception&) {
    return base::Error("invalid JSON");
  }
}

const ListRecord kFullManifest{{"type", "cursor", "files"},
                               "files",
                               {"path", "sha256", "sizeBytes", "isDirectory", "mimeType", "updatedAt"}};
const ListRecord kIncrementalManifest{
    {"type", "cursor", "changes"},
    "changes",
    {"seq", "path", "changeType", "oldPath", "sha256", "sizeBytes", "isDirectory", "createdAt"}};

base::Result<FullManifest> ReferenceFullManifest(std::string_view text) {
  return decodeWithList(text, kFullManifest, manifestFileFrom, &FullManifest::Files,
                        [](const JsonFields& in, FullManifest& m) -> base::Status {
                          NIMBREL_TRY(in.Text("type", m.Type));
                          return in.Int64("cursor", m.Cursor);
                        });
}

base::Result<IncrementalManifest> ReferenceIncrementalManifest(std::string_view text) {
  return decodeWithList(text, kIncrementalManifest, fileChangeFrom, &IncrementalManifest::Changes,
                        [](const JsonFields& in, IncrementalManifest& m) -> base::Status {
                          NIMBREL_TRY(in.Text("type", m.Type));
                          return in.Int64("cursor", m.Cursor);
                        });
}

template <typename T>
void agree(const base::Result<T>& got, const base::Result<T>& want) {
  if (static_cast<bool>(got) != static_cast<bool>(want)) std::abort();
  if (got && !(*got == *want)) std::abort();
  if (!got && got.error().message() != want.error().message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  agree(DecodeFullManifest(text), ReferenceFullManifest(text));
  agree(DecodeIncrementalManifest(text), ReferenceIncrementalManifest(text));
  return 0;
}
