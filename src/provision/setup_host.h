#pragma once
// The setup host: the application a start runs when no runtime is selected.

namespace pelmora::bootstrap {

// Runs the setup host. This build has none yet: it says so on standard error and gives a non-zero
// exit status for the entry point to end with.
int run();

} // namespace pelmora::bootstrap
