/*
 * Parses absolute URLs into normalised parts and rebuilds their text from those parts. Url::parse
 * cleans the input, then moves one index through scheme, authority, path, query and fragment,
 * percent-encoding as it goes, and calls serialise last because href_ is built from the finished
 * fields. parse_host chooses between the IPv6, opaque, IPv4 and domain readings. Failures come
 * back as errors made by invalid, with fixed reasons that hold none of the input. Origins are
 * built from the normalised fields, so different spellings of one host and port give the same
 * origin.
 */
#include "base/url.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace pelmora {
namespace {

// Marks a position past the end of the input. Bytes reach the parsers as 0 to 255, so -1 cannot be
// confused with one, not even with NUL, and the character tests above and below are false for it.
constexpr int END = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::unexpected<Error> invalid(std::string reason) {
  return fail(ErrorKind::InvalidInput, "invalid URL: " + std::move(reason));
}

// Checks the lead byte, then rebuilds the code point to catch what the lead byte does not show. C0
// and C1 could only begin overlong forms and F5 and above lie past U+10FFFF, so they fail at once.
// E0 80 80 passes the continuation test but gives 0, below the 0x800 that three bytes require.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// "%" is only in the last two sets, so escapes already present in user info, a path or a query
// pass through the parser unchanged and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
  case EncodeSet::C0Control:
    return false;
  case EncodeSet::Fragment:
    return any(" \"<>`");
  case EncodeSet::Query:
    return any(" \"#<>");
  case EncodeSet::SpecialQuery:
    return any(" \"#<>'");
  case EncodeSet::Path:
    return any(" \"#<>?^`{}");
  case EncodeSet::Userinfo:
    return any(" \"#<>?^`{}/:;=@[\\]|");
  case EncodeSet::Component:
    return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
  case EncodeSet::FormUrlencoded:
    return any(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

// Works on single bytes, so a character of several bytes gets one escape for each: U+00E9, stored
// as C3 A9, becomes %C3%A9. The unsigned conversion keeps the digit index from going negative.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Forbidden in any host; a domain also forbids "%", C0 controls and DEL.
bool forbidden_host_char(unsigned char c) {
  // The length is passed because the literal starts with a NUL, where a constructor without a
  // length would stop.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18).find(static_cast<char>(c)) !=
         std::string_view::npos;
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal. None when it is not a
// number at all; values are capped so that anything past 32 bits stays past 32 bits.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    const int c = static_cast<unsigned char>(ch);
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The cap applies after each digit, so the next multiplication cannot wrap however long the
    // part is. 2^40 still exceeds the largest limit in parse_ipv4, which is 2^32.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Keeps empty labels and returns at least one part, so callers can use back() unchecked: "a."
// gives "a" and "", and an empty text gives one empty part. The views point into the caller's text
// and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

// A domain whose last label (ignoring one trailing dot) is a number must be an IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // An all-digit label counts even when it is not a valid number, such as "09", which ipv4_number
  // rejects as octal. The host then fails in parse_ipv4 and does not pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("IPv4 host with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return invalid("IPv4 host with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return invalid("IPv4 host part out of range");
  // The last part fills all the bytes the earlier parts leave. For 127.1 the limit is 1 << 24, and
  // the address is 1 + (127 << 24) = 0x7F000001, written as 127.0.0.1. With four parts the limit
  // is 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("IPv4 host out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  Host host;
  host.kind = HostKind::Ipv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  for (int shift = 24; shift >= 0; shift -= 8) {
    host.text += std::to_string((host.ipv4 >> shift) & 0xFF);
    if (shift) host.text += '.';
  }
  return host;
}

// Takes the text between the brackets and fills address from the left, with piece as the next free
// slot. compress is the slot after the "::", or -1 without one; the "::" takes one slot itself, so
// it stands for at least one zero piece. Pieces behind it are stored right after it and moved to
// the end once their number is known.
Result<Host> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : END;
  };
  auto bad = [] { return invalid("malformed IPv6 host"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != END) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded dotted-decimal IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return bad();
      p -= length;
      int seen = 0;
      while (at(p) != END) {
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return bad();
          ++p;
        }
        if (!is_digit(at(p))) return bad();
        int part = -1;
        while (is_digit(at(p))) {
          const int digit = at(p) - '0';
          if (part == 0) return bad(); // no leading zeros
          part = part == -1 ? digit : part * 10 + digit;
          if (part > 255) return bad();
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == END) return bad();
    } else if (at(p) != END) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces behind the "::" to the end, last one first, leaving zeros in their place.
    // For "::1", compress is 1 and piece is 2, so a single swap of slots 7 and 1 gives seven zeros
    // and a 1.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1;
  // Starting at 1 with a strict comparison leaves a lone zero uncompressed and keeps the earliest
  // of equally long runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  Host host;
  host.kind = HostKind::Ipv6;
  host.ipv6 = address;
  host.text = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes the "::"; at
      // the start of the address both are needed. 1:0:0:0:0:0:0:1 becomes [1::1].
      host.text += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    host.text.append(buf, res.ptr);
    if (i != 7) host.text += ':';
  }
  host.text += ']';
  return host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Only the first text is lowered, so the second must be given in lower case.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}
