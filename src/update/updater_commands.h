#pragma once
// The updater engine's page commands "check", "download", "install" and "download_and_install"
// (called as "plugin:updater|<name>"). Each call runs as one task of the task pool; state between
// calls lives in the calling web view's resource table. No grant of the shipped configuration lets
// a page call them, so the window shell refuses every such call before it gets here.

#include "platform/page_commands.h"
#include "update/update.h"

#include <string>

namespace pelmora::updater::commands {

// The bytes of a downloaded and verified archive, kept for "install".
struct DownloadedBytes {
  std::string bytes;
};

// The plugin's command handler: true when `call.name` is one of the four (the task then answers
// the call), false otherwise (the shell rejects the call as not handled).
bool handle(platform::CommandCall& call);

// The commands themselves, run on the calling thread; each answers `call` once.
void check(platform::CommandCall& call);
void download(platform::CommandCall& call);
void install(platform::CommandCall& call);
void download_and_install(platform::CommandCall& call);

// The page-side script that adds the read-only member "updater" to the window shell's global page
// API object: check(options) gives null or an Update object with download, install,
// downloadAndInstall and close.
const std::string& page_script();

} // namespace pelmora::updater::commands
