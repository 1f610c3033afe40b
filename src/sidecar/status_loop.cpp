#include "sidecar/status_loop.h"

namespace pelmora {

std::atomic<bool> SETUP_HIDE_DECIDED{false};

} // namespace pelmora
