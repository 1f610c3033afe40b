#include "provision/runtime_selection.h"

#include "base/file_io.h"
#include "base/platform_words.h"
#include "provision/catalog.h"
#include "provision/data_dir.h"
#include "provision/runtime_activate.h"
#include "recovery/events_log.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora::bootstrap {

namespace fs = std::filesystem;

namespace {

constexpr const char* MARKER = "runtime-check-failed";
constexpr const char* CHECK_LOG = "runtime-check.log";

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing separator shows as an empty last element; "." after the first one names nothing.
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

} // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

std::optional<fs::path> selected_runtime() {
  auto data = data_dir();
  if (!data) return std::nullopt;

  // Any object at the marker's name counts, a link or a folder too, so it is looked up without
  // following a link. A lookup that fails for another reason than absence goes on to the selection.
  const fs::path marker = *data / MARKER;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) {
    // unlink, not a folder removal: a marker that cannot go opens setup again at the next start.
    (void)::unlink(marker.c_str());
    recovery::append_note(*data / CHECK_LOG, "marker taken: this start opens setup");
    return std::nullopt;
  }

  auto catalog = prerequisites::Catalog::from_json(prerequisites::compiled_catalog_text());
  if (!catalog) return std::nullopt;
  auto selected =
      runtime_activate::selected_runtime(*catalog, platform_words::RUNTIME_TARGET, *data);
  if (!selected) return std::nullopt;
  return *selected;
}

std::optional<fs::path> installed_runtime(runtime_extract::Priority priority) {
  auto data = data_dir();
  if (!data) return std::nullopt;
  auto catalog = prerequisites::Catalog::from_json(prerequisites::compiled_catalog_text());
  if (!catalog) return std::nullopt;
  auto runtime = runtime_activate::launchable_runtime(*catalog, platform_words::RUNTIME_TARGET,
                                                      *data, priority);
  if (!runtime || !*runtime) return std::nullopt;
  runtime_activate::release_installed_archives(*catalog, platform_words::RUNTIME_TARGET, *data);
  return *runtime;
}

bool verify_selected(const fs::path& selected) {
  auto installed = installed_runtime(runtime_extract::Priority::Low);
  return installed && same_path(*installed, selected);
}

Status record_failed_check() {
  auto data = data_dir();
  if (!data) return fail(ErrorKind::Other, "no app data directory");
  if (auto s = write_file(*data / MARKER, ""); !s) return s;
  recovery::append_note(*data / CHECK_LOG, "check failed: marker written");
  return {};
}

Status clear_failed_check_in(const fs::path& folder) {
  if (::unlink((folder / MARKER).c_str()) == 0 || errno == ENOENT) return {};
  return fail_errno();
}

} // namespace pelmora::bootstrap
