#pragma once
// The one gate every update archive passes: a minisign signature made with the configured key.
//
// Both texts are standard Base64 of a minisign file. The public-key file holds an untrusted comment
// line and a key line (algorithm "Ed", 8-byte key id, 32-byte Ed25519 key). The signature file
// holds an untrusted comment line, a signature line (algorithm "ED" for a signature over the
// BLAKE2b-512 digest of the data, or the legacy "Ed" for one over the data itself; the key id; 64
// bytes), a trusted comment line and the global signature, which covers the signature bytes
// followed by the trusted comment, so an edited trusted comment fails as surely as edited data.

#include "update/error.h"

#include <string>
#include <string_view>

namespace pelmora::updater {

// Standard Base64 (RFC 4648, "=" padding required, no stray bits) read as UTF-8 text. Fails with
// Base64 when the text does not decode and with SignatureText, carrying `text`, when the bytes are
// not UTF-8.
UpdateResult<std::string> base64_to_string(std::string_view text);

// Verifies `data` against `release_signature` with `public_key`. Never answers false: every
// failure is an error. The key is decoded and read before the signature, so a bad key is reported
// even when the signature is bad too. Base64 and SignatureText as base64_to_string gives them; a
// malformed key or signature file, a key id that differs, and any mismatch of data or trusted
// comment are Signature.
UpdateResult<bool> verify_signature(std::string_view data, std::string_view release_signature,
                                    std::string_view public_key);

} // namespace pelmora::updater
