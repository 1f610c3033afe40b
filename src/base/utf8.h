#pragma once

#include <string_view>

namespace pelmora {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::string_view bytes);

} // namespace pelmora
