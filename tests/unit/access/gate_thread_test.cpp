#include "access/account_status.h"
#include "access/gate.h"
#include "access/gate_thread.h"
#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/signed_client.h"
#include "app/window_set.h"
#include "platform/fake/fake_services.h"
#include "sidecar/status_thread.h"
#include "support/loopback_listener.h"
#include "support/window_fixture.h"
#include "wizard_double.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::seconds;

const std::string SECRET(64, 'a'); // the fixture's Shell record carries these
const std::string QUICK_KEY(64, 'b');

json view(std::string step, std::optional<std::string> lock, json more = json::object()) {
  json v = more;
  v["step"] = std::move(step);
  if (lock) v["lock"] = {{"state", *lock}};
  return v;
}
json good(json v) {
  return {{"fault", "good"}, {"view", std::move(v)}};
}
json fault(const char* name) {
  return {{"fault", name}};
}
const json OPEN = good(view("done", "open"));

json config(json answers = json::array(), json fallback = fault("close")) {
  // A wide clock window: the tests move the shell's clock by hours.
  return {{"secret", SECRET},
          {"quick_key", QUICK_KEY},
          {"answers", std::move(answers)},
          {"default", fallback},
          {"window_ms", 1'000'000'000'000LL}};
}

// The update road as a test drives it: what it answers and what it was asked to start.
class TestRoad final : public UpdateRoad {
public:
  std::optional<std::chrono::system_clock::time_point> last_check() override {
    std::lock_guard lock(mutex);
    return last;
  }
  bool check_running() override {
    std::lock_guard lock(mutex);
    return running;
  }
  std::optional<std::string> staged_version() override {
    std::lock_guard lock(mutex);
    return staged;
  }
  bool updates_available(platform::App&) override { return true; }
  void start_check(platform::AppHandle, Layout, platform::MenuItem item) override {
    std::lock_guard lock(mutex);
    ++checks;
    last = clock().system_now(); // as the check stamps its start
    EXPECT_EQ(item.id(), "update-check");
  }
  void install_approved(platform::AppHandle, Layout) override {
    std::lock_guard lock(mutex);
    ++installs;
  }
  bool install_tried(const Layout&, const std::string& version) override {
    std::lock_guard lock(mutex);
    return tried.contains(version);
  }
  void offered_again(const Layout&) override {
    std::lock_guard lock(mutex);
    ++offers;
    tried.clear();
  }
  int checks_started() {
    std::lock_guard lock(mutex);
    return checks;
  }
  int installs_started() {
    std::lock_guard lock(mutex);
    return installs;
  }

  std::mutex mutex;
  std::optional<std::chrono::system_clock::time_point> last;
  bool running = false;
  std::optional<std::string> staged;
  int checks = 0;
  int installs = 0;
  int offers = 0;
  std::set<std::string> tried; // versions whose install an earlier run attempted
};

class GateThread : public testing::WindowFixture {
protected:
  GateThread() {
    account_status::CURRENT.store(account_status::NONE_KNOWN);
    account_status::STATUS_OK.store(false);
    account_status::OFFERED.store(false);
    (void)account_status::APPROVED.set(std::nullopt);
    (void)account_status::SEEN.set(std::nullopt);
    QUICK_ASKED.store(false);
    HIDE_PENDING.store(0);
    BACKGROUND_EPOCH.store(0);
    // The double checks request times against the real clock.
    time.clock.set_system(std::chrono::system_clock::now());
  }
  ~GateThread() override {
    if (gate_thread_.joinable()) {
      app->exit(0);
      unpark_gate_thread();
      time.clock.advance(1h);
      gate_thread_.join();
    }
    use_wizard_service_port(WIZARD_PORT);
  }

