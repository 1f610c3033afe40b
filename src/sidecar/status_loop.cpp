#include "sidecar/status_loop.h"

namespace pelmora {

std::atomic<bool> SETUP_HIDE_DECIDED{false};
std::atomic<bool> SETUP_ASKED_FOR{false};

} // namespace pelmora
