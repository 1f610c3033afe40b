#pragma once
// A blocking HTTPS client on libcurl for downloads and the updater. It speaks HTTPS only, against
// the system's trust, follows no redirection, never decompresses, ignores proxy settings of the
// environment (a proxy is used only when the caller names one), and streams the answer to a
// receiver as it arrives, so a caller bounds and judges every byte before it keeps it.
//
// One Client owns one connection handle; use it from one thread at a time.

#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::https {

struct Limits {
  // Connecting, TLS handshake included.
  std::chrono::seconds connect{120};
  // No byte of the head or the body for this long ends the exchange (whole seconds; 0 = no limit).
  std::chrono::seconds stall{120};
  // The whole exchange, head and body, to the millisecond (0 = no limit).
  std::chrono::milliseconds overall{0};
};

// The head of an answer. Header names are lower case, values without surrounding white space, in
// the order received.
struct Head {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that (lower-case) name.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct Request {
  std::string url;
  // When set, asks for the bytes from this offset on ("Range: bytes=<from>-").
  std::optional<std::uint64_t> range_from;
  // Further request headers, "Name: value" each.
  std::vector<std::string> headers;
};

// Gets the answer as it arrives. An error returned from either call ends the exchange at once;
// get() then returns that error unchanged.
class Receiver {
public:
  virtual ~Receiver() = default;
  // Once, when the final head is complete (interim 1xx heads are skipped).
  virtual Status on_head(const Head& head) = 0;
  // For each piece of the body, in order, at most 65,536 bytes each.
  virtual Status on_body(std::string_view bytes) = 0;
};

class Client {
public:
  // Fails with kind Other and libcurl's message when the client cannot be built. `proxy`, when not
  // empty, is the absolute URL of a proxy every exchange goes through (schemes http, https,
  // socks4, socks4a, socks5, socks5h; HTTPS to the server is tunnelled through it); another
  // scheme fails with kind InvalidInput.
  static Result<Client> create(Limits limits = {}, std::string_view proxy = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // One GET exchange. Errors:
  // - before the head is complete (connect, TLS, send, head, a stall): kind Other;
  // - while the body arrives: timed out (a stall), connection reset, broken pipe, unexpected end of
  //   file (the body ended short of its announced length) or Other;
  // - whatever the receiver returned.
  // A redirection is an answer like any other: its head reaches the receiver and is never followed.
  Status get(const Request& request, Receiver& receiver);

private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

#ifdef PELMORA_TEST_BUILD
// Test builds only. The host names compiled in as test hosts resolve to 127.0.0.1, and their port
// 443 is carried to this loopback port (the compiled-in default until a test sets another). A
// production build has neither the mapping nor this function.
namespace test_seam {
void set_loopback_port(std::uint16_t port);
std::uint16_t loopback_port();
} // namespace test_seam
#endif

} // namespace pelmora::https
