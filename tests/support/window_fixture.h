#pragma once
// A running shell application on the in-memory window shell, with a driven clock and the
// process-wide window state reset, for tests of windows, their lifecycle and the gate's window
// rules. Timer threads sleep on the driven clock; the fixture lets them run out before it ends.

#include "platform/fake/fake_shell.h"
#include "sidecar/shell.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace pelmora::testing {

class WindowFixture : public ::testing::Test {
protected:
  WindowFixture();
  ~WindowFixture() override;

  // Builds the application with the page-record hooks added to `builder`, starts it and turns the
  // queue. Every embedded page is served with the title "Pelmora".
  platform::App& start(platform::AppBuilder builder = {});
  void idle() { shell->run_until_idle(); }
  // Turns the queue until `done` holds (real time, bounded).
  bool pump_until(const std::function<bool()>& done);
  // Advances the driven clock once `sleepers` threads sleep on it, then turns the queue a short
  // while so that woken threads can post their work.
  void advance(std::chrono::nanoseconds by, int sleepers = 1);

  // Registers the Shell record (once) and stores `gate` in it, answered now.
  void set_gate(Gate gate);
  // The events-log notes since the fixture began, without their time stamps.
  std::vector<std::string> notes() const;

  // Window state as the fake shows it; fails the test when there is no such window.
  platform::fake::WindowState state(std::string_view label) const;
  // The requests made to a window since the last call for that label.
  std::vector<std::string> new_ops(std::string_view label);

  // The driven clock, installed for the fixture's life. It is never destroyed: a timer thread that
  // starts sleeping after the fixture let the others run out must not sleep on a dead clock.
  struct KeptClock {
    KeptClock();
    ~KeptClock();
    ManualClock& clock;
  };
  KeptClock time;
  TempDir temp;
  std::shared_ptr<platform::fake::FakeShell> shell;
  platform::AppHandle app;

private:
  std::map<std::string, std::size_t, std::less<>> seen_ops_;
};

} // namespace pelmora::testing
