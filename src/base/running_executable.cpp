/*
 * Answers where the program lies and how it was started from two constants filled from /proc
 * during start-up. An installed source takes precedence over the stored path; the arguments have
 * no such override. A failure to read the path is stored too, and each later call without a source
 * returns that same error.
 */
#include "base/running_executable.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace pelmora {

namespace {

Result<std::filesystem::path> read_own_executable() {
  std::error_code ec;
  // The error_code form does not throw for a failed read; an exception leaving static
  // initialisation would end the program.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value(), "cannot find the running executable"));
  return path;
}

// The NUL-separated words of /proc/self/cmdline.
std::vector<std::string> read_own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    // Each NUL ends a word, so empty arguments are kept and the final NUL adds no extra word.
    const auto end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// Read during static initialisation, before any thread or update can have touched the file.
const Result<std::filesystem::path> AT_START = read_own_executable();
const std::vector<std::string> ARGUMENTS_AT_START = read_own_arguments();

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
    // Copies the source under the lock but calls it after release, so a source may itself install
    // another without deadlock.
    std::lock_guard lock(source_lock());
    source = source_slot();
  }
  if (source) return source();
  return AT_START;
}

const std::vector<std::string>& process_arguments() {
  return ARGUMENTS_AT_START;
}

void install_executable_source(ExecutableSource source) {
  std::lock_guard lock(source_lock());
  source_slot() = std::move(source);
}

} // namespace pelmora
