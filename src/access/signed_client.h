#pragma once
// The shell's signed client of the local wizard service. Every request carries a MAC under the
// wizard secret over a fresh nonce and the current time; the shell believes an answer only when it
// carries a MAC under the same secret over that nonce, the status and the body. The service answers
// a time it does not accept with a signed clock refusal, after which the exchange is tried once
// more with the service's time. Each exchange is one TCP connection with "Connection: close"; every
// wait and the answer's size are bounded. Exchanges block; call them from worker threads only.
//
// A proven answer also updates the account status (access/account_status.h) and QUICK_ASKED.
// Nothing here logs: neither secret nor any MAC ever reaches a log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// The wizard service's port on 127.0.0.1.
inline constexpr std::uint16_t WIZARD_PORT = 18090;

// The port the shell's own threads reach the wizard service on: WIZARD_PORT, unless the start of
// the shell named another (tests point the shell at a double); set before those threads start.
std::uint16_t wizard_service_port();
void use_wizard_service_port(std::uint16_t port);

// The view's "quick_asked" of the last proven answer: the service asks for a quick unlock.
extern std::atomic<bool> QUICK_ASKED;

// The outcome of one signed exchange.
struct ExchangeResult {
  enum class Kind : std::uint8_t {
    Ok,        // a proven answer; `step` holds its gate step
    NoAnswer,  // nothing came back in time (or no nonce, clock, connection or write)
    BadAnswer, // bytes came back but failed a check, or the clock was refused twice
  };
  Kind kind = Kind::NoAnswer;
  std::string step;

  static ExchangeResult ok(std::string step) { return {Kind::Ok, std::move(step)}; }
  static ExchangeResult no_answer() { return {Kind::NoAnswer, {}}; }
  static ExchangeResult bad_answer() { return {Kind::BadAnswer, {}}; }
  [[nodiscard]] bool is_ok() const { return kind == Kind::Ok; }
  bool operator==(const ExchangeResult&) const = default;
};

// The requests the shell makes, each with its time limit for the answer. `os_auth` requests go
// through shell_post, the others through ask_wizard_with.
struct WizardRoute {
  std::string_view method;
  std::string_view path;
  std::chrono::seconds limit;
  bool os_auth;
};
namespace wizard_routes {
using std::chrono::seconds;
inline constexpr WizardRoute GATE_POLL{"GET", "/api/gate", seconds(5), false};
inline constexpr WizardRoute ACCOUNT_CHECK{"GET", "/api/state", seconds(45), false};
inline constexpr WizardRoute WINDOW_HIDDEN{"POST", "/api/window-hidden", seconds(5), false};
// Body: update_ready_body(version).
inline constexpr WizardRoute UPDATE_READY{"POST", "/api/update/ready", seconds(10), true};
// Body: an object with "availability".
inline constexpr WizardRoute OS_AUTH{"POST", "/api/os-auth", seconds(30), true};
// Body: "{}".
inline constexpr WizardRoute QUICK_UNLOCK{"POST", "/api/quick-unlock", seconds(30), true};
} // namespace wizard_routes

// {"version":"<version>"} for the update-ready notice.
std::string update_ready_body(std::string_view version);

// A request without a body of the caller's: GET, or POST with the empty object "{}".
ExchangeResult ask_wizard_with(std::uint16_t port, std::string_view wizard_secret,
                               std::string_view method, std::string_view path,
                               std::chrono::milliseconds limit);

// A POST with a JSON body and the "x-pelmora-os-auth" header under the quick-unlock key.
ExchangeResult shell_post(std::uint16_t port, std::string_view wizard_secret,
                          std::string_view quick_unlock_key, std::string_view path,
                          std::string_view body, std::chrono::milliseconds limit);

// The wire text of an ask_wizard_with request, MAC included.
std::string wizard_request(std::uint16_t port, std::string_view wizard_secret,
                           std::string_view nonce, std::string_view timestamp,
                           std::string_view method, std::string_view path);

// The wire text of a shell_post request, both MACs included.
std::string shell_request(std::uint16_t port, std::string_view wizard_secret,
                          std::string_view quick_unlock_key, std::string_view nonce,
                          std::string_view timestamp, std::string_view path, std::string_view body);

// The request MAC: request label, nonce, timestamp, method, path, content type and the SHA-256 hex
// of the body, joined by line feeds, under the wizard secret.
std::string request_mac(std::string_view wizard_secret, std::string_view nonce,
                        std::string_view timestamp, std::string_view method, std::string_view path,
                        std::string_view content_type, std::string_view body);

// The answer MAC: response label, the request's nonce, the status in decimal and the body, joined
// by line feeds, under `key`.
std::string response_mac(std::string_view key, std::string_view nonce, std::uint16_t status,
                         std::string_view body);

// The gate step of a proven "200 OK" answer to the request with `nonce`; none when any check fails.
std::optional<std::string> parse_answer(std::string_view wizard_secret, std::string_view nonce,
                                        std::string_view answer);

// The service's clock in milliseconds since the epoch from a proven clock refusal; none otherwise.
std::optional<std::uint64_t> clock_refusal(std::string_view wizard_secret, std::string_view nonce,
                                           std::string_view answer);

} // namespace pelmora