bool single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

} // namespace

Result<Host> parse_host(std::string_view input, HostRules rules) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return invalid("unclosed IPv6 host");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (rules == HostRules::Opaque) {
    Host host;
    for (char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '%' && forbidden_host_char(c)) return invalid("forbidden character in host");
      append_encoded(host.text, ch, EncodeSet::C0Control);
    }
    host.kind = host.text.empty() ? HostKind::Empty : HostKind::Opaque;
    return host;
  }
  // Decoding runs once and before the checks, so an escape is judged as the byte it stands for:
  // %2F becomes a slash and is refused. %2541 becomes %41, whose remaining "%" is refused too.
  std::string domain = percent_decode(input);
  if (domain.empty()) return invalid("empty host");
  for (char& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    // Without an IDNA table, a host beyond ASCII cannot be mapped the way a browser would.
    if (c >= 0x80) return invalid("host is not ASCII");
    if (forbidden_domain_char(c)) return invalid("forbidden character in host");
    ch = lower(ch);
  }
  for (auto label : split_dots(domain))
    if (label.starts_with("xn--")) return invalid("internationalised host label");
  // A host that looks numeric parses as IPv4 or fails; 1.2.3.4.5 does not fall back to being a
  // domain.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  Host host;
  host.kind = HostKind::Domain;
  host.text = std::move(domain);
  return host;
}