  // The window set with main on screen and the wizard hidden, the Shell record with the gate
  // unsettled, the three tray items, and the gate thread asking the service on `port`; returns
  // once the first cycle is done.
  void begin(std::uint16_t port, bool port_held = false) {
    start();
    build_window_set(*app, "cookie-gate", "wizard-secret", false);
    idle();
    set_gate(Gate::unsettled());
    (void)shell_record().gate_answered_at.set(std::nullopt);
    update_check = *app->menu_item("update-check", "Check for updates…", true);
    // Texts and states the first cycle must replace, whatever the account state.
    open = *app->menu_item("open", "(not set)", true);
    dashboard = *app->menu_item("dashboard", "Dashboard", false);
    use_wizard_service_port(port);
    (void)new_ops("main");
    (void)new_ops("wizard");
    gate_thread_ = std::thread([this, port_held, held = app] {
      run_gate_thread({held, Layout{temp.path() / "runtime", data()}, data(), SECRET, port_held,
                       update_check, open, dashboard, road});
    });
    EXPECT_TRUE(pump_until([&] { return parks() >= 1; }));
    idle();
  }

  std::filesystem::path data() const { return temp.path() / "data"; }
  Shell& shell_record() { return *app->state<Shell>(); }
  Gate stored() { return shell_record().gate.get().value(); }

  // How many sleeps of exactly `length` began so far.
  std::size_t slept(std::chrono::nanoseconds length) const {
    return static_cast<std::size_t>(std::ranges::count(time.clock.slept(), length));
  }
  // Cycles finished so far: each ends in one 5-second park.
  std::size_t parks() const { return slept(GATE_PERIOD); }
  // Moves the clock by `by` and waits until the cycle that wakes for it has finished.
  void next_cycle(std::chrono::nanoseconds by = GATE_PERIOD) {
    const auto before = parks();
    time.clock.advance(by);
    EXPECT_TRUE(pump_until([&] { return parks() > before; }));
    idle();
  }
  // Wakes the parked thread, without moving the clock, and waits for the cycle.
  void woken_cycle() {
    const auto before = parks();
    unpark_gate_thread();
    EXPECT_TRUE(pump_until([&] { return parks() > before; }));
    idle();
  }
  // How often the main window was hidden since the last call: once for every lock-out.
  int lock_outs() { return static_cast<int>(std::ranges::count(new_ops("main"), "hide")); }

  static std::vector<json> to(const testing::WizardDouble& service, std::string_view path) {
    std::vector<json> out;
    for (auto& r : service.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  std::shared_ptr<TestRoad> road = std::make_shared<TestRoad>();
  platform::MenuItem update_check, open, dashboard;

private:
  std::thread gate_thread_;
};

TEST_F(GateThread, AnswerSequencesMoveTheGateAndTheWindows) {
  enum class Then { Sleep, Wake };
  struct Step {
    const char* what;
    json answer; // the service's answer entry; null: the service is gone
    // The clock moves this far before the cycle; with Wake the park has not run out yet and the
    // thread is woken instead.
    std::chrono::nanoseconds after;
    Then then;
    Gate stored;
    Gate read; // gate_of
    int lock_outs;
    bool main_visible;
    bool wizard_visible;
    bool opened = false; // the gate opened: the status loop is woken
  };
  const Gate done = Gate::done(), unsettled = Gate::unsettled();
  const Gate locked = Gate::step_named("locked"), background = Gate::step_named("background");
  const auto S = Then::Sleep;
  const Step steps[] = {
      {"the first answer after start is a lock step", good(view("done", "locked")), 0s, S, locked,
       locked, 1, false, true},
      {"the same step again locks nothing more", good(view("done", "locked")), 5s, S, locked,
       locked, 0, false, true},
      {"no answer keeps a step", fault("close"), 5s, S, locked, locked, 0, false, true},
      {"a bad answer keeps a step", fault("forged"), 5s, S, locked, locked, 0, false, true},
      {"done", OPEN, 5s, S, done, done, 0, false, true, true},
      {"no answer 29 s after the last good one", fault("close"), 29s, S, done, unsettled, 0, false,
       true},
      {"no answer 31 s after it", fault("close"), 2s, Then::Wake, unsettled, unsettled, 0, false,
       true},
      {"done again", OPEN, 5s, S, done, done, 0, false, true, true},
      {"one bad answer drops done at once", fault("wrong_mac"), 5s, S, unsettled, unsettled, 0,
       false, true},
      {"done once more", OPEN, 5s, S, done, done, 0, false, true, true},
      {"the service gone for 5 s", nullptr, 5s, S, done, done, 0, false, true},
      {"the service gone for 31 s", nullptr, 26s, S, unsettled, unsettled, 0, false, true},
      {"back with the background step", good(view("done", "background")), 5s, S, background,
       background, 1, false, true},
      {"a wizard step", good(view("signin", "locked")), 5s, S, Gate::step_named("signin"),
       Gate::step_named("signin"), 1, false, true},
  };
  // The answers from step `from` on, for a service (re)started there.
  const auto answers_from = [&](std::size_t from) {
    json answers = json::array();
    for (std::size_t i = from; i < std::size(steps) && !steps[i].answer.is_null(); ++i)
      answers.push_back(steps[i].answer);
    return config(answers);
  };

  std::optional<testing::WizardDouble> service(std::in_place, answers_from(0));
  const auto port = service->port();
  (void)status_loop_wakeup().take(); // a wake left by another test
  begin(port);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.what);
    if (s.answer.is_null()) {
      service.reset();
    } else if (!service) {
      service.emplace(answers_from(i), port);
    }
    if (i > 0 && s.then == Then::Sleep) {
      next_cycle(s.after);
    } else if (i > 0) {
      time.clock.advance(s.after);
      woken_cycle();
    }
    EXPECT_EQ(stored(), s.stored);
    EXPECT_EQ(gate_of(*app), s.read);
    EXPECT_EQ(lock_outs(), s.lock_outs);
    EXPECT_EQ(state("main").visible, s.main_visible);
    EXPECT_EQ(state("wizard").visible, s.wizard_visible);
    EXPECT_EQ(status_loop_wakeup().take(), s.opened);
  }
}

