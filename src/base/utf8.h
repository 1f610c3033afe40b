#pragma once

#include <string>
#include <string_view>

namespace pelmora {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::string_view bytes);

// `bytes` read as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement for
// each maximal subpart (the way WHATWG decoders and Python's "replace" handler count them).
std::string utf8_lossy(std::string_view bytes);

// `text` (well-formed UTF-8) without the white space at either end: every character with the
// Unicode White_Space property (ASCII blanks, U+0085, no-break and other spaces, line and
// paragraph separators, U+3000).
std::string_view trim_white_space(std::string_view text);

} // namespace pelmora
