#pragma once
// The updater engine as a plugin of the window shell, under the name "updater": at build time it
// reads the engine's configuration section into the UpdaterState every update check starts from
// (a section that cannot be read fails the build), and it answers the engine's four page commands
// for pages that a grant lets call them.

#include "platform/window_shell.h"

namespace pelmora::updater {

platform::Plugin plugin();

} // namespace pelmora::updater
