/*
 * Checks the crypto functions against published digests, a password round trip and a batch of
 * fresh tokens. The password test costs several real scrypt runs, since nothing here lowers the
 * cost.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace server {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(Sha256Hex("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, PasswordHashVerifiesOnlyTheSamePassword) {
  auto hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->rfind("scrypt$", 0), 0u);
  EXPECT_EQ(hash->find("correct"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("correct horse battery", *hash));
  EXPECT_FALSE(VerifyPassword("correct horse batter", *hash));
  EXPECT_FALSE(VerifyPassword("", *hash));
  // The salt makes two hashes of one password differ.
  EXPECT_NE(*HashPassword("correct horse battery"), *hash);
  // Each text stops at a different check or piece: the first three have too few parts, "zz" is not
  // hexadecimal, and "x" is not a number. The password is empty as well, so a malformed hash must
  // not match even that.
  for (std::string bad : {"", "scrypt$", "plain", "scrypt$32768$8$1$zz$00", "scrypt$x$8$1$00$00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(VerifyPassword("", bad));
  }
}

TEST(Crypto, TokensAreUrlSafeAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = NewToken();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Unequal lengths must compare as different even though the shorter text is a prefix of the
  // longer.
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
}

}  // namespace
}  // namespace server
