#include "base/base64.h"

#include <openssl/evp.h>

namespace pelmora {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

} // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > (std::size_t{1} << 30)) return std::nullopt;
  if (text.empty()) return std::string();
  // OpenSSL's decoder trims white space and does not check where padding stands or that the
  // unused bits are zero, so the form is checked here first.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i)
    if (sextet(text[i]) < 0) return std::nullopt;
  if (padding == 2 && (sextet(text[data - 1]) & 0x0F) != 0) return std::nullopt;
  if (padding == 1 && (sextet(text[data - 1]) & 0x03) != 0) return std::nullopt;

  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

} // namespace pelmora
