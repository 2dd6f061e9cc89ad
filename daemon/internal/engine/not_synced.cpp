/*
 * Judges entries against the sync's rules, words the verdicts as sentences, and keeps them in a
 * table with running counts. The judging functions hold no state. JudgeServiceSide takes the local
 * side's entries as input, so a full look judges the local side first. In the table, the
 * per-reason counts change in the same locked step as the path map, which is what lets Counts
 * avoid walking the paths. The text functions read only what they are given, so a sentence names
 * the lists passed in at that moment, even if the entry was judged by others.
 */
#include "engine/not_synced.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "engine/folder_marker.h"
#include "fs/file_system.h"

namespace engine {

namespace {

using Paths = std::set<std::string, std::less<>>;

// Compares plain text, so the slash that ends a list entry matters: "/Vault/" matches "/Vault/a"
// but not "/Vaulted/a". A list that is not set matches nothing.
bool anyPrefix(const std::optional<std::vector<std::string>>& list, std::string_view path) {
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const std::string& p) { return path.starts_with(p); });
}

// Whether `path` or a folder above it is in `set`.
bool coveredBy(const Paths& set, std::string_view path) {
  if (set.empty()) return false;
  // Climbs one name at a time: "/a/b/c", then "/a/b", then "/a". The root itself is not looked up,
  // so an entry "/" in the set would cover nothing.
  for (std::string_view p = path; !p.empty() && p != "/";) {
    if (set.contains(p)) return true;
    const size_t slash = p.rfind('/');
    // A slash at index 0 means `p` is a top-level name, and no slash means it is a relative one;
    // neither has a folder above it to try.
    if (slash == std::string_view::npos || slash == 0) break;
    p = p.substr(0, slash);
  }
  return false;
}

// The folders above `path` from the top down, then `path` itself: "/a", "/a/b", "/a/b/c".
template <typename F>
bool eachPrefix(std::string_view path, F&& f) {
  // Starting at 1 skips the leading slash. "/a/b" gives "/a" at i = 2 with the last flag false,
  // then "/a/b" at i = 4 with it true. The walk ends at the first prefix for which `f` returns
  // true, so callers find the outermost match; an empty path calls `f` not at all.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (f(path.substr(0, i), i == path.size())) return true;
    }
  }
  return false;
}

// "/Vault/", "/Vault/ and /Memory/", "/A/, /B/ and /C/".
std::string listText(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // The last name is joined by " and ", the ones between by ", ". With three names, i = 1 adds
    // ", " and i = 2 adds " and ".
    if (i > 0) out += i + 1 == list.size() ? " and " : ", ";
    out += fs::PrintablePath(list[i]);
  }
  return out;
}

// The selection phrase after "is"/"are": "outside the synced folders /Vault/ and /Memory/".
std::string selectionPhrase(const config::SelectiveSync& lists) {
  // A list that is set but empty is worded like one that is not set, since it has no folder to
  // name.
  const bool includes = lists.Include && !lists.Include->empty();
  const bool excludes = lists.Exclude && !lists.Exclude->empty();
  std::string out;
  if (includes) {
    out = std::string("outside the synced folder") + (lists.Include->size() == 1 ? " " : "s ") +
          listText(*lists.Include);
  }
  if (excludes) {
    if (!out.empty()) out += " or ";
    out += std::string("in the excluded folder") + (lists.Exclude->size() == 1 ? " " : "s ") +
           listText(*lists.Exclude);
  }
  // With no folder to name in either list, the sentence still needs an ending, as "is" or "are"
  // has already been written before it.
  if (out.empty()) out = "outside the synced folders";
  return out;
}

// Both members point at string literals, so a Phrase can be copied and returned without owning
// anything.
struct Phrase {
  const char* one;   // after "1 item "
  const char* many;  // after "N items "
};

