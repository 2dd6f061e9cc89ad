#pragma once

// The bookkeeping of the randomized convergence test: content hashes, snapshots of the three trees
// (two sync folders and the service's store), the service's change log, and the model of every
// version the test wrote and of the versions a side knowingly replaced.
//
// The rule the model enforces: a version may vanish only when some side had it at hand and replaced
// or deleted it there (the test reads what it replaces in the same step as it writes). Every other
// version written by any side must still exist when all is quiet, at its path, at the path a rename
// took it to, or as a conflict copy.

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string ShortHash(const std::string& sha) { return sha.empty() ? "-" : sha.substr(0, 10); }

// Names the daemon keeps to itself: a segment with a leading "." or "~".
inline bool KeptLocal(const std::string& rel) {
  size_t at = 0;
  while (at < rel.size()) {
    size_t next = rel.find('/', at + 1);
    const std::string seg = rel.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!seg.empty() && (seg[0] == '.' || seg[0] == '~')) return true;
    if (next == std::string::npos) break;
    at = next;
  }
  return false;
}

inline bool IsTempName(const std::string& rel) { return rel.ends_with(".nimbrel-tmp"); }

// report.conflict-2025-03-14T09-26-53.pdf, Makefile.conflict-2025-03-14T09-26-53-2 ...
inline bool IsConflictCopy(const std::string& rel) {
  static const std::regex kMark(R"(\.conflict-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}(-\d+)?(\.[^./]*)?$)");
  return std::regex_search(rel.substr(rel.rfind('/') + 1), kMark);
}

// One tree: relative path ("/docs/a.txt") to its SHA-256, or to "/" for a folder.
using Tree = std::map<std::string, std::string>;
constexpr const char* kFolder = "/";

// The folders above every entry count as present: the service keeps folders implied by the files
// below them, a local tree has them all.
inline Tree WithImpliedFolders(Tree t) {
  std::vector<std::string> paths;
  for (const auto& [p, _] : t) paths.push_back(p);
  for (std::string p : paths) {
    for (size_t slash = p.rfind('/'); slash != 0 && slash != std::string::npos; slash = p.rfind('/')) {
      p.resize(slash);
      t[p] = kFolder;
    }
  }
  return t;
}

// Scans a sync folder; names kept local are left out, temporary download files go to `temps`.
// Without `hash`, files map to an empty text.
inline Tree ScanFolder(const std::filesystem::path& root, std::vector<std::string>* temps = nullptr,
                       bool hash = true) {
  namespace fs = std::filesystem;
  Tree t;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = "/" + fs::relative(it->path(), root, ec).generic_string();
    if (KeptLocal(rel)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    if (IsTempName(rel)) {
      if (temps) temps->push_back(rel);
      continue;
    }
    if (it->is_symlink(ec)) {
      t[rel] = "symlink";
    } else if (it->is_directory(ec)) {
      t[rel] = kFolder;
    } else if (it->is_regular_file(ec)) {
      t[rel] = hash ? Sha256Hex(ReadWhole(it->path())) : std::string();
    } else {
      t[rel] = "special";
    }
  }
  return WithImpliedFolders(std::move(t));
}

// Parses `nimbrel-server file ls`: "PATH\tSIZE\tSHA\tUPDATED", folders as "PATH/\t-\t-\tUPDATED".
inline Tree ParseListing(const std::string& ls, std::vector<std::string>* temps = nullptr) {
  Tree t;
  std::istringstream in(ls);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string path = line.substr(0, tab);
    const bool dir = path.size() > 1 && path.back() == '/';
    if (dir) path.pop_back();
    if (KeptLocal(path)) continue;
    if (IsTempName(path)) {
      if (temps) temps->push_back(path);
      continue;
    }
    if (dir) {
      t[path] = kFolder;
    } else {
      const size_t tab2 = line.find('\t', tab + 1);
      const size_t tab3 = line.find('\t', tab2 + 1);
      t[path] = line.substr(tab2 + 1, tab3 - tab2 - 1);
    }
  }
  return WithImpliedFolders(std::move(t));
}

// The service's change log, read from its database while it runs.
class ChangeLog {
 public:
  struct Change {
    int64_t id = 0;
    std::string path, type, sha256, createdAt;
  };
  explicit ChangeLog(std::string dbPath) : path_(std::move(dbPath)) {}

  // The changes with an id above `after`, oldest first; nothing when the database cannot be read.
  std::optional<std::vector<Change>> After(int64_t after) const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return std::nullopt;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    std::vector<Change> out;
    bool ok =
        sqlite3_prepare_v2(
            db, "SELECT id, path, change_type, sha256, created_at FROM changes WHERE id > ? ORDER BY id", -1,
            &st, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(st, 1, after);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto text = [&](int i) {
          const unsigned char* s = sqlite3_column_text(st, i);
          return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
        };
        out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3), text(4)});
      }
      ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!ok) return std::nullopt;
    return out;
  }
  // What became of a version on the service: each commit of it and what followed at its path.
  std::string History(const std::string& sha) const {
    auto all = After(0);
    if (!all) return "the change log could not be read";
    std::string out;
    for (size_t i = 0; i < all->size(); ++i) {
      const Change& c = (*all)[i];
      if (c.sha256 != sha) continue;
      out += "; committed to the service at " + c.path + " as change " + std::to_string(c.id) + " (" +
             c.type + ", " + c.createdAt + ")";
      for (size_t j = i + 1; j < all->size(); ++j) {
        const Change& n = (*all)[j];
        if (n.path != c.path && n.path + "/" != c.path.substr(0, n.path.size() + 1)) continue;
        out += ", then change " + std::to_string(n.id) + " (" + n.type + " " + n.path + " " +
               n.sha256.substr(0, 10) + ", " + n.createdAt + ")";
        break;
      }
    }
    return out.empty() ? "; it never reached the service" : out;
  }
  std::optional<int64_t> LastId() const {
    auto all = After(-1);
    if (!all) return std::nullopt;
    return all->empty() ? 0 : all->back().id;
  }

 private:
  std::string path_;
};

// Every version written, and the versions a side replaced or deleted while it had them at hand.
class Model {
 public:
  struct Version {
    std::string side, path, what;
    int round = 0;
    size_t size = 0;
  };
  void Wrote(const std::string& content, Version v) {
    const std::string sha = Sha256Hex(content);
    v.size = content.size();
    contents_[sha] = content;
    written_.emplace(sha, std::move(v));
  }
  void Replaced(const std::string& sha) {
    if (!sha.empty() && sha != kFolder) replaced_.insert(sha);
  }
  const std::string* Content(const std::string& sha) const {
    auto it = contents_.find(sha);
    return it == contents_.end() ? nullptr : &it->second;
  }
  // A content that exists somewhere but need not survive (a write the daemon raced).
  void Saw(const std::string& content) { contents_[Sha256Hex(content)] = content; }
  bool Known(const std::string& sha) const { return contents_.contains(sha); }

  // The versions that must still exist, with what the test knows of each.
  std::vector<std::pair<std::string, Version>> MustSurvive() const {
    std::vector<std::pair<std::string, Version>> out;
    for (const auto& [sha, v] : written_) {
      if (!replaced_.contains(sha)) out.emplace_back(sha, v);
    }
    return out;
  }
  size_t writes() const { return written_.size(); }

 private:
  std::map<std::string, std::string> contents_;  // every content the test wrote, by hash
  std::multimap<std::string, Version> written_;
  std::set<std::string> replaced_;
};

}  // namespace e2e
