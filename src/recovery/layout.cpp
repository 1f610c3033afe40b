#include "recovery/layout.h"

#include "base/platform_words.h"
#include "base/running_executable.h"

#include <string>
#include <system_error>

namespace pelmora {

std::filesystem::path plain_path(const std::filesystem::path& path) {
  // The prefix is ASCII, so testing the raw bytes decides as a test of the decoded text would; the
  // rest keeps its bytes exactly, invalid UTF-8 included.
  static constexpr std::string_view verbatim = "\\\\?\\";
  static constexpr std::string_view unc = "UNC\\";
  const std::string& text = path.native();
  if (!text.starts_with(verbatim)) return path;
  std::string_view rest = std::string_view(text).substr(verbatim.size());
  if (rest.starts_with(unc)) return path;
  return std::filesystem::path(std::string(rest));
}

bool is_bundle_path(const std::filesystem::path& path) {
  std::string wanted = ".";
  wanted += platform_words::BUNDLE_EXTENSION;
  return path.extension().native() == wanted;
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

std::optional<std::filesystem::path> app_bundle() {
  auto exe = running_executable();
  if (!exe) return std::nullopt;
  std::optional<std::filesystem::path> folder = *exe;
  for (int level = 0; level < 3 && folder; ++level)
    folder = parent_of(*folder);
  if (!folder || !is_bundle_path(*folder)) return std::nullopt;
  return folder;
}

bool needs_wizard(const std::filesystem::path& data) {
  std::error_code ec;
  return !std::filesystem::is_regular_file(data / "setup.done", ec);
}

} // namespace pelmora
