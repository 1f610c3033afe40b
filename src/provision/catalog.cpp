/*
 * Turns a catalog text into checked artifacts and runtime pins, or into the first error found. The
 * work goes in stages: from_json parses the text, read_artifact checks that each row has its
 * members in the right types, from_artifacts judges the values and looks for duplicates, and
 * read_pins comes last. The rules in Artifact::validate and the URL helpers do not depend on JSON,
 * so they also work on artifacts built in code. No state is kept between calls.
 */
#include "provision/catalog.h"

#include "base/hex.h"
#include "base/url.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelmora::prerequisites {

namespace {

using Json = nlohmann::json;

// 2,147,483,648 bytes. The limit itself is allowed; one byte more is refused.
constexpr std::uint64_t MAX_ARTIFACT_SIZE = std::uint64_t(1) << 31;

const char* const ARTIFACT_INVALID = "invalid or unpinned prerequisite artifact";

// The White_Space code points of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text is empty or only Unicode white space. A malformed UTF-8 sequence counts as a
// character that is not white space.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence: 0xC2 >> 5 is 6, so two
    // bytes. A byte that cannot start one, such as 0x80 or 0xFF, gives 0.
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 0;
    // A sequence cut off by the end of the text fails here, which also keeps the reads of text[i +
    // k] within bounds.
    if (len == 0 || i + len > text.size()) return false;
    // The first byte gives its payload bits and each later byte adds six. For C2 A0: 0xC2 & 0x1F
    // is 2, then (2 << 6) | 0x20 is 0xA0, the no-break space.
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont >> 6) != 0x2) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += len;
  }
  return true;
}

bool is_plain_id(std::string_view id) {
  // The emptiness test is needed because all_of is true for an empty range. The explicit ranges
  // admit ASCII only and do not depend on the locale.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Learns the JSON reader's description of why a text is not JSON, without exceptions: a reading
// that builds nothing and keeps the reader's error.
struct FaultOnly final : nlohmann::json_sax<Json> {
  std::string fault = "invalid JSON";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = e.what();
    // Ends the reading at the first fault, so its description is the one kept.
    return false;
  }
};

std::string json_fault(std::string_view text) {
  FaultOnly sax;
  // A second reading of the same text, made only after a failure: the parse in from_json answers
  // with a discarded value that carries no reason.
  Json::sax_parse(text, &sax);
  return sax.fault;
}

std::optional<std::uint64_t> json_size(const Json& value) {
  // The library stores whole numbers without a sign as unsigned, so 5 is taken here. -1 fails the
  // next test; 5.0 and numbers beyond 64 bits are stored as floating point and give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Result<Artifact> read_artifact(const Json& row) {
  // A row that is no object has no members, so it is reported by the first one expected.
  if (!row.is_object()) return fail(invalid("missing id"));
  Artifact a;
  // The members are checked in a fixed order, and the first one absent or of the wrong type names
  // the error: a row without url and size gives "missing url".
  for (auto [key, field] : {std::pair{"id", &a.id}, {"target", &a.target}, {"url", &a.url}}) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return fail(invalid(std::string("missing ") + key));
    *field = it->get<std::string>();
  }
  auto size = row.find("size");
  std::optional<std::uint64_t> value;
  if (size != row.end()) value = json_size(*size);
  // One test for both cases: no size at all, and a size that json_size does not accept.
  if (!value) return fail(invalid("missing size"));
  a.size = *value;
  for (auto [key, field] : {std::pair{"sha256", &a.sha256}, {"license", &a.license}}) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return fail(invalid(std::string("missing ") + key));
    *field = it->get<std::string>();
  }
  return a;
}

Result<std::vector<RuntimePin>> read_pins(const Json& runtime) {
  if (!runtime.is_object()) return fail(invalid("invalid runtime pins"));
  // An empty object is accepted and gives an empty list.
  std::vector<RuntimePin> pins;
  // The object's members come in ascending byte order of their names.
  for (const auto& [name, value] : runtime.items()) {
    // One unknown name refuses the whole catalog; it is not skipped.
    if (!is_known_target(name)) return fail(invalid("invalid runtime target"));
    RuntimePin pin{name, {}, {}};
    for (auto [key, field] : {std::pair{"bundleSha256", &pin.bundle_sha256},
                              {"sourceManifestSha256", &pin.source_manifest_sha256}}) {
      if (!value.is_object()) return fail(invalid("invalid runtime pins"));
      auto it = value.find(key);
      // The order matters: get_ref throws on a value that is not a string, so is_string must be
      // tested before it.
      if (it == value.end() || !it->is_string() || !is_sha256(it->get_ref<const std::string&>()))
        return fail(invalid("invalid runtime pins"));
      *field = it->get<std::string>();
    }
    pins.push_back(std::move(pin));
  }
  return pins;
}

} // namespace

