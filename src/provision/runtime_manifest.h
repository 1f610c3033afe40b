#pragma once
// The runtime manifest: one line "<value>  <path>\n" per regular file and symbolic link of a
// runtime, in ascending byte order of the path, where the value is the file's SHA-256 in lower-case
// hexadecimal or "link:" followed by the link's target. Its SHA-256 is the source-manifest pin, and
// the pin's first 32 characters name the runtime folder.

#include "base/error.h"

#include <map>
#include <string>
#include <string_view>

namespace pelmora::runtime_extract {

// Path relative to the runtime folder → value. std::string orders by bytes.
using ManifestMap = std::map<std::string, std::string>;

// "runtime-" followed by the first 32 characters of the source-manifest pin.
std::string runtime_name(std::string_view source_manifest_pin);

std::string render_manifest(const ManifestMap& manifest);

// Splits a manifest text into its map: lines end at line feeds (a carriage return before one is
// dropped), the first two spaces of a line separate value from path, and a later line for the same
// path wins. Not UTF-8, or a line without two spaces: InvalidData "invalid saved manifest".
Result<ManifestMap> parse_manifest(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

// True when valid UTF-8 `text` holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control(std::string_view text);

} // namespace pelmora::runtime_extract
