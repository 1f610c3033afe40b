#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// Decodes standard Base64 (RFC 4648: "+" and "/", the last group filled with "=" to four
// characters). Strict: no white space, no missing or extra padding, no bits set after the data in
// the last group. Nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace pelmora
