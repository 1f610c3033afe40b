/*
 * Finds the home and data folders from the environment, with the password database as a fallback
 * for the home alone, and keeps one process-wide pair of paths under a mutex that maps a named
 * data folder to its resolved one.
 */
#include "platform/user_folders.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pelmora::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as absent, so callers go on to their next source.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

struct Settled {
  std::filesystem::path named;
  std::filesystem::path resolved;
};
std::mutex settled_mutex;
std::optional<Settled> settled;

} // namespace

void settle_data_folder(const std::filesystem::path& named, const std::filesystem::path& resolved) {
  std::lock_guard lock(settled_mutex);
  settled = Settled{named, resolved};
}

std::filesystem::path settled_data_folder(const std::filesystem::path& named) {
  std::lock_guard lock(settled_mutex);
  // Compares the paths without asking the file system: with /a/b settled, /a/./b comes back
  // unchanged.
  if (settled && settled->named == named) return settled->resolved;
  return named;
}

std::optional<std::filesystem::path> user_home() {
  if (auto home = absolute_env("HOME")) return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the path must be copied out before returning.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_data_root() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  // Only an absolute $HOME names the data root: without one there is no usable user folder, and the
  // shell runs without a data folder rather than guess one.
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

} // namespace pelmora::platform
