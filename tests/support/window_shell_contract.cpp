/*
 * Holds the tests a backend must pass through its harness, covering the main queue, the end of the
 * loop, windows, web views and the tray. A typical test builds an application on its own thread,
 * acts on it directly, as the page or person, or from a worker, and then pumps the loop until a
 * condition holds. Hooks record what they saw in mutex-guarded collections that the test reads as
 * copies. Tests about the end of the loop call run instead of pumping. A worker that queries the
 * main thread is joined after the pumping, because its query waits for a turn of the loop.
 */
#include "support/window_shell_contract.h"

#include "base/fatal.h"
#include "base/thread.h"
#include "platform/app_origin.h"
#include "platform/page_commands.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace pelmora::testing {

using namespace platform;
using namespace std::chrono_literals;

namespace {

// probe_script and probe_name share this text, so a script written by one can be taken apart by
// the other. The `||[]` part keeps an array that an earlier script made, so several probes in one
// document append to the same list.
constexpr std::string_view PROBE_HEAD =
    "(window.__contract_probes=window.__contract_probes||[]).push(\"";
constexpr std::string_view PROBE_TAIL = "\");";

SchemeResponse html(std::string_view title) {
  return SchemeResponse{.status = 200,
                        .headers = {{"Content-Type", "text/html"}},
                        .body = "<!doctype html><html><head><title>" + std::string(title) +
                                "</title></head><body>contract</body></html>"};
}

// Collects what hooks saw, from whichever thread they ran on.
template <class T> class Seen {
public:
  // The value is taken by copy and moved in under the lock, so the caller's own object is not
  // touched while another thread reads the list.
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  // Gives a copy, so a test can walk it while hooks go on adding. Two calls may give different
  // lists; iterators that are compared with each other must come from one copy.
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// One call of a page-load hook. The defaulted equality covers label, URL and phase, so tests can
// compare whole records.
struct Load {
  std::string label;
  std::string url;
  PageLoad phase;
  bool operator==(const Load&) const = default;
};

// Restores the crash hook a test replaced.
class CapturedCrashes {
public:
  // The old hook is taken out before the new one goes in. The new hook captures this object, so it
  // must not stay installed once the object is gone.
  CapturedCrashes() : previous_(take_crash_hook()) {
    set_crash_hook([this](const std::string& description) { seen.add(description); });
  }
  // The destructor body runs before the members are destroyed, so the capturing hook is replaced
  // while `seen` still exists.
  ~CapturedCrashes() { set_crash_hook(std::move(previous_)); }
  Seen<std::string> seen;

private:
  CrashHook previous_;
};

// Options for a window that starts hidden. `page` is a name on the app origin and should be one
// that contract_context serves, or the window loads the 404 answer. Tests add their hooks and init
// scripts to the result before they build the window.
WindowOptions hidden_window(std::string label, std::string page = "page.html") {
  WindowOptions options;
  options.label = std::move(label);
  options.url = app_url(page);
  options.title = "Contract";
  options.visible = false;
  options.inner_size = LogicalSize{320, 240};
  return options;
}

// Needs the exact URL and the Finished phase; a Started record does not count. An earlier finish
// of the same URL also matches, so this cannot tell a reload from the first load. The reload test
// compares record counts for that reason.
bool finished_loading(const Seen<Load>& loads, std::string_view label, const std::string& url) {
  for (const Load& load : loads.all()) {
    if (load.label == label && load.url == url && load.phase == PageLoad::Finished) return true;
  }
  return false;
}

} // namespace

// The result carries no information. The reference made by the macro is what pulls this object
// file, and the test registrations in it, out of a static library.
bool window_shell_contract_linked() {
  return true;
}

// The name goes into a quoted script string without escaping, so a quote or a backslash in it
// would break the script.
std::string probe_script(std::string_view name) {
  return std::string(PROBE_HEAD) + std::string(name) + std::string(PROBE_TAIL);
}

// Undoes probe_script: the text made for "first" loses its head and tail and gives "first". A
// script without both ends gives the empty string, which is also what a probe with an empty name
// gives.
std::string probe_name(std::string_view script) {
  if (!script.starts_with(PROBE_HEAD) || !script.ends_with(PROBE_TAIL)) return {};
  script.remove_prefix(PROBE_HEAD.size());
  script.remove_suffix(PROBE_TAIL.size());
  return std::string(script);
}

// Makes a fresh array each time it runs, so the record belongs to the current document. It notes
// changes and not the state at load: a page that loads in a hidden window has no visibility entry
// until the window is first shown.
std::string watch_script() {
  return "(() => { const saw = (window.__contract_saw = []);"
         " document.addEventListener(\"visibilitychange\", () => saw.push(document.visibilityState));"
         " window.addEventListener(\"focus\", () => saw.push(\"focus\"));"
         " window.addEventListener(\"blur\", () => saw.push(\"blur\")); })();";
}

AppContext contract_context() {
  AppContext context;
  context.identifier = "com.pelmora.contract";
  context.product_name = "Contract";
  context.version = "0.1.0";
  // Paths are compared whole, with their leading slash. The navigation tests use names such as
  // "refused.html" that would get the 404 here if a refusal failed to stop them.
  context.serve = [](std::string_view path) {
    if (path == "/page.html") return html("Contract page");
    if (path == "/other.html") return html("Other page");
    return SchemeResponse{.status = 404, .body = "not found"};
  };
  return context;
}

// Runs before each test, so every test gets a harness of its own.
void WindowShellContract::SetUp() {
  harness_ = GetParam().make();
}

// ADD_FAILURE records the failure but does not leave the test, so callers must check the returned
// handle with ASSERT_TRUE before they use it.
AppHandle WindowShellContract::build(AppBuilder builder) {
  auto app = harness_->build(std::move(builder), contract_context());
  if (!app) {
    ADD_FAILURE() << "the backend could not build the application: " << app.error().message;
    return nullptr;
  }
  return *app;
}

// ---- main thread: posting and querying

TEST_P(WindowShellContract, PostsFromAWorkerRunOnTheMainThreadInOrder) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  Seen<std::pair<int, bool>> ran;
  Thread worker = spawn_thread("poster", [&] {
    for (int i = 0; i < 3; ++i) {
      // `i` is captured by value because the task runs after the loop has moved on. A post does
      // not wait for its task, so the worker can be joined before the main thread turns the queue.
      EXPECT_TRUE(app->post([&, i] { ran.add({i, app->on_main_thread()}); }));
    }
  });
  worker.join();
  ASSERT_TRUE(pump_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran.all(), (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
}

TEST_P(WindowShellContract, APostFromTheMainThreadRunsOnALaterTurn) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  Seen<std::string> order;
  // Even on the main thread a post is just queued, so "posted" is recorded first. The inner task
  // must likewise wait until the outer one has returned, which puts "outer done" ahead of "inner".
  ASSERT_TRUE(app->post([&] {
    ASSERT_TRUE(app->post_later([&] { order.add("inner"); }));
    order.add("outer done");
  }));
  order.add("posted");
  ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order.all(), (std::vector<std::string>{"posted", "outer done", "inner"}));
}

