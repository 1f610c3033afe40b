/*
 * Turns the updater section, already parsed as JSON, into a Config or into the message of the
 * first check that fails. The object and array forms are both reduced to one table of pointers, so
 * each value is converted in one place whichever form it came in. The pointers borrow from the
 * section and are used only while it is being read. Endpoints are judged last, once the list and
 * the flag that relaxes the rule are both known. The helpers pass plain messages up, and the
 * public entry point wraps them as InvalidData.
 */
#include "update/config.h"

#include <array>
#include <string_view>

namespace pelmora::updater::config {
namespace {

using Json = nlohmann::json;
using reader::Read;

// A setting and its other name (empty when it has one).
struct Key {
  std::string_view name;
  std::string_view other;
};

constexpr Key INSECURE_TRANSPORT = {"dangerousInsecureTransportProtocol",
                                    "dangerous-insecure-transport-protocol"};
constexpr Key INVALID_CERTS = {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"};
constexpr Key INVALID_HOSTNAMES = {"dangerousAcceptInvalidHostnames",
                                   "dangerous-accept-invalid-hostnames"};
constexpr Key ENDPOINTS = {"endpoints", ""};
constexpr Key PUBKEY = {"pubkey", ""};
constexpr Key WINDOWS = {"windows", ""};
constexpr Key INSTALLER_ARGS = {"installerArgs", "installer-args"};
constexpr Key INSTALL_MODE = {"installMode", "install-mode"};

// The position of a name is the value of its enumerator, because install_mode casts the index:
// "quiet" at 1 becomes Quiet. The order here and in WindowsUpdateInstallMode must change together.
constexpr std::array<std::string_view, 3> MODE_NAMES = {"basicUi", "quiet", "passive"};

// The value of a setting under either of its names, or null when absent. Both names at once is a
// repeated field, named by the first.
Read<const Json*> setting(const Json& object, const Key& key) {
  const auto a = object.find(key.name);
  // A key with a single name skips the second lookup, so a member of the section whose own key is
  // empty is never taken for it.
  const auto b = key.other.empty() ? object.end() : object.find(key.other);
  // Having both names is refused even when their values agree or one of them is null.
  if (a != object.end() && b != object.end())
    return std::unexpected(reader::duplicate_field(key.name));
  // The pointer leads into `object`, not to a copy. A setting present with the value null gives a
  // non-null pointer, so callers can tell it from an absent one.
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  return nullptr;
}

// Accepts the variant as text or as an object with one key: "quiet" and {"quiet": null} both give
// Quiet. Names match exactly, so "Quiet" is an unknown variant.
Read<WindowsUpdateInstallMode> install_mode(const Json& value) {
  const auto by_name = [](std::string_view name) -> Read<WindowsUpdateInstallMode> {
    for (std::size_t i = 0; i < MODE_NAMES.size(); ++i)
      if (name == MODE_NAMES[i]) return static_cast<WindowsUpdateInstallMode>(i);
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected one of `basicUi`, `quiet`, `passive`");
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The enum as an object: its single key names the variant, which carries nothing.
    if (value.size() != 1)
      return std::unexpected(reader::invalid_value("map", "map with a single key"));
    // The name is judged before the value under it, so {"loud": 1} is reported as an unknown
    // variant, not as a wrong type.
    auto mode = by_name(value.begin().key());
    if (!mode) return mode;
    if (!value.begin().value().is_null())
      return std::unexpected(reader::invalid_type(value.begin().value(), "unit"));
    return mode;
  }
  return std::unexpected(reader::invalid_type(value, "string or map"));
}

// Reads the Windows settings from an array by position or from an object by name. Whatever is left
// out keeps its default: [["/S"]] sets the arguments and leaves the mode Passive.
Read<WindowsConfig> windows_config(const Json& value) {
  WindowsConfig windows;
  if (value.is_array()) {
    if (auto bad = reader::array_length(value, 0, 2, "WindowsConfig")) return std::unexpected(*bad);
    if (value.size() > 0) {
      auto args = deserialize_os_string(value[0]);
      if (!args) return std::unexpected(args.error());
      windows.installer_args = std::move(*args);
    }
    if (value.size() > 1) {
      auto mode = install_mode(value[1]);
      if (!mode) return std::unexpected(mode.error());
      windows.install_mode = *mode;
    }
    return windows;
  }
  if (!value.is_object())
    return std::unexpected(reader::invalid_type(value, "struct WindowsConfig"));
  // Both settings are looked up before either is converted, so a mode given under two names is
  // reported ahead of malformed arguments.
  auto args = setting(value, INSTALLER_ARGS);
  if (!args) return std::unexpected(args.error());
  auto mode = setting(value, INSTALL_MODE);
  if (!mode) return std::unexpected(mode.error());
  // Only an absent setting is skipped here. An explicit null goes on to the conversion and fails
  // there, since it is not an array.
  if (*args) {
    auto list = deserialize_os_string(**args);
    if (!list) return std::unexpected(list.error());
    windows.installer_args = std::move(*list);
  }
  if (*mode) {
    auto m = install_mode(**mode);
    if (!m) return std::unexpected(m.error());
    windows.install_mode = *m;
  }
  return windows;
}

// Keeps the configured order. One bad element fails the whole list, and an empty array gives an
// empty list.
Read<std::vector<Url>> endpoint_list(const Json& value) {
  if (!value.is_array()) return std::unexpected(reader::invalid_type(value, "a sequence"));
  std::vector<Url> endpoints;
  for (const auto& element : value) {
    auto url = reader::absolute_url(element);
    if (!url) return std::unexpected(url.error());
    endpoints.push_back(std::move(*url));
  }
  return endpoints;
}

// The six values in their order, each present (the array form) or absent (null pointer).
struct Values {
  // Slots 0 to 2 are the three danger flags in the order of Config, 3 the endpoints, 4 the public
  // key and 5 the Windows settings. read_values relies on these positions.
  std::array<const Json*, 6> at = {};
};

Read<Config> read_values(const Values& v) {
  Config config;
  // Same order as slots 0 to 2, so the loop can write flag i from slot i. An absent flag keeps its
  // default, false.
  bool* flags[] = {&config.dangerous_insecure_transport_protocol,
                   &config.dangerous_accept_invalid_certs,
                   &config.dangerous_accept_invalid_hostnames};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v.at[i]) continue;
    auto flag = reader::boolean(*v.at[i]);
    if (!flag) return std::unexpected(flag.error());
    *flags[i] = *flag;
  }
  if (v.at[3]) {
    auto endpoints = endpoint_list(*v.at[3]);
    if (!endpoints) return std::unexpected(endpoints.error());
    config.endpoints = std::move(*endpoints);
  }
  if (v.at[4]) {
    auto pubkey = reader::text(*v.at[4]);
    if (!pubkey) return std::unexpected(pubkey.error());
    config.pubkey = std::move(*pubkey);
  }
  // In the object form "windows": null arrives as a pointer to a null value, and it means the same
  // as leaving the setting out.
  if (v.at[5] && !v.at[5]->is_null()) {
    auto windows = windows_config(*v.at[5]);
    if (!windows) return std::unexpected(windows.error());
    config.windows = std::move(*windows);
  }
  // Checked after the conversions, so a malformed value is reported before a missing key:
  // {"endpoints": 5} fails on the type of the endpoints, not on the absent pubkey.
  if (!v.at[4]) return std::unexpected(reader::missing_field(PUBKEY.name));
  return config;
}

Read<Config> read_config(const Json& section) {
  Values values;
  if (section.is_array()) {
    // The array form has no names to show what was left out, so exactly six elements are needed.
    // This also makes the indexing below valid.
    if (auto bad = reader::array_length(section, 6, 6, "Config")) return std::unexpected(*bad);
    for (std::size_t i = 0; i < 6; ++i)
      values.at[i] = &section[i];
    // Null stands for "none" only where a value is optional.
    if (values.at[5]->is_null()) values.at[5] = nullptr;
  } else if (section.is_object()) {
    // The order must be that of the slots in Values, since key i fills slot i.
    const Key* keys[] = {&INSECURE_TRANSPORT, &INVALID_CERTS, &INVALID_HOSTNAMES,
                         &ENDPOINTS,          &PUBKEY,        &WINDOWS};
    // Every key is looked up before any value is converted, so a repeated setting takes precedence
    // over a malformed one.
    for (std::size_t i = 0; i < 6; ++i) {
      auto value = setting(section, *keys[i]);
      if (!value) return std::unexpected(value.error());
      values.at[i] = *value;
    }
  } else {
    return std::unexpected(reader::invalid_type(section, "struct Config"));
  }
  auto config = read_values(values);
  if (!config) return config;
  if (auto valid =
          validate_endpoints(config->endpoints, config->dangerous_insecure_transport_protocol);
      !valid)
    return std::unexpected(valid.error().text());
  return config;
}

} // namespace

Result<Config> Config::from_json(const nlohmann::json& section) {
  auto config = read_config(section);
  if (!config) return fail(ErrorKind::InvalidData, std::move(config.error()));
  return std::move(*config);
}

UpdateResult<void> validate_endpoints(const std::vector<Url>& endpoints,
                                      bool dangerous_insecure_transport_protocol) {
  // With the flag set the loop is skipped altogether, so any scheme passes, not just http.
  if (dangerous_insecure_transport_protocol) return {};
  for (const auto& endpoint : endpoints)
    if (endpoint.scheme() != "https")
      return std::unexpected(error::Error(error::Kind::InsecureEndpoint));
  return {};
}

// Serves both forms of the Windows settings. Elements keep their order, and the first one that
// cannot be read as text fails the whole list.
reader::Read<std::vector<std::string>> deserialize_os_string(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(reader::invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  for (const auto& element : value) {
    auto text = reader::text(element);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  return texts;
}

} // namespace pelmora::updater::config
