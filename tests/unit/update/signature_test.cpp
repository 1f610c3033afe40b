// Signatures are made at test time by the minisign command with throwaway keys; tampered files are
// edited as text and re-encoded by the openssl command, so no expectation comes from the code
// under test.

#include "base/file_io.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "update/signature.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>

#ifdef PELMORA_TEST_BUILD

namespace pelmora::updater {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using testing::openssl_base64;
using testing::SigningKey;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(gen());
  return out;
}

std::string read(const fs::path& path) {
  return read_file(path).value();
}

// Writes `text` to a file and gives its Base64, made by openssl.
std::string encoded(const fs::path& file, std::string_view text) {
  EXPECT_TRUE(write_file(file, text).has_value());
  return openssl_base64(file);
}

// The line of a minisign file (not the first) that starts with `prefix`, replaced.
std::string with_line(std::string text, std::string_view prefix, std::string_view line) {
  auto at = text.find("\n" + std::string(prefix));
  EXPECT_NE(at, std::string::npos);
  ++at;
  const auto end = text.find('\n', at);
  return text.replace(at, end - at, line);
}

TEST(Signature, VerificationTable) {
  testing::TempDir dir;
  const SigningKey key(dir / "key");
  const SigningKey other_key(dir / "other-key");

  const std::string archive = random_bytes(200'000, 1);
  ASSERT_TRUE(write_file(dir / "update.tar.gz", archive).has_value());
  ASSERT_TRUE(write_file(dir / "other.tar.gz", random_bytes(5'000, 2)).has_value());
  const std::string prehashed = key.sign(dir / "update.tar.gz", SigningKey::Form::Prehashed);
  const std::string prehashed_file = read(dir / "update.tar.gz.minisig");
  const std::string legacy = key.sign(dir / "update.tar.gz", SigningKey::Form::Legacy);
  // "RU" starts the Base64 of "ED", "RW" that of the legacy "Ed".
  ASSERT_NE(prehashed_file.find("\nRU"), std::string::npos);
  ASSERT_NE(read(dir / "update.tar.gz.minisig").find("\nRW"), std::string::npos);
  const std::string other_file = key.sign(dir / "other.tar.gz");
  const std::string by_other_key = other_key.sign(dir / "update.tar.gz");

  std::string changed_archive = archive;
  changed_archive[123'456] ^= 0x01;

  const std::string edited_comment =
      encoded(dir / "edited.minisig",
              with_line(prehashed_file, "trusted comment: ", "trusted comment: fixture, edited"));

  // One character of the key line changed inside the Ed25519 key (after "Ed" and the key id).
  std::string key_file = key.public_key_file();
  const auto key_line = key_file.find('\n') + 1;
  char& c = key_file[key_line + 30];
  c = c == 'A' ? 'B' : 'A';
  const std::string key_one_off = encoded(dir / "off.pub", key_file);

  const std::string not_a_key = encoded(dir / "junk.pub", "untrusted comment: x\nnot a key\n");
  // Valid Base64 of bytes that are not UTF-8.
  const std::string not_utf8 = "/w==";

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string public_key;
    std::optional<Kind> failure; // none: verifies
  };
  const std::vector<Case> cases = {
      {"prehashed ED form", archive, prehashed, key.public_key(), std::nullopt},
      {"legacy Ed form", archive, legacy, key.public_key(), std::nullopt},
      {"one archive byte changed", changed_archive, prehashed, key.public_key(), Kind::Signature},
      {"one archive byte changed, legacy", changed_archive, legacy, key.public_key(),
       Kind::Signature},
      {"trusted comment edited", archive, edited_comment, key.public_key(), Kind::Signature},
      {"signature not Base64", archive, "!" + prehashed.substr(1), key.public_key(), Kind::Base64},
      {"signature without its padding", archive, "YWJjZA", key.public_key(), Kind::Base64},
      {"public key one character off", archive, prehashed, key_one_off, Kind::Signature},
      {"key id differs (another key)", archive, prehashed, other_key.public_key(), Kind::Signature},
      {"made with another key", archive, by_other_key, key.public_key(), Kind::Signature},
      {"signature of another file", archive, other_file, key.public_key(), Kind::Signature},
      {"empty signature", archive, "", key.public_key(), Kind::Signature},
      {"signature not UTF-8", archive, not_utf8, key.public_key(), Kind::SignatureText},
      {"public key not UTF-8", archive, prehashed, not_utf8, Kind::SignatureText},
      {"public key not Base64", archive, prehashed, key.public_key() + "=", Kind::Base64},
      // The key is read first: a malformed key wins over a signature that is not even Base64.
      {"bad key before bad signature", archive, "!!!!", not_a_key, Kind::Signature},
      {"key not Base64 before signature not UTF-8", archive, not_utf8, "!!!!", Kind::Base64},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = verify_signature(test.data, test.signature, test.public_key);
    if (!test.failure) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_TRUE(*result);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *test.failure) << result.error().text();
    if (*test.failure == Kind::SignatureText) {
      EXPECT_EQ(result.error().detail(), not_utf8);
    }
  }
}

TEST(Signature, Base64ToStringIsStrictStandardBase64OfUtf8) {
  EXPECT_EQ(base64_to_string("aGVsbG8gd29ybGQ=").value(), "hello world");
  EXPECT_EQ(base64_to_string("").value(), "");
  for (std::string_view bad : {"aGVsbG8gd29ybGQ", "aGVsbG8gd29ybGR=", "aGVs bG8=", "aGVsbG8-"})
    EXPECT_EQ(base64_to_string(bad).error().kind(), Kind::Base64) << bad;
  auto not_utf8 = base64_to_string("gA==");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), Kind::SignatureText);
  EXPECT_NE(not_utf8.error().text().find("gA=="), std::string::npos);
}

} // namespace
} // namespace pelmora::updater

#endif
