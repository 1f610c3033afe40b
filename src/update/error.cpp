/*
 * Builds the updater's errors and turns them into the text shown to callers. Kinds that depend on
 * a cause are made by the named factories, which store its message, key or list; the others are
 * made from the kind alone. The wording is put together only when the text is asked for, and the
 * JSON form is that same text as one string.
 */
#include "update/error.h"

#include "base/fatal.h"

#include <nlohmann/json.hpp>

namespace pelmora::updater::error {
namespace {

// Lists the kinds that may not be made from the kind alone. A kind not named here falls to the
// default and is accepted bare, so a new kind with a cause needs a case here as well as one in
// text().
bool carries_something(Kind kind) {
  switch (kind) {
  case Kind::Io:
  case Kind::VersionParse:
  case Kind::Json:
  case Kind::BadUrl:
  case Kind::Request:
  case Kind::PlatformMissing:
  case Kind::FallbacksMissing:
  case Kind::Transfer:
  case Kind::Signature:
  case Kind::Base64:
  case Kind::SignatureText:
  case Kind::Http:
  case Kind::HeaderValue:
  case Kind::HeaderName:
  case Kind::Framework:
    return true;
  default:
    return false;
  }
}

// A list of keys as ["a", "b"], each key quoted with its quotes and backslashes escaped.
std::string quoted_list(const std::vector<std::string>& keys) {
  // Only quotes and backslashes are escaped, other bytes pass as they are. The keys x and a"b give
  // ["x", "a\"b"], and an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : keys[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

} // namespace

Error::Error(Kind kind) : kind_(kind) {
  // Without this check such a kind would have an empty detail, and its text would be blank or have
  // a gap in the sentence.
  if (carries_something(kind)) fatal("updater error kind needs its cause");
}

Error Error::io(pelmora::Error cause) {
  Error e(Kind::Io, std::move(cause.message));
  // Only the message was moved out of the cause, so its kind is still there to read. It is kept
  // beside the text because the message alone does not say what sort of failure it was.
  e.cause_kind_ = cause.kind;
  return e;
}
Error Error::version_parse(std::string cause) {
  return {Kind::VersionParse, std::move(cause)};
}
Error Error::json(std::string cause) {
  return {Kind::Json, std::move(cause)};
}
Error Error::bad_url(std::string cause) {
  return {Kind::BadUrl, std::move(cause)};
}
// Like io, keeps the kind of the underlying error as well as its message.
Error Error::request(pelmora::Error cause) {
  Error e(Kind::Request, std::move(cause.message));
  e.cause_kind_ = cause.kind;
  return e;
}
// The detail is the bare key, not a sentence; text() puts the words around it.
Error Error::platform_missing(std::string key) {
  return {Kind::PlatformMissing, std::move(key)};
}
Error Error::fallbacks_missing(std::vector<std::string> keys) {
  // The detail stays empty because the keys are kept as a list and are joined and quoted only in
  // text().
  Error e(Kind::FallbacksMissing, std::string());
  e.keys_ = std::move(keys);
  return e;
}
Error Error::transfer(std::string text) {
  return {Kind::Transfer, std::move(text)};
}
Error Error::signature(std::string cause) {
  return {Kind::Signature, std::move(cause)};
}
Error Error::base64(std::string cause) {
  return {Kind::Base64, std::move(cause)};
}
// Takes the signature that could not be decoded, not a decoder's message. text() repeats it in
// full inside its advice.
Error Error::signature_text(std::string signature) {
  return {Kind::SignatureText, std::move(signature)};
}
Error Error::http(std::string cause) {
  return {Kind::Http, std::move(cause)};
}
Error Error::header_value(std::string cause) {
  return {Kind::HeaderValue, std::move(cause)};
}
Error Error::header_name(std::string cause) {
  return {Kind::HeaderName, std::move(cause)};
}
Error Error::framework(std::string cause) {
  return {Kind::Framework, std::move(cause)};
}

// Kinds fall into three groups: a fixed sentence, a sentence built around the stored detail or
// keys, and the stored cause word for word. A detail of "timed out" reads `timed out` with its
// backquotes for Transfer, but without them for Request.
std::string Error::text() const {
  switch (kind_) {
  case Kind::NoEndpoints:
    return "Updater does not have any endpoints set.";
  case Kind::NoRelease:
    return "Could not fetch a valid release JSON from the remote";
  case Kind::ArchUnsupported:
    return "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
           "`aarch64`.";
  case Kind::OsUnsupported:
    return "Unsupported OS, expected one of `linux`, `darwin` or `windows`.";
  case Kind::NoExtractPath:
    return "Failed to determine updater package extract path.";
  case Kind::PlatformMissing:
    return "the platform `" + detail_ + "` was not found in the response `platforms` object";
  case Kind::FallbacksMissing:
    return "None of the fallback platforms `" + quoted_list(keys_) +
           "` were found in the response `platforms` object";
  case Kind::Transfer:
    return "`" + detail_ + "`";
  case Kind::SignatureText:
    return "Failed to decode signature " + detail_ +
           ". Check that it is valid Base64: it must be the contents of the .sig file that the "
           "application bundler makes, given as a string";
  case Kind::TempDirMount:
    return "temp directory is not on the same mount point as the AppImage";
  case Kind::BinaryMissing:
    return "binary for the current target not found in the archive";
  case Kind::TempDirCreate:
    return "failed to create temporary directory";
  case Kind::AuthFailed:
    return "Authentication failed or was cancelled";
  case Kind::DebInstall:
    return "Failed to install .deb package";
  case Kind::PackageInstall:
    return "Failed to install package";
  case Kind::BadFormat:
    return "invalid updater binary format";
  case Kind::DateFormat:
    return "Failed to format date";
  case Kind::InsecureEndpoint:
    return "The configured updater endpoint must use a secure protocol like `https`.";
  case Kind::Io:
  case Kind::VersionParse:
  case Kind::Json:
  case Kind::BadUrl:
  case Kind::Request:
  case Kind::Signature:
  case Kind::Base64:
  case Kind::Http:
  case Kind::HeaderValue:
  case Kind::HeaderName:
  case Kind::Framework:
    return detail_;
  }
  // Reached only by a value that matches no case. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a kind without a text.
  return detail_;
}

std::string Error::to_json() const {
  // The result is a quoted JSON string on one line, not an object. Causes may hold bytes that are
  // not valid UTF-8, on which dump throws by default; the replace handler puts U+FFFD in their
  // place, so reporting an error does not raise another. Valid non-ASCII text is kept unescaped.
  return nlohmann::json(text()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace pelmora::updater::error
