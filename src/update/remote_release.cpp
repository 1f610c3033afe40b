/*
 * Turns a release manifest, already parsed as JSON, into a RemoteRelease and answers lookups on it
 * by platform key. Both from_json overloads run read_release, which first collects pointers to six
 * fields from an array or an object and then converts them in a fixed order, stopping at the first
 * failure. The pointers refer into the caller's JSON, which must stay alive and unchanged during
 * the read. Inner readers fail with plain text, and as_engine_error wraps it once into the Json
 * error callers see.
 */
#include "update/remote_release.h"

#include <array>

namespace pelmora::updater {
namespace {

using Json = nlohmann::json;
using reader::Read;

// Keys that the text repeated, when the manifest came from text.
struct Repeats {
  // Null when the manifest came already parsed: such an object holds one value per key, so at()
  // has nothing to report and answers false.
  const JsonDocument* doc = nullptr;
  // `object` is the JSON pointer of the object that holds the key, "" for the manifest itself.
  [[nodiscard]] bool at(std::string_view object, std::string_view key) const {
    return doc != nullptr && doc->repeated(object, key);
  }
};

// Null means the key is absent; a key present with JSON null gives a pointer to that null, and
// callers tell the two apart.
const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Null or a string.
Read<std::optional<std::string>> optional_text(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  auto text = reader::text(*value);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// Values are converted before absence is reported, so {"signature": 5} fails on the type of the
// signature and not on the missing url.
Read<ReleaseManifestPlatform> read_platform(const Json& value, const std::string& pointer,
                                            Repeats repeats) {
  const Json* url = nullptr;
  const Json* signature = nullptr;
  if (value.is_array()) {
    // The length must be settled first, because indexing a const array past its end is undefined.
    if (auto bad = reader::array_length(value, 2, 2, "ReleaseManifestPlatform"))
      return std::unexpected(*bad);
    url = &value[0];
    signature = &value[1];
  } else if (value.is_object()) {
    for (std::string_view key : {"url", "signature"})
      if (repeats.at(pointer, key)) return std::unexpected(reader::duplicate_field(key));
    url = member(value, "url");
    signature = member(value, "signature");
  } else {
    return std::unexpected(reader::invalid_type(value, "struct ReleaseManifestPlatform"));
  }
  std::optional<Url> address;
  if (url) {
    auto parsed = reader::absolute_url(*url);
    if (!parsed) return std::unexpected(parsed.error());
    address = std::move(*parsed);
  }
  std::optional<std::string> text;
  if (signature) {
    auto read = reader::text(*signature);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  if (!address) return std::unexpected(reader::missing_field("url"));
  if (!text) return std::unexpected(reader::missing_field("signature"));
  return ReleaseManifestPlatform{std::move(*address), std::move(*text)};
}

Read<RemoteRelease> read_release(const Json& manifest, Repeats repeats) {
  // version, notes, pub_date, platforms, url, signature
  std::array<const Json*, 6> at = {};
  // Repeated keys are looked up by pointer, so this has to follow the manifest's shape: in the
  // array form platforms is element 3.
  std::string platforms_pointer = "/platforms";
  if (manifest.is_array()) {
    if (auto bad = reader::array_length(manifest, 6, 6, "InnerRemoteRelease"))
      return std::unexpected(*bad);
    for (std::size_t i = 0; i < 6; ++i)
      at[i] = &manifest[i];
    platforms_pointer = "/3";
  } else if (manifest.is_object()) {
    // "version" and "name" are one field.
    const Json* version = member(manifest, "version");
    const Json* name = member(manifest, "name");
    // Having both names counts as a repeat even when their values are equal, so no choice between
    // them is ever made.
    if ((version && name) || repeats.at("", "version") || repeats.at("", "name"))
      return std::unexpected(reader::duplicate_field("version"));
    static constexpr std::array<std::string_view, 5> others = {"notes", "pub_date", "platforms",
                                                               "url", "signature"};
    for (auto key : others)
      if (repeats.at("", key)) return std::unexpected(reader::duplicate_field(key));
    at[0] = version ? version : name;
    // Slot 0 is the version, hence the shift by one: "notes" lands in at[1] and "signature" in
    // at[5], matching the array order.
    for (std::size_t i = 0; i < others.size(); ++i)
      at[i + 1] = member(manifest, others[i]);
  } else {
    return std::unexpected(reader::invalid_type(manifest, "struct InnerRemoteRelease"));
  }

  // Only an absent version is "missing"; a JSON null has a pointer here and fails in parse_version
  // instead.
  if (!at[0]) return std::unexpected(reader::missing_field("version"));
  auto version = parse_version(*at[0]);
  if (!version) return std::unexpected(version.error());

  auto notes = optional_text(at[1]);
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = optional_text(at[2]);
  if (!pub_date) return std::unexpected(pub_date.error());
  std::optional<PerPlatform> per_platform;
  // Null leaves per_platform empty, which selects the flat form below, while {} sets it with no
  // entries, and each later lookup then fails with the platform missing.
  if (at[3] && !at[3]->is_null()) {
    if (!at[3]->is_object()) return std::unexpected(reader::invalid_type(*at[3], "a map"));
    per_platform.emplace();
    // One bad entry fails the whole manifest, even when it belongs to a platform this process
    // would not ask for.
    for (const auto& [key, value] : at[3]->items()) {
      auto platform = read_platform(value, json_pointer_child(platforms_pointer, key), repeats);
      if (!platform) return std::unexpected(platform.error());
      per_platform->platforms.emplace(key, std::move(*platform));
    }
  }
  std::optional<Url> url;
  // Checked even when platforms are present, so a malformed top-level url fails a manifest that
  // would not use it.
  if (at[4] && !at[4]->is_null()) {
    auto parsed = reader::absolute_url(*at[4]);
    if (!parsed) return std::unexpected(parsed.error());
    url = std::move(*parsed);
  }
  auto signature = optional_text(at[5]);
  if (!signature) return std::unexpected(signature.error());

  std::optional<DateTime> date;
  if (*pub_date) {
    auto parsed = DateTime::parse(**pub_date);
    if (!parsed) return std::unexpected("invalid value for `pub_date`: " + parsed.error().message);
    date = *parsed;
  }

  // The empty PerPlatform only fills the variant until the form is chosen below.
  RemoteRelease release{std::move(*version), std::move(*notes), date, PerPlatform{}};
  // Platforms win: a top-level url and signature beside them are dropped, and their absence is an
  // error only in the flat form.
  if (per_platform) {
    release.data = std::move(*per_platform);
  } else {
    if (!url) return std::unexpected("the `url` field was not set on the updater response");
    if (!*signature)
      return std::unexpected("the `signature` field was not set on the updater response");
    release.data = Flat{ReleaseManifestPlatform{std::move(*url), std::move(**signature)}};
  }
  return release;
}

UpdateResult<RemoteRelease> as_engine_error(Read<RemoteRelease> read) {
  if (!read) return std::unexpected(error::Error::json(std::move(read.error())));
  return std::move(*read);
}

} // namespace

reader::Read<SemVer> parse_version(const nlohmann::json& value) {
  auto text = reader::text(value);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  // "vv1.2.0" becomes "1.2.0", while an upper-case "V" stays for the parser to judge. `rest` views
  // into `text`, which must outlive the parse.
  while (rest.starts_with('v'))
    rest.remove_prefix(1);
  auto version = SemVer::parse(rest);
  if (!version) return std::unexpected(version.error().message);
  return std::move(*version);
}

UpdateResult<RemoteRelease> RemoteRelease::from_json(const nlohmann::json& manifest) {
  return as_engine_error(read_release(manifest, Repeats{}));
}

UpdateResult<RemoteRelease> RemoteRelease::from_json(const JsonDocument& manifest) {
  return as_engine_error(read_release(manifest.value, Repeats{&manifest}));
}

UpdateResult<Url> RemoteRelease::download_url(std::string_view key) const {
  if (const auto* flat = std::get_if<Flat>(&data)) return flat->platform.url;
  const auto& platforms = std::get<PerPlatform>(data).platforms;
  const auto it = platforms.find(key);
  if (it == platforms.end())
    return std::unexpected(error::Error::platform_missing(std::string(key)));
  return it->second.url;
}

// Follows the same lookup as download_url, so the address and signature got with one key belong to
// the same entry.
UpdateResult<std::string> RemoteRelease::signature(std::string_view key) const {
  if (const auto* flat = std::get_if<Flat>(&data)) return flat->platform.signature;
  const auto& platforms = std::get<PerPlatform>(data).platforms;
  const auto it = platforms.find(key);
  if (it == platforms.end())
    return std::unexpected(error::Error::platform_missing(std::string(key)));
  return it->second.signature;
}

} // namespace pelmora::updater
