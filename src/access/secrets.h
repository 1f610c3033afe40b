#pragma once
// Per-launch secrets: fresh for every run of the shell, alive only as long as this process and the
// sidecar it starts. Every MAC the shell makes or checks is hmac_sha256_hex of base/digest.h.

#include "base/digest.h"
#include "base/error.h"

#include <string>
#include <string_view>

namespace pelmora {

// 32 bytes from the operating system's secure random source as 64 lower-case hexadecimal
// characters, high half of each byte first, in the order drawn. A failing source gives its error;
// there is no fallback and no retry.
Result<std::string> new_secret();

// The line the supervisor reads on its standard input (without the line feed): the wizard secret,
// a full stop and the quick-unlock key, or the wizard secret alone when the key is empty.
std::string launch_secret(std::string_view wizard_secret, std::string_view quick_unlock_key);

} // namespace pelmora
