// Hidden build and reveal, crash reloads and the Dock presence, on the in-memory window shell with
// a driven clock.

#include "app/page_record.h"
#include "app/window_lifecycle.h"
#include "app/window_set.h"
#include "support/window_fixture.h"

#include <atomic>
#include <thread>

namespace pelmora::recovery {
namespace {

using namespace std::chrono_literals;
using platform::ActivationPolicy;
using platform::Window;
using platform::WindowOptions;
using Ops = std::vector<std::string>;

// Reload checks compare against "navigate " plus this address, so a window built without an
// address of its own is expected to come back to this page after a crash.
constexpr std::string_view PAGE = "pelmora://localhost/page.html";

WindowOptions options(std::string label, std::string url = std::string(PAGE)) {
  WindowOptions o;
  o.label = std::move(label);
  o.url = std::move(url);
  return o;
}

class WindowLifecycle : public testing::WindowFixture {
protected:
  // Turns the loop once the build is done, so with automatic finishing on the page has already
  // loaded when this returns; with it off the window is still held. A failed build marks the test
  // as failed and gives an empty Window, and the error text is read only in that case.
  Window build(std::string label, Reveal reveal, std::string url = std::string(PAGE)) {
    auto built = build_revealed(*app, options(std::move(label), std::move(url)), reveal);
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    idle();
    return built ? *built : Window{};
  }
  platform::RecordedPresence& presence() { return shell->recorded_presence(); }
  // Copies the whole record out inside with_page, so a test can look at it afterwards. A label
  // without a readable record gives a default Page, which looks the same as a fresh one.
  Page record(std::string_view label) {
    return with_page(label, [](Page& p) { return p; }).value_or(Page{});
  }
  // Runs fn off the main thread while this thread keeps the loop turning, because fn may wait for
  // work that the loop has to carry out. Joining before done is set could block both threads. The
  // wait is an EXPECT, not an ASSERT, so that a timeout still reaches the join: destroying a
  // joinable std::thread ends the process.
  void run_on_worker(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      fn();
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
  }
  // Gives -1 ns when nothing has slept yet, a value that equals no expected delay, so the
  // comparison fails instead of calling back() on an empty list.
  std::chrono::nanoseconds last_sleep() {
    auto slept = time.clock.slept();
    return slept.empty() ? std::chrono::nanoseconds(-1) : slept.back();
  }
};

TEST_F(WindowLifecycle, FirstFinishedLoadRevealsOnceAndTheTimerFindsNothingLeft) {
  start();
  shell->set_auto_finish(false);
  build("main", Reveal::Yes);
  EXPECT_FALSE(state("main").visible);

  // The load finishes 1 s after the build and the 3 s further down bring the clock to 4 s, the
  // time limit. That way the timer wakes on a window that is already shown and must add neither a
  // request nor a note.
  advance(1s);
  shell->finish_load("main");
  idle();
  EXPECT_TRUE(state("main").visible);
  EXPECT_EQ(shell->focused(), "main");
  EXPECT_EQ(new_ops("main"), (Ops{"show", "focus"}));

  advance(3s); // the reveal timer wakes
  EXPECT_EQ(new_ops("main"), Ops{});
  EXPECT_EQ(notes(),
            (Ops{"main: window built in 0 ms",
                 "main: first page requested 0 ms and loaded 1000 ms after the build began",
                 "main: shown 1000 ms after it was built (page loaded)"}));
}

TEST_F(WindowLifecycle, WithoutAFinishedLoadTheTimerRevealsAfterFourSeconds) {
  start();
  shell->set_auto_finish(false);
  build("main", Reveal::Yes);
  // One millisecond short of the limit the window must still be hidden, and the next millisecond
  // makes it exactly 4000. The reveal is then waited for, because the woken timer needs turns of
  // the loop to get it done.
  advance(3999ms);
  EXPECT_FALSE(state("main").visible);
  advance(1ms);
  EXPECT_TRUE(pump_until([&] { return state("main").visible; }));
  EXPECT_EQ(new_ops("main"), (Ops{"show", "focus"}));

  // A load that ends after the timer's reveal must not show or focus the window a second time. It
  // leaves no load note either, so the list below has just the build and the reveal.
  shell->finish_load("main");
  idle();
  EXPECT_EQ(new_ops("main"), Ops{});
  EXPECT_EQ(notes(), (Ops{"main: window built in 0 ms",
                          "main: shown 4000 ms after it was built (no page load yet)"}));
}

TEST_F(WindowLifecycle, NoRevealWithoutTheFlagOrOnceHidden) {
  start();
  build("plain", Reveal::No); // its page loads and finishes at once
  shell->set_auto_finish(false);
  Window hidden = build("hidden", Reveal::Yes);
  // The hide withdraws the reveal asked for at the build. Both things that could still bring the
  // window up follow, the finished load and the 4 s limit, and neither may do so.
  hide(hidden);
  shell->finish_load("hidden");
  idle();
  advance(4s);
  EXPECT_FALSE(state("plain").visible);
  EXPECT_FALSE(state("hidden").visible);
  EXPECT_EQ(state("plain").url, PAGE);
  EXPECT_EQ(new_ops("hidden"), Ops{"hide"});
  EXPECT_EQ(notes(),
            (Ops{"plain: window built in 0 ms",
                 "plain: first page requested 0 ms and loaded 0 ms after the build began",
                 "hidden: window built in 0 ms",
                 "hidden: first page requested 0 ms and loaded 0 ms after the build began"}));
}

TEST_F(WindowLifecycle, AFailedBuildLeavesNoRevealNoteOrTimer) {
  start();
  shell->fail_window_builds(true);
  auto built = build_revealed(*app, options("main"), Reveal::Yes);
  EXPECT_FALSE(built);
  // A reveal left behind under the label would be found by the next window built with the same
  // name.
  EXPECT_FALSE(take_reveal("main"));
  (void)shell->pump_until([] { return false; }, 20ms);
  // The short pump before this gives a timer thread started by mistake real time to reach its
  // sleep; without it a count of 0 could just mean that the test looked too early.
  EXPECT_EQ(time.clock.sleepers(), 0);
  EXPECT_EQ(notes(), Ops{});
}

// A request to show a window while its first page loads (the gate's lock-out showing the wizard,
// the microphone thread, the tray) waits for that page or for the window's time to run out,
// whatever comes first and in whichever order, so no window reaches the screen before its page
// can paint; a hide takes the request back.
TEST_F(WindowLifecycle, AShowAskedWhileTheFirstPageLoadsWaitsForItOrTheTimeLimit) {
  // Show is asked from a worker thread, the other three from the test's own thread, so requests
  // from both sides of the loop are covered.
  enum class Step { Show, ShowQuietly, Hide, Load };
  // clang-format off
  struct Case {
    std::string name;
    Reveal reveal;
    // The times are absolute and must rise, since the loop below advances the clock by the
    // difference to the step before.
    std::vector<std::pair<std::chrono::milliseconds, Step>> steps; // at that time since the build
    std::optional<std::string> shown;                               // the note; none: not shown
    Ops ops;
  };
  const Ops focused{"show", "focus"};
  // The requests tell two paths apart. A show kept back until the load or the limit ends in
  // "show", "focus"; one that comes when the window is no longer held goes through at once and
  // starts with "unminimize". At 4500 ms the hold is over although nothing has loaded, so that
  // case has the direct requests and still gets a note, as it is the first showing.
  const Case cases[] = {
      {"asked, then loaded", Reveal::No, {{1000ms, Step::Show}, {2500ms, Step::Load}},
       "shown 2500 ms after it was built (page loaded)", focused},
      {"asked, never loaded", Reveal::No, {{1000ms, Step::Show}},
       "shown 4000 ms after it was built (no page load yet)", focused},
      {"revealed anyway, asked too", Reveal::Yes, {{1000ms, Step::Show}, {2000ms, Step::Load}},
       "shown 2000 ms after it was built (page loaded)", focused},
      {"hidden, then asked", Reveal::Yes,
       {{500ms, Step::Hide}, {1000ms, Step::Show}, {3000ms, Step::Load}},
       "shown 3000 ms after it was built (page loaded)", {"hide", "show", "focus"}},
      {"asked, then hidden", Reveal::No,
       {{1000ms, Step::Show}, {2000ms, Step::Hide}, {3000ms, Step::Load}}, std::nullopt,
       {"hide"}},
      {"loaded, then asked", Reveal::No, {{1000ms, Step::Load}, {2000ms, Step::Show}},
       std::nullopt, {"unminimize", "show", "focus"}},
      {"asked after its time, never loaded", Reveal::No, {{4500ms, Step::Show}},
       "shown 4500 ms after it was built (no page load yet)", {"unminimize", "show", "focus"}},
      {"asked quietly", Reveal::No, {{1000ms, Step::ShowQuietly}, {1500ms, Step::Load}},
       "shown 1500 ms after it was built (page loaded)", {"show"}},
  };
  // clang-format on
  start();
  shell->set_auto_finish(false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a label of its own, so that no page record or request list carries over from
    // the case before.
    const std::string label = "w" + std::to_string(++n);
    // The notes pile up over all cases, so the count from before the build marks where this case's
    // own notes begin.
    const auto before = notes().size();
    Window w = build(label, c.reveal);
    // The reveal timer sleeps from the build, or from the first request while the window is held.
    int timers = c.reveal == Reveal::Yes ? 1 : 0;
    bool loaded = false;
    std::chrono::milliseconds now{0};
    for (const auto& [at, step] : c.steps) {
      // For "hidden, then asked" this advances 500, 500 and 2000 ms, and the line after the loop
      // adds the last 1000 ms up to the limit. The second argument is the number of timers
      // expected to be asleep at that moment.
      advance(at - now, timers);
      now = at;
      switch (step) {
      case Step::Show:
        run_on_worker([&] { bring_forward(w); }); // as the status thread asks it
        break;
      case Step::ShowQuietly:
        bring_forward(w, Forward::Quietly);
        break;
      case Step::Hide:
        hide(w);
        break;
      case Step::Load:
        shell->finish_load(label);
        loaded = true;
        break;
      }
      // A show asked after the load, or at 4000 ms and later, goes through directly and starts no
      // timer, so the count stays at 0 for "loaded, then asked" and "asked after its time, never
      // loaded".
      if ((step == Step::Show || step == Step::ShowQuietly) && !loaded && now < 4000ms) timers = 1;
      idle();
      // Nothing reaches the screen before its page has loaded or its time has run out.
      if (!loaded && now < 4000ms) {
        EXPECT_FALSE(state(label).visible) << now.count();
      }
    }
    // Carries every case to the limit: after a last step at 2500 ms it adds 1500 ms, after one at
    // 4500 ms nothing, with no timer to count on.
    advance(std::max(4000ms - now, 0ms), now < 4000ms ? timers : 0);
    // Waits until the woken timers have finished, since one that still slept would upset the next
    // case's count.
    EXPECT_TRUE(pump_until([&] { return !time.clock.sleepers(); }));
    idle();
    const auto all = notes();
    const Ops added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Builds the expected notes in the order they are written: the build, the load, the showing.
    // The load note does not depend on a reveal, so "asked, then hidden" has one as well.
    Ops wanted{label + ": window built in 0 ms"};
    for (const auto& [at, step] : c.steps) {
      if (step == Step::Load) {
        wanted.push_back(label + ": first page requested 0 ms and loaded " +
                         std::to_string(at.count()) + " ms after the build began");
      }
    }
    if (c.shown) wanted.push_back(label + ": " + *c.shown);
    EXPECT_EQ(added, wanted);
    EXPECT_EQ(new_ops(label), c.ops);
    // The note alone does not settle visibility. "loaded, then asked" is shown directly and has no
    // note, but its last request is "focus"; "asked quietly" ends in "show" and is recognised by
    // its note.
    EXPECT_EQ(state(label).visible, c.shown.has_value() || c.ops.back() == "focus");
    ASSERT_TRUE(w.destroy());
    idle();
  }
}

TEST_F(WindowLifecycle, APageThatLoadsBetweenARevivalAndItsShowIsRevealedOnce) {
  // A request to open a window (window_set's show, on the status or the gate thread) revives it
  // and then brings it forward; the main thread may finish the first page load in between.
  start();
  shell->set_auto_finish(false);
  Window w = build("wizard", Reveal::Yes);
  advance(1s);
  // Revive and bring_forward are called separately here, with the finished load placed between
  // them, to force the order that two threads could produce by chance.
  revive(w);
  shell->finish_load("wizard");
  idle();
  EXPECT_TRUE(state("wizard").visible);
  bring_forward(w);
  idle();
  advance(3s); // the reveal timer wakes
  EXPECT_EQ(notes(),
            (Ops{"wizard: window built in 0 ms",
                 "wizard: first page requested 0 ms and loaded 1000 ms after the build began",
                 "wizard: shown 1000 ms after it was built (page loaded)"}));
  // The first two requests are the reveal by the load, the last three the direct bring_forward on
  // a window that is no longer held. The second group adds no "shown" note, and the timer that
  // wakes at 4 s adds nothing.
  EXPECT_EQ(new_ops("wizard"), (Ops{"show", "focus", "unminimize", "show", "focus"}));
}

TEST_F(WindowLifecycle, AQuietRevealLeavesTheFocusAndTheApplicationWhereTheyAre) {
  start();
  shell->set_auto_finish(false);
  Window w = build("mic-indicator", Reveal::No);
  presence().clear_calls();
  // The request is made while the page is still loading, so the quiet manner has to be remembered
  // through the hold and applied when the load ends. If it were lost, the window would take the
  // focus and the application would be activated.
  bring_forward(w, Forward::Quietly);
  shell->finish_load("mic-indicator");
  idle();
  EXPECT_TRUE(state("mic-indicator").visible);
  EXPECT_FALSE(shell->focused());
  EXPECT_EQ(presence().calls(), Ops{"unhide_without_activation"});
}

TEST_F(WindowLifecycle, WorkWaitingForTheHoldRunsOnceItEnds) {
  start();
  shell->set_auto_finish(false);
  // Two held windows, one for each way a hold can end: this one by its load, the other by its time
  // limit.
  Window loads = build("loads", Reveal::No);
  Window waits = build("waits", Reveal::No);
  Ops ran;
  after_hold(loads, [&] { ran.push_back("after the load"); });
  after_hold(waits, [&] { ran.push_back("after the time"); });
  idle();
  EXPECT_EQ(ran, Ops{});
  shell->finish_load("loads");
  idle();
  EXPECT_EQ(ran, Ops{"after the load"});
  advance(4s, 2); // the timers after_hold started for the two windows that asked for no reveal
  EXPECT_TRUE(pump_until([&] { return ran.size() == 2; }));
  // With the hold over, the work has to run without another load or timer to set it off.
  after_hold(loads, [&] { ran.push_back("no longer held"); });
  idle();
  EXPECT_EQ(ran, (Ops{"after the load", "after the time", "no longer held"}));
  // Waiting for the end of the hold is not a request to show, so the window stays hidden even
  // after its time has run out.
  EXPECT_FALSE(state("waits").visible);
}

TEST_F(WindowLifecycle, TheBuildIsHiddenOnTheDarkBackgroundAndKeepsTheCallersOtherSettings) {
  start();
  WindowOptions o = options("w");
  o.title = "Title";
  // This and the red background are settings the build has to override; the title, size, scripts
  // and resizable flag around them must come through unchanged.
  o.visible = true;
  o.background = platform::Rgba{255, 0, 0, 255};
  o.inner_size = platform::LogicalSize{300, 200};
  o.init_scripts = {"one", "two"};
  o.resizable = false;
  std::string seen_title;
  o.on_title_changed = [&](Window&, const std::string& title) { seen_title = title; };
  // Calls build_revealed directly because the fixture's build takes just a label and an address,
  // not a full set of options.
  ASSERT_TRUE(build_revealed(*app, std::move(o), Reveal::No));
  idle();
  const auto spec = state("w").spec;
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.background, WINDOW_BACKGROUND);
  EXPECT_EQ(spec.web_view_background, (platform::Rgba{1, 6, 12, 255}));
  EXPECT_EQ(spec.title, "Title");
  EXPECT_EQ(spec.inner_size, (platform::LogicalSize{300, 200}));
  EXPECT_EQ(spec.init_scripts, (Ops{"one", "two"}));
  EXPECT_FALSE(spec.resizable);
  // The title hook is the page record's.
  shell->set_title("w", "From the page");
  idle();
  EXPECT_EQ(title("w"), "From the page");
  // The page record's hook takes the place of the caller's, so the lambda above is not run and the
  // string stays empty.
  EXPECT_EQ(seen_title, "");
}

TEST_F(WindowLifecycle, TheTimerOfAGoneWindowDoesNotRevealItsSuccessor) {
  start();
  shell->set_auto_finish(false);
  Window first = build("main", Reveal::Yes);
  advance(2s);
  ASSERT_TRUE(first.destroy());
  build("main", Reveal::Yes);
  // The clock is now 4 s past the first build but 2 s past the second. The first window's timer
  // wakes and finds a window under its label, so it has to tell the two windows apart by more than
  // the name.
  advance(2s, 2); // the first window's timer
  EXPECT_FALSE(state("main").visible);
  advance(2s); // the second window's own timer
  EXPECT_TRUE(pump_until([&] { return state("main").visible; }));
  EXPECT_EQ(notes().back(), "main: shown 4000 ms after it was built (no page load yet)");
}

TEST_F(WindowLifecycle, TheRecordFollowsLoadsTitlesAndCrashes) {
  start();
  shell->set_auto_finish(false);
  // Pages off the app origin report no title of their own when they finish.
  const std::string one = "pelmora://pages/one.html";
  const std::string two = "pelmora://pages/two.html";
  Window w = build("w", Reveal::No, one);
  // The page address is known as soon as the load starts, the finished address only after the load
  // ends. The two differ for as long as a page is loading.
  EXPECT_EQ(page_url("w")->href(), one);
  EXPECT_FALSE(finished_url("w"));

  shell->set_title("w", "First");
  shell->finish_load("w");
  idle();
  EXPECT_EQ(title("w"), "First"); // reported after the start, kept through the finish
  EXPECT_EQ(finished_url("w")->href(), one);

  shell->page_navigates("w", two);
  idle();
  EXPECT_EQ(page_url("w")->href(), two);
  // A navigation leaves the last finished address in place until the new page finishes, but drops
  // the title at once, as it belonged to the page being left.
  EXPECT_EQ(finished_url("w")->href(), one);
  EXPECT_FALSE(title("w"));

  shell->set_title("w", "");
  idle();
  EXPECT_EQ(title("w"), ""); // empty, not absent
  shell->crash_web_content("w");
  idle();
  EXPECT_FALSE(title("w"));

  // A window built again under the label keeps the first address it was asked to open.
  ASSERT_TRUE(w.destroy());
  build("w", Reveal::No, "pelmora://localhost/three.html");
  // The record outlives the window and is found again by label: the asked address stays that of
  // the first build, while the page address follows the new one.
  EXPECT_EQ(record("w").asked->href(), one);
  EXPECT_EQ(page_url("w")->href(), "pelmora://localhost/three.html");
}

TEST_F(WindowLifecycle, CrashesReloadAfterDoublingDelaysThenGiveUpUntilShown) {
  start();
  build("main", Reveal::No);
  const std::string navigated = "navigate " + std::string(PAGE);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    shell->crash_web_content("main");
    idle();
    // The reload timer has to be asleep before its delay is read or the clock moved; otherwise
    // last_sleep could still give the round before.
    ASSERT_TRUE(time.clock.wait_for_sleepers(1));
    // The delays are 2, 4, 8, 16 and 32 s for crashes 1 to 5. The check stops 1 ms early to show
    // that the reload does not come before its time.
    const auto delay = std::chrono::seconds(1 << n);
    EXPECT_EQ(last_sleep(), delay);
    advance(delay - 1ms);
    EXPECT_EQ(new_ops("main"), Ops{});
    // A crash adds no request, so the round before left the same last one: wait for a new one.
    const auto before = state("main").ops.size();
    advance(1ms);
    EXPECT_TRUE(pump_until([&] { return state("main").ops.size() > before; }));
    EXPECT_EQ(new_ops("main"), Ops{navigated});
    // No timer sleeps here, hence the 0. Crashes are thus one delay plus 1 s apart, at most 32 + 1
    // = 33 s, which stays under 60 s and keeps them all in one run.
    advance(1s, 0);
  }
  shell->crash_web_content("main"); // the 6th within 60 s of the one before
  idle();
  (void)shell->pump_until([] { return false; }, 20ms);
  EXPECT_EQ(time.clock.sleepers(), 0);
  EXPECT_TRUE(record("main").gave_up);
  EXPECT_EQ(record("main").crashes, 6u);

