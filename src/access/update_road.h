#pragma once
// What the gate thread asks of the shell's self-update: when the last update check began, whether
// one runs, which version is staged, whether this program can update itself, and the two
// starts it makes (the update check, the install of an approved version). The update code
// implements it; the application hands it to the gate thread at start.

#include "platform/window_shell.h"
#include "recovery/layout.h"

#include <chrono>
#include <optional>
#include <string>

namespace pelmora {

class UpdateRoad {
public:
  virtual ~UpdateRoad() = default;
  // The wall-clock time at which the last update check began; none when none has begun in this
  // run or when that record cannot be read.
  virtual std::optional<std::chrono::system_clock::time_point> last_check() = 0;
  // An update check is running now.
  virtual bool check_running() = 0;
  // The staged version; none when nothing is staged or that record cannot be read.
  virtual std::optional<std::string> staged_version() = 0;
  // The application's "updater" section is accepted and the program runs from a bundle folder
  // that an install can replace.
  virtual bool updates_available(platform::App& app) = 0;
  // Starts the update check as a task of its own with the "update-check" tray item; returns at
  // once.
  virtual void start_check(platform::AppHandle app, Layout layout, platform::MenuItem item) = 0;
  // The install of the approved staged version, on the thread the gate thread started for it;
  // does not return when it ends in a relaunch.
  virtual void install_approved(platform::AppHandle app, Layout layout) = 0;
  // An install of `version` was attempted already, in this run or an earlier one: one approval
  // brings one attempt.
  virtual bool install_tried(const Layout& layout, const std::string& version) = 0;
  // The service offers an update again: the next approval may start the install again.
  virtual void offered_again(const Layout& layout) = 0;
};

} // namespace pelmora
