#include "provision/data_dir.h"

#include "base/platform_words.h"

#include <cstdlib>

namespace pelmora::bootstrap {

namespace {

// An environment folder counts only as an absolute path: a relative one would move with the
// working folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

} // namespace

std::optional<std::filesystem::path> data_dir() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_DATA_HOME");
  if (!base) {
    if (auto home = absolute_env("HOME")) base = *home / ".local" / "share";
  }
  if (!base) return std::nullopt;
  return *base / platform_words::BUNDLE_ID;
}

} // namespace pelmora::bootstrap
