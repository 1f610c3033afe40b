/*
 * Builds a fixed list of candidate folders and tries to remove each in turn, going on past
 * failures and returning the paths that stayed. File system errors are not thrown; the returned
 * list is the sole report.
 */
#include "recovery/legacy_stores.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelmora::window_storage {

namespace {

// Fixed text, not read from the configuration: these are the folders earlier versions used.
constexpr const char* LEGACY_BUNDLE_ID = "com.talvero.shell";

bool remove_store(const std::filesystem::path& store) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder takes the unlink branch below. Errors
  // other than ENOENT, such as a denied parent folder, count as left behind.
  if (::lstat(store.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(store, ec);
    return !ec;
  }
  return ::unlink(store.c_str()) == 0;
}

} // namespace

std::vector<std::filesystem::path> legacy_stores(const std::filesystem::path& data,
                                                 const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> stores{data / "EBWebView"};
  if (home) {
    for (const char* area : {"WebKit", "Caches", "HTTPStorages"})
      stores.push_back(*home / "Library" / area / LEGACY_BUNDLE_ID);
  }
  return stores;
}

std::vector<std::filesystem::path>
delete_legacy_stores(const std::filesystem::path& data,
                     const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> left;
  for (auto& store : legacy_stores(data, home)) {
    if (!remove_store(store)) left.push_back(std::move(store));
  }
  return left;
}

} // namespace pelmora::window_storage
