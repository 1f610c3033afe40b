#pragma once
// The one error type of the shell. Every fallible operation returns Result<T> (std::expected).
// Decisions are made by kind, never by message text.

#include <expected>
#include <string>
#include <string_view>

namespace pelmora {

// The fixed list of input/output kinds. errno values map onto it in exactly one place
// (kind_from_errno); errors the shell raises itself pick the kind that fits.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  StorageFull,
  Interrupted,
  UnexpectedEof,
  Other,
};

// A short stable name for a kind ("not found", "would block", …), for notes and tests.
std::string_view kind_name(ErrorKind kind);

ErrorKind kind_from_errno(int errnum);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  // An error of the kind errnum maps to, with the system's text for it ("No such file or directory").
  static Error from_errno(int errnum);
  // The same with a context in front: "<context>: <system text>".
  static Error from_errno(int errnum, std::string_view context);

  // The same kind, with a fixed prefix in front of the message ("cannot clear the old UI secret: ").
  [[nodiscard]] Error prefixed(std::string_view prefix) const;

  [[nodiscard]] bool is(ErrorKind k) const { return kind == k; }
};

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// The current errno as an error, optionally with a context in front.
std::unexpected<Error> fail_errno(std::string_view context = {});

} // namespace pelmora
