#pragma once
// The release manifest an update endpoint answers with, as read: the newest version, its notes and
// date, and the address and signature of the update archive, either one per platform key or one
// for every platform.

#include "base/json_document.h"
#include "base/rfc3339.h"
#include "base/semver.h"
#include "base/url.h"
#include "update/error.h"
#include "update/json_reader.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelmora::updater {

struct ReleaseManifestPlatform {
  Url url;               // "url": the archive address
  std::string signature; // "signature": Base64 of a minisign signature file
};

// Chosen whenever the manifest has a "platforms" object (even an empty one).
struct PerPlatform {
  std::map<std::string, ReleaseManifestPlatform, std::less<>> platforms;
};
// The top-level "url" and "signature", serving every platform.
struct Flat {
  ReleaseManifestPlatform platform;
};
using RemoteReleaseInner = std::variant<PerPlatform, Flat>;

struct RemoteRelease {
  SemVer version;                   // "version", or "name"
  std::optional<std::string> notes; // "notes"; null and absent both mean none
  std::optional<DateTime> pub_date; // "pub_date", RFC 3339 in the manifest
  RemoteReleaseInner data;

  // Reads a manifest: an object (keys in any order, unknown keys ignored) or an array of exactly
  // version, notes, pub_date, platforms, url, signature. Every failure is one Json error whose
  // text is the reader's message ("missing field `version`", "invalid value for `pub_date`: …",
  // "the `url` field was not set on the updater response", …).
  static UpdateResult<RemoteRelease> from_json(const nlohmann::json& manifest);
  // The same for a manifest read from text, where an object may also repeat a key: a repeated
  // field fails with "duplicate field `<name>`" ("version" for "name" too).
  static UpdateResult<RemoteRelease> from_json(const JsonDocument& manifest);

  // The archive address and signature for a platform key: the one pair of a Flat release for
  // every key; for PerPlatform the entry of exactly that key, else PlatformMissing with the key.
  [[nodiscard]] UpdateResult<Url> download_url(std::string_view key) const;
  [[nodiscard]] UpdateResult<std::string> signature(std::string_view key) const;
};

// The reader of the "version" field: a JSON string; every leading "v" removed, the rest must be a
// semantic version. Fails with the reader's type message or the version parser's message.
reader::Read<SemVer> parse_version(const nlohmann::json& value);

} // namespace pelmora::updater