TEST_F(GateThread, AStrangerOnThePortNeverOpensTheGate) {
  // Answers every connection with a plausible but unsigned "done".
  std::optional<testing::Listener> stranger(
      std::in_place,
      [](int conn) {
        char buf[4096];
        (void)::recv(conn, buf, sizeof buf, 0);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + view("done", "open").dump();
        (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      },
      testing::Connections::Every);
  const auto port = stranger->port();
  begin(port, /*port_held=*/true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stored(), Gate::unsettled());
    EXPECT_EQ(lock_outs(), 0);
    next_cycle();
  }
  EXPECT_EQ(stored(), Gate::unsettled());
  stranger.reset();
  testing::WizardDouble service(config(json::array({OPEN})), port);
  next_cycle();
  EXPECT_EQ(stored(), Gate::done());
}

TEST_F(GateThread, ABackgroundNoticeIsRepeatedAndItsDoneAnswersDoNotReopenMain) {
  const json done = OPEN;
  // In the order the requests arrive: the first poll, three notices answered "done", the poll
  // at 5 s, the notice that is finally taken note of, the poll at 10 s.
  testing::WizardDouble service(
      config(json::array({done, done, done, done, done, good(view("done", "background")), done})));
  begin(service.port());
  ASSERT_EQ(stored(), Gate::done());

  // The person closes main, the last product window.
  (void)app->window("main")->hide();
  idle();
  product_hidden(*app);
  idle();
  EXPECT_EQ(stored(), Gate::step_named("background"));
  EXPECT_EQ(HIDE_PENDING.load(), 1u);
  // Each notice is answered, then its thread pauses 2 s before the next.
  const auto notices = [&] { return to(service, "/api/window-hidden").size(); };
  const auto answered = [&](std::size_t n) {
    return pump_until([&] { return notices() == n && slept(NOTICE_PAUSE) == n; });
  };
  EXPECT_TRUE(answered(1));
  for (std::size_t n = 2; n <= 3; ++n) {
    time.clock.advance(NOTICE_PAUSE);
    EXPECT_TRUE(answered(n));
  }
  // The poll answered "done" while the notice is pending keeps the step; main stays hidden.
  next_cycle(1s);
  EXPECT_EQ(stored(), Gate::step_named("background"));
  EXPECT_FALSE(state("main").visible);
  // The notice taken note of ends the notices; the next "done" decides again.
  time.clock.advance(1s);
  EXPECT_TRUE(pump_until([&] { return HIDE_PENDING.load() == 0; }));
  EXPECT_EQ(notices(), 4u);
  next_cycle(4s);
  EXPECT_EQ(stored(), Gate::done());
  EXPECT_FALSE(state("main").visible);
  next_cycle();
  EXPECT_EQ(notices(), 4u);
  for (const auto& notice : to(service, "/api/window-hidden")) {
    EXPECT_EQ(notice["method"], "POST");
    EXPECT_EQ(notice["body"], "{}");
    EXPECT_EQ(notice["mac_ok"], true);
  }
}

