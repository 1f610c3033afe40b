#pragma once
// Fatal errors: errors that the code meeting them does not handle. They are exceptions that carry their
// source location, caught only at the boundaries (thread bodies, main-thread callbacks, the entry point),
// where they are described and handed to the crash hook.

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace pelmora {

class FatalError : public std::runtime_error {
public:
  FatalError(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  [[nodiscard]] const std::source_location& where() const { return where_; }

private:
  std::source_location where_;
};

// Raises a fatal error at the caller's source location.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// The description of an escaping exception: "<file>:<line>:<column>: <message>" for a FatalError,
// the exception's own text for any other exception, a fixed text for a non-standard one.
std::string describe_fatal(const std::exception_ptr& error);

// The crash hook receives the description of each fatal error, on the thread that met it.
using CrashHook = std::function<void(const std::string& description)>;

// Takes the installed hook out, leaving the default one (prints "pelmora: <description>" to stderr).
CrashHook take_crash_hook();
void set_crash_hook(CrashHook hook);

// Hands a fatal error to the installed crash hook. Never throws.
void report_fatal(const std::exception_ptr& error) noexcept;

} // namespace pelmora
