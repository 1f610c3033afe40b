#include "base/ip_address.h"

#include <string>

namespace pelmora {

std::optional<Host> parse_ip_address(std::string_view text) {
  // An address has no percent-encoding; the host parser would decode it.
  if (text.empty() || text.find('%') != text.npos) return std::nullopt;
  Result<Host> host = text.front() == '[' ? parse_host(text, HostRules::Special)
                      : text.find(':') != text.npos
                          ? parse_host("[" + std::string(text) + "]", HostRules::Special)
                          : parse_host(text, HostRules::Special);
  if (!host || (host->kind != HostKind::Ipv4 && host->kind != HostKind::Ipv6)) return std::nullopt;
  return std::move(*host);
}

} // namespace pelmora