TEST_P(WindowShellContract, AQueryRunsInlineOnTheMainThreadAndWaitsOnAWorker) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  // Nothing turns the loop at this point, so a query that queued its work and waited for it would
  // hang here.
  auto inline_answer = app->query([&] { return app->on_main_thread() ? 7 : -1; });
  ASSERT_TRUE(inline_answer);
  EXPECT_EQ(*inline_answer, 7);

  std::atomic<bool> done{false};
  // Starts as a failure, so the check below cannot pass unless the worker stored a real answer.
  Result<int> answer = fail(ErrorKind::Other, "not yet");
  Status status_answer;
  // Each query blocks the worker until the main thread serves it. Joining before the pumping would
  // deadlock: the main thread would wait for the worker, and the worker for the main thread.
  Thread worker = spawn_thread("asker", [&] {
    answer = app->query([&] { return app->on_main_thread() ? 41 : -1; });
    status_answer = app->query([] {});
    // Set last, so that both answers are written by the time the pumping stops.
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, 41);
  EXPECT_TRUE(status_answer);
}

TEST_P(WindowShellContract, ManagedStateIsSharedWithWorkers) {
  struct Record {
    int value = 0;
  };
  AppHandle app = build();
  ASSERT_TRUE(app);
  // State is looked up by its type, and a type without a record gives null.
  EXPECT_EQ(app->state<Record>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<Record>(Record{5})));
  // A second record of the same type is refused and the first stays, which is why the reader sees
  // 5 and not 6.
  EXPECT_FALSE(app->manage(std::make_shared<Record>(Record{6})));
  int seen = 0;
  // The thread is joined in the same statement, so the plain int is read after the write has
  // finished.
  spawn_thread("reader", [&] { seen = app->state<Record>()->value; }).join();
  EXPECT_EQ(seen, 5);
}

