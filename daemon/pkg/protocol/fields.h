#pragma once

// Strict readers of one JSON object's fields, shared by every decoder of the daemon: the service's
// answers, control requests, the configuration file and the saved sign-in records.
//
// Presence is lenient: a missing key or null leaves the target as it was. Kind is strict: a value of
// another kind is an error that names the key (with the reader's prefix, such as "files[2].") and
// never the value, so no token or path leaks through an error text. Integers are exact: 1.5, 1e3 and
// numbers outside the signed 64-bit range are refused rather than truncated, rounded or wrapped.
// Pure; works on nlohmann::json and nlohmann::ordered_json alike.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace protocol {

// The value as a signed 64-bit integer, when it is an integral JSON number in that range.
template <typename J>
std::optional<int64_t> StrictInt64(const J& v) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  return std::nullopt;
}

template <typename J>
class Fields {
 public:
  explicit Fields(const J& object, std::string prefix = "") : object_(object), prefix_(std::move(prefix)) {}

  // The value of `key`, or nullptr when it is missing or null.
  const J* Find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  base::Status Text(const char* key, std::string& out) const {
    const J* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return KindError(key, "a string");
    out = v->template get<std::string>();
    return {};
  }

  base::Status Bool(const char* key, bool& out) const {
    const J* v = Find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return KindError(key, "a boolean");
    out = v->template get<bool>();
    return {};
  }

  base::Status Int64(const char* key, int64_t& out) const {
    const J* v = Find(key);
    if (v == nullptr) return {};
    auto n = StrictInt64(*v);
    if (!n) return KindError(key, "a 64-bit integer");
    out = *n;
    return {};
  }

  base::Status Int64(const char* key, std::optional<int64_t>& out) const {
    int64_t n = 0;
    if (Find(key) == nullptr) return {};
    if (auto s = Int64(key, n); !s) return s;
    out = n;
    return {};
  }

  // A list of strings; a present null clears `out`.
  base::Status TextList(const char* key, std::optional<std::vector<std::string>>& out) const {
    auto it = object_.find(key);
    if (it == object_.end()) return {};
    if (it->is_null()) {
      out.reset();
      return {};
    }
    if (!it->is_array()) return KindError(key, "a list of strings");
    std::vector<std::string> list;
    for (const auto& e : *it) {
      if (!e.is_string()) return KindError(key, "a list of strings");
      list.push_back(e.template get<std::string>());
    }
    out = std::move(list);
    return {};
  }

  // A list field: nullptr when missing or null, an error when present but not a list.
  base::Result<const J*> List(const char* key) const {
    const J* v = Find(key);
    if (v == nullptr) return static_cast<const J*>(nullptr);
    if (!v->is_array()) return KindError(key, "a list");
    return v;
  }

  // An object field: nullptr when missing or null, an error when present but not an object.
  base::Result<const J*> Object(const char* key) const {
    const J* v = Find(key);
    if (v == nullptr) return static_cast<const J*>(nullptr);
    if (!v->is_object()) return KindError(key, "an object");
    return v;
  }

  // `"<prefix><key>" must be <kind>`.
  base::Error KindError(const std::string& key, const char* kind) const {
    return base::Error("\"" + prefix_ + key + "\" must be " + kind);
  }

  const std::string& prefix() const { return prefix_; }

 private:
  const J& object_;
  std::string prefix_;
};

}  // namespace protocol