TEST_F(GateThread, ALateDoneLosesToABackgroundStepTakenWhileItWasInFlight) {
  json late = OPEN;
  late["fault"] = "late";
  late["delay_ms"] = 1500;
  testing::WizardDouble service(
      config(json::array({OPEN, late, good(view("done", "background")), OPEN})));
  begin(service.port());
  time.clock.advance(GATE_PERIOD);
  // The poll is in flight; the account goes to the background and the service takes note of it
  // before the poll's "done" arrives.
  EXPECT_TRUE(pump_until([&] { return to(service, "/api/gate").size() == 2; }));
  (void)app->window("main")->hide();
  product_hidden(*app);
  EXPECT_TRUE(pump_until([&] { return HIDE_PENDING.load() == 0; }));
  EXPECT_TRUE(pump_until([&] { return parks() == 2; }));
  EXPECT_EQ(stored(), Gate::step_named("background"));
  next_cycle();
  EXPECT_EQ(stored(), Gate::done());
}

TEST_F(GateThread, AQuickUnlockWakesTheThreadWhichOpensTheWindowAskedFor) {
  struct Case {
    const char* what;
    platform::OwnerAuthAvailability availability;
    const char* report;
    bool unlock_posted;
  };
  const Case cases[] = {
      {"owner authentication passes", platform::OwnerAuthAvailability::Available,
       R"({"availability":"available"})", true},
      // As on Linux: no prompt; the wizard page unlocks the account its own way.
      {"owner authentication unsupported", platform::OwnerAuthAvailability::Unsupported,
       R"({"availability":"unsupported"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json bg = good(view("done", "background"));
    // The first poll, the availability report, then (with a prompt) the unlock, and the polls.
    json answers = json::array({bg, bg});
    if (c.unlock_posted) answers.push_back(OPEN);
    answers.push_back(c.unlock_posted ? OPEN : bg); // the poll the quick unlock wakes
    answers.push_back(OPEN);                        // the next poll
    testing::WizardDouble service(config(answers));
    if (!app) {
      begin(service.port());
    } else {
      use_wizard_service_port(service.port());
      next_cycle();
    }
    ASSERT_EQ(stored(), Gate::step_named("background"));
    shell->fake_owner_auth().set_availability(c.availability);
    shell->fake_owner_auth().answer_with(platform::AuthOutcome::Passed);
    (void)app->window("main")->hide();
    idle();
    const auto polls = to(service, "/api/gate").size();
    const auto cycles = parks();
    const auto now = time.clock.steady_now();

    open_checked(*app, "main");
    EXPECT_EQ(QUICK_TARGET.get().value(), "main");
    // The poll comes without the clock moving: the quick unlock woke the thread.
    EXPECT_TRUE(pump_until([&] { return parks() > cycles && !QUICK_RUNNING.load(); }));
    EXPECT_EQ(to(service, "/api/gate").size(), polls + 1);
    EXPECT_EQ(time.clock.steady_now(), now);
    const auto reports = to(service, "/api/os-auth");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["body"], c.report);
    EXPECT_EQ(reports[0]["os_auth_ok"], true);
    EXPECT_EQ(to(service, "/api/quick-unlock").size(), c.unlock_posted ? 1u : 0u);

    idle();
    if (!c.unlock_posted) {
      EXPECT_EQ(stored(), Gate::step_named("background"));
      EXPECT_FALSE(state("main").visible);
      next_cycle(); // the service says "done" once the page has unlocked the account
    }
    EXPECT_EQ(stored(), Gate::done());
    EXPECT_TRUE(state("main").visible);
    EXPECT_EQ(QUICK_TARGET.get().value(), std::nullopt);
  }
}