// ---- the end of the loop

TEST_P(WindowShellContract, ExitDeliversExitRequestedThenExitAndRunReturnsTheCode) {
  AppBuilder builder;
  builder.setup([](App& app) {
    EXPECT_TRUE(app.on_main_thread());
    // The exit is requested from the setup hook. The code 3 must then appear in both events and as
    // the result of run.
    app.exit(3);
    return Status{};
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  std::vector<std::pair<RunEvent::Kind, int>> events;
  int code =
      app->run([&](App&, RunEvent& event) { events.emplace_back(event.kind, event.exit_code); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events, (std::vector<std::pair<RunEvent::Kind, int>>{{RunEvent::Kind::ExitRequested, 3},
                                                                 {RunEvent::Kind::Exit, 3}}));
}

TEST_P(WindowShellContract, OnceTheLoopEndsPostsAndQueriesFailAtOnce) {
  std::atomic<bool> worker_started{false};
  Status worker_query;
  Thread worker;
  Status post_during_exit;
  Result<int> main_query_during_exit = 0;
  AppBuilder builder;
  builder.setup([&](App& app) {
    // A worker whose query either waits when the loop ends or comes after it: it fails either way.
    worker = spawn_thread("late-asker", [&, handle = app.handle()] {
      worker_started = true;
      worker_query = handle->query([] {});
    });
    // Setup holds the main thread here, so the worker's query cannot be served in the meantime.
    // The short sleep that follows gives the worker time to reach its query but does not guarantee
    // it.
    while (!worker_started)
      std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    app.exit(0);
    return Status{};
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  // The checks wait for Exit, not ExitRequested: by then a post must be refused, while a query
  // from the main thread still runs inline.
  int code = app->run([&](App& running, RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) {
      post_during_exit = running.post([] {});
      // The main thread still acts inline while the loop ends.
      main_query_during_exit = running.query([] { return 1; });
    }
  });
  worker.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(worker_query);
  EXPECT_FALSE(post_during_exit);
  ASSERT_TRUE(main_query_during_exit);

  // After run has returned, the main thread's inline query is refused as well, and a new worker's
  // query must fail at once instead of waiting for a loop that no longer turns.
  EXPECT_FALSE(app->post([] {}));
  EXPECT_FALSE(app->query([] { return 1; }));
  Status after;
  spawn_thread("after", [&] { after = app->query([] {}); }).join();
  EXPECT_FALSE(after);
}

TEST_P(WindowShellContract, AFatalErrorInAMainThreadCallbackEndsTheLoopAndReachesRun) {
  CapturedCrashes crashes;
  std::vector<RunEvent::Kind> events;
  AppBuilder builder;
  builder.setup([](App& app) {
    // Both tasks are queued during setup, the failing one first. The second is therefore still
    // waiting when the fatal error strikes and must be dropped.
    EXPECT_TRUE(app.post([] { fatal("posted task failed"); }));
    EXPECT_TRUE(app.post([] { ADD_FAILURE() << "a task after the fatal error ran"; }));
    return Status{};
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  // The error raised in a posted task has to come out of run on the calling thread, with its
  // message unchanged.
  try {
    app->run([&](App&, RunEvent& event) { events.push_back(event.kind); });
    ADD_FAILURE() << "run returned normally";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "posted task failed");
  }
  // An end by fatal error delivers neither ExitRequested nor Exit, so a handler cannot rely on
  // those events for cleanup in this case.
  EXPECT_TRUE(events.empty());
  // The crash hook hears of the error once, even though run also throws it. Its description may
  // hold more than the message, so the test searches for the message inside it.
  ASSERT_EQ(crashes.seen.size(), 1U);
  EXPECT_NE(crashes.seen.all()[0].find("posted task failed"), std::string::npos);
  EXPECT_FALSE(app->post([] {}));
}

TEST_P(WindowShellContract, AFailedSetupHookIsAFatalErrorWithItsMessage) {
  CapturedCrashes crashes;
  AppBuilder builder;
  // Here the hook returns a failed status and throws nothing. run must turn that status into a
  // FatalError with the same text and report it once to the crash hook.
  builder.setup([](App&) { return Status(fail(ErrorKind::Other, "wizard secret is not hex")); });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  try {
    app->run([](App&, RunEvent&) {});
    ADD_FAILURE() << "run returned normally";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "wizard secret is not hex");
  }
  EXPECT_EQ(crashes.seen.size(), 1U);
}

TEST_P(WindowShellContract, AFatalErrorOnAWorkerEndsOnlyThatWorker) {
  CapturedCrashes crashes;
  std::atomic<bool> later_task_ran{false};
  AppBuilder builder;
  builder.setup([&](App& app) {
    // Joined before the second worker starts, so the failure is over when the later post is made.
    // That post must still be accepted and run.
    spawn_thread("doomed", [] { fatal("worker failed"); }).join();
    spawn_thread("fine", [&, handle = app.handle()] {
      EXPECT_TRUE(handle->post([&, handle] {
        later_task_ran = true;
        // Ends the loop from the posted task, so a normal return of run with code 0 depends on
        // that task having run.
        handle->exit(0);
      }));
    }).join();
    return Status{};
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run([](App&, RunEvent&) {}), 0);
  EXPECT_TRUE(later_task_ran);
  ASSERT_EQ(crashes.seen.size(), 1U);
  EXPECT_NE(crashes.seen.all()[0].find("worker failed"), std::string::npos);
}

// ---- windows

TEST_P(WindowShellContract, WindowsAreFoundByLabelUntilDestroyed) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  auto first = app->build_window(hidden_window("first"));
  auto second = app->build_window(hidden_window("second"));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;

  // A label in use is refused with AlreadyExists, and the window that holds it stays as it was.
  auto again = app->build_window(hidden_window("first"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);

  ASSERT_TRUE(app->window("first"));
  EXPECT_EQ(app->window("first")->label(), "first");
  // Labels are compared with regard to case.
  EXPECT_FALSE(app->window("First"));
  std::vector<std::string> labels;
  for (const Window& window : app->windows())
    labels.push_back(window.label());
  // The list comes in the order in which the windows were built.
  EXPECT_EQ(labels, (std::vector<std::string>{"first", "second"}));

  // On the main thread the destruction takes effect before the call returns, so the checks below
  // need no pumping. A handle to the lost window answers NotFound from then on.
  ASSERT_TRUE(first->destroy());
  EXPECT_FALSE(app->window("first"));
  EXPECT_FALSE(first->exists());
  auto gone = first->is_visible();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);

  // A new window under the old label is another window: the old handle stays gone.
  auto rebuilt = app->build_window(hidden_window("first"));
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(first->exists());
  EXPECT_TRUE(rebuilt->exists());
  EXPECT_FALSE(first->show());
}

TEST_P(WindowShellContract, WindowRequestsFromAWorkerRunOnTheMainThread) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  auto window = app->build_window(hidden_window("worked"));
  ASSERT_TRUE(window);
  // Each result starts as the opposite of what is expected, false before the show and true before
  // the hide, so a query that stored nothing would fail the test.
  Result<bool> visible_after_show = false;
  Result<bool> visible_after_hide = true;
  std::atomic<bool> done{false};
  Thread worker = spawn_thread("window-worker", [&] {
    EXPECT_TRUE(window->show());
    visible_after_show = window->is_visible();
    EXPECT_TRUE(window->hide());
    visible_after_hide = window->is_visible();
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(visible_after_show);
  EXPECT_TRUE(*visible_after_show);
  ASSERT_TRUE(visible_after_hide);
  EXPECT_FALSE(*visible_after_hide);
}

TEST_P(WindowShellContract, TheFocusAloneNeverShowsAHiddenWindow) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  auto window = app->build_window(hidden_window("unseen"));
  ASSERT_TRUE(window);
  // The request itself succeeds on a hidden window; it just must not make the window visible,
  // neither at once nor on a later turn.
  EXPECT_TRUE(window->set_focus());
  (void)pump_until([] { return false; }, 100ms); // whatever the request brings on the loop
  // The fallback is the wrong answer, true here and false after the show, so a failed query cannot
  // pass for the expected state.
  EXPECT_EQ(window->is_visible().value_or(true), false);
  ASSERT_TRUE(window->show());
  EXPECT_TRUE(window->set_focus());
  EXPECT_EQ(window->is_visible().value_or(false), true);
}

TEST_P(WindowShellContract, AQueuedRequestForAWindowThatWentDoesNothing) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  auto window = app->build_window(hidden_window("short-lived"));
  ASSERT_TRUE(window);
  // Posted before the worker exists, so the destruction is ahead of the worker's requests in the
  // queue.
  ASSERT_TRUE(app->post([&] { EXPECT_TRUE(window->destroy()); }));
  std::atomic<bool> done{false};
  // Starts as a success, so the test passes only if the query really comes back with an error.
  Result<bool> visible = true;
  Thread worker = spawn_thread("late", [&] {
    (void)window->show(); // queued behind the destroy
    visible = window->is_visible();
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_FALSE(visible);
  EXPECT_EQ(visible.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(app->window("short-lived"));
}

TEST_P(WindowShellContract, ACloseRequestClosesTheWindowUnlessTheHandlerPreventsIt) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  Seen<std::string> asked;
  // start installs the event handler and returns, which leaves the turning of the loop to
  // pump_until.
  app->start([&](App&, RunEvent& event) {
    if (event.kind != RunEvent::Kind::WindowCloseRequested) return;
    asked.add(event.label);
    // Has to be called while the event is being handled. The other window's event is left alone,
    // so the default, closing it, applies.
    if (event.label == "kept") event.prevent_close();
  });
  auto kept = app->build_window(hidden_window("kept"));
  auto closed = app->build_window(hidden_window("closed"));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(kept->show());
  ASSERT_TRUE(closed->show());
  harness().request_close(*kept);
  harness().request_close(*closed);
  // Waits for the second window to go as well as for both requests, because the handler is asked
  // before the window is closed.
  ASSERT_TRUE(pump_until([&] { return asked.size() == 2 && !app->window("closed"); }));
  EXPECT_TRUE(kept->exists());
  EXPECT_FALSE(closed->exists());
}

// ---- web views

TEST_P(WindowShellContract, PageLoadAndTitleHooksFollowTheLoad) {
  Seen<Load> loads;
  Seen<std::pair<std::string, std::string>> titles;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  WindowOptions options = hidden_window("titled");
  // This hook belongs to the one window's options, while the page-load hook on the builder serves
  // the windows of the whole application.
  options.on_title_changed = [&](Window& window, const std::string& title) {
    titles.add({window.label(), title});
  };
  auto window = app->build_window(std::move(options));
  ASSERT_TRUE(window);
  const std::string page = app_url("page.html");
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "titled", page); }));
  // The title may be reported after the load has finished, and other titles may come before it, so
  // the test waits until the latest one matches.
  ASSERT_TRUE(pump_until([&] {
    auto all = titles.all();
    return !all.empty() && all.back().second == "Contract page";
  }));
  auto all = loads.all();
  // Further records may lie between the two; what is fixed is that the first is Started and the
  // last is Finished.
  ASSERT_GE(all.size(), 2U);
  EXPECT_EQ(all.front(), (Load{"titled", page, PageLoad::Started}));
  EXPECT_EQ(all.back(), (Load{"titled", page, PageLoad::Finished}));
  EXPECT_EQ(titles.all().back().first, "titled");

  // A page that clears its title reports the empty title, and a new one after it.
  for (const std::string title : {"", "Again"}) {
    // The next title is set only after this one was reported, so the two changes cannot merge into
    // one report. The list already holds a title here, which makes back() valid.
    harness().page_sets_title(*window, title);
    ASSERT_TRUE(pump_until([&] { return titles.all().back().second == title; })) << title;
  }
  EXPECT_EQ(titles.all().back(), (std::pair<std::string, std::string>{"titled", "Again"}));
}

// Page calls are read with the reader that refuses a repeated key: such a call reaches no handler,
// while the calls around it do, in order.
TEST_P(WindowShellContract, APageCallThatRepeatsAKeyReachesNoHandler) {
  Seen<Load> loads;
  Seen<nlohmann::json> calls;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  builder.commands([&](CommandCall& call) {
    calls.add(call.args);
    call.reply.resolve(nullptr);
    return true;
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  auto window = app->build_window(hidden_window("caller"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "caller", app_url("page.html")); }));
  // Calls 1 and 4 are sound. Call 2 repeats "longTerm" two levels down in its arguments, and call
  // 3 repeats "command" at the top, so the check has to cover nested objects too.
  for (const char* text :
       {R"({"id":1,"command":"save","args":{"n":1}})",
        R"({"id":2,"command":"save","args":{"preferences":{"longTerm":true,"longTerm":false}}})",
        R"({"id":3,"command":"save","command":"other","args":{"n":3}})",
        R"({"id":4,"command":"save","args":{"n":4}})"})
    harness().page_posts(*window, text);
  // Call 4 is posted last and calls arrive in order, so once two calls are in, the bad ones
  // between them have been dealt with. The exact comparison then shows that they were dropped.
  ASSERT_TRUE(pump_until([&] { return calls.size() >= 2; }));
  EXPECT_EQ(calls.all(), (std::vector<nlohmann::json>{{{"n", 1}}, {{"n", 4}}}));
}

TEST_P(WindowShellContract, InitScriptsRunInOrderOnEveryLoad) {
  Seen<Load> loads;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  WindowOptions options = hidden_window("scripted");
  options.init_scripts = {probe_script("first"), probe_script("second"), probe_script("third")};
  auto window = app->build_window(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(
      pump_until([&] { return finished_loading(loads, "scripted", app_url("page.html")); }));
  const std::vector<std::string> expected{"first", "second", "third"};
  EXPECT_EQ(harness().probes(*window), expected);

  ASSERT_TRUE(window->navigate(app_url("other.html")));
  ASSERT_TRUE(
      pump_until([&] { return finished_loading(loads, "scripted", app_url("other.html")); }));
  // Still three names and not six: the new document starts with an empty record, and the scripts
  // run once more in it.
  EXPECT_EQ(harness().probes(*window), expected);
}

TEST_P(WindowShellContract, TheWindowRuleRefusesBeforeAnyPluginIsAsked) {
  Seen<Load> loads;
  Seen<std::string> plugin_saw;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  // The plugin notes each URL it is asked about, including the one it refuses, so its list shows
  // which navigations got past the window's own rule.
  builder.plugin(Plugin{.name = "recorder", .on_navigation = [&](Window&, const std::string& url) {
                          plugin_saw.add(url);
                          return url.find("plugin-refused") == std::string::npos;
                        }});
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  Seen<std::string> rule_saw;
  WindowOptions options = hidden_window("ruled");
  // "refused.html" and "refused-too.html" are turned down here. "plugin-refused.html" contains
  // "refused" too, but the second test lets it through so that the plugin is the one to refuse it.
  options.on_navigation = [&](const std::string& url) {
    rule_saw.add(url);
    return url.find("refused") == std::string::npos ||
           url.find("plugin-refused") != std::string::npos;
  };
  auto window = app->build_window(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "ruled", app_url("page.html")); }));

  harness().page_navigates(*window, app_url("refused.html"));
  // navigate reports that the request was made, not that it was allowed, so it succeeds even for a
  // URL that the rule refuses.
  ASSERT_TRUE(window->navigate(app_url("refused-too.html")));
  ASSERT_TRUE(window->navigate(app_url("plugin-refused.html")));
  // Four questions are expected: the first page, the two that the rule refuses and the one left to
  // the plugin.
  ASSERT_TRUE(pump_until([&] { return rule_saw.size() >= 4; }));
  ASSERT_TRUE(window->navigate(app_url("other.html")));
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "ruled", app_url("other.html")); }));

  // A refused navigation must not reach the page-load hook at all, not even with the Started
  // phase.
  for (const Load& load : loads.all()) {
    EXPECT_EQ(load.url.find("refused"), std::string::npos) << load.url;
  }
  EXPECT_EQ(plugin_saw.all(),
            (std::vector<std::string>{app_url("page.html"), app_url("plugin-refused.html"),
                                      app_url("other.html")}));
}

