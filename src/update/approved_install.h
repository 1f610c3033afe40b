#pragma once
// The install of a staged version the person approved: the staged archive is checked again, a
// whole copy of the running bundle is kept for a roll-back, the install is recorded in
// "pending.json", the sidecar is stopped, the bundle swapped, and the application relaunched.

#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

// "update-rollback" in the data folder: the kept bundles.
std::filesystem::path rollback_folder(const std::filesystem::path& data);

// Takes the staged release out of STAGED (nothing staged, or its lock broken: returns at once and
// nothing else happens). Otherwise the install runs with `current` as the running version and the
// application relaunches in every case: into the new version, or, when any step before the swap
// failed, into the same one ("pending.json" then removed). Does not return once it relaunches.
// Why it did not happen goes to the events log, once. Before any step the attempt is recorded for
// the staged version (install_tried), so one approval brings one attempt, across relaunches too.
void install_approved_update(platform::AppHandle app, Layout layout, std::string current);

// The record of an attempted install: "install-tried" in the version's staging folder
// ("update-staging/<version>/"), so staging a newer version starts afresh. Only real folders of
// this user are looked at or written; every error reads as no record.
void mark_install_tried(const std::filesystem::path& data, std::string_view version);
bool install_tried(const std::filesystem::path& data, std::string_view version);
// A new offer from the service starts the road again: every record goes.
void forget_tried_installs(const std::filesystem::path& data);

} // namespace pelmora