  // Marks the end of the request list, so that the search below cannot be satisfied by one of the
  // five earlier reloads. It searches instead of comparing the whole list because opening the
  // window adds requests of its own.
  const auto before = static_cast<std::ptrdiff_t>(state("main").ops.size());
  show(*app, "main"); // opening the window reloads it at once
  EXPECT_TRUE(pump_until([&] {
    auto ops = state("main").ops;
    return std::find(ops.begin() + before, ops.end(), navigated) != ops.end();
  }));
  EXPECT_FALSE(record("main").gave_up);
  EXPECT_EQ(record("main").crashes, 0u);

  shell->crash_web_content("main");
  idle();
  ASSERT_TRUE(time.clock.wait_for_sleepers(1));
  // Back to the first delay of 2 s, which shows that opening the window started the count afresh
  // and did not merely allow one more reload.
  EXPECT_EQ(last_sleep(), 2s);
}

TEST_F(WindowLifecycle, ACrashWhileAReloadIsPendingSchedulesNothingMore) {
  start();
  build("main", Reveal::No);
  shell->crash_web_content("main");
  idle();
  advance(1s);
  shell->crash_web_content("main");
  idle();
  (void)shell->pump_until([] { return false; }, 20ms);
  // Still the one timer from the first crash. The second crash does not raise the count, but it
  // does move last_crash, from which the gap to the next crash is measured.
  EXPECT_EQ(time.clock.sleepers(), 1);
  EXPECT_EQ(record("main").crashes, 1u);
  EXPECT_EQ(record("main").last_crash, time.clock.steady_now());
  // The clock reaches 2 s after the first crash, so the pending reload keeps its original time and
  // is not put off by the second crash.
  advance(1s);
  EXPECT_TRUE(pump_until([&] { return !state("main").ops.empty(); }));
  EXPECT_EQ(new_ops("main"), Ops{"navigate " + std::string(PAGE)});
}