Result<Url> Url::parse(std::string_view raw) {
  std::size_t first = 0;
  std::size_t last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20)
    ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20)
    --last;
  std::string in;
  in.reserve(last - first);
  for (char ch : raw.substr(first, last - first))
    if (ch != '\t' && ch != '\n' && ch != '\r') in += ch;
  if (!valid_utf8(in)) return invalid("not UTF-8");

  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : END; };

  Url url;
  std::size_t p = 0;
  if (!is_alpha(at(p))) return invalid("no scheme");
  while (is_alpha(at(p)) || is_digit(at(p)) || at(p) == '+' || at(p) == '-' || at(p) == '.')
    url.scheme_ += lower(in[p++]);
  if (at(p) != ':') return invalid("no scheme");
  ++p;
  // is_special_scheme accepts "file" as well, so this test has to come first for special to mean
  // only the schemes that have a default port.
  if (url.scheme_ == "file") return invalid("file URLs are not supported");
  url.special_ = is_special_scheme(url.scheme_);
  const bool special = url.special_;
  auto ends_authority = [&](int c) {
    return c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };

  bool has_authority = false;
  if (special) {
    while (at(p) == '/' || at(p) == '\\')
      ++p;
    has_authority = true;
  } else if (at(p) == '/' && at(p + 1) == '/') {
    p += 2;
    has_authority = true;
  } else if (at(p) != '/') {
    // An opaque path: everything up to the query or fragment, controls encoded.
    url.opaque_path_ = true;
    while (at(p) != END && at(p) != '?' && at(p) != '#') {
      append_encoded(url.path_, in[p++], EncodeSet::C0Control);
    }
  }

  if (has_authority) {
    std::size_t end = p;
    while (!ends_authority(at(end)))
      ++end;
    const std::string_view authority = std::string_view(in).substr(p, end - p);
    std::string_view host_port = authority;
    if (const auto at_sign = authority.rfind('@'); at_sign != authority.npos) {
      const auto userinfo = authority.substr(0, at_sign);
      host_port = authority.substr(at_sign + 1);
      if (host_port.empty()) return invalid("user info without a host");
      const auto colon = userinfo.find(':');
      for (char ch : userinfo.substr(0, colon))
        append_encoded(url.username_, ch, EncodeSet::Userinfo);
      if (colon != userinfo.npos)
        for (char ch : userinfo.substr(colon + 1))
          append_encoded(url.password_, ch, EncodeSet::Userinfo);
    }
    // The port starts at the first colon outside brackets.
    std::size_t colon = host_port.npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
      if (host_port[i] == '[') in_brackets = true;
      if (host_port[i] == ']') in_brackets = false;
      if (host_port[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const auto host_input = host_port.substr(0, colon);
    if (host_input.empty() && (special || colon != host_port.npos)) return invalid("empty host");
    auto host = parse_host(host_input, special ? HostRules::Special : HostRules::Opaque);
    if (!host) return fail(host.error());
    url.host_ = std::move(*host);
    if (colon != host_port.npos) {
      const auto digits = host_port.substr(colon + 1);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return is_digit(c); }))
        return invalid("port is not a number");
      if (!digits.empty()) {
        std::uint32_t port = 0;
        for (char c : digits) {
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          // Testing after each digit refuses 65536 and also keeps the next multiplication within
          // 32 bits. Leading zeros are accepted, so 0080 is 80.
          if (port > 65535) return invalid("port out of range");
        }
        // A scheme without a default port yields none, which compares unequal to a number, so its
        // port is kept.
        if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
      }
    }
    p = end;
  }

  if (!url.opaque_path_) {
    // A hierarchical path: segments between slashes (and backslashes for special schemes), with
    // "." and ".." segments resolved as they are met.
    std::vector<std::string> segments;
    auto separator = [&](int c) { return c == '/' || (special && c == '\\'); };
    bool in_path = true;
    if (has_authority) {
      if (separator(at(p)))
        ++p;
      else if (!special)
        in_path = !(at(p) == END || at(p) == '?' || at(p) == '#');
    } else {
      ++p; // the single slash of "scheme:/path"
    }
    if (in_path) {
      std::string buffer;
      for (;; ++p) {
        const int c = at(p);
        if (c == END || separator(c) || c == '?' || c == '#') {
          // The buffer holds encoded text, but "%" is not in the Path set, so %2e arrives
          // unchanged and still counts as a dot.
          if (double_dot(buffer)) {
            // With no segment left to remove, ".." stays at the root: /../a becomes /a.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, so the path keeps its trailing
            // slash: /a/b/.. becomes /a/.
            if (!separator(c)) segments.emplace_back();
          } else if (single_dot(buffer)) {
            if (!separator(c)) segments.emplace_back();
          } else {
            segments.push_back(buffer);
          }
          buffer.clear();
          if (!separator(c)) break;
        } else {
          append_encoded(buffer, in[p], EncodeSet::Path);
        }
      }
    }
    for (const auto& segment : segments) {
      url.path_ += '/';
      url.path_ += segment;
    }
  }

  if (at(p) == '?') {
    ++p;
    url.query_.emplace();
    while (at(p) != END && at(p) != '#')
      append_encoded(*url.query_, in[p++], special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (at(p) == '#') {
    ++p;
    url.fragment_.emplace();
    while (at(p) != END)
      append_encoded(*url.fragment_, in[p++], EncodeSet::Fragment);
  }
  url.serialise();
  return url;
}

void Url::serialise() {
  href_ = scheme_ + ':';
  if (host_) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      if (!password_.empty()) href_ += ':' + password_;
      href_ += '@';
    }
    href_ += host_->text;
    if (port_) href_ += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without a host, "//" would be read back as the start of an authority.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) href_ += '?' + *query_;
  if (fragment_) href_ += '#' + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL belongs to the origin of the http(s) page that made it.
    auto inner = Url::parse(path_);
    // Only an http or https inner URL is followed, so the recursion ends after one step, and a
    // blob URL inside a blob URL gives "null".
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || !host_) return "null";
  std::string text = scheme_ + "://" + host_->text;
  if (port_) text += ':' + std::to_string(*port_);
  return text;
}

bool same_origin(const Url& a, const Url& b) {
  // The serialisation of a tuple origin is unique to it, so comparing texts compares tuples.
  const auto origin = a.origin();
  // Checking one side is enough: if only b is "null", the texts differ.
  return origin != "null" && origin == b.origin();
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes)
    append_encoded(out, ch, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off escape such as "%4" is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus_as_space(s);
    // Plus signs are replaced before decoding so that an escaped one survives: a+b%2Bc gives "a
    // b+c".
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return percent_decode(plus_as_space);
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == query.npos) amp = query.size();
    const auto piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // Without "=", eq is npos and the whole piece becomes the name with an empty value.
      // "a&b=1=2" gives a with nothing and b with "1=2".
      pairs.emplace_back(decode(piece.substr(0, eq)),
                         eq == piece.npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return pairs;
}

} // namespace pelmora
