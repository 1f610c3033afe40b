/*
 * Drives the lock-out of the windows, the move to the background and the idle check against a test
 * shell, a test clock and local sockets. The fixtures build on each other: LockOut puts the
 * windows up, Background adds a wizard service that records its requests, and IdleLock adds a
 * gateway with a fixed answer. Some of the work runs on other threads, so the tests call idle() or
 * pump_until() before they look at the result. State such as HIDE_PENDING, BACKGROUND_EPOCH and
 * SHOWN_SINCE outlives a test, so it is set or waited for explicitly.
 */
#include "access/lock.h"
#include "access/quick_unlock.h"
#include "access/signed_client.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/window_set.h"
#include "sidecar/status_loop.h"
#include "support/loopback_listener.h"
#include "support/window_fixture.h"
#include "wizard_double.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ops = std::vector<std::string>;

json answer(const char* step, const char* lock) {
  return {{"fault", "good"}, {"view", {{"step", step}, {"lock", {{"state", lock}}}}}};
}

// A wizard service that takes note of every background notice at once, unless told otherwise.
json service_config(json answers = json::array()) {
  return {{"secret", std::string(64, 'a')},
          {"quick_key", std::string(64, 'b')},
          {"answers", std::move(answers)},
          {"default", answer("done", "background")}};
}

class LockOut : public testing::WindowFixture {
protected:
  // Main on screen, the dashboard built, the wizard hidden on the assistant UI.
  void windows_open() {
    start();
    build_window_set(*app, "cookie-gate", "wizard-secret", false);
    ui_secret::CONTROL_UP.store(true);
    show_dashboard(*app);
    // Lets the pending window work finish first. The wizard's page is set after that, and its
    // operations so far are read and dropped, so that a test sees only those it causes itself.
    idle();
    (void)recovery::with_page(
        "wizard", [](recovery::Page& p) { p.page = *Url::parse("http://127.0.0.1:5173/"); });
    (void)new_ops("wizard");
  }
};

TEST_F(LockOut, TheBackgroundStepTakesTheProductWindowsAwayAndLeavesTheWizardHidden) {
  windows_open();
  (void)QUICK_TARGET.set("main");
  lock_out(*app, "background");
  idle();
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_FALSE(state("main").visible);
  // The whole list is compared, so a show or a second navigation would fail here as well.
  EXPECT_EQ(new_ops("wizard"), Ops{"navigate pelmora://localhost/wizard.html"});
  EXPECT_FALSE(state("wizard").visible);
  // The background step keeps the quick target, whereas the lock step in the next test clears it.
  EXPECT_EQ(QUICK_TARGET.get().value(), "main");
}

