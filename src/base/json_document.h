#pragma once
// Strict JSON reading: nlohmann::json without exceptions, with the keys that an object repeats
// recorded (the value keeps the last of them, as nlohmann does), so that readers which must refuse
// a repeated key can.

#include "base/error.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

struct JsonDocument {
  struct RepeatedKey {
    std::string object; // JSON pointer of the object ("" for the top level, "/platforms/a~1b")
    std::string key;
  };

  nlohmann::json value;
  std::vector<RepeatedKey> repeated_keys; // in the order met, each repeat once per extra use

  // Whether the object at `object_pointer` holds `key` more than once.
  [[nodiscard]] bool repeated(std::string_view object_pointer, std::string_view key) const;
};

// Nesting deeper than this is refused: deeper values could exhaust the stack of the recursive
// code that copies, compares and writes JSON values.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses one JSON text (RFC 8259, nothing after it but white space). Fails with InvalidData and the
// JSON reader's message when the text is not JSON or nests deeper than JSON_MAX_DEPTH.
Result<JsonDocument> parse_json_document(std::string_view text);

// The JSON pointer of `key` inside the object at `object_pointer` ("~" and "/" escaped).
std::string json_pointer_child(std::string_view object_pointer, std::string_view key);

} // namespace pelmora
