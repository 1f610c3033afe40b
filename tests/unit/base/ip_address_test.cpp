#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// The address forms come from the URL parser's tables, which follow browsers; an address is
// whatever a browser would connect to as one.
TEST(IpAddress, ReadsEveryFormTheUrlParserReadsAsAnAddress) {
  struct Case {
    std::string_view text;
    std::string_view serialised; // empty: not an address
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"10.1", "10.0.0.1"},
      {"192.168.0x1.1", "192.168.1.1"},
      {"169.254.169.254", "169.254.169.254"},
      {"4294967295", "255.255.255.255"},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"::", "[::]"},
      {"::ffff:127.0.0.1", "[::ffff:7f00:1]"},
      {"[::ffff:7f00:1]", "[::ffff:7f00:1]"},
      {"FE80::1", "[fe80::1]"},
      {"fc00::1", "[fc00::1]"},
      // Not addresses: names, malformed numbers, anything percent-encoded or padded.
      {"", ""},
      {"localhost", ""},
      {"example.com", ""},
      {"1.2.3.a", ""},
      {"127.0.0.1..", ""},
      {"1.2.3.4.5", ""},
      {"256.0.0.1", ""},
      {"4294967296", ""},
      {"08.0.0.1", ""},
      {"%31%32%37.0.0.1", ""},
      {" 127.0.0.1", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"1::2::3", ""},
      {"::ffff:127.0.0.01", ""},
      {"fe80::1%25eth0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto host = parse_ip_address(c.text);
    if (c.serialised.empty()) {
      EXPECT_FALSE(host.has_value());
      continue;
    }
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->text, c.serialised);
    EXPECT_EQ(host->kind, c.serialised.front() == '[' ? HostKind::Ipv6 : HostKind::Ipv4);
  }
  EXPECT_EQ(parse_ip_address("127.1")->ipv4, 0x7F000001u);
  EXPECT_EQ(parse_ip_address("::ffff:127.0.0.1")->ipv6,
            (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}));
}

} // namespace
} // namespace pelmora
