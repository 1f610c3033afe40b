/*
 * Pins what the updater's error value says in each form read here: its kind, its text, the cause
 * or keys it carries, and the JSON string given to pages. Kinds with a fixed sentence are built
 * from the kind alone, while those that wrap a message, a platform key or an underlying error go
 * through named factories such as Error::json(). The expected texts are written out as literals,
 * so a change of wording fails here. The two kinds tried without their payload have to throw
 * instead of producing an error.
 */
#include "base/fatal.h"
#include "update/error.h"

#include <gtest/gtest.h>

namespace pelmora::updater::error {
namespace {

TEST(UpdaterError, EveryKindShowsItsText) {
  struct Case {
    Error error;
    Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {Error(Kind::NoEndpoints), Kind::NoEndpoints, "Updater does not have any endpoints set."},
      {Error::io(pelmora::Error(ErrorKind::InvalidData, "updater metadata exceeds size limit")),
       Kind::Io, "updater metadata exceeds size limit"},
      {Error::version_parse("unexpected end of input while parsing patch version number"),
       Kind::VersionParse, "unexpected end of input while parsing patch version number"},
      {Error::json("missing field `version`"), Kind::Json, "missing field `version`"},
      {Error(Kind::NoRelease), Kind::NoRelease,
       "Could not fetch a valid release JSON from the remote"},
      {Error(Kind::ArchUnsupported), Kind::ArchUnsupported,
       "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
       "`aarch64`."},
      {Error(Kind::OsUnsupported), Kind::OsUnsupported,
       "Unsupported OS, expected one of `linux`, `darwin` or `windows`."},
      {Error(Kind::NoExtractPath), Kind::NoExtractPath,
       "Failed to determine updater package extract path."},
      {Error::bad_url("invalid URL: no scheme"), Kind::BadUrl, "invalid URL: no scheme"},
      {Error::request(pelmora::Error(ErrorKind::TimedOut, "operation timed out")), Kind::Request,
       "operation timed out"},
      {Error::platform_missing("darwin-aarch64"), Kind::PlatformMissing,
       "the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {Error::fallbacks_missing({"darwin-aarch64-app", "darwin-aarch64"}), Kind::FallbacksMissing,
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found "
       "in "
       "the response `platforms` object"},
      {Error::transfer("stalled"), Kind::Transfer, "`stalled`"},
      {Error::signature("the signature does not match the archive"), Kind::Signature,
       "the signature does not match the archive"},
      {Error::base64("invalid Base64"), Kind::Base64, "invalid Base64"},
      {Error::signature_text("c2ln!"), Kind::SignatureText,
       "Failed to decode signature c2ln!. Check that it is valid Base64: it must be the contents "
       "of "
       "the .sig file that the application bundler makes, given as a string"},
      {Error(Kind::TempDirMount), Kind::TempDirMount,
       "temp directory is not on the same mount point as the AppImage"},
      {Error(Kind::BinaryMissing), Kind::BinaryMissing,
       "binary for the current target not found in the archive"},
      {Error(Kind::TempDirCreate), Kind::TempDirCreate, "failed to create temporary directory"},
      {Error(Kind::AuthFailed), Kind::AuthFailed, "Authentication failed or was cancelled"},
      {Error(Kind::DebInstall), Kind::DebInstall, "Failed to install .deb package"},
      {Error(Kind::PackageInstall), Kind::PackageInstall, "Failed to install package"},
      {Error(Kind::BadFormat), Kind::BadFormat, "invalid updater binary format"},
      {Error::http("invalid HTTP header name"), Kind::Http, "invalid HTTP header name"},
      {Error::header_value("failed to parse header value"), Kind::HeaderValue,
       "failed to parse header value"},
      {Error::header_name("invalid HTTP header name"), Kind::HeaderName,
       "invalid HTTP header name"},
      {Error(Kind::DateFormat), Kind::DateFormat, "Failed to format date"},
      {Error(Kind::InsecureEndpoint), Kind::InsecureEndpoint,
       "The configured updater endpoint must use a secure protocol like `https`."},
      {Error::framework("invalid resource id 7"), Kind::Framework, "invalid resource id 7"},
  };
  // The count catches a row lost or added by accident, and it guards the positional look-ups after
  // the loop. It does not notice a new Kind by itself, so a new kind needs its own row and a
  // higher number here.
  ASSERT_EQ(std::size(cases), 29u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Indexes are positions in the table: 1 is the io row, 9 the request row and 11 the fallbacks
  // row. A row inserted above them shifts all three. The wrapped error keeps its ErrorKind beside
  // the text.
  EXPECT_EQ(cases[1].error.cause_kind(), ErrorKind::InvalidData);
  EXPECT_EQ(cases[9].error.cause_kind(), ErrorKind::TimedOut);
  EXPECT_EQ(cases[11].error.keys().size(), 2u);
  // The list is shown as quoted strings with escapes: the five characters a"b\c become a\"b\\c
  // between quotes, so a key that holds a quote cannot end its string early.
  EXPECT_EQ(Error::fallbacks_missing({"a\"b\\c"}).text(),
            "None of the fallback platforms `[\"a\\\"b\\\\c\"]` were found in the response "
            "`platforms` object");
}

TEST(UpdaterError, PagesReceiveTheTextAsAJsonString) {
  EXPECT_EQ(Error(Kind::DateFormat).to_json(), "\"Failed to format date\"");
  // The backticks come from the transfer text, the outer quotes from to_json(). The quote marks
  // and the line feed inside are escaped, so the feed leaves as a backslash and an n.
  EXPECT_EQ(Error::transfer("say \"hi\"\n").to_json(), R"("`say \"hi\"\n`")");
  // Bytes that are not UTF-8 cannot make the serialisation fail.
  EXPECT_EQ(Error::json("bad \xFF byte").to_json(), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(UpdaterError, AKindThatCarriesACauseNeedsIt) {
  // Json takes its text and PlatformMissing its key from a factory argument. Built from the kind
  // alone they would have nothing to show, so the constructor throws FatalError.
  EXPECT_THROW(Error(Kind::Json), FatalError);
  EXPECT_THROW(Error(Kind::PlatformMissing), FatalError);
}

} // namespace
} // namespace pelmora::updater::error
