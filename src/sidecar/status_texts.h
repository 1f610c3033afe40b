#pragma once
// The supervisor status as the shell reads it ("status --json"), the two steadying steps applied to
// each reading, and the tray texts made from it. A single failed read, or a service that blinks
// unhealthy while its process keeps running, must not make the tray flicker.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora {

// What the status loop keeps between readings for status_after_poll.
struct PollMemory {
  std::string last_good;       // the last reading with a "services" object; kept until replaced
  std::uint32_t bad_polls = 0; // bad readings in a row, saturating
};

// What steady_status remembers of one service.
struct SteadyEntry {
  bool pid_known = false;     // a process id was known at the last healthy reading
  std::uint64_t pid = 0;      // that process id
  std::uint32_t smoothed = 0; // unhealthy readings counted since then (saturating)
};

// Per service name; an entry outlives the service's absence from a reading.
using SteadyMemory = std::map<std::string, SteadyEntry, std::less<>>;

// The status text for this cycle from the status command's output (none when it gave nothing).
// A reading that is JSON with an object under "services" is used and remembered; after a bad one
// the last good reading stands in for two cycles, from the third bad one in a row the empty text.
std::string status_after_poll(const std::optional<std::string>& output, PollMemory& memory);

// Rewrites the first two unhealthy readings of a service whose process kept running (same "pid",
// "running" true, no "violation") to healthy, recomputes "all_healthy" from the services, and
// returns the object as compact JSON. A text that is not an object with a "services" object
// comes back unchanged.
std::string steady_status(std::string_view text, SteadyMemory& memory);

// The tray status word: "Running", "Stopped", "Degraded: <names> down" or "Starting…". `young`
// is true while the status loop has run for less than 120 s; it holds back the degraded text.
std::string status_label(std::string_view text, bool young);

// "Pelmora can't confirm the service on its port" while the port flag is set, otherwise
// status_label.
std::string tray_status(std::string_view text, bool young, bool port_flag);

// "Pelmora - <status>", with " - Microphone on" appended while the microphone is on.
std::string tooltip(std::string_view status, bool microphone_on);

// Seconds since the Unix epoch with the fraction of the current second, on the clock seam; 0 when
// the system clock reads earlier than the epoch.
double epoch_seconds();

} // namespace pelmora