TEST_F(WindowLifecycle, ACrashSixtySecondsAfterThePreviousStartsANewRun) {
  struct Case {
    std::chrono::milliseconds gap;
    std::chrono::seconds delay;
  };
  start();
  // Both sides of the limit: after 59.9 s the crash is the second of its run and waits 4 s, while
  // after exactly 60 s it is the first of a new run and waits 2 s.
  for (const Case& c : {Case{59'900ms, 4s}, Case{60s, 2s}}) {
    SCOPED_TRACE(c.gap.count());
    const std::string label = "w" + std::to_string(c.gap.count());
    build(label, Reveal::No);
    shell->crash_web_content(label);
    idle();
    advance(2s); // the reload fires
    ASSERT_TRUE(pump_until([&] { return !state(label).ops.empty(); }));
    // The gap counts from the first crash, and 2 s of it went by while waiting for the reload.
    advance(c.gap - 2s, 0);
    shell->crash_web_content(label);
    idle();
    ASSERT_TRUE(time.clock.wait_for_sleepers(1));
    EXPECT_EQ(last_sleep(), c.delay);
    // Lets the second reload fire too, so that no timer is left asleep when the next case counts
    // sleepers.
    advance(c.delay);
  }
}

TEST_F(WindowLifecycle, AReloadGoesToThePageElseTheFirstAddressAskedElseReloadsInPlace) {
  const auto asked = Url::parse("pelmora://localhost/asked.html").value();
  const auto page = Url::parse("pelmora://localhost/latest.html").value();
  struct Case {
    std::optional<Url> page;
    std::optional<Url> asked;
    std::string op;
  };
  const Case cases[] = {{page, asked, "navigate " + page.href()},
                        {std::nullopt, asked, "navigate " + asked.href()},
                        {std::nullopt, std::nullopt, "reload"}};
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Window w = build("w", Reveal::No);
    (void)with_page("w", [&](Page& p) {
      // The build has already filled in the record, so it is replaced as a whole to leave just the
      // two addresses of this case. The new_ops call below then discards the build's requests, so
      // that the list holds the reload alone.
      p = Page{};
      p.page = c.page;
      p.asked = c.asked;
    });
    (void)new_ops("w");
    shell->crash_web_content("w");
    idle();
    advance(2s);
    EXPECT_TRUE(pump_until([&] { return !state("w").ops.empty(); }));
    EXPECT_EQ(new_ops("w"), Ops{c.op});
    ASSERT_TRUE(w.destroy());
    idle();
  }
}

TEST_F(WindowLifecycle, AReloadForADestroyedWindowTouchesNoOther) {
  start();
  Window first = build("main", Reveal::No);
  shell->crash_web_content("main");
  idle();
  ASSERT_TRUE(first.destroy());
  build("main", Reveal::No);
  (void)new_ops("main");
  advance(2s);
  // Waits until the record no longer has a reload pending, then pumps a little longer, so that a
  // navigation wrongly sent to the new window would have arrived before the check.
  EXPECT_TRUE(pump_until([&] { return !record("main").reloading; }));
  (void)shell->pump_until([] { return false; }, 20ms);
  EXPECT_EQ(new_ops("main"), Ops{});
}

TEST_F(WindowLifecycle, TheLaunchStealsNoFocusAndARevealComesForward) {
  presence().set_other_app_active(true);
  // Builds the application by hand because start_in_background has to run between the build and
  // the start of the loop.
  auto built = shell->build(hooks({}), {});
  ASSERT_TRUE(built);
  app = *built;
  start_in_background(*app);
  app->start([](platform::App&, platform::RunEvent&) {});
  idle();
  EXPECT_EQ(presence().calls(),
            (Ops{"set_activation_policy accessory", "disable_relaunch_on_login", "activate"}));
  // The call list above does contain "activate", so the effect is checked as well: with another
  // application active, this one must not have become the active one.
  EXPECT_FALSE(presence().is_active());
  EXPECT_EQ(presence().activation_policy(), ActivationPolicy::Accessory);

  presence().clear_calls();
  build("main", Reveal::Yes);
  EXPECT_TRUE(state("main").visible);
  EXPECT_EQ(presence().calls(), (Ops{"set_activation_policy regular", "activate"}));
}

TEST_F(WindowLifecycle, HidingTheLastWindowOnScreenTurnsTheApplicationAccessory) {
  enum class Other { None, Visible, Minimised, OnlyMicIndicator };
  struct Case {
    std::string name;
    bool main_visible;
    Other other;
    Ops calls;
  };
  const Ops to_background{"set_activation_policy accessory", "hide_app"};
  // A window that is visible or minimised keeps the application in the Dock, but the microphone
  // indicator does not count as one. Hiding a window that is already hidden changes nothing, even
  // with no other on screen.
  const Case cases[] = {
      {"last visible", true, Other::None, to_background},
      {"another minimised", true, Other::Minimised, {}},
      {"another visible", true, Other::Visible, {}},
      {"only the mic indicator", true, Other::OnlyMicIndicator, to_background},
      {"already hidden", false, Other::None, {}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window main = build("main", Reveal::No);
    // This window is built in every case, but for Other::None it is not shown, so a window that
    // merely exists must not keep the application in the foreground.
    Window other =
        build(c.other == Other::OnlyMicIndicator ? "mic-indicator" : "other", Reveal::No);
    if (c.main_visible) (void)main.show();
    if (c.other != Other::None) (void)other.show();
    if (c.other == Other::Minimised) (void)other.minimize();
    (void)presence().set_activation_policy(ActivationPolicy::Regular);
    // The policy was set to regular just before; clearing the list afterwards leaves only what
    // hide itself calls.
    presence().clear_calls();
    hide(main);
    idle();
    EXPECT_FALSE(state("main").visible);
    EXPECT_EQ(presence().calls(), c.calls);
    (void)main.destroy();
    (void)other.destroy();
  }
}

TEST_F(WindowLifecycle, HideFromAWorkerSeesTheWindowHiddenBeforeAskingWhatIsOnScreen) {
  start();
  Window main = build("main", Reveal::No);
  (void)main.show();
  presence().clear_calls();
  std::atomic<bool> done{false};
  // The hide has to take effect before the question of what is still on screen is asked. Otherwise
  // the window would count itself as visible and the application would stay in the foreground.
  std::thread worker([&] {
    hide(main);
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  idle();
  EXPECT_EQ(presence().calls(), (Ops{"set_activation_policy accessory", "hide_app"}));
}

TEST_F(WindowLifecycle, TheActivationFollowsThePolicyAtTheMomentItRuns) {
  start();
  // A hide that went back to accessory before the posted activation ran wins.
  come_forward(*app);
  (void)presence().set_activation_policy(ActivationPolicy::Accessory);
  // The activation is still waiting for the loop at this point, so whatever shows up after the
  // clearing comes from that posted step, which must look at the policy again when it runs.
  presence().clear_calls();
  idle();
  EXPECT_EQ(presence().calls(), Ops{});

  // Without the modern call the older one is used.
  presence().set_supports_activate(false);
  come_forward(*app);
  idle();
  EXPECT_EQ(presence().calls().back(), "activate_ignoring_other_apps");

  // Without the shared application object nothing is activated.
  presence().set_available(false);
  presence().clear_calls();
  come_forward(*app);
  idle();
  // The policy change is still made; just the activation after it is left out.
  EXPECT_EQ(presence().calls(), Ops{"set_activation_policy regular"});
}

TEST_F(WindowLifecycle, ABrokenRecordLockStopsRevealsAndNewReloadsButNotNavigation) {
  start();
  build("w", Reveal::No);
  shell->crash_web_content("w"); // a reload is scheduled before the lock breaks
  idle();
  // An exception thrown while the record is being written leaves its lock broken, so from here on
  // lookups such as page_url find nothing.
  EXPECT_THROW((void)PAGES.write([](PageMap&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);

  build("late", Reveal::Yes);
  EXPECT_EQ(state("late").url, PAGE); // still allowed and loaded
  EXPECT_FALSE(state("late").visible);
  EXPECT_FALSE(page_url("late"));

  (void)new_ops("w");
  // Two timers sleep: the reload for "w" and the reveal for "late". These 2 s wake the first,
  // whose navigation still goes through; the next 2 s bring "late" to its 4 s limit, where it has
  // to stay hidden.
  advance(2s, 2);
  EXPECT_TRUE(pump_until([&] { return !state("w").ops.empty(); }));
  EXPECT_EQ(new_ops("w"), Ops{"navigate " + std::string(PAGE)});
  advance(2s);
  EXPECT_FALSE(state("late").visible);
  shell->crash_web_content("w");
  idle();
  (void)shell->pump_until([] { return false; }, 20ms);
  // A crash that comes after the lock broke cannot be recorded, and so no new reload is scheduled
  // for it.
  EXPECT_EQ(time.clock.sleepers(), 0);
}

} // namespace
} // namespace pelmora::recovery
