#pragma once

// Which names take part in sync, and the small helpers for relative paths ("/docs/a.txt": one
// leading "/", "/" between names) that the scan, the watcher and the live sync share. One home, so
// that a rule that must hold in the scan and in the watcher alike cannot drift apart.
//
// Pure functions on text; no file-system access.

#include <string>
#include <string_view>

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