TEST_F(GateThread, TheServiceAsksForAQuickUnlockThatStartsOnlyAtTheBackgroundStep) {
  const json asked = {{"quick_asked", true}};
  struct Case {
    const char* what;
    json answer; // to the poll; the service answers everything after it without asking
    std::size_t reports;
  };
  const Case cases[] = {
      {"asked while locked", good(view("done", "locked", asked)), 0},
      {"at the background step, not asked", good(view("done", "background")), 0},
      {"asked at the background step", good(view("done", "background", asked)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WizardDouble service(
        config(json::array({c.answer}), good(view("done", c.answer["view"]["lock"]["state"]))));
    if (!app) {
      begin(service.port());
      shell->fake_owner_auth().set_availability(platform::OwnerAuthAvailability::Unsupported);
    } else {
      use_wizard_service_port(service.port());
      next_cycle();
    }
    // The unlock the service asked for reports the availability and wakes the thread once more.
    EXPECT_TRUE(pump_until([&] {
      return !QUICK_RUNNING.load() && to(service, "/api/os-auth").size() == c.reports &&
             to(service, "/api/gate").size() == 1 + c.reports;
    }));
    idle();
    EXPECT_EQ(to(service, "/api/os-auth").size(), c.reports);
    EXPECT_EQ(to(service, "/api/quick-unlock").size(), 0u);
  }
}

TEST_F(GateThread, ARemovedAccountCheckFileAsksForTheAccountStateOnce) {
  testing::WizardDouble service(config(json::array(), OPEN));
  begin(service.port());
  EXPECT_EQ(to(service, "/api/state").size(), 0u);
  std::filesystem::create_directories(data() / "state");
  std::ofstream(data() / "state" / "account-check.due") << "1";
  next_cycle();
  EXPECT_FALSE(std::filesystem::exists(data() / "state" / "account-check.due"));
  EXPECT_TRUE(pump_until([&] { return to(service, "/api/state").size() == 1; }));
  // A folder of that name is no request.
  std::filesystem::create_directory(data() / "state" / "account-check.due");
  next_cycle();
  next_cycle();
  EXPECT_TRUE(std::filesystem::is_directory(data() / "state" / "account-check.due"));
  EXPECT_EQ(to(service, "/api/state").size(), 1u);
  EXPECT_EQ(to(service, "/api/state")[0]["method"], "GET");

  // Nor is a file behind a link in the folder's place: it is outside the data folder.
  const auto elsewhere = temp.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "account-check.due") << "1";
  std::filesystem::remove_all(data() / "state");
  std::filesystem::create_directory_symlink(elsewhere, data() / "state");
  next_cycle();
  next_cycle();
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "account-check.due"));
  EXPECT_EQ(to(service, "/api/state").size(), 1u);
}

TEST_F(GateThread, AnUpdateCheckIsDueSixHoursAfterTheLastOneBegan) {
  const json open_ok = good(view("done", "open", {{"status_ok", true}}));
  testing::WizardDouble service(config(json::array(), open_ok));
  road->last = time.clock.system_now() - UPDATE_CHECK_EVERY + 1s; // due in a second
  begin(service.port());
  EXPECT_EQ(road->checks_started(), 0); // the runtime check has not passed
  shell_record().check_passed.store(true);

  time.clock.advance(1s); // 6 hours since the last check began
  woken_cycle();
  EXPECT_EQ(road->checks_started(), 1);
  next_cycle();
  EXPECT_EQ(road->checks_started(), 1);
  next_cycle(UPDATE_CHECK_EVERY);
  EXPECT_EQ(road->checks_started(), 2);

  // A start in the future counts as due, but not while a check runs.
  {
    std::lock_guard lock(road->mutex);
    road->running = true;
    road->last = time.clock.system_now() + 1h; // in the future: due
  }
  next_cycle();
  EXPECT_EQ(road->checks_started(), 2);
  {
    std::lock_guard lock(road->mutex);
    road->running = false;
  }
  next_cycle();
  EXPECT_EQ(road->checks_started(), 3);
}

