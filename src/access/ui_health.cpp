/*
 * Turns the supervisor's status JSON into one atomic flag per loopback UI and answers, by port,
 * whether that UI is up. set_ui_health overwrites all three health flags on each call, so a
 * service absent from the new status drops to false. STRANGER and SECRET_UNWRITTEN are only
 * defined here; neither function touches them.
 */
#include "access/ui_health.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace pelmora::ui_secret {

std::atomic<bool> UI_UP{false};
std::atomic<bool> CONTROL_UP{false};
std::atomic<bool> ACCOUNTS_UP{false};
std::atomic<bool> STRANGER{false};
std::atomic<bool> SECRET_UNWRITTEN{false};

namespace {

bool service_healthy(const nlohmann::json& status, std::string_view name) {
  if (!status.is_object()) return false;
  const auto services = status.find("services");
  if (services == status.end() || !services->is_object()) return false;
  const auto service = services->find(name);
  if (service == services->end() || !service->is_object()) return false;
  const auto healthy = service->find("healthy");
  // The type test must come first, since get<bool> throws on a value of another type.
  return healthy != service->end() && healthy->is_boolean() && healthy->get<bool>();
}

} // namespace

void set_ui_health(const nlohmann::json& status) {
  // The three stores are separate, so a concurrent reader may see one flag new and another still
  // old.
  UI_UP.store(service_healthy(status, "assistant-ui"), std::memory_order_release);
  CONTROL_UP.store(service_healthy(status, "control-center"), std::memory_order_release);
  ACCOUNTS_UP.store(service_healthy(status, "accounts-ui"), std::memory_order_release);
}

bool ui_port_ready(std::optional<std::uint16_t> port) {
  if (!port) return false;
  switch (*port) {
  case 5173:
    return UI_UP.load(std::memory_order_acquire);
  case 5174:
    return CONTROL_UP.load(std::memory_order_acquire);
  case 5175:
    return ACCOUNTS_UP.load(std::memory_order_acquire);
  default:
    return false;
  }
}

} // namespace pelmora::ui_secret
