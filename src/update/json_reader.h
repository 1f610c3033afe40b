#pragma once
// The updater engine's JSON reader vocabulary: reading failures of its records (configuration,
// release manifest) are one message each, in these fixed forms.

#include "base/url.h"

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::updater::reader {

// A reading result whose error is the reader's message.
template <class T> using Read = std::expected<T, std::string>;

// How a value is named in messages: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"text\"", "sequence", "map".
std::string unexpected(const nlohmann::json& value);

// "invalid type: <value>, expected <expected>"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: <what>, expected <expected>"
std::string invalid_value(std::string_view what, std::string_view expected);
// "invalid length <found>, expected <expected>"
std::string invalid_length(std::size_t found, std::string_view expected);
// "duplicate field `<name>`"
std::string duplicate_field(std::string_view name);
// "missing field `<name>`"
std::string missing_field(std::string_view name);

// A record given as an array of its values in order: none when the array holds `min` to `max`
// values; else the length message, expecting "struct <record> with <max> elements" for too few
// and "fewer elements in array" for too many.
std::optional<std::string> array_length(const nlohmann::json& array, std::size_t min,
                                        std::size_t max, std::string_view record);

// A JSON string that parses as an absolute URL. The message carries the URL parser's complaint
// but not the text, which may hold a credential.
Read<Url> absolute_url(const nlohmann::json& value);

// A JSON string.
Read<std::string> text(const nlohmann::json& value);

// A JSON boolean.
Read<bool> boolean(const nlohmann::json& value);

} // namespace pelmora::updater::reader
