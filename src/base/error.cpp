/*
 * Builds Error values from errno numbers: kind_from_errno picks the kind and strerror supplies the
 * text. Both from_errno forms and fail_errno end there, so a new errno case changes what all of
 * them report.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pelmora {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::NotFound: return "not found";
  case ErrorKind::PermissionDenied: return "permission denied";
  case ErrorKind::ConnectionRefused: return "connection refused";
  case ErrorKind::ConnectionReset: return "connection reset";
  case ErrorKind::ConnectionAborted: return "connection aborted";
  case ErrorKind::NotConnected: return "not connected";
  case ErrorKind::BrokenPipe: return "broken pipe";
  case ErrorKind::AlreadyExists: return "already exists";
  case ErrorKind::WouldBlock: return "would block";
  case ErrorKind::InvalidInput: return "invalid input";
  case ErrorKind::InvalidData: return "invalid data";
  case ErrorKind::TimedOut: return "timed out";
  case ErrorKind::StorageFull: return "storage full";
  case ErrorKind::Interrupted: return "interrupted";
  case ErrorKind::UnexpectedEof: return "unexpected end of file";
  case ErrorKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind lacks a name.
  return "other";
}

// Numbers without a case, such as ELOOP and ENOTDIR, become Other, so a caller that must tell them
// apart has to look at errno before it is turned into an Error. InvalidData and UnexpectedEof do
// not come from here.
ErrorKind kind_from_errno(int errnum) {
  switch (errnum) {
  case ENOENT: return ErrorKind::NotFound;
  case EACCES:
  case EPERM: return ErrorKind::PermissionDenied;
  case ECONNREFUSED: return ErrorKind::ConnectionRefused;
  case ECONNRESET: return ErrorKind::ConnectionReset;
  case ECONNABORTED: return ErrorKind::ConnectionAborted;
  case ENOTCONN: return ErrorKind::NotConnected;
  case EPIPE: return ErrorKind::BrokenPipe;
  case EEXIST: return ErrorKind::AlreadyExists;
  case EAGAIN: return ErrorKind::WouldBlock; // EWOULDBLOCK is the same value on Linux
  case EINPROGRESS: return ErrorKind::WouldBlock;
  case EINVAL: return ErrorKind::InvalidInput;
  case ETIMEDOUT: return ErrorKind::TimedOut;
  case ENOSPC:
  case EDQUOT: return ErrorKind::StorageFull;
  case EINTR: return ErrorKind::Interrupted;
  default: return ErrorKind::Other;
  }
}

Error Error::from_errno(int errnum) { return Error(kind_from_errno(errnum), std::strerror(errnum)); }

Error Error::from_errno(int errnum, std::string_view context) {
  std::string msg;
  if (!context.empty()) {
    msg.append(context);
    msg.append(": ");
  }
  msg.append(std::strerror(errnum));
  return Error(kind_from_errno(errnum), std::move(msg));
}

Error Error::prefixed(std::string_view prefix) const {
  std::string msg(prefix);
  msg += message;
  return Error(kind, std::move(msg));
}

// Reads errno at this point, so it must be called before anything that may change it, such as a
// cleanup call.
std::unexpected<Error> fail_errno(std::string_view context) {
  return std::unexpected<Error>(Error::from_errno(errno, context));
}

} // namespace pelmora
