/*
 * Wakes the gate thread early, but only while one is registered.
 */
#include "access/gate_wakeup.h"

namespace pelmora {

GateThreadHandle GATE_THREAD;

void unpark_gate_thread() {
  if (GATE_THREAD.registered.load()) GATE_THREAD.wakeup.wake();
}

} // namespace pelmora