TEST_P(WindowShellContract, ANewWindowRequestIsHandedOverAndRefused) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  Seen<std::string> requested;
  WindowOptions options = hidden_window("opener");
  // Being told of the request does not grant it. The "plain" window has no such hook, and its
  // request must be refused all the same.
  options.on_new_window = [&](const std::string& url) { requested.add(url); };
  auto opener = app->build_window(std::move(options));
  auto plain = app->build_window(hidden_window("plain"));
  ASSERT_TRUE(opener);
  ASSERT_TRUE(plain);
  // Let both pages be there before they ask.
  pump_until([] { return false; }, 500ms);
  harness().page_opens_window(*opener, app_url("other.html"));
  harness().page_opens_window(*plain, app_url("other.html"));
  ASSERT_TRUE(pump_until([&] { return requested.size() == 1; }));
  // Gives an unwanted window or a second report time to turn up. The condition never holds, so
  // this runs for the full limit and its result is ignored.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(requested.all(), std::vector<std::string>{app_url("other.html")});
  EXPECT_EQ(app->windows().size(), 2U);
}

TEST_P(WindowShellContract, AnEndedWebContentProcessIsReportedForItsWindow) {
  Seen<Load> loads;
  Seen<std::string> ended;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  builder.on_web_content_terminated([&](Window& web_view) { ended.add(web_view.label()); });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  auto window = app->build_window(hidden_window("fragile"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "fragile", app_url("page.html")); }));
  harness().crash_web_content(*window);
  ASSERT_TRUE(pump_until([&] { return ended.size() == 1; }));
  EXPECT_EQ(ended.all(), std::vector<std::string>{"fragile"});

  // After a reload the page is back.
  std::size_t before = loads.size();
  // The same window handle stays usable after its web content process has ended.
  ASSERT_TRUE(window->reload());
  // The first load's Finished record is still in the list, so the test asks for records beyond the
  // earlier count, the last of them Finished.
  ASSERT_TRUE(pump_until([&] {
    auto all = loads.all();
    return all.size() > before && all.back().phase == PageLoad::Finished;
  }));
}

