/*
 * Runs the quick unlock against a fake owner prompt and a service double that records requests.
 * The first test calls run_quick_unlock directly and checks, row by row, the requests sent, the
 * moment of each callback and the prompts shown. The fixture tests go through start_quick_unlock
 * and pump until QUICK_RUNNING falls, since the work outlasts the call that starts it.
 */
#include "access/quick_unlock.h"
#include "access/signed_client.h"
#include "platform/app_origin.h"
#include "platform/fake/fake_services.h"
#include "support/own_wizard_port.h"
#include "support/window_fixture.h"
#include "wizard_double.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::AuthOutcome;
using platform::OwnerAuthAvailability;

const std::string SECRET(64, '5');
const std::string QUICK_KEY(64, '9');

TEST(QuickUnlock, ReportsTheAvailabilityAndUnlocksOnlyAfterAPassedPrompt) {
  struct Case {
    std::string name;
    OwnerAuthAvailability availability;
    AuthOutcome outcome;
    std::vector<std::pair<std::string, std::string>> requests; // path, body
    std::size_t prompts;
  };
  // The last two rows keep the outcome Passed although no prompt may appear: if one were shown,
  // the unlock would go ahead and the row would fail on its request and prompt counts.
  const Case cases[] = {
      {"passed",
       OwnerAuthAvailability::Available,
       AuthOutcome::Passed,
       {{"/api/os-auth", R"({"availability":"available"})"}, {"/api/quick-unlock", "{}"}},
       1},
      {"refused",
       OwnerAuthAvailability::Available,
       AuthOutcome::Refused,
       {{"/api/os-auth", R"({"availability":"available"})"}},
       1},
      {"timed out",
       OwnerAuthAvailability::Available,
       AuthOutcome::TimedOut,
       {{"/api/os-auth", R"({"availability":"available"})"}},
       1},
      {"answered without a prompt: nobody here can be asked",
       OwnerAuthAvailability::Available,
       AuthOutcome::Unavailable,
       {{"/api/os-auth", R"({"availability":"available"})"},
        {"/api/os-auth", R"({"availability":"unsupported"})"}},
       1},
      {"no login password",
       OwnerAuthAvailability::NotSetUp,
       AuthOutcome::Passed,
       {{"/api/os-auth", R"({"availability":"not_set_up"})"}},
       0},
      {"unsupported",
       OwnerAuthAvailability::Unsupported,
       AuthOutcome::Passed,
       {{"/api/os-auth", R"({"availability":"unsupported"})"}},
       0},
  };
  testing::WizardDouble service(json{{"secret", SECRET}, {"quick_key", QUICK_KEY}});
  // One double serves all rows and its request list keeps growing, so this marks where the current
  // row begins. After the first row's two requests it is 2, and the second row looks only at what
  // follows index 2.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeOwnerAuth auth;
    auth.set_availability(c.availability);
    auth.answer_with(c.outcome);
    // Raised before each run, so that the check afterwards shows the run itself lowered it,
    // whatever the outcome.
    QUICK_ASKED.store(true);

    // After each report (and only once the service has it) the caller hears of it.
    std::vector<std::size_t> had_at_report;
    run_quick_unlock(auth, service.port(), SECRET, QUICK_KEY,
                     [&] { had_at_report.push_back(service.requests().size() - seen); });

    EXPECT_FALSE(QUICK_ASKED.load());
    auto all = service.requests();
    std::vector<json> requests(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    // A report at position i must already be counted when its callback runs, hence i + 1. The
    // fourth row sends two reports and expects {1, 2}; the first row expects {1}, because its
    // second request is the unlock and not a report.
    std::vector<std::size_t> reports;
    for (std::size_t i = 0; i < c.requests.size(); ++i)
      if (c.requests[i].first == "/api/os-auth") reports.push_back(i + 1);
    EXPECT_EQ(had_at_report, reports);
    // The loop below indexes both lists with one counter, so a length mismatch has to end the test
    // here.
    ASSERT_EQ(requests.size(), c.requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i]["method"], "POST");
      EXPECT_EQ(requests[i]["path"], c.requests[i].first);
      EXPECT_EQ(requests[i]["body"], c.requests[i].second);
      EXPECT_EQ(requests[i]["mac_ok"], true);
      EXPECT_EQ(requests[i]["os_auth_ok"], true);
    }
    ASSERT_EQ(auth.prompts().size(), c.prompts);
    if (c.prompts > 0) {
      EXPECT_EQ(auth.prompts()[0].reason, "unlock Pelmora");
      EXPECT_EQ(auth.prompts()[0].limit, 600s);
    }
  }
}

class StartQuickUnlock : public testing::WindowFixture {};

TEST_F(StartQuickUnlock, OneRunsAtATime) {
  const testing::OwnWizardPort service;
  start();
  auto& auth = shell->fake_owner_auth();
  // With the answer held back, the first run is still waiting at its prompt when the second start
  // comes.
  auth.hold();
  set_gate(Gate::step_named("background"));
  start_quick_unlock(*app);
  ASSERT_TRUE(auth.wait_for_prompt());
  start_quick_unlock(*app); // returns at once: the running one goes on
  EXPECT_TRUE(QUICK_RUNNING.load());
  auth.reply(false);
  ASSERT_TRUE(pump_until([] { return !QUICK_RUNNING.load(); }));
  // One prompt and one availability check show that the second start did not even begin a run of
  // its own.
  EXPECT_EQ(auth.prompts().size(), 1u);
  EXPECT_EQ(auth.availability_checks(), 1);
}

// The wizard shows as the quick unlock starts and its page asks for the view then, maybe before
// the service has the report: after each report the page is asked to ask again.
TEST_F(StartQuickUnlock, AfterEachReportTheWizardPageAsksForAFreshView) {
  const testing::OwnWizardPort service;
  start();
  platform::WindowOptions options;
  options.label = "wizard";
  options.url = platform::app_url("wizard.html");
  ASSERT_TRUE(app->build_window(options));
  idle();
  auto& auth = shell->fake_owner_auth();
  auth.set_availability(OwnerAuthAvailability::Available);
  // Available followed by an unanswerable prompt makes two reports, first "available" and then
  // "unsupported", which is why the script is expected twice below.
  auth.answer_with(AuthOutcome::Unavailable); // nobody here to ask
  set_gate(Gate::step_named("background"));
  start_quick_unlock(*app);
  ASSERT_TRUE(pump_until([] { return !QUICK_RUNNING.load(); }));
  idle();
  const auto evaluated = state("wizard").evaluated;
  EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), std::string(ASK_STATE_SCRIPT)), 2);
}

TEST_F(StartQuickUnlock, WithoutTheShellRecordNothingRuns) {
  // Unlike the two tests above, this one makes no OwnWizardPort and sets no gate before the start.
  // The pump's condition is never true, so it runs for its 20 ms and gives any work started by
  // mistake time to reach the availability check.
  start();
  start_quick_unlock(*app);
  EXPECT_FALSE(QUICK_RUNNING.load());
  (void)shell->pump_until([] { return false; }, 20ms);
  EXPECT_EQ(shell->fake_owner_auth().availability_checks(), 0);
}

} // namespace
} // namespace pelmora
