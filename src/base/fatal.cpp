/*
 * Raises fatal errors as exceptions, turns a caught one into text and passes that text to one
 * process-wide hook. The hook sits in a function-local static behind a mutex, and an empty
 * function given to set_crash_hook is stored as the default one.
 */
#include "base/fatal.h"

#include <cstdio>
#include <mutex>

namespace pelmora {

namespace {

void default_hook(const std::string& description) {
  std::fprintf(stderr, "pelmora: %s\n", description.c_str());
}

std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}

CrashHook& hook_slot() {
  static CrashHook hook = default_hook;
  return hook;
}

} // namespace

void fatal(std::string message, std::source_location where) {
  throw FatalError(std::move(message), where);
}

// `error` must not be null. Rethrowing is how the type is learned, and FatalError is tried first
// because it is also a std::exception.
std::string describe_fatal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    std::string out = e.where().file_name();
    out += ':';
    out += std::to_string(e.where().line());
    out += ':';
    out += std::to_string(e.where().column());
    const char* msg = e.what();
    if (msg != nullptr && *msg != '\0') {
      out += ": ";
      out += msg;
    }
    return out;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fatal error";
  }
}

CrashHook take_crash_hook() {
  std::lock_guard lock(hook_lock());
  CrashHook previous = std::move(hook_slot());
  // A moved-from std::function has no specified content, so the slot is refilled under the same
  // lock.
  hook_slot() = default_hook;
  return previous ? previous : CrashHook(default_hook);
}

void set_crash_hook(CrashHook hook) {
  std::lock_guard lock(hook_lock());
  hook_slot() = hook ? std::move(hook) : CrashHook(default_hook);
}

void report_fatal(const std::exception_ptr& error) noexcept {
  try {
    std::string description = describe_fatal(error);
    CrashHook hook;
    {
      // The hook is copied under the lock and run without it, so a hook may itself call
      // set_crash_hook without deadlocking.
      std::lock_guard lock(hook_lock());
      hook = hook_slot();
    }
    hook(description);
  } catch (...) {
    // A hook that fails has nowhere left to report to.
  }
}

} // namespace pelmora
