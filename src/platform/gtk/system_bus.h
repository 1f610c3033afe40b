#pragma once
// The system bus. The shell needs it only for the owner check (polkit_owner_auth.h), on a
// connection of its own; the libraries it runs would ask it on the main thread otherwise (WebKit's
// thread-priority helper does, through GIO's shared connection, as a window is first built), and a
// bus that accepts a connection and never answers then holds the main loop for ever. So the process
// and the helper processes WebKit starts are given a system-bus address that fails at once, while
// the children the shell starts itself (the runtime, the browser, the privileged helper) get the
// desktop's own (base/own_environment.h).

#include <string>

namespace pelmora::platform::gtk {

// First thing in main, before any thread starts.
void keep_libraries_off_the_system_bus();

// The address of the system bus the process was started with: its DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket.
std::string system_bus_address();

} // namespace pelmora::platform::gtk
