/*
 * Checks a minisign signature over bytes held in memory. verify_signature decodes the key and then
 * the signature from Base64 to text, and the two readers cut each text into lines and parse it
 * into a record whose sizes have been checked. Once the key ids agree, two Ed25519 checks run with
 * the same key, one over the data or its digest and one over the signature bytes joined with the
 * trusted comment. Bad input comes back as an error, while a failure of the BLAKE2b digest itself
 * goes to fatal.
 */
#include "update/signature.h"

#include "base/base64.h"
#include "base/fatal.h"
#include "base/utf8.h"

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <vector>

namespace pelmora::updater {
namespace {

constexpr std::size_t KEY_ID_SIZE = 8;
constexpr std::size_t ED25519_KEY_SIZE = 32;
constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
// The closing space is part of the prefix: what follows it is signed byte for byte, so cutting one
// character more or less would make the global signature fail.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

using KeyId = std::array<std::uint8_t, KEY_ID_SIZE>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, ED25519_KEY_SIZE> key{};
};

struct Signature {
  bool prehashed = false; // "ED": over the BLAKE2b-512 digest of the data
  KeyId id{};
  std::string signature;       // 64 bytes
  std::string trusted_comment; // the text after "trusted comment: "
  std::string global;          // 64 bytes, over signature + trusted_comment
};

// The key id as a minisign key file's comment names it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string key_id_text(const KeyId& id) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  // Runs from the last byte to the first, so an id stored as 01 02 03 04 05 06 07 08 prints as
  // "0807060504030201". Testing before the decrement lets the unsigned index stop at 0.
  for (std::size_t i = id.size(); i-- > 0;) {
    out += DIGITS[id[i] >> 4];
    out += DIGITS[id[i] & 0x0F];
  }
  return out;
}

// The lines of a minisign file: cut at line feeds, a carriage return before one dropped. Empty
// lines at the end are not counted; an empty line before a required one is kept, so it fails.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The lines are views into `text`, so the caller's string must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed for a last line without a line feed: npos + 1 wraps to 0, nothing would be removed
    // and the same line would be added forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

std::unexpected<error::Error> malformed(std::string_view what) {
  return std::unexpected(error::Error::signature(std::string(what)));
}

UpdateResult<PublicKey> read_public_key(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return malformed("invalid public key: expected an untrusted comment line and a key line");
  const auto bytes = base64_decode(lines[1]);
  // 2 + 8 + 32 = 42 bytes. The exact size is checked first so that the copies below stay within
  // the decoded bytes.
  if (!bytes || bytes->size() != 2 + KEY_ID_SIZE + ED25519_KEY_SIZE)
    return malformed("invalid public key: the key line is not a minisign key");
  if (bytes->compare(0, 2, "Ed") != 0)
    return malformed("invalid public key: unsupported key algorithm");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, KEY_ID_SIZE, key.id.begin());
  std::copy_n(bytes->begin() + 2 + KEY_ID_SIZE, ED25519_KEY_SIZE, key.key.begin());
  return key;
}

UpdateResult<Signature> read_signature(std::string_view text) {
  const auto lines = file_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return malformed("invalid signature: expected an untrusted comment line, a signature line, "
                     "a trusted comment line and a global signature line");
  const auto bytes = base64_decode(lines[1]);
  // 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
  if (!bytes || bytes->size() != 2 + KEY_ID_SIZE + ED25519_SIGNATURE_SIZE)
    return malformed("invalid signature: the signature line is not a minisign signature");
  Signature sig;
  // The two algorithm marks differ only in the case of the second letter, so the comparison must
  // stay case-sensitive.
  if (bytes->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (bytes->compare(0, 2, "Ed") != 0) {
    return malformed("invalid signature: unsupported signature algorithm");
  }
  std::copy_n(bytes->begin() + 2, KEY_ID_SIZE, sig.id.begin());
  sig.signature = bytes->substr(2 + KEY_ID_SIZE);
  if (!lines[2].starts_with(TRUSTED_PREFIX))
    return malformed("invalid signature: the trusted comment line is missing");
  // file_lines has already dropped a closing carriage return, so a file with CRLF line ends yields
  // the same comment bytes as one with plain line feeds.
  sig.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != ED25519_SIGNATURE_SIZE)
    return malformed("invalid signature: the global signature line is not a signature");
  sig.global = *global;
  return sig;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// BLAKE2b-512, fetched once for the process.
const EVP_MD* blake2b512() {
  // A local static is initialised once even when threads arrive together; the fetched digest is
  // kept until the process ends and not freed.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  if (md == nullptr) fatal("BLAKE2B-512 is not available from OpenSSL");
  return md;
}

std::string blake2b512_digest(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &size) != 1)
    fatal("BLAKE2b-512 digest failed");
  // The raw digest bytes, not hex: they are the very message the Ed25519 check takes for a
  // prehashed signature.
  return std::string(reinterpret_cast<const char*>(out), size);
}

// One Ed25519 verification; false for any mismatch or a key OpenSSL refuses.
bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL offers it only
  // through the one-shot EVP_DigestVerify, not through update calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // A mismatch gives 0 and other failures may give a negative number, so only a comparison with 1
  // is a pass.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

} // namespace

UpdateResult<std::string> base64_to_string(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(error::Error::base64("invalid Base64 text"));
  if (!is_utf8(*bytes)) return std::unexpected(error::Error::signature_text(std::string(text)));
  return std::move(*bytes);
}

UpdateResult<bool> verify_signature(std::string_view data, std::string_view release_signature,
                                    std::string_view public_key) {
  auto key_text = base64_to_string(public_key);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return std::unexpected(key.error());

  auto signature_text = base64_to_string(release_signature);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto sig = read_signature(*signature_text);
  if (!sig) return std::unexpected(sig.error());

  // Compared before the data is hashed, so a release signed with another key gets an error naming
  // both ids instead of a plain mismatch.
  if (sig->id != key->id)
    return malformed("the signature was made with key " + key_id_text(sig->id) +
                     ", not with the configured key " + key_id_text(key->id));
  // Kept in a named variable because the check below only views it; for the legacy form it stays
  // empty and the data itself is the message.
  const std::string digest = sig->prehashed ? blake2b512_digest(data) : std::string();
  if (!ed25519_verify(*key, sig->signature, sig->prehashed ? std::string_view(digest) : data))
    return malformed("the signature does not match the data");
  // The order is fixed by the format: the 64 signature bytes first, then the comment text without
  // its prefix.
  if (!ed25519_verify(*key, sig->global, sig->signature + sig->trusted_comment))
    return malformed("the trusted comment does not match its signature");
  return true;
}

} // namespace pelmora::updater