// The wording must fit after "<path> ", after "it " and after "N items ", because entryPhrase and
// CountText both take it from here.
Phrase phraseOf(NotSyncedReason r) {
  switch (r) {
    case NotSyncedReason::kOutsideSelection:
      return {"is", "are"};  // the selection follows
    case NotSyncedReason::kLocalName:
      return {"has a name that stays on this device (it begins with \".\" or \"~\")",
              "have names that stay on this device (they begin with \".\" or \"~\")"};
    case NotSyncedReason::kIgnored:
      return {"matches an ignore pattern", "match an ignore pattern"};
    case NotSyncedReason::kRefusedName:
      return {"has a name or path the service does not accept",
              "have names or paths the service does not accept"};
    case NotSyncedReason::kSpecialFile:
      return {"is a special file (a pipe, socket, device or link that is not followed)",
              "are special files (pipes, sockets, devices or links that are not followed)"};
    case NotSyncedReason::kUnreadable:
      return {"cannot be read", "cannot be read"};
    case NotSyncedReason::kFailing:
      return {"fails to sync", "fail to sync"};
    case NotSyncedReason::kWaiting:
      return {"is waiting for the service", "are waiting for the service"};
  }
  return {"", ""};
}

// What one entry is, after "<path> ": "is outside ...", "has a name with a control character ...".
std::string entryPhrase(const NotSyncedEntry& e, const config::SelectiveSync& lists) {
  // The detail is looked at before the reason because it is the more exact of the two:
  // kRefusedName alone gives the general sentence, while kRefusedName with kTooLong names the
  // limit.
  switch (e.detail) {
    case NotSyncedDetail::kNotUtf8:
      return "has a name that is not valid UTF-8, which the service does not accept";
    case NotSyncedDetail::kControlCharacter:
      return "has a name with a control character, which the service does not accept";
    case NotSyncedDetail::kTooLong:
      return "has a path longer than " + std::to_string(kMaxServicePathBytes) +
             " bytes, which the service does not accept";
    case NotSyncedDetail::kUnsafePath:
      return "is a path on the service that cannot be placed safely in the sync folder";
    case NotSyncedDetail::kLink:
      return "is a link to a folder or to nothing, which is not followed";
    case NotSyncedDetail::kUnlistableDir:
      return "is a folder whose content cannot be read";
    case NotSyncedDetail::kNone:
      break;
  }
  // This reason is completed here from the lists; phraseOf would give only the bare "is".
  if (e.reason == NotSyncedReason::kOutsideSelection) return "is " + selectionPhrase(lists);
  return phraseOf(e.reason).one;
}

std::string kindTitle(state::OpKind kind) {
  switch (kind) {
    case state::OpKind::kUpload:
      return "Upload";
    case state::OpKind::kDownload:
      return "Download";
    case state::OpKind::kDeleteLocal:
      return "Local deletion";
    case state::OpKind::kDeleteRemote:
      return "Deletion on the service";
    case state::OpKind::kMoveLocal:
      return "Move";
  }
  return "Operation";
}

}  // namespace

// The enum value is the index into the protocol's array, with no range check. A reason added or
// moved in the enum needs the same change in that array and in kNotSyncedReasonCount.
std::string_view ReasonCode(NotSyncedReason reason) {
  return protocol::kNotSyncedReasons[static_cast<size_t>(reason)];
}

// The inverse of ReasonCode. The code must match exactly, case included; an unknown one gives none
// rather than a default reason.
std::optional<NotSyncedReason> ReasonFromCode(std::string_view code) {
  for (size_t i = 0; i < kNotSyncedReasonCount; ++i) {
    if (code == protocol::kNotSyncedReasons[i]) return static_cast<NotSyncedReason>(i);
  }
  return std::nullopt;
}

