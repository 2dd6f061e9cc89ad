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

}  // namespace
}  // namespace fs
