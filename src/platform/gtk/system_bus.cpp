#include "platform/gtk/system_bus.h"

#include "base/own_environment.h"

#include <cstdlib>

namespace pelmora::platform::gtk {

namespace {

constexpr const char* VARIABLE = "DBUS_SYSTEM_BUS_ADDRESS";
// What GIO and libdbus connect to without the variable.
constexpr const char* STANDARD = "unix:path=/var/run/dbus/system_bus_socket";
// A transport neither library knows: every connection attempt fails at once, with no file touched.
constexpr const char* NONE = "disabled:";

} // namespace

void keep_libraries_off_the_system_bus() {
  set_for_this_process(VARIABLE, NONE);
}

std::string system_bus_address() {
  if (const auto before = started_with(VARIABLE))
    return before->has_value() && !(*before)->empty() ? **before : STANDARD;
  const char* now = std::getenv(VARIABLE);
  return now != nullptr && *now != '\0' ? now : STANDARD;
}

} // namespace pelmora::platform::gtk
