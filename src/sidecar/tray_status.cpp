/*
 * Creates the shared, locked tray state with its default values.
 */
#include "sidecar/tray_status.h"

namespace pelmora {

TrayState make_tray_state() {
  return std::make_shared<Guarded<TrayStatus>>(TrayStatus{});
}

} // namespace pelmora
