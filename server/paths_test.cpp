/*
 * Checks the path and content type validators and the two path helpers by plain values, with no
 * store or service behind them. Accepted and refused paths run through one loop over a table,
 * while the length limits are tried on both sides of their edge.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(ValidatePath, AcceptsStorePathsAndRejectsUnsafeOnes) {
  // `std::string_view` lets a case carry its own length: "/a\0b" with length 4 keeps the bytes
  // from the NUL on, where a plain literal would end at "/a" and pass.
  const struct {
    std::string_view path;
    bool ok;
  } kCases[] = {
      {"/docs/a.txt", true},
      {"/a", true},
      {"/with space/and ünïcode.txt", true},
      {"/.hidden", true},  // a leading dot is a name, not a segment of its own
      {"/a..b", true},
      {"", false},
      {"/", false},
      {"docs/a", false},
      {"/a//b", false},
      {"/a/", false},
      {"/a/./b", false},
      {"/../etc/passwd", false},
      {"/a/..", false},
      {std::string_view("/a\0b", 4), false},
      {"/a\nb", false},
      {"/..\n0000/x", false},
      {"/tab\there", false},
      {"/del\x7f", false},
      {"/bad\xff", false},
      {"/overlong\xc0\xaf", false},
      {"/cut\xe2\x82", false},
  };
  for (const auto& c : kCases) {
    // Names the path in a failure message, since the cases share the line below.
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(ValidatePath(c.path).has_value(), c.ok);
  }
  // The leading "/" counts towards the limit: 1 + 4095 = 4096 bytes pass, 1 + 4096 = 4097 do not.
  EXPECT_TRUE(ValidatePath("/" + std::string(4095, 'x')).has_value());
  EXPECT_FALSE(ValidatePath("/" + std::string(4096, 'x')).has_value());
}

TEST(ValidateContentType, RefusesControlCharactersAndLongTypes) {
  EXPECT_TRUE(ValidateContentType("").has_value());
  EXPECT_TRUE(ValidateContentType("text/plain; charset=utf-8").has_value());
  EXPECT_TRUE(ValidateContentType(std::string(255, 'x')).has_value());
  EXPECT_FALSE(ValidateContentType(std::string(256, 'x')).has_value());
  EXPECT_FALSE(ValidateContentType("text/plain\n/../../.profile").has_value());
  EXPECT_FALSE(ValidateContentType("text\r").has_value());
  EXPECT_FALSE(ValidateContentType(std::string_view("a\0b", 3)).has_value());
}

TEST(PathHelpers, ParentAndBelow) {
  EXPECT_EQ(ParentPath("/a/b/c"), "/a/b");
  EXPECT_EQ(ParentPath("/a"), "");
  EXPECT_TRUE(IsBelow("/a/b", "/a"));
  EXPECT_TRUE(IsBelow("/a/b/c", "/a"));
  EXPECT_FALSE(IsBelow("/ab", "/a"));
  EXPECT_FALSE(IsBelow("/a", "/a"));
  EXPECT_FALSE(IsBelow("/a", "/a/b"));
}

}  // namespace
}  // namespace server
