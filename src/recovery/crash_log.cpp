#include "recovery/crash_log.h"

#include "base/file_io.h"

#include <string>

namespace pelmora::recovery {

CrashHook guard(std::filesystem::path data, CrashHook previous) {
  return [data = std::move(data), previous = std::move(previous)](const std::string& description) {
    try {
      (void)write_file(data / "shell-crash.log", description + "\n", 0666);
    } catch (...) {
      // Out of memory while building the text: the previous hook still runs.
    }
    if (previous) previous(description);
  };
}

} // namespace pelmora::recovery
