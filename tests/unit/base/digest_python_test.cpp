// SHA-256 and HMAC-SHA256 against Python's hashlib and hmac on random keys and messages.

#include "base/digest.h"
#include "base/hex.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora {
namespace {

std::string random_bytes(std::mt19937& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out)
    c = static_cast<char>(rng() & 0xff);
  return out;
}

TEST(DigestOracle, MatchesPythonHashlibAndHmac) {
  std::mt19937 rng(std::random_device{}());
  // Key sizes around the 64-byte block (a longer key is hashed first), empty ones included.
  const std::size_t key_sizes[] = {0, 1, 32, 63, 64, 65, 131, 1000};
  const std::size_t message_sizes[] = {0, 1, 55, 56, 64, 119, 1000, 100'000};
  struct Pair {
    std::string key, message;
  };
  std::vector<Pair> pairs;
  for (std::size_t k : key_sizes)
    for (std::size_t m : message_sizes)
      pairs.push_back({random_bytes(rng, k), random_bytes(rng, m)});

  testing::TempDir dir;
  {
    std::ofstream input(dir / "pairs.txt");
    // "-" marks an empty field so every line has two.
    for (const auto& p : pairs)
      input << (p.key.empty() ? "-" : to_hex(p.key)) << ' '
            << (p.message.empty() ? "-" : to_hex(p.message)) << '\n';
  }
  const std::string script =
      "import sys, hashlib, hmac\n"
      "for line in open(sys.argv[1]):\n"
      "    k, m = [b'' if f == '-' else bytes.fromhex(f) for f in line.split()]\n"
      "    print(hashlib.sha256(m).hexdigest(), hmac.new(k, m, hashlib.sha256).hexdigest())\n";
  { std::ofstream(dir / "oracle.py") << script; }
  const std::string command =
      "python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "pairs.txt").string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string answer;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
    answer.append(buf, n);
  ASSERT_EQ(::pclose(out), 0);

  std::istringstream lines(answer);
  for (const auto& p : pairs) {
    std::string sha, mac;
    ASSERT_TRUE(lines >> sha >> mac);
    SCOPED_TRACE("key " + std::to_string(p.key.size()) + " bytes, message " +
                 std::to_string(p.message.size()) + " bytes");
    EXPECT_EQ(sha256_hex(p.message), sha);
    EXPECT_EQ(hmac_sha256_hex(p.key, p.message), mac);
    // The streaming digest in uneven pieces gives the same.
    Sha256 streamed;
    for (std::size_t at = 0; at < p.message.size(); at += 37)
      streamed.update(std::string_view(p.message).substr(at, 37));
    EXPECT_EQ(streamed.finish_hex(), sha);
  }
}

} // namespace
} // namespace pelmora
