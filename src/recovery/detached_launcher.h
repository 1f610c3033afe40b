#pragma once
// Starting a program that must outlive this process (the waiting relaunch script). Goes through one
// replaceable launcher so tests see what would be started without starting it.

#include "base/error.h"

#include <string>
#include <vector>

namespace pelmora {

class DetachedLauncher {
public:
  virtual ~DetachedLauncher() = default;
  // Starts `program` (an absolute path, not searched in PATH) with argv[0] = program and `args`
  // after it, and the environment of this process. The program runs in a session of its own with
  // standard streams on /dev/null, default signal dispositions, an empty signal mask and no
  // descriptor above 2. It is never this process's child: an intermediate child starts it and exits
  // at once and is reaped here, so no zombie stays behind. Returns once the program has been
  // executed, or the error that kept it from starting.
  virtual Status launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The process-wide launcher: the real one unless a test installed another.
DetachedLauncher& detached_launcher();
// Installs a launcher for tests; nullptr puts the real one back. The caller keeps ownership.
void install_detached_launcher(DetachedLauncher* replacement);

} // namespace pelmora
