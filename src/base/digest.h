#pragma once
// SHA-256 and HMAC-SHA256 on OpenSSL 3. The algorithm objects are fetched once per process and reused.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace pelmora {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 for streams (downloads, tree verification).
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything given so far; the object is then reset for reuse.
  Sha256Digest finish();
  std::string finish_hex();

private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// The SHA-256 of everything readable from `fd` from its current offset to the end, as hex.
Result<std::string> sha256_fd_hex(int fd);
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`, both taken as their bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);
// The same as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Fills `out` with bytes from the operating system's secure source.
Status secure_random(void* out, std::size_t size);

} // namespace pelmora