bool is_known_target(std::string_view target) {
  return std::find(KNOWN_TARGETS.begin(), KNOWN_TARGETS.end(), target) != KNOWN_TARGETS.end();
}

Error invalid(std::string message) {
  return Error(ErrorKind::InvalidInput, std::move(message));
}

bool is_sha256(std::string_view text) {
  return is_lower_hex(text, 64);
}

Result<UrlParts> parse_url(std::string_view text) {
  auto url = Url::parse(text);
  // Only the parser's message is kept; the kind becomes invalid input whatever the parser gave.
  if (!url) return fail(invalid(url.error().message));
  UrlParts parts;
  parts.scheme = url->scheme();
  parts.host = url->host_text();
  // The parser keeps user info only when it is not empty.
  if (!url->username().empty()) parts.user = url->username();
  if (!url->password().empty()) parts.password = url->password();
  // Outside the query and fragment neither character may stand unencoded in an absolute URL, so
  // their presence anywhere marks one, even an empty one.
  parts.has_query = text.find('?') != std::string_view::npos || url->query().has_value();
  parts.has_fragment = text.find('#') != std::string_view::npos || url->fragment().has_value();
  return parts;
}

bool is_plain_https(const UrlParts& url) {
  // An empty user name passes, but a password fails even when empty. The scheme is compared as it
  // stands, so parts built by hand need it in lower case.
  return url.scheme == "https" && !url.host.empty() && (!url.user || url.user->empty()) &&
         !url.password && !url.has_query && !url.has_fragment;
}

Status Artifact::validate() const {
  // Parsed before the other rules, so a malformed url gives its own message even when other
  // members are wrong too.
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error());
  if (!is_plain_id(id) || !is_known_target(target) || !is_plain_https(*parsed) || size < 1 ||
      size > MAX_ARTIFACT_SIZE || !is_sha256(sha256) || is_blank(license))
    return fail(invalid(ARTIFACT_INVALID));
  return {};
}

Result<Catalog> Catalog::from_artifacts(std::vector<Artifact> artifacts) {
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (auto ok = artifacts[i].validate(); !ok) return fail(ok.error());
    // Comparing with the earlier entries alone still covers every pair. Only id and target
    // together must be unique: one id may appear for both linux-x64 and win-x64.
    for (std::size_t j = 0; j < i; ++j)
      if (artifacts[j].id == artifacts[i].id && artifacts[j].target == artifacts[i].target)
        return fail(invalid("duplicate prerequisite target"));
  }
  return Catalog{std::move(artifacts), {}};
}

Result<Catalog> Catalog::from_json(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail(invalid(json_fault(text)));

  auto rows = doc.is_object() ? doc.find("artifacts") : doc.end();
  // A text such as [] is valid JSON but no object, and is reported like an object without the
  // member. An empty artifacts list is accepted.
  if (!doc.is_object() || rows == doc.end() || !rows->is_array())
    return fail(invalid("missing artifacts"));
  std::vector<Artifact> artifacts;
  for (const auto& row : *rows) {
    auto artifact = read_artifact(row);
    if (!artifact) return fail(artifact.error());
    artifacts.push_back(std::move(*artifact));
  }
  // Artifacts are judged before the pins are read, so with faults in both the caller gets the
  // artifact's error.
  auto catalog = from_artifacts(std::move(artifacts));
  if (!catalog) return fail(catalog.error());

  // The member is optional: without it the list stays empty and pin_for answers nullptr for every
  // target.
  if (auto runtime = doc.find("runtime"); runtime != doc.end()) {
    auto pins = read_pins(*runtime);
    if (!pins) return fail(pins.error());
    catalog->runtime_pins = std::move(*pins);
  }
  return catalog;
}

const RuntimePin* Catalog::pin_for(std::string_view target) const {
  // The pointer leads into this catalog's own vector, so it is valid only while the catalog lives
  // and its pins are unchanged.
  for (const auto& pin : runtime_pins)
    if (pin.target == target) return &pin;
  return nullptr;
}

} // namespace pelmora::prerequisites
