/*
 * Turns a manifest map into text and back, and holds the UTF-8 checks that go with it. is_utf8 and
 * has_control both walk their text through decode, which moves the index past a valid code point
 * but leaves it in place on an invalid one, so a caller has to stop at -1 or it would loop
 * forever.
 */
#include "provision/runtime_manifest.h"

#include <cstdint>

namespace pelmora::runtime_extract {

std::string runtime_name(std::string_view source_manifest_pin) {
  return "runtime-" + std::string(source_manifest_pin.substr(0, 32));
}

std::string render_manifest(const ManifestMap& manifest) {
  std::string out;
  for (const auto& [path, value] : manifest) {
    out += value;
    out += "  ";
    out += path;
    out += '\n';
  }
  return out;
}

Result<ManifestMap> parse_manifest(std::string_view text) {
  if (!is_utf8(text)) return fail(ErrorKind::InvalidData, "invalid saved manifest");
  ManifestMap map;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // An empty line has no gap either, so a single blank line fails the whole text.
    std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos)
      return fail(ErrorKind::InvalidData, "invalid saved manifest");
    map.insert_or_assign(std::string(line.substr(gap + 2)), std::string(line.substr(0, gap)));
  }
  return map;
}

namespace {

// Decodes one code point at `i`, advancing it; -1 for an invalid sequence.
std::int32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  std::int32_t cp;
  std::int32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last continuation byte must lie inside the text: at i = 0 a two-byte sequence needs a size
  // of at least 2.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b & 0xc0) != 0x80) return -1;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = cp << 6 | (b & 0x3f);
  }
  // min catches overlong forms: c0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

} // namespace

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (decode(text, i) < 0) return false;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t cp = decode(text, i);
    // Invalid text gives false too, so a caller has to ask is_utf8 first for this answer to mean
    // anything.
    if (cp < 0) return false;
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

} // namespace pelmora::runtime_extract
