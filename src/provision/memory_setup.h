#pragma once
// The person's memory settings: which memory features of the assistant are on. They belong to the
// signed-in account and live in its account space: "setup/memory-setup.json" (a regular file of at
// most 2,048 bytes with one link, mode 0600, always replaced whole) beside the local memory vault
// "pelmora-vault" with "notes" and "graphify-out" (all 0700). Nothing is held between calls: each
// reads the account space, the file and the folders afresh.

#include "base/error.h"
#include "base/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::platform {
class App;
}

namespace pelmora {

struct MemoryPreferences {
  std::uint8_t schema_version = 1; // "schemaVersion": only 1 is accepted
  bool short_term = true;          // "shortTerm"
  bool long_term = true;           // "longTerm"
  bool auto_read = true;           // "autoRead"
  bool auto_write = true;          // "autoWrite"
  bool nightly_learning = true;    // "nightlyLearning"
  bool obsidian = true;            // "obsidian"
  bool graphify = true;            // "graphify": its output folder is "graphify-out" in the vault
  friend bool operator==(const MemoryPreferences&, const MemoryPreferences&) = default;

  // The rules, in order; the first broken one is an invalid-input error with its fixed text.
  [[nodiscard]] Status validate() const;

  // An object with exactly the eight keys, each once and of its type, or an array of the eight
  // values in table order. Nothing else is a record (none).
  static std::optional<MemoryPreferences> from_json(const nlohmann::json& value);
  // The same from a text, where a repeated key also refuses it.
  static std::optional<MemoryPreferences> from_text(std::string_view text);
  // The compact object with the keys in table order.
  [[nodiscard]] std::string to_text() const;
  // The object with the eight keys (nlohmann keeps them in ascending byte order).
  [[nodiscard]] nlohmann::json to_json() const;
};

namespace memory_setup {

inline constexpr std::uintmax_t FILE_LIMIT = 2048;

// "<account space>/setup". With `create`, a missing account space (one level) and "setup" are
// made 0700; without it nothing is made. Folders that exist keep their modes.
Result<std::filesystem::path> settings_folder(const std::filesystem::path& account_space,
                                              bool create);

// Absent (none), present (its identity) or an error: a non-regular or oversized file, or one with
// a second hard link, is refused. The final link is not followed.
Result<std::optional<FileIdentity>> validate_file(const std::filesystem::path& path);

struct Loaded {
  MemoryPreferences preferences;
  bool configured = false; // false: no file, the defaults
};

Result<Loaded> load(const std::filesystem::path& data);
Status save(const std::filesystem::path& data, const MemoryPreferences& preferences);
// Makes the vault folders ready (created, or checked and set to 0700); answers the vault path.
Result<std::filesystem::path> initialize_owned_vault(const std::filesystem::path& data);

} // namespace memory_setup

namespace bootstrap {

// The sign-in text while the account space cannot be found, else `fallback`.
std::string memory_error(const std::filesystem::path& data, std::string_view fallback);

// The page commands' bodies: the status answer, or the text the page is given.
std::expected<nlohmann::json, std::string> memory_setup_status(platform::App& app);
std::expected<nlohmann::json, std::string> memory_setup_save(platform::App& app,
                                                             const MemoryPreferences& preferences);

} // namespace bootstrap

} // namespace pelmora
