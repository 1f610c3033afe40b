#pragma once
// Semantic versions (major.minor.patch, an optional pre-release and optional build metadata) and
// their order.

#include "base/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;   // dot-separated identifiers after "-", empty when none
  std::string build; // dot-separated identifiers after "+", empty when none

  // Reads exactly "major.minor.patch[-pre][+build]": numbers without leading zeros that fit in 64
  // bits, identifiers of ASCII letters, digits and "-", numeric pre-release identifiers without
  // leading zeros. Nothing is trimmed. Fails with InvalidInput and a message that says what was
  // wrong and where.
  static Result<SemVer> parse(std::string_view text);

  // The canonical text, which parse() reads back to an equal version.
  [[nodiscard]] std::string to_string() const;

  // Equal only when every part, build metadata included, is the same.
  friend bool operator==(const SemVer&, const SemVer&) = default;
  // Precedence first; build metadata breaks the tie, so that the order is total and agrees with
  // ==: identifiers left to right, numeric ones by value (fewer leading zeros first on a tie),
  // numeric below alphanumeric, alphanumeric ones by ASCII, a shorter list below a longer one that
  // it begins; no build metadata ranks below any.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// Semantic-versioning precedence: major, minor and patch as numbers; then a version without a
// pre-release ranks above any with one; pre-release identifiers compare left to right, numeric
// ones by value, numeric below alphanumeric, alphanumeric ones by ASCII, and a shorter list ranks
// below a longer one that it begins. Build metadata is ignored.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

} // namespace pelmora
