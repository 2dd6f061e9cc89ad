#include "sigv4.h"

#include <gtest/gtest.h>

#include "crypto.h"

namespace server {
namespace {

// The example credentials and time of the S3 documentation's SigV4 examples (24 May 2013, 00:00 UTC).
const SigV4Key kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
                           "s3"};
constexpr std::time_t kExampleTime = 1369353600;

TEST(SigV4, PresignedGetMatchesTheDocumentedExample) {
  SigV4Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}};
  std::string q = SigV4PresignQuery(r, kExampleKey, kExampleTime, 86400);
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, SignedHeadersMatchTheDocumentedGetObjectExample) {
  SigV4Request r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"Range", "bytes=0-9"}}};
  auto h = SigV4SignHeaders(r, kExampleKey, kExampleTime, Sha256Hex(""));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"x-amz-content-sha256", Sha256Hex("")}));
  EXPECT_EQ(h[1].second, "20130524T000000Z");
  EXPECT_EQ(h[2].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, EverySignedPartChangesTheSignature) {
  SigV4Request base{"PUT", "127.0.0.1:8080", "/bucket/uploads/a", {{"uploads", ""}}, {}};
  auto sig = [](const SigV4Request& r, const SigV4Key& k) {
    std::string q = SigV4PresignQuery(r, k, kExampleTime, 900);
    return q.substr(q.rfind('=') + 1);
  };
  std::string original = sig(base, kExampleKey);
  SigV4Request other = base;
  other.method = "GET";
  EXPECT_NE(sig(other, kExampleKey), original);
  other = base;
  other.path = "/bucket/uploads/b";
  EXPECT_NE(sig(other, kExampleKey), original);
  other = base;
  other.host = "127.0.0.1:8081";
  EXPECT_NE(sig(other, kExampleKey), original);
  other = base;
  other.query.clear();
  EXPECT_NE(sig(other, kExampleKey), original);
  SigV4Key key = kExampleKey;
  key.secret_access_key += "x";
  EXPECT_NE(sig(base, key), original);
  // The secret signs; it never shows.
  EXPECT_EQ(SigV4PresignQuery(base, kExampleKey, kExampleTime, 900).find(kExampleKey.secret_access_key),
            std::string::npos);
}

TEST(SigV4, EncodesAsSigned) {
  EXPECT_EQ(SigV4Encode("a b/c~d+e%", true), "a%20b/c~d%2Be%25");
  EXPECT_EQ(SigV4Encode("a/b", false), "a%2Fb");
  EXPECT_EQ(SigV4CanonicalQuery({{"prefix", "J"}, {"max-keys", "2"}, {"uploads", ""}}),
            "max-keys=2&prefix=J&uploads=");
}

}  // namespace
}  // namespace server
