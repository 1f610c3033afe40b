#include "access/secrets.h"

#include "base/hex.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <openssl/crypto.h>
#include <string_view>

namespace pelmora {

Result<std::string> new_secret() {
#ifdef PELMORA_TEST_BUILD
  // Test builds only: a start without secure random bytes, the end-to-end run of a failed setup
  // hook.
  if (const char* off = std::getenv("PELMORA_TEST_NO_RANDOM");
      off != nullptr && std::string_view(off) == "1")
    return fail(ErrorKind::Other, "the system's random source failed (PELMORA_TEST_NO_RANDOM)");
#endif
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = secure_random(bytes.data(), bytes.size()); !drawn) return fail(drawn.error());
  std::string text =
      to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

} // namespace pelmora
