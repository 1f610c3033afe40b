#include "access/cookie_gate.h"

namespace pelmora::ui_secret {

std::string ui_init_script() {
  // The gate itself is opened and shut per window by the port guard; here the page only learns
  // the gateway port, and only on the loopback UIs.
  return "(function(){var l=window.location;"
         "if(l.protocol!=='http:'||l.hostname!=='127.0.0.1')return;"
         "var p=[5173,5174,5175];if(p.indexOf(Number(l.port))<0)return;"
         "Object.defineProperty(window,'__PELMORA_UI_GATEWAY_PORT__',"
         "{value:8787,writable:false,configurable:false,enumerable:false});})();";
}

} // namespace pelmora::ui_secret
