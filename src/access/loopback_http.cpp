/*
 * Carries one request and its answer over a TCP connection to 127.0.0.1. open connects in
 * non-blocking mode to keep its limit, then makes the socket blocking again; set_write_limit must
 * come before write_all for the writes to be bounded. The bulk readers share read_piece and
 * measure their deadline on the process clock, while open and read_once wait in real time.
 * UniqueFd owns the socket, so an early return closes it.
 */
#include "access/loopback_http.h"

#include "base/clock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace pelmora {

namespace {

// Milliseconds for poll(), rounded up so that a wait never ends before its limit; at least 1.
int poll_millis(std::chrono::nanoseconds left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll() takes a negative timeout as "wait without end", so a passed deadline must not reach it
  // as one.
  if (ms < 1) return 1;
  // A day is 86,400,000 ms, which fits an int; a far larger count would not survive the cast.
  if (ms > 24L * 3600 * 1000) return 24 * 3600 * 1000;
  return static_cast<int>(ms);
}

// Waits for `events` on fd for at most `limit` of real time, retrying after signals.
Result<short> wait_for(int fd, short events, std::chrono::milliseconds limit) {
  // Fixed once, so a wait restarted after a signal gets only the time that is left.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_millis(until - std::chrono::steady_clock::now()));
    // An error or a hang-up also counts as ready; the caller's next socket call tells which it
    // was.
    if (n > 0) return p.revents;
    if (n == 0) return fail(ErrorKind::TimedOut, "timed out");
    if (errno != EINTR) return fail_errno("poll");
    // Needed because poll_millis gives at least 1: without this check, steady signals could
    // stretch the wait past its limit.
    if (std::chrono::steady_clock::now() >= until) return fail(ErrorKind::TimedOut, "timed out");
  }
}

Status set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_errno("fcntl");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail_errno("fcntl");
  return {};
}

} // namespace

Result<LoopbackConnection> LoopbackConnection::open(std::uint16_t port,
                                                    std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // After EINTR the connect goes on in the background, so it is waited for just like EINPROGRESS
    // instead of being called again.
    if (errno != EINPROGRESS && errno != EINTR) return fail_errno("connect");
    auto ready = wait_for(fd.get(), POLLOUT, limit);
    if (!ready) return fail(ready.error());
    // A failed connect makes the socket writable too; SO_ERROR tells success (0) from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail_errno("connect");
    if (err != 0) return fail(Error::from_errno(err, "connect"));
  }
  // write_all relies on blocking sends: in non-blocking mode a full send buffer would fail at once
  // with EAGAIN, and the write limit would have no effect.
  if (auto s = set_blocking(fd.get(), true); !s) return fail(s.error());
  return LoopbackConnection(std::move(fd));
}

Status LoopbackConnection::set_write_limit(std::chrono::milliseconds limit) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // 1500 ms becomes 1 s and 500,000 µs. A limit of zero means no timeout to the socket.
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail_errno("setsockopt");
  return {};
}

Status LoopbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("send");
    }
    // send may take only a part, so the rest goes round again; the write limit applies to each
    // send anew.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool LoopbackConnection::read_piece(std::chrono::steady_clock::time_point deadline,
                                    std::size_t piece, std::string& held) {
  for (;;) {
    // Measured again on each round, so signals do not lengthen the wait.
    auto left = deadline - clock().steady_now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, poll_millis(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const auto before = held.size();
    held.resize(before + piece);
    ssize_t n = ::recv(fd_.get(), held.data() + before, piece, 0);
    // Cut back to what really came; after an error or the end of the stream, held is as it was
    // before.
    held.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Result<std::uint16_t> LoopbackConnection::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail_errno("getsockname");
  if (addr.sin_family != AF_INET) return fail(ErrorKind::InvalidData, "not an IPv4 socket");
  return ntohs(addr.sin_port);
}

LoopbackConnection::Read LoopbackConnection::read_once(std::chrono::milliseconds wait,
                                                       std::size_t piece, std::string& held) {
  auto ready = wait_for(fd_.get(), POLLIN, std::max(wait, std::chrono::milliseconds(1)));
  if (!ready) return ready.error().kind == ErrorKind::TimedOut ? Read::TimedOut : Read::Failed;
  const auto before = held.size();
  held.resize(before + piece);
  // Readiness can be false, and a blocking recv would then outlast `wait`; MSG_DONTWAIT gives
  // EAGAIN instead.
  ssize_t n = ::recv(fd_.get(), held.data() + before, piece, MSG_DONTWAIT);
  held.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return Read::Data;
  if (n == 0) return Read::Closed;
  // Nothing was lost in these cases, so the caller may check its own deadline and read again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::TimedOut;
  return Read::Failed;
}

std::string LoopbackConnection::read_until(std::chrono::steady_clock::time_point deadline,
                                           std::size_t stop_after, std::size_t piece) {
  std::string held;
  // With stop_after 4096 and piece 1024, exactly 4096 held bytes still allow one more read, up to
  // 5120.
  while (held.size() <= stop_after && read_piece(deadline, piece, held)) {
  }
  return held;
}

std::string LoopbackConnection::read_up_to(std::chrono::steady_clock::time_point deadline,
                                           std::size_t limit) {
  constexpr std::size_t PIECE = 4096;
  std::string held;
  // The last piece shrinks to fit: a limit of 10,000 is filled by full reads of 4096, 4096 and
  // 1808.
  while (held.size() < limit && read_piece(deadline, std::min(PIECE, limit - held.size()), held)) {
  }
  return held;
}

} // namespace pelmora
