/*
 * Checks the making of secrets, the joining of the launch secret and the HMAC-SHA256 function.
 * Expected MACs come from one published vector and from a Python process started through the
 * shell, so the code is measured against an independent implementation. The last test therefore
 * needs a python3 on the machine.
 */
#include "access/secrets.h"
#include "base/hex.h"
#include "sidecar/supervisor_command.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// HMAC-SHA256 of each (key, message) pair computed by Python's hmac module, one line each; the
// texts travel as hexadecimal arguments.
std::vector<std::string>
python_hmacs(const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string cmd =
      std::string(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") +
      " -c 'import hmac,hashlib,sys\n"
      "a=sys.argv[1:]\n"
      "for k,m in zip(a[::2],a[1::2]):"
      " print(hmac.new(bytes.fromhex(k),bytes.fromhex(m),hashlib.sha256).hexdigest())'";
  // Hexadecimal needs no escaping inside single quotes. An empty text still travels as '', which
  // keeps keys on even and messages on odd positions for the script's slices.
  for (const auto& [key, message] : cases)
    cmd += " '" + to_hex(key) + "' '" + to_hex(message) + "'";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start gives an empty list, which the caller's size check turns into a test failure.
  if (p == nullptr) return lines;
  // A digest line is 64 digits and a newline, so one read takes it whole.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    while (!line.empty() && line.back() == '\n')
      line.pop_back();
    lines.push_back(line);
  }
  ::pclose(p);
  return lines;
}

TEST(Secrets, NewSecretIsFreshLowerHexOf32Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto secret = new_secret();
    ASSERT_TRUE(secret.has_value()) << secret.error().message;
    EXPECT_TRUE(is_lower_hex(*secret, 64)) << *secret;
    auto bytes = from_hex(*secret);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
    seen.insert(*secret);
  }
  // The set drops duplicates, so eight entries mean that no two secrets were equal.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Secrets, LaunchSecretJoinsWithOnePointOnlyWhenTheKeyIsSet) {
  const std::string wizard(64, 'a');
  const std::string key(64, 'b');
  EXPECT_EQ(launch_secret(wizard, key), wizard + "." + key);
  // 64 characters, one point and 64 characters make 129.
  EXPECT_EQ(launch_secret(wizard, key).size(), 129u);
  EXPECT_EQ(launch_secret(wizard, ""), wizard);
  EXPECT_EQ(launch_secret("", ""), "");
}

TEST(Secrets, HmacMatchesRfc4231AndPythonAtTheBlockEdges) {
  // RFC 4231 test case 4: a 25-byte key 0x01..0x19 over 50 bytes of 0xcd.
  std::string key4;
  for (char c = 1; c <= 25; ++c)
    key4 += c;
  EXPECT_EQ(hmac_sha256_hex(key4, std::string(50, '\xcd')),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");

  // A 64-character secret is one block, used unhashed; 65 bytes are hashed first; empty key and
  // empty message are valid input.
  const auto secret = new_secret();
  ASSERT_TRUE(secret.has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {*secret, "GET /api/gate 1700000000 nonce"},
      {std::string(64, 'k'), ""},
      {std::string(65, 'k'), "message"},
      {std::string(63, 'k'), "message"},
      {"", "message"},
      {"", ""},
  };
  const auto expected = python_hmacs(cases);
  // Python may have failed or printed less; without this stop the loop would index past the end of
  // the expected values.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto mac = hmac_sha256_hex(cases[i].first, cases[i].second);
    EXPECT_TRUE(is_lower_hex(mac, 64)) << mac;
    EXPECT_EQ(mac, expected[i]) << "key of " << cases[i].first.size() << " bytes";
  }
}

} // namespace
} // namespace pelmora