// A window the shell hides and shows again keeps its page, and the page hears of every showing: a
// page drawn from an old answer learns this way that it is on screen again and must ask afresh.
TEST_P(WindowShellContract, APageHearsItsWindowHiddenAndShownAgain) {
  Seen<Load> loads;
  AppBuilder builder;
  builder.on_page_load([&](Window& web_view, const std::string& url, PageLoad phase) {
    loads.add({web_view.label(), url, phase});
  });
  AppHandle app = build(std::move(builder));
  ASSERT_TRUE(app);
  WindowOptions options = hidden_window("watched");
  options.init_scripts = {watch_script()};
  auto window = app->build_window(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return finished_loading(loads, "watched", app_url("page.html")); }));

  const auto count = [&](const std::string& what) {
    auto saw = harness().page_saw(*window);
    return std::count(saw.begin(), saw.end(), what);
  };
  // Focus and blur entries are mixed in with the visibility changes, so the search goes backwards
  // past them. It gives "none" when the page has seen no visibility change yet.
  const auto last_visibility = [&] {
    auto saw = harness().page_saw(*window);
    auto found = std::find_if(saw.rbegin(), saw.rend(),
                              [](const std::string& what) { return what != "focus" && what != "blur"; });
    return found == saw.rend() ? std::string("none") : *found;
  };
  // The page loaded while its window was hidden, so there was no change for it to notice.
  EXPECT_EQ(last_visibility(), "none");

  // As the shell brings a window forward: show, then focus.
  for (int showing = 1; showing <= 2; ++showing) {
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->set_focus());
    // Each showing must give exactly one "visible", but the focus may be reported more often. In
    // the second round the page needs two "visible" entries and at least two "focus" entries.
    ASSERT_TRUE(pump_until([&] {
      return last_visibility() == "visible" && count("visible") == showing &&
             count("focus") >= showing;
    })) << "showing " << showing << ", the page saw "
         << ::testing::PrintToString(harness().page_saw(*window));
    ASSERT_TRUE(window->hide());
    // The next round starts only after the page has seen this hiding; otherwise a quick hide and
    // show might go unnoticed by the page.
    ASSERT_TRUE(pump_until([&] { return last_visibility() == "hidden"; }))
        << "hiding " << showing << ", the page saw "
        << ::testing::PrintToString(harness().page_saw(*window));
  }
  EXPECT_EQ(count("hidden"), 2);
}

