#pragma once
// What the gate thread asks of the shell's self-update: when the last update check began, whether
// one runs, which version is staged, and the two starts it may make (the update check, the install
// of an approved version). The update code implements it; the application hands it to the gate
// thread at start.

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
  // The application's updater configuration is present and accepted.
  virtual bool updater_accepted() = 0;
  // Starts the update check as a task of its own and returns at once.
  virtual void start_check() = 0;
  // The install of the approved staged version: runs on a thread the gate thread started for it,
  // and does not return when it ends in a relaunch.
  virtual void install_approved() = 0;
};

// Stands in until the update road is built: nothing is staged and nothing is ever started.
class NoUpdateRoad final : public UpdateRoad {
public:
  std::optional<std::chrono::system_clock::time_point> last_check() override { return std::nullopt; }
  bool check_running() override { return false; }
  std::optional<std::string> staged_version() override { return std::nullopt; }
  bool updater_accepted() override { return false; }
  void start_check() override {}
  void install_approved() override {}
};

} // namespace pelmora