// Exclude is asked first and so wins over Include. With Include "/A/" and Exclude "/A/tmp/", the
// file "/A/tmp/x" is outside and "/A/x" is not.
bool OutsideSelection(const config::SelectiveSync& lists, std::string_view path, bool isDir) {
  // A folder is judged by what lies in it: "/Vault" holds "/Vault/...".
  const std::string p = isDir ? std::string(path) + "/" : std::string(path);
  if (anyPrefix(lists.Exclude, p)) return true;
  // Without included folders everything that is not excluded syncs, so an empty Include list does
  // not mean that nothing does.
  if (!lists.Include || lists.Include->empty()) return false;
  if (anyPrefix(lists.Include, p)) return false;
  if (isDir) {
    // Include "/A/B/" keeps the folder "/A" in, because "/A/B/" starts with "/A/". A file "/A/x"
    // gets no such pass and is outside.
    for (const auto& inc : *lists.Include) {
      if (inc.starts_with(p)) return false;  // on the way to an included folder
    }
  }
  return true;
}

// The marker and the ignore file are recognised by their full path, so `left.path` must start at
// the sync folder's root, even when the scan covered only a folder below it.
std::optional<NotSyncedEntry> FromLeftOut(const LeftOut& left) {
  // The sync's own files at the folder's root are no user's entries.
  if (left.path == kMarkerPath || left.path == "/" + std::string(fs::kIgnoreFileName)) return std::nullopt;
  NotSyncedEntry e{.path = left.path};
  // Each case either returns none or sets the reason; without that, the entry would keep its
  // default, kOutsideSelection.
  switch (left.why) {
    case LeftOutWhy::kTemporary:
      return std::nullopt;
    case LeftOutWhy::kHiddenName:
      e.reason = NotSyncedReason::kLocalName;
      break;
    case LeftOutWhy::kNotUtf8:
      e.reason = NotSyncedReason::kRefusedName;
      e.detail = NotSyncedDetail::kNotUtf8;
      break;
    case LeftOutWhy::kControlCharacter:
      e.reason = NotSyncedReason::kRefusedName;
      e.detail = NotSyncedDetail::kControlCharacter;
      break;
    case LeftOutWhy::kUnexaminable:
      e.reason = NotSyncedReason::kUnreadable;
      break;
    case LeftOutWhy::kUnlistable:
      // Shares its reason with an entry that could not be examined, so both are counted together;
      // the detail alone lets the sentence speak of a folder's content.
      e.reason = NotSyncedReason::kUnreadable;
      e.detail = NotSyncedDetail::kUnlistableDir;
      break;
    case LeftOutWhy::kSpecial:
      e.reason = NotSyncedReason::kSpecialFile;
      break;
    case LeftOutWhy::kLink:
      e.reason = NotSyncedReason::kSpecialFile;
      e.detail = NotSyncedDetail::kLink;
      break;
    case LeftOutWhy::kIgnored:
      e.reason = NotSyncedReason::kIgnored;
      break;
  }
  return e;
}

