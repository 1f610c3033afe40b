#pragma once
// The window framework's two ways of ending this process: an orderly exit with a status after its
// clean-up, and its own restart (clean up, start the running executable again). Both never return.

namespace pelmora::platform {

class ProcessControl {
public:
  virtual ~ProcessControl() = default;
  // Runs the framework's clean-up before exit, then exits the process with `code`.
  [[noreturn]] virtual void exit_process(int code) = 0;
  // The framework's own restart: clean up and re-execute the running executable.
  [[noreturn]] virtual void restart_process() = 0;
};

} // namespace pelmora::platform
