#pragma once
// The gate thread's wake-up: the first gate thread of the process registers under it, and other
// threads (a quick unlock that ended) end its wait so that it asks the wizard service at once.

#include "base/clock.h"

#include <atomic>

namespace pelmora {

// The registered gate thread, which other threads wake: the first gate thread of the process
// registers, until it ends.
struct GateThreadHandle {
  Wakeup wakeup;
  std::atomic<bool> registered{false};
};
extern GateThreadHandle GATE_THREAD;

// Ends the registered gate thread's wait so that it asks the service at once; nothing when none
// is registered.
void unpark_gate_thread();

} // namespace pelmora