// Goes over the recorded entries first, because that pass fills `outside`, which the pass over the
// left-out entries then relies on.
std::vector<NotSyncedEntry> JudgeLocalSide(const ScanResult& scan, const config::SelectiveSync& lists,
                                           std::string_view under) {
  // The scan's paths begin with a slash, so the root must become an empty prefix: "/" before "/a"
  // would give "//a". For "/docs", the entry "/a" becomes "/docs/a".
  const std::string prefix(under == "/" ? "" : under);
  std::vector<NotSyncedEntry> out;
  Paths outside;
  // The scan lists a folder before what it holds: what lies in a folder outside is that folder's.
  for (const LocalFileInfo& e : scan.entries) {
    const std::string path = prefix + e.path;
    if (coveredBy(outside, path)) continue;
    if (OutsideSelection(lists, path, e.isDir)) {
      out.push_back({.path = path, .reason = NotSyncedReason::kOutsideSelection});
      // Only a folder can cover other entries, so files are kept out of the set.
      if (e.isDir) outside.insert(path);
    } else if (!e.isDir && e.sha256.empty()) {
      // A file that could not be read: the sync cannot tell what it holds.
      out.push_back({.path = path, .reason = NotSyncedReason::kUnreadable});
    }
  }
  for (const LeftOut& left : scan.leftOut) {
    const std::string path = prefix + left.path;
    // An unlistable folder is recorded by the scan too, so it may be outside itself.
    if (coveredBy(outside, path)) continue;
    // Passes the joined path, not the scan's own, so that an ignore file's name inside "/docs" is
    // not taken for the one at the root.
    auto e = FromLeftOut({.path = path, .why = left.why});
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// The checks run from the path's form to its names, the selection and the ignore rules, and the
// first that applies decides the reason. An entry that passes them all arrives here and yields
// nothing.
std::vector<NotSyncedEntry> JudgeServiceSide(const protocol::FullManifest& manifest,
                                             const config::SelectiveSync& lists,
                                             const fs::IgnoreRules& ignore,
                                             const std::vector<NotSyncedEntry>& localSide) {
  Paths local;
  for (const auto& e : localSide) local.insert(e.path);
  Paths recorded;
  std::vector<NotSyncedEntry> out;
  // Checks coverage before adding, so callers may report the same folder once for each file in it.
  // `recorded` repeats the paths of `out` as a set to make that check quick.
  auto record = [&](std::string_view path, NotSyncedReason reason, NotSyncedDetail detail) {
    if (coveredBy(local, path) || coveredBy(recorded, path)) return;
    recorded.emplace(path);
    out.push_back({.path = std::string(path), .reason = reason, .detail = detail});
  };
  for (const protocol::ManifestFile& f : manifest.Files) {
    const std::string_view path = f.Path;
    if (!fs::ValidateRelativePath(path)) {
      record(path, NotSyncedReason::kRefusedName, NotSyncedDetail::kUnsafePath);
      continue;
    }
    if (path.size() > kMaxServicePathBytes) {
      record(path, NotSyncedReason::kRefusedName, NotSyncedDetail::kTooLong);
      continue;
    }
    // A hidden name on the service still comes here (it is only never sent back), so it is judged
    // like any other; a name this device cannot hold never arrives.
    if (!fs::IsSyncedPath(path) && eachPrefix(path, [&](std::string_view p, bool) {
          // Walks from the top to find the name that is refused, so that a folder with such a name
          // is recorded once instead of each entry in it. If hidden names are the only ones found,
          // no prefix returns true and the entry goes on to the selection check.
          const fs::NameRule rule = fs::JudgeName(fs::BaseName(p));
          if (rule == fs::NameRule::kSynced || rule == fs::NameRule::kHidden) return false;
          record(p, NotSyncedReason::kRefusedName,
                 rule == fs::NameRule::kNotUtf8 ? NotSyncedDetail::kNotUtf8
                                                : NotSyncedDetail::kControlCharacter);
          return true;
        })) {
      continue;
    }
    if (OutsideSelection(lists, path, f.IsDirectory)) {
      // Records the outermost folder that is outside. With Include "/A/", the file "/B/c/d" is
      // recorded as "/B", which then covers "/B/e". With Include "/A/B/", the folder "/A" is on
      // the way, so "/A/x" is recorded itself.
      eachPrefix(path, [&](std::string_view p, bool last) {
        // Anything before the last prefix has something below it and so must be a folder; the
        // manifest's flag describes the whole path only.
        if (!OutsideSelection(lists, p, last ? f.IsDirectory : true)) return false;
        record(p, NotSyncedReason::kOutsideSelection, NotSyncedDetail::kNone);
        return true;
      });
      continue;
    }
    if (!ignore.empty() && ignore.Ignored(path, f.IsDirectory)) {
      // As with the selection, the highest ignored folder stands for all that lies in it.
      eachPrefix(path, [&](std::string_view p, bool last) {
        if (!ignore.Ignored(p, last ? f.IsDirectory : true)) return false;
        record(p, NotSyncedReason::kIgnored, NotSyncedDetail::kNone);
        return true;
      });
    }
  }
  return out;
}

// Names come first, then the ignore rules, the file's kind and last the selection. An ignored pipe
// outside the selection is therefore reported as ignored.
std::optional<NotSyncedEntry> JudgeLocalPath(std::string_view path, bool isDir, bool special,
                                             const config::SelectiveSync& lists,
                                             const fs::IgnoreRules& ignore) {
  // The first name from the top that the rule keeps out decides, as in the scan.
  bool byName = false;
  std::optional<NotSyncedEntry> found;
  eachPrefix(path, [&](std::string_view p, bool) {
    const fs::NameRule rule = fs::JudgeName(fs::BaseName(p));
    if (rule == fs::NameRule::kSynced) return false;
    byName = true;
    found = FromLeftOut({.path = std::string(p),
                         .why = rule == fs::NameRule::kHidden    ? LeftOutWhy::kHiddenName
                                : rule == fs::NameRule::kNotUtf8 ? LeftOutWhy::kNotUtf8
                                                                 : LeftOutWhy::kControlCharacter});
    return true;
  });
  if (byName) return found;  // none for the sync's own files
  const std::string p(path);
  if (ignore.Ignored(p, isDir)) return NotSyncedEntry{.path = p, .reason = NotSyncedReason::kIgnored};
  if (special) return NotSyncedEntry{.path = p, .reason = NotSyncedReason::kSpecialFile};
  if (OutsideSelection(lists, p, isDir))
    return NotSyncedEntry{.path = p, .reason = NotSyncedReason::kOutsideSelection};
  return std::nullopt;
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 items are ...".
std::string CountText(NotSyncedReason reason, int64_t count, const config::SelectiveSync& lists) {
  const Phrase p = phraseOf(reason);
  std::string text =
      std::to_string(count) + (count == 1 ? " item " : " items ") + (count == 1 ? p.one : p.many);
  if (reason == NotSyncedReason::kOutsideSelection) text += " " + selectionPhrase(lists);
  return text;
}

std::string EntryText(const NotSyncedEntry& e, Side side, const config::SelectiveSync& lists) {
  std::string text = fs::PrintablePath(e.path) + " " + entryPhrase(e, lists);
  // The sentence for an unsafe path already says that it is on the service.
  if (side == Side::kService && e.detail != NotSyncedDetail::kUnsafePath)
    text += " (on the service; it is not downloaded)";
  return text;
}

std::string WhyClause(const NotSyncedEntry& e, Side side, const config::SelectiveSync& lists) {
  std::string text = "it " + entryPhrase(e, lists);
  if (side == Side::kService) text += " (on the service; it is not downloaded)";
  // Adds a hint only for the two reasons that come from the user's own settings.
  switch (e.reason) {
    case NotSyncedReason::kOutsideSelection:
      text += " (includePaths in config.json lists the folders that sync)";
      break;
    case NotSyncedReason::kIgnored:
      text += " (in " + std::string(fs::kIgnoreFileName) +
              " or the built-in list that nimbrel-sync ignore --defaults prints)";
      break;
    default:
      break;
  }
  return text;
}

// A waiting operation is worded without attempts or a next try, as those fields describe failures.
std::string ProblemText(const QueueProblem& p) {
  const std::string what = kindTitle(p.kind) + " of " + fs::PrintablePath(p.path);
  if (p.reason == NotSyncedReason::kWaiting) return what + " waits for the service: " + p.cause;
  std::string text =
      what + " failed " + std::to_string(p.attempts) + (p.attempts == 1 ? " time: " : " times: ") + p.cause;
  text += p.nextTry.empty() ? "; it is tried again on Retry Sync" : "; next try at " + p.nextTry;
  return text;
}

// ---------------------------------------------------------------------------------------------

void NotSyncedTable::forgetLocked(SideTable& t, std::string_view path) {
  // Lowers the count before the erase, since `it` is invalid afterwards, and returns the next
  // position so that the loop below can go on. `extra` stays as it is: it does not know which
  // paths it counted.
  auto drop = [&](auto it) {
    --t.counts[static_cast<size_t>(it->second.reason)];
    return t.paths.erase(it);
  };
  if (auto it = t.paths.find(path); it != t.paths.end()) drop(it);
  // The added slash keeps siblings apart: for "/a", the range of "/a/" leaves "/ab" alone. The
  // path itself needs its own lookup above, because "/a.txt" sorts between "/a" and "/a/".
  // Everything below the folder is contiguous in the map, so the loop can stop at the first key
  // without the prefix.
  const std::string below = std::string(path) + "/";
  for (auto it = t.paths.lower_bound(below); it != t.paths.end() && it->first.starts_with(below);)
    it = drop(it);
}

// Looks only at the folders above the entry, not at entries already held below it, which is why
// the order in which entries are added matters.
void NotSyncedTable::addLocked(SideTable& t, const NotSyncedEntry& e) {
  // A folder counts as one item.
  const std::string parent = fs::ParentOf(e.path);
  // Begins at the parent rather than at the path itself, so a second entry for the same path gets
  // through and replaces the first.
  for (std::string_view p = parent; !p.empty();) {
    if (t.paths.contains(p)) return;
    const size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  // At the limit a new path is only counted, but a path already held can still be replaced, as
  // that does not make the map grow.
  if (t.paths.size() >= kMaxTrackedPerSide && !t.paths.contains(e.path)) {
    ++t.extra[static_cast<size_t>(e.reason)];
    return;
  }
  auto [it, added] = t.paths.try_emplace(e.path, e);
  // The old reason's count goes down before the entry is overwritten. A path going from kIgnored
  // to kUnreadable thus takes one from the first and adds one to the second, and the counts still
  // sum to the size of `paths`.
  if (!added) {
    --t.counts[static_cast<size_t>(it->second.reason)];
    it->second = e;
  }
  ++t.counts[static_cast<size_t>(e.reason)];
}

void NotSyncedTable::Replace(Side side, const std::vector<NotSyncedEntry>& entries) {
  base::MutexLock lock(mu_);
  SideTable& t = sides_[static_cast<size_t>(side)];
  // Starting from an empty table also resets `extra`, which Update and ReplaceBelow leave
  // standing.
  t = SideTable{};
  // Folders first, so that what lies in them is left out whatever order the look found them in.
  std::vector<const NotSyncedEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // The number of slashes is the depth: "/a" has one and "/a/b" two. Paths of equal depth cannot
  // contain each other, so their order does not matter. Pointers are sorted to spare copying the
  // entries.
  std::sort(sorted.begin(), sorted.end(), [](const NotSyncedEntry* a, const NotSyncedEntry* b) {
    return std::count(a->path.begin(), a->path.end(), '/') < std::count(b->path.begin(), b->path.end(), '/');
  });
  for (const NotSyncedEntry* e : sorted) addLocked(t, *e);
}

// Forgetting comes first, so a path that is now in sync, given without an entry, simply disappears
// along with what was held below it.
void NotSyncedTable::Update(Side side, std::string_view path, const std::optional<NotSyncedEntry>& entry) {
  base::MutexLock lock(mu_);
  SideTable& t = sides_[static_cast<size_t>(side)];
  forgetLocked(t, path);
  if (entry) addLocked(t, *entry);
}

// The folder's own entry is kept, and if there is one, addLocked drops each of the new entries, as
// the folder already stands for them.
void NotSyncedTable::ReplaceBelow(Side side, std::string_view path,
                                  const std::vector<NotSyncedEntry>& entries) {
  base::MutexLock lock(mu_);
  SideTable& t = sides_[static_cast<size_t>(side)];
  const std::string below = std::string(path) + "/";
  for (auto it = t.paths.lower_bound(below); it != t.paths.end() && it->first.starts_with(below);) {
    --t.counts[static_cast<size_t>(it->second.reason)];
    it = t.paths.erase(it);
  }
  for (const auto& e : entries) addLocked(t, e);
}

void NotSyncedTable::SetQueue(std::vector<QueueProblem> problems, int64_t failing, int64_t waiting) {
  // Sorted before the lock is taken, so readers do not wait for it. List relies on this order to
  // hand out each reason's problems by path.
  std::sort(problems.begin(), problems.end(), [](const QueueProblem& a, const QueueProblem& b) {
    return std::tie(a.reason, a.path) < std::tie(b.reason, b.path);
  });
  base::MutexLock lock(mu_);
  problems_ = std::move(problems);
  failing_ = failing;
  waiting_ = waiting;
}

// Resets both sides and the queue under one lock, so no reader sees one emptied without the other.
void NotSyncedTable::Clear() {
  base::MutexLock lock(mu_);
  sides_[0] = SideTable{};
  sides_[1] = SideTable{};
  problems_.clear();
  failing_ = waiting_ = 0;
}

std::array<int64_t, kNotSyncedReasonCount> NotSyncedTable::Counts() const {
  base::MutexLock lock(mu_);
  std::array<int64_t, kNotSyncedReasonCount> out{};
  for (const SideTable& t : sides_) {
    // `counts` covers the paths held and `extra` those beyond the limit; the two do not overlap,
    // so their sum is the full number.
    for (size_t i = 0; i < kNotSyncedReasonCount; ++i) out[i] += t.counts[i] + t.extra[i];
  }
  out[static_cast<size_t>(NotSyncedReason::kFailing)] += failing_;
  out[static_cast<size_t>(NotSyncedReason::kWaiting)] += waiting_;
  return out;
}

// Searches upwards from the path, so the nearest entry is returned, as a copy that outlives the
// lock. None is no proof that the path syncs: an entry counted only in `extra` cannot be found.
std::optional<NotSyncedEntry> NotSyncedTable::Covering(std::string_view path, Side side) const {
  base::MutexLock lock(mu_);
  const SideTable& t = sides_[static_cast<size_t>(side)];
  for (std::string_view p = path; !p.empty();) {
    if (auto it = t.paths.find(p); it != t.paths.end()) return it->second;
    const size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) break;
    p = p.substr(0, slash);
  }
  return std::nullopt;
}

// Matches the exact path, not a folder above it. If a path has both kinds of problem, the failing
// one is found first, because the list is sorted by reason and kFailing precedes kWaiting.
std::optional<QueueProblem> NotSyncedTable::ProblemOf(std::string_view path) const {
  base::MutexLock lock(mu_);
  for (const auto& p : problems_) {
    if (p.path == path) return p;
  }
  return std::nullopt;
}

// Goes on through the remaining reasons after `limit` is reached, because `total` is still being
// summed. With 3 paths held, 2 more in `extra` and a limit of 1, one entry is returned and `total`
// is 5.
std::vector<NotSyncedTable::Listed> NotSyncedTable::List(std::optional<NotSyncedReason> only, size_t limit,
                                                         int64_t& total) const {
  base::MutexLock lock(mu_);
  std::vector<Listed> out;
  total = 0;
  for (size_t r = 0; r < kNotSyncedReasonCount; ++r) {
    const auto reason = static_cast<NotSyncedReason>(r);
    if (only && *only != reason) continue;
    if (reason == NotSyncedReason::kFailing || reason == NotSyncedReason::kWaiting) {
      // Takes the whole count from the queue's figures, not from the size of `problems_`, which
      // may hold fewer.
      total += reason == NotSyncedReason::kFailing ? failing_ : waiting_;
      for (const auto& p : problems_) {
        if (p.reason != reason || out.size() >= limit) continue;
        Listed listed;
        listed.entry.path = p.path;
        listed.entry.reason = reason;
        listed.problem = p;
        out.push_back(std::move(listed));
      }
    }
    for (size_t s = 0; s < 2; ++s) {
      const SideTable& t = sides_[s];
      total += t.counts[r] + t.extra[r];
      // Spares a walk over the whole map, up to kMaxTrackedPerSide paths, when none of them has
      // this reason.
      if (t.counts[r] == 0) continue;
      for (const auto& [path, e] : t.paths) {
        if (out.size() >= limit) break;
        if (e.reason == reason) out.push_back({.entry = e, .side = static_cast<Side>(s)});
      }
    }
  }
  return out;
}

}  // namespace engine
