#include "base/utf8.h"

namespace pelmora {

namespace {

// The character that starts at bytes[i]: its length when it is well-formed; otherwise the length
// of its maximal subpart (the lead byte and the continuation bytes that were still acceptable),
// which a lossy decoder replaces with one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) return {1, true};
  std::size_t extra;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) lo = 0xA0; // no overlong forms
    if (b == 0xED) hi = 0x9F; // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90; // no overlong forms
    if (b == 0xF4) hi = 0x8F; // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    if (i + k >= bytes.size()) return {k, false};
    const auto c = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {k, false};
  }
  return {extra + 1, true};
}

} // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto seq = sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto seq = sequence_at(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.length));
    else
      out.append("\xEF\xBF\xBD"); // U+FFFD REPLACEMENT CHARACTER
    i += seq.length;
  }
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character of `bytes` (whole, well-formed) as a code point.
char32_t decode(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t c = lead & (0x7F >> bytes.size());
  for (std::size_t k = 1; k < bytes.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  return c;
}

std::size_t length_from_lead(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = length_from_lead(static_cast<unsigned char>(text[0]));
    if (n > text.size() || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t n = 1;
    while (n < text.size() && n < 4 &&
           (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80)
      ++n;
    if (!is_white_space(decode(text.substr(text.size() - n)))) break;
    text.remove_suffix(n);
  }
  return text;
}

} // namespace pelmora
