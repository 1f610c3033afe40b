#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::string_view bytes);

// Decodes hexadecimal (either case); nullopt on an odd length or a non-hex character.
std::optional<std::string> from_hex(std::string_view text);

// True when `text` is exactly `length` characters of "0"-"9" and "a"-"f" (upper case refused).
bool is_lower_hex(std::string_view text, std::size_t length);

} // namespace pelmora