TEST_F(GateThread, TheUpdateStepsFollowTheServiceView) {
  const auto with_update = [](const char* lock, json update) {
    return good(view("done", lock, {{"status_ok", true}, {"update", std::move(update)}}));
  };
  // One answer for every request in order: the announcements are POSTs among the polls.
  testing::WizardDouble service(config(json::array({
      with_update("open", json::object()),          // 1: nothing staged yet
      with_update("open", json::object()),          // 2: staged, announced
      with_update("open", json::object()),          //    the announcement
      with_update("open", {{"offer", true}}),       // 3: offer shows the wizard
      with_update("background", {{"offer", true}}), // 4: no second showing
      with_update("background", {{"version", "2.0.0"}, {"approved", "2.0.0"}}), // 5
      with_update("locked", {{"version", "2.0.0"}, {"approved", "2.0.0"}}),     // 6: install
      with_update("locked", {{"version", "2.0.0"}, {"approved", "2.0.0"}}),     // 7
  })));
  road->last = time.clock.system_now(); // no check due
  begin(service.port());
  EXPECT_EQ(open.text(), "Open Pelmora");
  EXPECT_TRUE(dashboard.enabled());
  EXPECT_EQ(update_check.text(), "Check for updates…");
  EXPECT_EQ(to(service, "/api/update/ready").size(), 0u);

  {
    std::lock_guard lock(road->mutex);
    road->staged = "2.0.0";
  }
  next_cycle();
  auto ready = to(service, "/api/update/ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["body"], R"({"version":"2.0.0"})");
  EXPECT_EQ(ready[0]["os_auth_ok"], true);
  EXPECT_EQ(update_check.text(), "Check for updates…");

  (void)new_ops("wizard");
  next_cycle(); // 3: the offer appears, 5 s after the announcement: not announced again
  EXPECT_EQ(to(service, "/api/update/ready").size(), 1u);
  EXPECT_TRUE(state("wizard").visible);
  (void)app->window("wizard")->hide();
  idle();

  next_cycle(); // 4: the offer stays; background with a staged version
  EXPECT_FALSE(state("wizard").visible);
  EXPECT_EQ(update_check.text(), "Update ready — open Pelmora to install");
  EXPECT_EQ(open.text(), "Open Pelmora");

  next_cycle(ANNOUNCE_EVERY); // 5: the service knows the version now: no announcement
  EXPECT_EQ(to(service, "/api/update/ready").size(), 1u);
  EXPECT_EQ(road->installs_started(), 0); // approved, but not locked

  next_cycle(); // 6: locked
  EXPECT_EQ(update_check.text(), "Update ready");
  EXPECT_EQ(open.text(), "Sign in…");
  EXPECT_FALSE(dashboard.enabled());
  EXPECT_TRUE(pump_until([&] { return road->installs_started() == 1; }));
  next_cycle(); // 7: started once for that version
  EXPECT_EQ(road->installs_started(), 1);
}

// An approval the service keeps across a failed install (a dismissed prompt, a missing pkexec) is
// not tried again at every lock; the next offer starts the road again.
TEST_F(GateThread, AnApprovalBringsOneInstallAttemptUntilTheNextOffer) {
  const auto with_update = [](const char* lock, json update) {
    return good(view("done", lock, {{"status_ok", true}, {"update", std::move(update)}}));
  };
  const json approved = {{"version", "2.0.0"}, {"approved", "2.0.0"}};
  testing::WizardDouble service(config(json::array({
      with_update("locked", approved),                              // 1: tried in an earlier run
      with_update("locked", approved),                              // 2
      with_update("open", {{"version", "2.0.0"}, {"offer", true}}), // 3: offered again
      with_update("locked", approved),                              // 4: approved again: installed
  })));
  road->last = time.clock.system_now();
  road->staged = "2.0.0";
  road->tried = {"2.0.0"};
  begin(service.port());
  next_cycle();
  EXPECT_EQ(road->installs_started(), 0);
  next_cycle(); // 3
  {
    std::lock_guard lock(road->mutex);
    EXPECT_EQ(road->offers, 1);
  }
  next_cycle(); // 4
  EXPECT_TRUE(pump_until([&] { return road->installs_started() == 1; }));
}

TEST_F(GateThread, AStagedVersionIsAnnouncedAtMostOnceAMinuteWhileTheServiceDoesNotKnowIt) {
  testing::WizardDouble service(config(json::array(), good(view("done", "open"))));
  road->staged = "2.0.0";
  road->last = time.clock.system_now();
  begin(service.port());
  const auto announced = [&] { return to(service, "/api/update/ready").size(); };
  EXPECT_EQ(announced(), 1u);
  next_cycle(55s);
  EXPECT_EQ(announced(), 1u);
  next_cycle(5s);
  EXPECT_EQ(announced(), 2u);
}

} // namespace
} // namespace pelmora
