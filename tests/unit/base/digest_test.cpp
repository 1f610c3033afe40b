/*
 * Checks SHA-256 and HMAC-SHA256 against fixed known answers, together with the hex helpers and
 * the byte comparison. Hex keys are decoded before they go to the HMAC, so a key that fails to
 * decode stops that test before its digest is compared. The streaming digest is held to the
 * one-shot function's result for the same bytes.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace pelmora {
namespace {

// RFC 4231 test cases 1, 2, 3, 6 and 7 (HMAC-SHA256).
struct HmacVector {
  std::string key_hex;
  std::string data;
  std::string mac;
};

TEST(Hmac, Rfc4231Vectors) {
  const HmacVector vectors[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(40, 'a'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(262, 'a'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) {
    // Two hex digits make one byte: the 40-character key decodes to 20 bytes of 0xaa, and the
    // 262-character one to 131 bytes, longer than SHA-256's 64-byte block.
    auto key = from_hex(v.key_hex);
    ASSERT_TRUE(key.has_value()) << v.key_hex;
    EXPECT_EQ(hmac_sha256_hex(*key, v.data), v.mac);
  }
}

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // finish() resets the object for reuse.
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));
}

TEST(Hex, LowerHexRule) {
  std::string ok(64, 'a');
  EXPECT_TRUE(is_lower_hex(ok, 64));
  EXPECT_FALSE(is_lower_hex(std::string(64, 'A'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'a'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(65, 'a'), 64));
  // The byte 0x01 must keep its leading zero: without a fixed two digits per byte, the text could
  // not be split back into bytes.
  EXPECT_EQ(to_hex("\x01\xab"), "01ab");
  // Three digits leave half a byte over, while "zz" has an even length but no hex digits, so the
  // two lines reach different reasons to refuse.
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

TEST(ConstantTimeEqual, ComparesBytes) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

} // namespace
} // namespace pelmora
