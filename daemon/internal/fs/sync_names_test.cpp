#include "fs/sync_names.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/file_system.h"

namespace fs {
namespace {

// The one name rule, checked on every name of a path: what the scan records, the watcher reports
// and the live sync acts on.
TEST(SyncNames, TheRuleHoldsOnEveryName) {
  const struct {
    std::string_view path;
    bool synced;
  } kCases[] = {
      {"/a.txt", true},
      {"/docs/report.pdf", true},
      {"/", true},
      {"/caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", true},
      {"/a.b/c~d/e.", true},  // "." and "~" count only at a name's start
      {"/.git", false},
      {"/.git/config", false},
      {"/src/.git/objects/ab", false},
      {"/~lock", false},
      {"/docs/~$report.docx", false},
      {"/docs/.DS_Store", false},
      {"/bad\xff/a.txt", false},
      {"/a/b\xc3", false},
      {"/line\nbreak", false},
      {"/tab\there/x", false},
      {"/del\x7f", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(QuotePath(c.path));
    EXPECT_EQ(IsSyncedPath(c.path), c.synced);
  }

  const struct {
    std::string_view name;
    NameRule rule;
  } kNames[] = {
      {"a.txt", NameRule::kSynced},  {".git", NameRule::kHidden},           {"~$x.docx", NameRule::kHidden},
      {"x\xff", NameRule::kNotUtf8}, {"a\nb", NameRule::kControlCharacter},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(QuotePath(c.name));
    EXPECT_EQ(JudgeName(c.name), c.rule);
    EXPECT_EQ(IsHiddenName(c.name), c.rule == NameRule::kHidden);
  }
  EXPECT_TRUE(IsTemporaryName("a.txt.0123456789abcdef.nimbrel-tmp"));
  EXPECT_FALSE(IsTemporaryName("a.nimbrel-tmp.txt"));
}

TEST(SyncNames, PathHelpers) {
  EXPECT_EQ(PrintablePath("/docs/a b.txt"), "/docs/a b.txt");
  EXPECT_EQ(PrintablePath("/a\nb"), "\"/a\\x0ab\"");
  EXPECT_EQ(PrintablePath("/say \"hi\""), "\"/say \\\"hi\\\"\"");

  const struct {
    std::string_view path, folder;
    bool below;
  } kBelow[] = {
      {"/d", "/d", true}, {"/d/a", "/d", true}, {"/dd", "/d", false},  {"/d.txt", "/d", false},
      {"/", "/", true},   {"/x", "/", true},    {"/d", "/d/a", false},
  };
  for (const auto& c : kBelow) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.folder));
    EXPECT_EQ(IsAtOrBelow(c.path, c.folder), c.below);
  }
  EXPECT_EQ(ParentOf("/a"), "");
  EXPECT_EQ(ParentOf("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(BaseName("/c.txt"), "c.txt");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
}

// gitignore's own meaning of each form: a pattern file, then paths with the verdict.
TEST(IgnoreRules, MatchesAsGitignoreDoes) {
  const struct {
    std::string_view patterns;
    std::string_view path;
    bool isDir;
    bool ignored;
  } kCases[] = {
      // A name pattern matches at any depth, files and folders alike.
      {"*.log", "/a.log", false, true},
      {"*.log", "/deep/er/a.log", false, true},
      {"*.log", "/a.log.txt", false, false},
      {"*.log", "/logs", true, false},
      {"build", "/src/build", true, true},
      {"build", "/src/build", false, true},
      // Everything below an ignored folder is ignored.
      {"build", "/src/build/out/x.o", false, true},
      {"*.log", "/a.log/inside.txt", false, true},
      // "*" and "?" stay within one name; a class takes one character of a set.
      {"a*c", "/abbc", false, true},
      {"a*c", "/ab/c", false, false},
      {"docs/*.tmp", "/docs/sub/x.tmp", false, false},
      {"docs/*.tmp", "/docs/x.tmp", false, true},
      {"?.txt", "/a.txt", false, true},
      {"?.txt", "/ab.txt", false, false},
      {"[abc].txt", "/b.txt", false, true},
      {"[a-c].txt", "/d.txt", false, false},
      {"[!a-c].txt", "/d.txt", false, true},
      {"[^a-c].txt", "/a.txt", false, false},
      {"[ab", "/[ab", false, true},  // an unclosed "[" is an ordinary character
      // A trailing "/" matches folders only (and so what is below them).
      {"cache/", "/cache", true, true},
      {"cache/", "/cache", false, false},
      {"cache/", "/x/cache/data.bin", false, true},
      // A leading or middle "/" anchors at the root.
      {"/todo.txt", "/todo.txt", false, true},
      {"/todo.txt", "/sub/todo.txt", false, false},
      {"doc/frotz", "/doc/frotz", false, true},
      {"doc/frotz", "/a/doc/frotz", false, false},
      {"doc/frotz/", "/doc/frotz", true, true},
      // "**" forms.
      {"**/foo", "/foo", false, true},
      {"**/foo", "/a/b/foo", false, true},
      {"**/foo/bar", "/x/foo/bar", false, true},
      {"abc/**", "/abc/x/y", false, true},
      {"abc/**", "/abc", true, false},
      {"a/**/b", "/a/b", false, true},
      {"a/**/b", "/a/x/y/b", false, true},
      {"a/**/b", "/a/xb", false, false},
      {"a**b", "/axyb", false, true},  // not a segment: one "*"
      {"a**b", "/ax/yb", false, false},
      // "!" re-includes; the last matching line decides; nothing below an ignored folder comes back.
      {"*.log\n!keep.log", "/keep.log", false, false},
      {"*.log\n!keep.log", "/other.log", false, true},
      {"!keep.log\n*.log", "/keep.log", false, true},
      {"build/\n!build/keep.txt", "/build/keep.txt", false, true},
      {"/build/*\n!/build/keep.txt", "/build/keep.txt", false, false},
      {"/build/*\n!/build/keep.txt", "/build/other.txt", false, true},
      // Comments, blanks and escapes.
      {"# a comment\n\n   \nnotes.txt", "/notes.txt", false, true},
      {"# notes.txt", "/# notes.txt", false, false},
      {"\\#x#", "/#x#", false, true},
      {"\\!important", "/!important", false, true},
      {"a.txt   ", "/a.txt", false, true},
      {"a\\ ", "/a ", false, true},
      {"a\\ ", "/a", false, false},
      {"a.txt\r\nb.txt\r\n", "/b.txt", false, true},
      {"a\\*", "/a*", false, true},
      {"a\\*", "/ab", false, false},
      // "/" itself and an empty file ignore nothing.
      {"*", "/", true, false},
      {"", "/a.txt", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(QuotePath(c.patterns) + " on " + QuotePath(c.path));
    EXPECT_EQ(IgnoreRules::Parse(c.patterns, false).Ignored(c.path, c.isDir), c.ignored);
  }
}

// The built-in list: editors' and systems' leftovers, and nothing a user means to sync; switched off
// it ignores nothing; the file's own "!" lines come after it and win.
TEST(IgnoreRules, BuiltinList) {
  const struct {
    std::string_view path;
    bool ignored;
  } kCases[] = {
      {"/notes/#draft.org#", true},  {"/notes/draft.org~", true},
      {"/src/.main.c.swp", true},    {"/~$report.docx", true},
      {"/.~lock.sheet.ods#", true},  {"/a/.DS_Store", true},
      {"/pics/Thumbs.db", true},     {"/dl/movie.mp4.crdownload", true},
      {"/dl/iso.part", true},        {"/notes/draft.org", false},
      {"/db/app.sqlite-wal", false}, {"/db/app.sqlite", false},
      {"/report.docx", false},       {"/a#b", false},
      {"/particle.txt", false},
  };
  const IgnoreRules builtins = IgnoreRules::Parse("", true);
  const IgnoreRules off = IgnoreRules::Parse("", false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(builtins.Ignored(c.path, false), c.ignored);
    EXPECT_FALSE(off.Ignored(c.path, false));
  }
  EXPECT_FALSE(IgnoreRules::Parse("!*.part", true).Ignored("/dl/iso.part", false));
  // The printed list reads back as the same rules.
  EXPECT_TRUE(IgnoreRules::Parse(BuiltinIgnorePatterns(), false).Ignored("/notes/#draft.org#", false));
  EXPECT_TRUE(IgnoreRules::Parse("", true).IgnoredAsEither("/x/Thumbs.db"));
}

}  // namespace
}  // namespace fs
