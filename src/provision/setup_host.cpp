#include "provision/setup_host.h"

#include <cstdio>

namespace pelmora::bootstrap {

int run() {
  std::fputs("pelmora: setup is not available yet in this build; install a runtime first\n",
             stderr);
  return 1;
}

} // namespace pelmora::bootstrap
