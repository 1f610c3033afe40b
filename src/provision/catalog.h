#pragma once
// The trusted catalog: what the setup host may download and what an installed runtime must be. Its
// text is compiled into the program (compiled_catalog_text); it is never downloaded or read from
// disk. Every operation parses it afresh with Catalog::from_json and drops the result when done.

#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::prerequisites {

// The platform targets the catalog knows.
inline constexpr std::array<std::string_view, 4> KNOWN_TARGETS = {"darwin-arm64", "darwin-x64",
                                                                  "linux-x64", "win-x64"};
bool is_known_target(std::string_view target);

// An invalid-input error carrying `message` unchanged.
Error invalid(std::string message);

// True for exactly 64 characters "0"-"9" and "a"-"f" (upper case refused).
bool is_sha256(std::string_view text);

// One downloadable archive part.
struct Artifact {
  std::string id;
  std::string target;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256; // also names the part's files in the staging folder
  std::string license;

  // The artifact rules; every failure is "invalid or unpinned prerequisite artifact", except a url
  // that does not parse, which gives the URL parser's message.
  [[nodiscard]] Status validate() const;
};

// The pins of one target's runtime.
struct RuntimePin {
  std::string target;
  std::string bundle_sha256;          // "bundleSha256": of the runtime's "bundle.json"
  std::string source_manifest_sha256; // "sourceManifestSha256": of the runtime manifest text
};

struct Catalog {
  std::vector<Artifact> artifacts;      // in the order of the text
  std::vector<RuntimePin> runtime_pins; // in ascending byte order of the target

  // Reads and checks a whole catalog text. Errors are invalid input with a fixed text or the JSON
  // reader's message; no partial catalog is ever returned.
  static Result<Catalog> from_json(std::string_view text);
  // Checks a list of artifacts; the catalog has no runtime pins.
  static Result<Catalog> from_artifacts(std::vector<Artifact> artifacts);

  // The first pin of the target, or nullptr: a target without a pin has no runtime.
  [[nodiscard]] const RuntimePin* pin_for(std::string_view target) const;
};

// The catalog text given to the build (the release catalog unless the build named another file).
std::string_view compiled_catalog_text();

// The parts of an absolute URL as the URL parser reads them.
struct UrlParts {
  std::string scheme; // lower case
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool has_query = false;
  bool has_fragment = false;
};

// Parses an absolute URL; failure is invalid input with the parser's description of the fault.
Result<UrlParts> parse_url(std::string_view text);

// HTTPS with a host, an empty user name, and no password, query or fragment.
bool is_plain_https(const UrlParts& url);

} // namespace pelmora::prerequisites
