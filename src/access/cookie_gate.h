#pragma once
// The cookie-gate script every loopback window carries.

#include <string>

namespace pelmora::ui_secret {

// The script with the loopback UI ports (5173, 5174, 5175) and the ui-gateway port (8787) filled
// in. It acts only on "http://127.0.0.1" pages of those ports and does nothing anywhere else.
std::string ui_init_script();

} // namespace pelmora::ui_secret
