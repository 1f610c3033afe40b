#include "access/secrets.h"

#include "base/hex.h"

#include <array>
#include <cstdint>
#include <openssl/crypto.h>

namespace pelmora {

Result<std::string> new_secret() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = secure_random(bytes.data(), bytes.size()); !drawn) return fail(drawn.error());
  std::string text =
      to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

} // namespace pelmora
