#pragma once

// Which names take part in sync, and the small helpers for relative paths ("/docs/a.txt": one
// leading "/", "/" between names) that the scan, the watcher and the live sync share. One home, so
// that a rule that must hold in the scan and in the watcher alike cannot drift apart.
//
// Pure functions on text; no file-system access.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fs {

// What the name rule says about one name (one segment of a path).
enum class NameRule {
  kSynced,
  kHidden,            // begins with "." or "~": ".git", ".DS_Store", "~$report.docx"
  kNotUtf8,           // the service could never be told its name
  kControlCharacter,  // a line break, a tab ...: the service holds no such name
};

// The rule for one name. A hidden folder is neither watched nor walked into, so nothing below it
// is synced either.
NameRule JudgeName(std::string_view name);

// Whether one name is hidden (begins with "." or "~").
bool IsHiddenName(std::string_view name);

// Whether a name is that of a temporary download file (ends in kTempSuffix). Such a file is never
// uploaded, whoever meets it.
bool IsTemporaryName(std::string_view name);

// Whether every name of the relative path `path` is synced (JudgeName gives kSynced for each).
// "/" alone has no names and passes.
bool IsSyncedPath(std::string_view path);

// The ignore patterns: the lines of the sync folder's ".nimbrelignore" in gitignore's syntax, after
// the built-in list (when it is on), so that the file's own lines, "!" ones included, have the last
// word. What the forms mean:
//   - blank lines and lines that begin with "#" say nothing; "\#" and "\!" begin a pattern with a
//     literal "#" or "!"; trailing blanks are dropped unless the last one is escaped ("\ ");
//   - "!" in front re-includes what an earlier pattern ignored, but nothing below an ignored folder;
//   - a trailing "/" matches folders only ("build/");
//   - a "/" at the start or in the middle anchors the pattern at the sync folder's root ("/todo.txt",
//     "docs/*.tmp"); without one the pattern matches a name at any depth ("*.log");
//   - "*" matches any text within one name, "?" one character but "/", "[a-z]" and "[!a-z]" (or
//     "[^a-z]") a character of a set; "\" takes the next character literally;
//   - "**/" in front matches in every folder, "/**" at the end everything inside, "/**/" any number of
//     folders, none included; other runs of "*" are one "*".
// An entry is ignored when the last pattern that matches it or one of the folders above it ignores
// it (once a folder is ignored, everything below it is, whatever comes later).
//
// Ignored entries take no part in sync in either direction: they are not uploaded, not downloaded,
// and neither their presence nor their absence changes anything on the other side. In particular a
// pattern that appears later never deletes anything: files on the service that it matches stay there
// (and on the other devices) untouched, and the local copies stay here.
class IgnoreRules {
 public:
  // No patterns: nothing is ignored.
  IgnoreRules() = default;
  // The built-in patterns (when `builtins`) followed by the lines of `text`.
  static IgnoreRules Parse(std::string_view text, bool builtins);

  // Whether the relative path ("/docs/a.txt"), a folder when `isDir`, is ignored. "/" never is.
  bool Ignored(std::string_view path, bool isDir) const;
  // Whether the entry is ignored as a file or as a folder: for an entry whose kind is not known (it
  // is gone), so that its absence causes nothing either way.
  bool IgnoredAsEither(std::string_view path) const { return Ignored(path, false) || Ignored(path, true); }
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without "!", the leading "/" and the trailing "/"
    bool negated = false;
    bool dirOnly = false;
    bool anchored = false;  // matched against the whole path, not the last name
  };
  void add(std::string_view line);
  // The verdict of the last pattern that matches `path` itself: ignored, re-included, or none.
  int verdict(std::string_view path, bool isDir) const;

  std::vector<Pattern> patterns_;
};

// The name of the ignore file at the sync folder's root. It begins with ".", so it is never synced
// itself: each device keeps its own.
inline constexpr std::string_view kIgnoreFileName = ".nimbrelignore";

// The built-in patterns, one per line with a comment line before each group, in the syntax of the
// ignore file: editors' and systems' leftovers that nobody means to sync.
std::string_view BuiltinIgnorePatterns();

// A path as printed on a line of its own: unchanged unless it holds bytes that would garble the
// line (then QuotePath's form).
std::string PrintablePath(std::string_view path);

// Whether `path` is `folder` or lies below it; every path lies at or below "/".
bool IsAtOrBelow(std::string_view path, std::string_view folder);

// The folder holding `path`, or empty text for an entry of the top folder ("/a" -> "").
std::string ParentOf(std::string_view path);

// The last name of `path` ("/docs/a.txt" -> "a.txt").
std::string_view BaseName(std::string_view path);

// "/a" + "b" -> "/a/b"; "/" + "b" -> "/b".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace fs
