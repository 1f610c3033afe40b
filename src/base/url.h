#pragma once
// Absolute URLs as a browser reads them: the WHATWG URL parsing rules, without base URLs.
//
// Rules that trust or refuse an address must judge the address the web view will actually load, so
// the parser normalises the way browsers do: scheme and ASCII hosts in lower case, the IPv4 forms
// browsers accept (decimal, octal, hexadecimal, short forms such as 127.1, a trailing dot) turned
// into dotted decimal, IPv6 in brackets in its compressed form, default ports dropped, dot segments
// removed, characters outside the allowed sets percent-encoded.
//
// It is strict where browsers would need machinery this program does not carry: a host that is not
// ASCII after percent-decoding (or has an "xn--" label, which only an IDNA implementation could
// check), input that is not UTF-8, and "file" URLs are refused. A URL that fails to parse is
// refused by every rule that asks for one.

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora {

enum class HostKind {
  Domain, // an ASCII domain of a special scheme, lower case, trailing dot kept ("localhost.")
  Ipv4,   // any IPv4 form, serialised as dotted decimal
  Ipv6,   // serialised in brackets, compressed, lower-case hex
  Opaque, // the host of a non-special scheme ("pelmora://localhost"), percent-encoded, case kept
  Empty,  // the empty host a non-special scheme allows ("pelmora:///x")
};

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                       // the serialised host, as it appears in the URL's text
  std::uint32_t ipv4 = 0;                 // the address, for Ipv4
  std::array<std::uint16_t, 8> ipv6 = {}; // the eight pieces, for Ipv6

  friend bool operator==(const Host&, const Host&) = default;
};

// Whether a host is read with the rules of the special schemes (http, https, ws, wss, ftp) or as
// the opaque host of any other scheme.
enum class HostRules { Special, Opaque };

// Parses host text as it stands between "//" (and user info) and the port. "[...]" is IPv6; under
// the special rules the text is percent-decoded, lower-cased and read as IPv4 when it ends in a
// number. Fails on forbidden characters, an empty special host and malformed addresses.
Result<Host> parse_host(std::string_view input, HostRules rules);

class Url {
public:
  // Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed and tabs and
  // newlines removed, as browsers do. The error's message never repeats the input.
  static Result<Url> parse(std::string_view input);

  // The full serialisation ("http://127.0.0.1:5173/"); two URLs are equal when these are.
  [[nodiscard]] const std::string& href() const { return href_; }
  // Lower case, without the colon.
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss and ftp ("file" is refused by the parser).
  [[nodiscard]] bool special() const { return special_; }
  // Both percent-encoded as in href(); empty when absent.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // None for URLs without an authority ("about:blank").
  [[nodiscard]] const std::optional<Host>& host() const { return host_; }
  // The serialised host, or an empty text when there is none.
  [[nodiscard]] std::string_view host_text() const {
    return host_ ? std::string_view(host_->text) : std::string_view();
  }
  // The explicit port; none when absent or equal to the scheme's default port.
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b" for hierarchical URLs, "blank" for the opaque path of about:blank.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool opaque_path() const { return opaque_path_; }
  // Without the "?" or "#"; an empty value means the mark is present with nothing after it.
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }
  // The serialised origin ("http://127.0.0.1:5173"), or "null" for an opaque origin: every scheme
  // but the special ones, except a blob URL made by an http(s) page, which has that page's origin.
  [[nodiscard]] std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
  Url() = default;
  void serialise();

  std::string href_;
  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// True when both origins are tuples (scheme, host, port) and equal; an opaque origin equals
// nothing, not even itself.
bool same_origin(const Url& a, const Url& b);

// The percent-encode sets of the URL standard, each a superset of the one before it (except that
// SpecialQuery adds "'" to Query and Path builds on Query).
enum class EncodeSet {
  C0Control,      // C0 controls and every byte above 0x7E
  Fragment,       // C0Control and space " < > `
  Query,          // C0Control and space " # < >
  SpecialQuery,   // Query and '
  Path,           // Query and ? ^ ` { }
  Userinfo,       // Path and / : ; = @ [ \ ] |
  Component,      // Userinfo and $ % & + ,
  FormUrlencoded, // Component and ! ' ( ) ~
};

// Percent-encodes every byte of `bytes` in the set (upper-case hex); other bytes stay as they are.
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Replaces each "%" followed by two hex digits with that byte; any other "%" stays. The result is
// bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);
// A query read as application/x-www-form-urlencoded: pairs split at "&" (empty pieces skipped),
// name and value at the first "=", "+" read as a space, then percent-decoded; in their order.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

} // namespace pelmora
