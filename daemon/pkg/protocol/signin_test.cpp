/*
 * Checks the sign-in codec against JSON files under NIMBREL_FIXTURES and against literals in the
 * tests. Requests must match their files byte for byte, while answers are decoded and compared by
 * field. Saved records go through encode and decode and must come back equal. Malformed input must
 * fail, and its error text is checked as well.
 */
#include "protocol/signin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace protocol {
namespace {

// Trailing line ends are stripped because the encoders write none, so a file saved with a final
// newline still compares equal. A file that cannot be opened gives an empty string and a recorded
// failure, and the calling test goes on.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NIMBREL_FIXTURES) + "/service/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  EXPECT_FALSE(s.empty()) << "missing fixture " << name;
  return s;
}

TEST(SignInFixtures, RequestsAndAnswersMatchTheService) {
  EXPECT_EQ(*EncodeLoginRequest("ada@example.com", "correct horse battery"), fixture("login_request.json"));
  EXPECT_EQ(*EncodeRefreshRequest("R2m9Qx4Lp7Zk1Vb8Nc3Hd6Jf5Gs0Wa2Et4Yu7Io9Pq"),
            fixture("refresh_request.json"));

  auto login = DecodeLoginAnswer(fixture("login_response.json"));
  // Ends the test on a failed decode, since the lines below dereference the result.
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->User, (UserInfo{"5f0c2a8e9b1d4c3fa6e7b8d9c0a1f2e3", "ada@example.com", "ada"}));
  EXPECT_EQ(login->Token.RefreshToken, "R2m9Qx4Lp7Zk1Vb8Nc3Hd6Jf5Gs0Wa2Et4Yu7Io9Pq");

  auto refresh = DecodeTokens(fixture("refresh_response.json"));
  ASSERT_TRUE(refresh) << refresh.error().message();
  EXPECT_EQ(refresh->AccessToken, "A1j9W7l6V7o8I0f9X6n7M5x8D4s7L8b2G6s0D7z9Q0h");
}

// What the daemon saves reads back the same, and the saved forms keep their key order.
TEST(SignInRecords, SavedItemsRoundTrip) {
  const Tokens tokens{"acc", "ref"};
  EXPECT_EQ(*EncodeTokens(tokens), R"({"accessToken":"acc","refreshToken":"ref"})");
  EXPECT_EQ(*DecodeTokens(*EncodeTokens(tokens)), tokens);
  const UserInfo withHandle{"u1", "a@b.c", "ann"};
  const UserInfo without{"u1", "a@b.c", ""};
  EXPECT_EQ(*EncodeUserInfo(without), R"({"id":"u1","email":"a@b.c"})");
  EXPECT_EQ(*DecodeUserInfo(*EncodeUserInfo(withHandle)), withHandle);
  EXPECT_EQ(*DecodeUserInfo(*EncodeUserInfo(without)), without);
}

// Broken records fail with a text that names the key or the syntax error, never a token.
TEST(SignInRecords, BrokenRecordsFailWithoutEchoingSecrets) {
  const struct {
    const char* json;
    const char* wantInError;
  } kCases[] = {
      {R"({"accessToken":12,"refreshToken":"sekret-ref"})", "accessToken"},
      {R"({"accessToken":"sekret-acc","refreshToken":["x"]})", "refreshToken"},
      {R"({"accessToken":"sekret-acc")", "JSON"},
      {R"(["sekret-acc"])", "object"},
      {R"({"user":{"id":5},"accessToken":"sekret-acc","refreshToken":"sekret-ref"})", "id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto got = DecodeLoginAnswer(c.json);
    // The checks below read error(), which needs a failed result, so an unexpected success ends
    // the whole loop.
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.wantInError), std::string::npos) << got.error().message();
    // Every case carries a value containing "sekret", so this one search covers all of them.
    EXPECT_EQ(got.error().message().find("sekret"), std::string::npos) << got.error().message();
  }
  // Missing or null keys leave fields empty; unknown keys are ignored.
  auto sparse = DecodeLoginAnswer(R"({"accessToken":null,"expiresIn":3600})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Token, Tokens{});
  EXPECT_EQ(sparse->User, UserInfo{});
  // The byte 0xFF never occurs in valid UTF-8, so encoding has to fail.
  EXPECT_FALSE(EncodeLoginRequest("a@b.c", "pw\xff"));
}

}  // namespace
}  // namespace protocol
