/*
 * Gives window tests a fake shell, a manual clock and fresh process-wide state. Construction
 * empties the shared events log and resets the records and flags an earlier test may have changed.
 * start() must come before set_gate(), which works on the running app; a test then moves things on
 * with pump_until() and advance(), and looks at the result through notes(), state() and new_ops().
 * Destruction moves the clock until no thread sleeps on it, so that background work does not run
 * on into the next test.
 */
#include "support/window_fixture.h"

#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "base/file_io.h"
#include "recovery/events_log.h"
#include "sidecar/status_loop.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace pelmora::testing {

namespace {

// The events log is set once per process; each fixture empties it. Its folder goes at the exit
// (a note written after that is dropped, as with any events log that cannot be opened).
const std::filesystem::path& events_log() {
  static TempDir folder;
  // The initialiser runs once, so the path is registered on the first call and later fixtures
  // share the same file.
  static const std::filesystem::path path = [] {
    auto p = folder.path() / "shell-events.log";
    recovery::set_events_path(p);
    return p;
  }();
  return path;
}

platform::AppContext context() {
  platform::AppContext context;
  context.identifier = "com.pelmora.test";
  context.serve = [](std::string_view) {
    return platform::SchemeResponse{.body = "<html><title>Pelmora</title></html>"};
  };
  return context;
}

ManualClock& kept_clock() {
  // The list is never freed, so a thread that outlives its fixture can still use its clock. Each
  // clock has its own allocation, which keeps the returned reference valid when the vector grows.
  static auto* kept = new std::vector<std::unique_ptr<ManualClock>>();
  return *kept->emplace_back(std::make_unique<ManualClock>());
}

} // namespace

WindowFixture::KeptClock::KeptClock() : clock(kept_clock()) {
  install_clock(&clock);
}

WindowFixture::KeptClock::~KeptClock() {
  install_clock(nullptr);
}

WindowFixture::WindowFixture()
    : shell(platform::fake::FakeShell::make({.data_root = temp.path() / "data"})) {
  std::error_code missing;
  // The log may not exist yet, so a failure to empty it is ignored.
  std::filesystem::resize_file(events_log(), 0, missing);
  (void)recovery::PAGES.set({});
  forget_show("wizard");
  forget_show("mic-indicator");
  SETUP_ASKED_FOR.store(false);
  SETUP_HIDE_DECIDED.store(false);
  (void)QUICK_TARGET.set(std::nullopt);
  (void)SHOWN_SINCE.set(std::nullopt);
  ui_secret::set_ui_health(nlohmann::json::object());
}

WindowFixture::~WindowFixture() {
  // Threads just started reach their sleep first; then every sleeper is woken until none is left.
  (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(20));
  // An hour a round ends long sleeps at once, and a thread that goes back to sleep is caught in
  // the next round. The cap of 50 keeps one that sleeps forever from hanging the test.
  for (int round = 0; round < 50 && time.clock.sleepers() > 0; ++round) {
    time.clock.advance(std::chrono::hours(1));
    (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(5));
  }
  (void)shell->pump_until([] { return !QUICK_RUNNING.load(); });
  (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(20));
}

platform::App& WindowFixture::start(platform::AppBuilder builder) {
  auto built = shell->build(recovery::hooks(std::move(builder)), context());
  EXPECT_TRUE(built) << (built ? "" : built.error().message);
  app = *built;
  app->start([](platform::App&, platform::RunEvent&) {});
  idle();
  return *app;
}

bool WindowFixture::pump_until(const std::function<bool()>& done) {
  return shell->pump_until(done, std::chrono::seconds(10));
}

void WindowFixture::advance(std::chrono::nanoseconds by, int sleepers) {
  // A thread that began its sleep after the clock moved would count from the new time and miss
  // this step, so the expected sleepers must be waiting first.
  EXPECT_TRUE(time.clock.wait_for_sleepers(sleepers)) << "expected " << sleepers << " sleepers";
  time.clock.advance(by);
  (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(30));
}

void WindowFixture::set_gate(Gate gate) {
  // The Shell record is made on the first call and then kept by the app, so later calls change the
  // gate of the same record.
  auto record = app->state<Shell>();
  if (!record) {
    record =
        std::make_shared<Shell>(Layout{temp.path() / "runtime", temp.path() / "data"},
                                std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'));
    app->manage(record);
  }
  (void)record->gate.set(std::move(gate));
  (void)record->gate_answered_at.set(time.clock.steady_now());
}

std::vector<std::string> WindowFixture::notes() const {
  std::vector<std::string> out;
  auto text = read_file(events_log());
  if (!text) return out;
  // Each line loses what stands before its first space: "12 window shown" becomes "window shown".
  // A line without a space is kept whole, and so is a last line without a line feed.
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    start = end + 1;
  }
  return out;
}

platform::fake::WindowState WindowFixture::state(std::string_view label) const {
  auto found = shell->window(label);
  EXPECT_TRUE(found) << "no window " << label;
  // A missing window fails the test but still yields an empty state, so the caller can go on
  // without a crash.
  return found ? *found : platform::fake::WindowState{};
}

std::vector<std::string> WindowFixture::new_ops(std::string_view label) {
  auto found = shell->window(label);
  if (!found) return {};
  std::size_t& seen = seen_ops_[std::string(label)];
  // A list shorter than the count cannot be the one seen before, so it is read from its start.
  // Otherwise, with 3 seen and 5 now present, the last 2 are returned and the count becomes 5.
  if (seen > found->ops.size()) seen = 0;
  std::vector<std::string> out(found->ops.begin() + static_cast<std::ptrdiff_t>(seen),
                               found->ops.end());
  seen = found->ops.size();
  return out;
}

} // namespace pelmora::testing
