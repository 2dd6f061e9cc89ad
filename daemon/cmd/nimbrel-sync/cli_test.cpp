// What the command line prints of text that came from outside.

#include <gtest/gtest.h>

#include "nimbrel_sync.h"

namespace nimbrel {
namespace {

TEST(Printable, KeepsPrintableTextAndEscapesEverythingElse) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", ""},
      {"ada@example.org", "ada@example.org"},
      {"~/Nimbrel/Ünïcödé 文件 \u2713 \U0001F600", "~/Nimbrel/Ünïcödé 文件 \u2713 \U0001F600"},
      {"back\\slash \"quotes\"", "back\\slash \"quotes\""},
      // Terminal control: escape sequences, bell, backspace, delete.
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"ok\b\b\x7f", "ok\\x08\\x08\\x7f"},
      {std::string_view("nul\0byte", 8), "nul\\x00byte"},
      // Lines that would look like the client's own output.
      {"refused\n   User:      mallory\r\t", "refused\\n   User:      mallory\\r\\t"},
      // C1 controls (CSI as one character), bidirectional overrides and line separators.
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"evil\u202Egpj.exe", "evil\\u202egpj.exe"},
      {"a\u2066b\u2069c\u200Fd\u061Ce", "a\\u2066b\\u2069c\\u200fd\\u061ce"},
      {"one\u2028two", "one\\u2028two"},
      // Bytes that are not UTF-8: lone, cut short, overlong, surrogate, past U+10FFFF.
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"cut \xe6\x96", "cut \\xe6\\x96"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(Printable(c.in), c.out);
  }
}

}  // namespace
}  // namespace nimbrel
