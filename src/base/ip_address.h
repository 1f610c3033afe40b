#pragma once
// IP addresses, read with the URL parser's host rules so that what counts as an address here is
// exactly what a browser would connect to as one.

#include "base/url.h"

#include <optional>
#include <string_view>

namespace pelmora {

// Reads `text` as an IPv4 or IPv6 address and gives it as a Host of kind Ipv4 or Ipv6 (with its
// serialised text). IPv4 in every form the URL parser accepts: dotted decimal, octal and
// hexadecimal parts, fewer than four parts ("127.1", "2130706433"), one trailing dot. IPv6 with
// or without brackets, compressed or not, with an embedded IPv4 tail ("::ffff:127.0.0.1").
// Nothing is percent-decoded or trimmed. None for a domain or anything malformed.
std::optional<Host> parse_ip_address(std::string_view text);

} // namespace pelmora
