#pragma once
// A system alert telling the person something the shell cannot fix itself (a failed roll-back, a
// data folder it refuses). The message reaches the alert as data, never as part of a script.
// UnavailableAlert, for platforms without one, reports a failure, which callers note and drop.

#include "base/error.h"

#include <string_view>

namespace pelmora::platform {

class Alert {
public:
  virtual ~Alert() = default;
  // Starts the alert and returns without waiting for the person to dismiss it.
  virtual Status show(std::string_view title, std::string_view message) = 0;
  // Before any application runs (a start that ends at once): shows the alert and returns once the
  // person dismissed it. Fails when no alert can be shown (no display).
  virtual Status show_and_wait(std::string_view title, std::string_view message) = 0;
};

class UnavailableAlert final : public Alert {
public:
  Status show(std::string_view, std::string_view) override {
    return fail(ErrorKind::Other, "system alerts are not available on this platform");
  }
  Status show_and_wait(std::string_view title, std::string_view message) override {
    return show(title, message);
  }
};

} // namespace pelmora::platform