TEST_F(LockOut, ALockStepBringsTheWizardUpAndWithdrawsTheHidingDecisionOnce) {
  windows_open();
  set_gate(Gate::step_named("locked"));
  (void)QUICK_TARGET.set("dashboard");
  SETUP_ASKED_FOR.store(true);
  SETUP_HIDE_DECIDED.store(true);
  const std::string note =
      "wizard: locked after setup finished; Setup closes itself again after the next setup";

  // Called from the gate thread.
  std::atomic<bool> done{false};
  // This thread has to keep pumping while the call runs. Joining at once would block it, and
  // window work handed over by the gate thread could not run.
  std::thread gate_thread([&] {
    lock_out(*app, "locked");
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  gate_thread.join();
  idle();
  EXPECT_FALSE(QUICK_TARGET.get().value());
  EXPECT_FALSE(SETUP_ASKED_FOR.load());
  EXPECT_FALSE(SETUP_HIDE_DECIDED.load());
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_FALSE(state("main").visible);
  EXPECT_TRUE(state("wizard").visible);
  EXPECT_EQ(shell->focused(), "wizard");
  EXPECT_EQ(state("wizard").url, "pelmora://localhost/wizard.html");

  // The hiding decision is already withdrawn, so a second lock step has nothing to withdraw and
  // must not write the note again.
  lock_out(*app, "locked");
  idle();
  EXPECT_EQ(std::ranges::count(notes(), note), 1);
}

// ---- going to the background

class Background : public LockOut {
protected:
  Background() : service(service_config()) {
    // The double checks request times against the real clock.
    time.clock.set_system(std::chrono::system_clock::now());
    use_wizard_service_port(service.port());
    HIDE_PENDING.store(0);
    BACKGROUND_EPOCH.store(0);
  }
  // The wait belongs in this body: the service member is destroyed right after it, and a notice
  // thread still running would lose its peer. The port is put back only once no notice is pending.
  ~Background() override {
    // Every notice thread has ended before the next test.
    EXPECT_TRUE(pump_until([] { return HIDE_PENDING.load() == 0; }));
    use_wizard_service_port(WIZARD_PORT);
  }
  std::size_t notices() const {
    std::size_t n = 0;
    // Each comparison chain adds 0 or 1, so only POST requests to this path with a valid MAC are
    // counted.
    for (const auto& r : service.requests())
      n += r["path"] == "/api/window-hidden" && r["method"] == "POST" && r["mac_ok"] == true;
    return n;
  }
  Gate stored() { return app->state<Shell>()->gate.get().value(); }
  testing::WizardDouble service;
};

TEST_F(Background, OnlyTheLastVisibleProductWindowSendsTheAccountToTheBackground) {
  windows_open();
  struct Case {
    const char* what;
    bool dashboard_visible;
    bool main_minimised;
    std::optional<std::string> wizard_page; // the wizard is visible on it; none: hidden
    bool goes;
  };
  // A wizard on a product page counts as a product window and holds the account back; on its own
  // page it does not. A minimised main does not hold it back either.
  const Case cases[] = {
      {"the dashboard still visible", true, false, std::nullopt, false},
      {"the wizard visible on a product page", false, false, "http://127.0.0.1:5174/", false},
      {"the wizard visible on its own page", false, false, "pelmora://localhost/wizard.html", true},
      {"only a minimised main", false, true, std::nullopt, true},
      {"nothing left", false, false, std::nullopt, true},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A round that went to the background left its gate at that step and its dashboard destroyed,
    // so both are set up anew for each case.
    set_gate(Gate::done());
    if (!app->window("dashboard")) show_dashboard(*app);
    idle();
    (void)app->window("main")->hide();
    if (c.main_minimised) (void)app->window("main")->minimize();
    if (!c.dashboard_visible) (void)app->window("dashboard")->hide();
    if (c.wizard_page) {
      (void)recovery::with_page("wizard",
                                [&](recovery::Page& p) { p.page = *Url::parse(*c.wizard_page); });
      (void)app->window("wizard")->show();
    } else {
      (void)app->window("wizard")->hide();
    }
    // Settles the hiding done above before the marks are set. SHOWN_SINCE then gets some value, so
    // that its clearing can be seen, and the operations of main are dropped, including the hide
    // made by the test itself.
    idle();
    (void)SHOWN_SINCE.set(std::chrono::steady_clock::time_point{});
    (void)new_ops("main");

    product_hidden(*app);
    idle();
    EXPECT_EQ(stored(), c.goes ? Gate::step_named("background") : Gate::done());
    EXPECT_EQ(SHOWN_SINCE.get().value().has_value(), !c.goes);
    if (c.goes) {
      ++sent;
      EXPECT_FALSE(shell->window("dashboard")); // destroyed by the lock-out
      EXPECT_EQ(new_ops("main"), Ops{"hide"});  // hidden by it
      // The notice goes out on another thread, so its arrival has to be waited for.
      EXPECT_TRUE(pump_until([&] { return notices() == sent; }));
    }
    EXPECT_TRUE(pump_until([] { return HIDE_PENDING.load() == 0; }));
    // With nothing pending any more, the total must still match. It runs 0, 0, 1, 2, 3 over the
    // five cases, so a case that stays sends nothing and one that goes sends exactly one notice.
    EXPECT_EQ(notices(), sent);
  }
  if (auto main = app->window("main")) (void)main->unminimize();
}

TEST_F(Background, AtALockStepTheNoticeIsSentButNothingIsLockedOut) {
  windows_open();
  set_gate(Gate::step_named("locked"));
  (void)app->window("main")->hide();
  (void)app->window("dashboard")->hide();
  idle();
  (void)new_ops("main");
  const auto epoch = BACKGROUND_EPOCH.load();
  product_hidden(*app);
  idle();
  EXPECT_EQ(stored(), Gate::step_named("locked"));
  // A lock-out would have destroyed this window; here it is merely hidden and still exists.
  EXPECT_TRUE(shell->window("dashboard"));
  EXPECT_EQ(new_ops("main"), Ops{});
  EXPECT_TRUE(pump_until([&] { return notices() == 1 && HIDE_PENDING.load() == 0; }));
  // Only the finished notice raised the epoch.
  EXPECT_EQ(BACKGROUND_EPOCH.load(), epoch + 1);
}

TEST_F(Background, TheNoticeIsRepeatedEveryTwoSecondsUntilTheServiceLeavesDone) {
  start();
  // Only the last of the five answers ends the repetition. "open" means the service has not left
  // yet, and a closed connection or a forged answer counts as a failed try, after which the notice
  // is sent again.
  testing::WizardDouble busy(service_config(
      json::array({answer("done", "open"), json{{"fault", "close"}}, json{{"fault", "forged"}},
                   answer("done", "open"), answer("done", "background")})));
  std::atomic<std::uint32_t> attempts{0};
  std::thread notice([&] {
    attempts = tell_hidden(busy.port(), std::string(64, 'a'), WINDOW_HIDDEN_PATH, NOTICE_PAUSE);
  });
  for (std::size_t pause = 1; pause <= 4; ++pause) {
    // The clock moves only after the next sleep has begun, so each advance ends exactly one pause.
    EXPECT_TRUE(pump_until([&] { return time.clock.slept().size() == pause; }));
    time.clock.advance(NOTICE_PAUSE);
  }
  notice.join();
  EXPECT_EQ(attempts.load(), 5u);
  EXPECT_EQ(busy.requests().size(), 5u);
  // Five tries have four pauses between them, and none follows the try that succeeds.
  EXPECT_EQ(std::ranges::count(time.clock.slept(), std::chrono::nanoseconds(NOTICE_PAUSE)), 4);
}

// ---- the idle lock

class IdleLock : public Background {
protected:
  // A gateway that sends `text` to the idle check and waits for it to close the connection.
  struct Gateway {
    explicit Gateway(std::string text)
        : listener([this, text = std::move(text)](int conn) {
            char buf[4096];
            (void)::recv(conn, buf, sizeof buf, 0);
            (void)::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
            ::shutdown(conn, SHUT_WR);
            // The answer is complete once the sending side is shut down. The loop then drops
            // further input until recv reports the end or an error, so `closed` means that the
            // idle check has let go of the connection.
            while (::recv(conn, buf, sizeof buf, 0) > 0) {
            }
            closed = true;
          }) {}
    // Declared before the listener, whose handler sets it: members are built in this order and
    // destroyed in reverse, so the flag outlives the listener.
    std::atomic<bool> closed{false};
    testing::Listener listener;
  };
  // No Content-Length is sent; the end of the body is the end of the stream.
  static std::string activity(std::string_view body, std::string_view status = "200 OK") {
    return "HTTP/1.1 " + std::string(status) + "\r\n\r\n" + std::string(body);
  }
};

TEST_F(IdleLock, IdleLongerThanTheLimitLocksAndAnythingElseLocksNothing) {
  windows_open();
  set_gate(Gate::done());
  (void)app->window("wizard")->show(); // on the assistant UI: a product window
  idle();
  const char* idle_10_minutes = R"({"idle_seconds":600,"minutes":10})";
  struct Case {
    const char* what;
    std::string answer;
    std::uint64_t shown;
  };
  // Ten minutes are 600 seconds, and an idle time of 600 already reaches the limit. The first row
  // is held back by its 500 seconds on screen alone; the rows with 700 would lock if their answer
  // were accepted. In the oversized row the leading blanks are valid JSON whitespace, so its
  // length is what disqualifies it.
  const Case quiet[] = {
      {"on screen for less than the limit", activity(idle_10_minutes), 500},
      {"the idle lock off", activity(R"({"idle_seconds":100000,"minutes":0})"), 100000},
      {"status 401", activity(idle_10_minutes, "401 Unauthorized"), 700},
      {"a fraction", activity(R"({"idle_seconds":100000.5,"minutes":10})"), 100000},
      {"malformed", "HTTP/1.1 200 OK\r\n\r\n{\"idle_seconds\":", 700},
      {"oversized", activity(std::string(ACTIVITY_ANSWER_BOUND, ' ') + idle_10_minutes), 700},
  };
  for (const Case& c : quiet) {
    SCOPED_TRACE(c.what);
    Gateway gateway(c.answer);
    start_idle_check(*app, std::string(64, 'c'), c.shown, gateway.listener.port());
    EXPECT_TRUE(pump_until([&] { return gateway.closed.load(); }));
  }
  {
    std::uint16_t refused = 0;
    {
      // Once this listener is gone nothing accepts on its port, which gives the check a refused
      // connection.
      testing::Listener gone([](int) {});
      refused = gone.port();
    }
    start_idle_check(*app, std::string(64, 'c'), 700, refused);
  }
  idle();
  // One look after all the quiet cases is enough: nothing in between sets the gate back, so a lock
  // by any of them would still show.
  EXPECT_EQ(stored(), Gate::done());
  EXPECT_TRUE(state("main").visible);

  (void)SHOWN_SINCE.set(std::chrono::steady_clock::time_point{});
  (void)new_ops("wizard");
  // The answer is that of the first quiet row, now with 700 seconds on screen instead of 500, and
  // this time it locks.
  Gateway gateway(activity(idle_10_minutes));
  start_idle_check(*app, std::string(64, 'c'), 700, gateway.listener.port());
  EXPECT_TRUE(pump_until([&] { return stored() == Gate::step_named("background"); }));
  idle();
  EXPECT_FALSE(state("main").visible);
  EXPECT_FALSE(shell->window("dashboard"));
  EXPECT_FALSE(state("wizard").visible);
  // The wizard was visible on a product page, so it is hidden once as well as sent back to its own
  // page.
  EXPECT_EQ(std::ranges::count(new_ops("wizard"), "hide"), 1);
  EXPECT_EQ(state("wizard").url, "pelmora://localhost/wizard.html");
  EXPECT_EQ(SHOWN_SINCE.get().value(), std::nullopt);
  // Counts from the start of the test, so it also shows that none of the quiet cases sent a
  // notice.
  EXPECT_TRUE(pump_until([&] { return notices() == 1 && HIDE_PENDING.load() == 0; }));
}

} // namespace
} // namespace pelmora
