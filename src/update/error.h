#pragma once
// The updater engine's one error type. Each kind shows a fixed English text or the text of the
// cause it carries; pages receive that text as a JSON string.

#include "base/error.h"

#include <expected>
#include <string>
#include <vector>

namespace pelmora::updater::error {

enum class Kind {
  NoEndpoints,
  Io,           // carries an input/output error
  VersionParse, // carries a semantic-version error's text
  Json,         // carries a JSON reader's text
  NoRelease,
  ArchUnsupported,
  OsUnsupported,
  NoExtractPath,
  BadUrl,           // carries the URL parser's text
  Request,          // carries the HTTPS client's error
  PlatformMissing,  // carries a platform key
  FallbacksMissing, // carries the platform keys tried
  Transfer,         // carries a text
  Signature,        // carries the signature check's text
  Base64,           // carries the Base64 decoder's text
  SignatureText,    // carries the signature text that did not decode
  TempDirMount,
  BinaryMissing,
  TempDirCreate,
  AuthFailed,
  DebInstall,
  PackageInstall,
  BadFormat,
  Http,        // carries the request builder's text
  HeaderValue, // carries the header check's text
  HeaderName,  // carries the header check's text
  DateFormat,
  InsecureEndpoint,
  Framework, // carries the window layer's text
};

class Error {
public:
  // An error of a kind that carries nothing; a kind that carries a cause is a fault of the caller
  // (fatal): use the named constructors below for those.
  explicit Error(Kind kind);

  static Error io(pelmora::Error cause);
  static Error version_parse(std::string cause);
  static Error json(std::string cause);
  static Error bad_url(std::string cause);
  static Error request(pelmora::Error cause);
  static Error platform_missing(std::string key);
  static Error fallbacks_missing(std::vector<std::string> keys);
  static Error transfer(std::string text);
  static Error signature(std::string cause);
  static Error base64(std::string cause);
  static Error signature_text(std::string signature);
  static Error http(std::string cause);
  static Error header_value(std::string cause);
  static Error header_name(std::string cause);
  static Error framework(std::string cause);

  [[nodiscard]] Kind kind() const { return kind_; }
  // What the kind carries: the cause's text, the platform key, the transfer text or the signature
  // text; empty for the kinds that carry nothing and for FallbacksMissing.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The keys of FallbacksMissing; empty otherwise.
  [[nodiscard]] const std::vector<std::string>& keys() const { return keys_; }
  // The input/output kind of an Io or Request cause, for decisions by kind; Other otherwise.
  [[nodiscard]] ErrorKind cause_kind() const { return cause_kind_; }
  // Why it happened, where the text shown is a fixed one that does not say ("Failed to move the
  // new app into place"): for the events log, never for a page. Empty when the text says it all.
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] Error because(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

  // The text shown for the error.
  [[nodiscard]] std::string text() const;
  // The form a page receives: a JSON string holding text(). Bytes that are not UTF-8 become
  // U+FFFD, so the serialisation cannot fail.
  [[nodiscard]] std::string to_json() const;

private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::vector<std::string> keys_;
  ErrorKind cause_kind_ = ErrorKind::Other;
  std::string reason_;
};

} // namespace pelmora::updater::error

namespace pelmora::updater {

template <class T> using UpdateResult = std::expected<T, error::Error>;

} // namespace pelmora::updater
