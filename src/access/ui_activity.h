#pragma once
// The UI gateway's activity answer: how long the loopback UIs have been idle and after how many
// idle minutes the account is to be locked. The idle check asks for it with GET "/ui-activity",
// carrying the UI secret as the "pelmora_ui" cookie, on one bounded loopback connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// The UI gateway's port on 127.0.0.1.
inline constexpr std::uint16_t UI_GATEWAY_PORT = 8787;
// The most of an activity answer that is read.
inline constexpr std::size_t ACTIVITY_ANSWER_BOUND = 16'384;

struct Activity {
  std::uint64_t idle_seconds = 0; // since the last activity in the loopback UIs
  std::uint64_t minutes = 0;      // the idle-lock time; 0 turns the idle lock off
  bool operator==(const Activity&) const = default;
};

// Reads an answer: "HTTP/1.1 200 " or "HTTP/1.0 200 " as its first 13 bytes, then the body after
// the first empty line, whose text from its first "{" to its last "}" must be a JSON object with
// "idle_seconds" and "minutes" both non-negative integers that fit in 64 bits.
std::optional<Activity> parse_activity(std::string_view text);

struct ActivityLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds write{2000};
  // The whole answer must have arrived within this time.
  std::chrono::milliseconds read{5000};
};

// One ask of the gateway on 127.0.0.1:`port`: none when it cannot be reached, the request cannot
// be written, or the answer (at most ACTIVITY_ANSWER_BOUND bytes, decoded as UTF-8 with ill-formed
// sequences replaced) does not parse. Blocks; call it from a worker thread.
std::optional<Activity> ask_activity(std::uint16_t port, std::string_view ui_secret,
                                     const ActivityLimits& limits = {});

// Whether the idle lock is due: the lock is on (minutes above 0) and both the idle time and the
// time a product window has been on screen have reached minutes × 60 seconds.
bool idle_lock_due(const Activity& activity, std::uint64_t shown_seconds);

} // namespace pelmora
