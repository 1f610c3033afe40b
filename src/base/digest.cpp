/*
 * Wraps OpenSSL's SHA-256 and HMAC-SHA256, and adds a comparison for secret values and a reader of
 * random bytes. The one-shot helpers and the descriptor reader run through Sha256, while
 * hmac_sha256 keeps one context per thread. Failures split two ways: a refusal by OpenSSL is
 * raised through fatal(), and a failed system call comes back as a Result or Status.
 */
#include "base/digest.h"

#include "base/fatal.h"
#include "base/hex.h"

#include <cerrno>
#include <memory>

#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

namespace pelmora {

namespace {

// The lambda runs once even when threads race for the first call. When it throws, the static stays
// uninitialised and the next call fetches again.
EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("OpenSSL has no SHA256");
    return m;
  }();
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatal("OpenSSL has no HMAC");
    return m;
  }();
  return mac;
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1)
    fatal("cannot start a SHA-256 digest");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_, data, size) != 1) fatal("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
    fatal("SHA-256 final failed");
  // A finalised context takes no more data until it is initialised again, so this restart is what
  // lets the same object hash the next input.
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) fatal("cannot restart SHA-256");
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Result<std::string> sha256_fd_hex(int fd) {
  // One piece is 1 << 20 = 1048576 bytes, held on the heap once per thread, so repeated calls do
  // not allocate it again.
  constexpr std::size_t piece = std::size_t(1) << 20;
  thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(piece);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return hash.finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

namespace {

// One HMAC context per thread, set to SHA-256 once; each call only re-keys it, so no call looks the
// digest up again.
struct HmacContext {
  EVP_MAC_CTX* ctx = nullptr;
  bool digest_set = false;
  HmacContext() : ctx(EVP_MAC_CTX_new(hmac_mac())) {}
  ~HmacContext() { EVP_MAC_CTX_free(ctx); }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;
};

} // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  thread_local HmacContext local;
  if (local.ctx == nullptr) fatal("cannot start an HMAC");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  // A null key pointer would tell EVP_MAC_init to keep the key already in the context, here one
  // from an earlier call on this thread.
  const auto* key_bytes = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  bool ok =
      EVP_MAC_init(local.ctx, key_bytes, key.size(), local.digest_set ? nullptr : params) == 1;
  // Set only after a successful init, so a failed first one passes the digest name again next
  // time.
  if (ok) local.digest_set = true;
  ok = ok &&
       EVP_MAC_update(local.ctx, reinterpret_cast<const unsigned char*>(message.data()),
                      message.size()) == 1 &&
       EVP_MAC_final(local.ctx, out, &len, sizeof out) == 1;
  if (!ok || len != 32) fatal("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return to_hex(hmac_sha256(key, message));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// getrandom may deliver less than asked: if 300 bytes are wanted and 256 arrive, the loop asks for
// the other 44 behind them. On failure the front of the buffer may already be filled. A size of 0
// succeeds without a call.
Status secure_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("the system's random source failed");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace pelmora
