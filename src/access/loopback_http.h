#pragma once
// One request over one TCP connection to 127.0.0.1: connect within a limit, write the whole request
// within a limit, read the answer until the peer closes, a deadline passes or a size bound is
// reached. No connection is ever reused; the peer is asked to close with "Connection: close".

#include "base/error.h"
#include "base/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

class LoopbackConnection {
public:
  // Connects to 127.0.0.1:port, giving up after `limit`.
  static Result<LoopbackConnection> open(std::uint16_t port, std::chrono::milliseconds limit);

  // Bounds every later blocking write; an error here leaves the socket's default in place.
  Status set_write_limit(std::chrono::milliseconds limit);
  // Writes every byte or fails (a closed peer is an error, never a signal).
  Status write_all(std::string_view bytes);

  // Reads until the peer closes, a read fails, the deadline of the process clock passes, or more
  // than `stop_after` bytes are held; each read takes at most `piece` bytes, so at most
  // stop_after + piece bytes are ever held. What was read before the stop is returned.
  std::string read_until(std::chrono::steady_clock::time_point deadline, std::size_t stop_after,
                         std::size_t piece);

  // Reads until the peer closes, a read fails, the deadline passes or exactly `limit` bytes are
  // held; never holds more.
  std::string read_up_to(std::chrono::steady_clock::time_point deadline, std::size_t limit);

  // The port this end of the connection was bound to.
  Result<std::uint16_t> local_port() const;

  enum class Read { Data, TimedOut, Closed, Failed };
  // One read of at most `piece` bytes appended to `held`, waiting at most `wait` of real time for
  // them: Data when bytes came, TimedOut when none came in time, Closed at the end of the stream,
  // Failed on any other error.
  Read read_once(std::chrono::milliseconds wait, std::size_t piece, std::string& held);

  void close() { fd_.reset(); }

private:
  // One read of at most `piece` bytes appended to `held`, waiting no later than the deadline;
  // false when reading ends (deadline, error, end of stream).
  bool read_piece(std::chrono::steady_clock::time_point deadline, std::size_t piece,
                  std::string& held);
  explicit LoopbackConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

} // namespace pelmora