// ---- tray

TEST_P(WindowShellContract, TrayItemsChangeFromAnyThread) {
  AppHandle app = build();
  ASSERT_TRUE(app);
  auto status = app->menu_item("status", "Starting…", false);
  auto open = app->menu_item("open", "Open", true);
  ASSERT_TRUE(status);
  ASSERT_TRUE(open);
  TrayOptions options;
  options.id = "tray";
  options.tooltip = "Contract - Starting…";
  // The menu is built from the item handles themselves, so later changes through `status` and
  // `open` must show in the tray without building it again.
  options.menu = {*status, Separator{}, *open};
  options.menu_on_left_click = false;
  auto tray = app->build_tray(std::move(options));
  ASSERT_TRUE(tray) << tray.error().message;
  ASSERT_TRUE(app->tray("tray"));
  EXPECT_FALSE(app->tray("other"));
  EXPECT_EQ(harness().menu(*tray), (std::vector<MenuLine>{{false, "status", "Starting…", false},
                                                          {true, "", "", false},
                                                          {false, "open", "Open", true}}));

  // The worker is joined before the loop is pumped, so these setters must not wait for the main
  // thread.
  Thread worker = spawn_thread("tray-worker", [&] {
    EXPECT_TRUE(status->set_text("Status: Running"));
    EXPECT_TRUE(open->set_enabled(false));
    EXPECT_TRUE(tray->set_tooltip("Contract - Running"));
  });
  worker.join();
  const std::vector<MenuLine> changed{{false, "status", "Status: Running", false},
                                      {true, "", "", false},
                                      {false, "open", "Open", false}};
  // The changes may reach the shown menu on a later turn, so it is read repeatedly until the whole
  // list matches.
  ASSERT_TRUE(pump_until([&] { return harness().menu(*tray) == changed; }));
  EXPECT_EQ(status->text(), "Status: Running");
  EXPECT_FALSE(open->enabled());
}

} // namespace pelmora::testing
