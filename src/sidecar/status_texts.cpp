#include "sidecar/status_texts.h"

#include "base/clock.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace pelmora {

namespace {

using nlohmann::json;

json parse(std::string_view text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The member is the JSON value true; a missing member or another type is not.
bool is_true(const json& object, std::string_view name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The "services" object of a status, or null when it has none.
const json* services_of(const json& status) {
  if (!status.is_object()) return nullptr;
  auto it = status.find("services");
  if (it == status.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A violation is any "violation" member other than null, false and the empty array.
bool has_violation(const json& service) {
  if (!service.is_object()) return false;
  auto it = service.find("violation");
  if (it == service.end() || it->is_null()) return false;
  if (it->is_boolean() && !it->get<bool>()) return false;
  if (it->is_array() && it->empty()) return false;
  return true;
}

// "pid" when it is a non-negative integer; a negative or fractional number is no process id.
std::optional<std::uint64_t> pid_of(const json& service) {
  if (!service.is_object()) return std::nullopt;
  auto it = service.find("pid");
  if (it == service.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

} // namespace

std::string status_after_poll(const std::optional<std::string>& output, PollMemory& memory) {
  if (output) {
    const json status = parse(*output);
    if (!status.is_discarded() && services_of(status) != nullptr) {
      memory.bad_polls = 0;
      memory.last_good = *output;
      return *output;
    }
  }
  if (memory.bad_polls < std::numeric_limits<std::uint32_t>::max()) ++memory.bad_polls;
  return memory.bad_polls <= 2 ? memory.last_good : std::string();
}

std::string steady_status(std::string_view text, SteadyMemory& memory) {
  json status = parse(text);
  if (status.is_discarded() || services_of(status) == nullptr) return std::string(text);

  bool all_fine = true;
  // nlohmann's object keeps its members in ascending byte order of their names: the walk order.
  for (auto& [name, service] : status["services"].items()) {
    const bool violation = has_violation(service);
    const std::optional<std::uint64_t> pid = pid_of(service);
    auto entry = memory.try_emplace(name).first;
    SteadyEntry& known = entry->second;

    if (is_true(service, "healthy")) {
      known.pid_known = pid.has_value();
      known.pid = pid.value_or(0);
      known.smoothed = 0;
    } else if (is_true(service, "running") && !violation && pid && known.pid_known &&
               known.pid == *pid) {
      // The same process is still running: a short unhealthy spell is not shown.
      if (known.smoothed < std::numeric_limits<std::uint32_t>::max()) ++known.smoothed;
      if (known.smoothed <= 2) service["healthy"] = true;
    }

    const bool fine = is_true(service, "optional") || is_true(service, "healthy");
    all_fine = all_fine && fine;
  }
  status["all_healthy"] = all_fine;
  return status.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string status_label(std::string_view text, bool young) {
  const json status = parse(text);
  if (status.is_discarded()) return "Starting…";
  if (is_true(status, "all_healthy")) return "Running";

  std::vector<std::string> listed_down;
  std::size_t listed = 0;
  std::size_t stopped = 0;
  if (const json* services = services_of(status)) {
    for (const auto& [name, service] : services->items()) {
      if (is_true(service, "optional")) continue;
      ++listed;
      if (is_true(service, "stopped")) {
        ++stopped;
        continue;
      }
      if (!is_true(service, "healthy")) listed_down.push_back(name);
    }
  }
  if (listed > 0 && stopped == listed) return "Stopped";
  if (young || listed_down.empty()) return "Starting…";

  std::string label = "Degraded: ";
  for (std::size_t i = 0; i < listed_down.size(); ++i) {
    if (i > 0) label += ", ";
    label += listed_down[i];
  }
  return label + " down";
}

std::string tray_status(std::string_view text, bool young, bool port_flag) {
  if (port_flag) return "Pelmora can't confirm the service on its port";
  return status_label(text, young);
}

std::string tooltip(std::string_view status, bool microphone_on) {
  std::string text = "Pelmora - ";
  text += status;
  if (microphone_on) text += " - Microphone on";
  return text;
}

double epoch_seconds() {
  return unix_seconds_fraction(clock().system_now());
}

} // namespace pelmora
