/*
 * Turns parsed JSON values into typed results, or into a single message saying what was found and
 * what was expected. The three typed readers test the JSON type first and pass a mismatch through
 * invalid_type, which has unexpected describe the value. The message builders keep no state and
 * can be called in any order.
 */
#include "update/json_reader.h"

namespace pelmora::updater::reader {

std::string unexpected(const nlohmann::json& value) {
  const auto dump = [&] {
    // A strict dump throws on a string that is not valid UTF-8; replacing the bad bytes lets a
    // message be built for any value.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::boolean:
    return "boolean `" + dump() + "`";
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
    return "integer `" + dump() + "`";
  case nlohmann::json::value_t::number_float:
    return "floating point `" + dump() + "`";
  case nlohmann::json::value_t::string:
    // The dump of a string brings its own double quotes, so no backticks are added.
    return "string " + dump();
  case nlohmann::json::value_t::array:
    return "sequence";
  case nlohmann::json::value_t::object:
    return "map";
  default:
    return "byte array";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  return "invalid value: " + std::string(what) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::optional<std::string> array_length(const nlohmann::json& array, std::size_t min,
                                        std::size_t max, std::string_view record) {
  const std::size_t n = array.size();
  // Too few values are reported against the maximum, even where fewer would do: with min 2 and max
  // 3, one value gives "invalid length 1, expected struct … with 3 elements".
  if (n < min)
    return invalid_length(n, "struct " + std::string(record) + " with " + std::to_string(max) +
                                 " elements");
  if (n > max) return invalid_length(n, "fewer elements in array");
  return std::nullopt;
}

Read<Url> absolute_url(const nlohmann::json& value) {
  if (!value.is_string())
    return std::unexpected(invalid_type(value, "a string representing a URL"));
  // get_ref borrows the string without copying it and throws on another type, so the type test has
  // to come first.
  auto url = Url::parse(value.get_ref<const std::string&>());
  if (!url) return std::unexpected(invalid_value(url.error().message, "an absolute URL"));
  return std::move(*url);
}

Read<std::string> text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<bool> boolean(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

} // namespace pelmora::updater::reader
