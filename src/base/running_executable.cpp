#include "base/running_executable.h"

#include <mutex>
#include <system_error>

namespace pelmora {

namespace {

Result<std::filesystem::path> read_own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "cannot find the running executable"));
  return path;
}

// Read during static initialisation, before any thread or update can have touched the file.
const Result<std::filesystem::path> AT_START = read_own_executable();

std::mutex& source_lock() {
  static std::mutex m;
  return m;
}

ExecutableSource& source_slot() {
  static ExecutableSource source;
  return source;
}

} // namespace

Result<std::filesystem::path> running_executable() {
  ExecutableSource source;
  {
    std::lock_guard lock(source_lock());
    source = source_slot();
  }
  if (source) return source();
  return AT_START;
}

void install_executable_source(ExecutableSource source) {
  std::lock_guard lock(source_lock());
  source_slot() = std::move(source);
}

} // namespace pelmora
