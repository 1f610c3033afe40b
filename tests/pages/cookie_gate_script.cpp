// Prints the cookie-gate script exactly as the shell hands it to its windows.
#include "access/cookie_gate.h"

#include <cstdio>

int main() {
  const auto script = pelmora::ui_secret::ui_init_script();
  return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() ? 0 : 1;
}
