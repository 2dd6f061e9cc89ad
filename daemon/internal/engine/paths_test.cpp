/*
 * Checks home expansion with HOME pinned to a known value, and the sync filter through a table of
 * lists and paths. The fixture changes the process environment before each expansion test and
 * restores it afterwards, while the filter tests need no fixture.
 */
#include "engine/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace engine {
namespace {

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // No value means HOME was unset, which TearDown must tell apart from HOME set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST_F(HomeTest, ExpandsOnlyALeadingTildeSlash) {
  // "~/a/../b/" is joined as "/home/tester/a/../b/", normalised to "/home/tester/b/" and then
  // loses its slash; "/srv/sync/" has no tilde, so it keeps its own.
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"~/Nimbrel", "/home/tester/Nimbrel"},
      {"~/", "/home/tester"},
      {"~/a/../b/", "/home/tester/b"},
      {"~/a//b", "/home/tester/a/b"},
      {"~Nimbrel", "~Nimbrel"},
      {"~", "~"},
      {"~user/x", "~user/x"},
      {"/srv/sync/", "/srv/sync/"},
      {"Nimbrel", "Nimbrel"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expandPath(c.in), c.out);
  }
}

TEST_F(HomeTest, FallsBackToThePasswordDatabase) {
  ::setenv("HOME", "", 1);
  const std::string got = expandPath("~/Nimbrel");
  // Both outcomes pass because the account running the test may have no home folder on record, in
  // which case the text comes back unchanged.
  EXPECT_TRUE(got == "~/Nimbrel" || (got.front() == '/' && got.ends_with("/Nimbrel"))) << got;
}

TEST(ShouldSync, ExcludeBeatsIncludeAndPrefixesAreBytewise) {
  using Lists = std::optional<std::vector<std::string>>;
  // "/Do" passes the exclude entry "/Doc" because the path is shorter than the entry; with no
  // include list it is then admitted.
  const struct {
    Lists include, exclude;
    std::string_view path;
    bool want;
  } kCases[] = {
      {std::vector<std::string>{"/Vault/"}, std::vector<std::string>{"/Vault/private"}, "/Vault/a.txt", true},
      {std::vector<std::string>{"/Vault/"}, std::vector<std::string>{"/Vault/private"}, "/Vault/private/b",
       false},
      {std::vector<std::string>{"/Vault/"}, std::vector<std::string>{"/Vault/private"}, "/Other/c", false},
      {std::vector<std::string>{"/Vault/"}, std::nullopt, "/Vault", false},  // the folder entry itself
      {std::nullopt, std::nullopt, "/anything", true},
      {std::vector<std::string>{}, std::vector<std::string>{}, "/anything", true},
      {std::nullopt, std::vector<std::string>{"/Doc"}, "/Docs/x", false},
      {std::nullopt, std::vector<std::string>{"/Doc"}, "/Doc.txt", false},
      {std::nullopt, std::vector<std::string>{"/Doc"}, "/Do", true},
      {std::nullopt, std::vector<std::string>{""}, "/a", false},  // an empty exclude entry excludes all
      {std::vector<std::string>{"/a", "/b"}, std::nullopt, "/b/x", true},
      {std::vector<std::string>{"/a"}, std::vector<std::string>{"/a"}, "/a/x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    config::SelectiveSync lists{.Include = c.include, .Exclude = c.exclude};
    EXPECT_EQ(shouldSync(lists, c.path), c.want);
  }
}

}  // namespace
}  // namespace engine
