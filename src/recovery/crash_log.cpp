#include "recovery/crash_log.h"

#include "base/file_io.h"

#include <string>

namespace pelmora::recovery {

CrashHook guard(std::filesystem::path data, CrashHook previous) {
  return [data = std::move(data), previous = std::move(previous)](const std::string& description) {
    try {
      // Through a fresh file renamed over the old one: whatever stood at the name (a link, a
      // FIFO) is replaced, never written through.
      (void)replace_file(data / "shell-crash.log", description + "\n", Flush::No, 0666);
    } catch (...) {
      // Out of memory while building the text: the previous hook still runs.
    }
    if (previous) previous(description);
  };
}

} // namespace pelmora::recovery
