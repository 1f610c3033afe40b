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

} // namespace pelmora
