#pragma once
// Runs tests/fakes/holder_double.py, a loopback port holder that answers the holder proof with
// Python's hmac, for one test; its mode can be switched between connections.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace pelmora::testing {

class HolderDouble {
public:
  explicit HolderDouble(const std::string& key, std::string_view mode = "proof");
  ~HolderDouble();
  HolderDouble(const HolderDouble&) = delete;
  HolderDouble& operator=(const HolderDouble&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Later connections are answered in `mode` (see the fake); returns once the double took it.
  void set_mode(std::string_view mode);

private:
  std::string read_line();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace pelmora::testing
