#pragma once
// The shell app's one-time initialisation, run by the window shell once the event loop has started
// and before any window exists: the folders, clean-ups, the running version and its start count,
// the per-launch secrets and the two window scripts, the wizard-service port probe, the Shell
// record, the tray, and the five worker threads.

#include "access/gate_thread.h"
#include "access/signed_client.h"
#include "base/error.h"
#include "platform/window_shell.h"
#include "sidecar/status_thread.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

struct SetupInputs {
  std::filesystem::path runtime; // the runtime folder `start` was given
  RuntimeCheck check;
  FailureRecorder record_failure;
  // The wizard-service port probed at setup (the fixed port outside tests).
  std::uint16_t wizard_port = WIZARD_PORT;
};

// The script that gives pages of the app origin, and only those, the wizard secret as the fixed,
// hidden property window.__PELMORA_WIZARD_SECRET__. `secret` must be hexadecimal.
std::string wizard_secret_script(std::string_view secret);

// The setup hook. Its error is one text; the window shell turns it into a fatal error.
Status run_setup_hook(platform::App& app, const SetupInputs& inputs);

} // namespace pelmora
