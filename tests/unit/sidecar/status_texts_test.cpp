/*
 * Checks how supervisor answers in JSON become the short texts shown in the tray. The path is
 * poll, steady, label: status_after_poll replaces a bad answer with the last good text for a
 * while, steady_status smooths a brief unhealthy reading, and tray_status turns the result into
 * words. The first two steps carry memory between calls, so order and number of calls matter. The
 * early tests take the steps apart with tables of answers, and the last one runs the whole chain
 * against a fake supervisor process.
 */
#include "base/child_process.h"
#include "sidecar/status_texts.h"
#include "sidecar/supervisor_command.h"
#include "sidecar_fixture.h"
#include "support/manual_clock.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace pelmora {
namespace {

using nlohmann::json;

struct LabelRow {
  const char* name;
  std::string text;           // the supervisor's answer as the loop got it
  const char* young;          // status_label during the first 120 s
  const char* old;            // status_label afterwards
  const char* steadied;       // status_label (old) of the answer after steady_status
  const char* tooltip_mic_on; // tooltip of the old label with the microphone on
};

TEST(StatusTexts, LabelsAndTooltipOverSupervisorAnswers) {
  // The label is decided in steps: a claimed "all_healthy" gives "Running" without a look at the
  // services, then a full stop gives "Stopped" even while young, and names of down services show
  // up once the young period is over. Health must be the boolean true, so accounts-ui with the
  // string "true" is listed as down. With no service to blame, the old label stays "Starting…".
  const LabelRow rows[] = {
      {"healthy",
       R"({"services":{"ui-gateway":{"healthy":true,"running":true,"pid":10},)"
       R"("voice-wake":{"healthy":false,"optional":true}},"all_healthy":true})",
       "Running", "Running", "Running", "Pelmora - Running - Microphone on"},
      {"some unhealthy, listed in byte order of their names",
       R"({"services":{"assistant-ui":{"healthy":false,"running":false},)"
       R"("control-center":{"healthy":true},"accounts-ui":{"healthy":"true"}},"all_healthy":false})",
       "Starting…", "Degraded: accounts-ui, assistant-ui down",
       "Degraded: accounts-ui, assistant-ui down",
       "Pelmora - Degraded: accounts-ui, assistant-ui down - Microphone on"},
      {"one stopped and one down",
       R"({"services":{"a":{"stopped":true},"b":{"healthy":false}},"all_healthy":false})",
       "Starting…", "Degraded: b down", "Degraded: b down",
       "Pelmora - Degraded: b down - Microphone on"},
      {"every listed service stopped, the optional one ignored",
       R"({"services":{"a":{"stopped":true},"b":{"stopped":true,"healthy":false},)"
       R"("v":{"optional":true,"healthy":false}},"all_healthy":false})",
       "Stopped", "Stopped", "Stopped", "Pelmora - Stopped - Microphone on"},
      {"only an optional service unhealthy",
       R"({"services":{"a":{"healthy":true},"v":{"optional":true,"stopped":true}},)"
       R"("all_healthy":false})",
       "Starting…", "Starting…", "Running", "Pelmora - Starting… - Microphone on"},
      {"supervisor claims all healthy although one is down",
       R"({"services":{"a":{"healthy":false}},"all_healthy":true})", "Running", "Running",
       "Degraded: a down", "Pelmora - Running - Microphone on"},
      {"empty services object", R"({"services":{},"all_healthy":false})", "Starting…", "Starting…",
       "Running", "Pelmora - Starting… - Microphone on"},
      {"missing services", R"({"all_healthy":false})", "Starting…", "Starting…", "Starting…",
       "Pelmora - Starting… - Microphone on"},
      {"missing services but all healthy claimed", R"({"all_healthy":true})", "Running", "Running",
       "Running", "Pelmora - Running - Microphone on"},
      {"services not an object", R"({"services":[{"healthy":false}]})", "Starting…", "Starting…",
       "Starting…", "Pelmora - Starting… - Microphone on"},
      {"JSON but not an object", R"([1,2])", "Starting…", "Starting…", "Starting…",
       "Pelmora - Starting… - Microphone on"},
      {"unparsable", R"({"services":{"a":)", "Starting…", "Starting…", "Starting…",
       "Pelmora - Starting… - Microphone on"},
      {"empty", "", "Starting…", "Starting…", "Starting…", "Pelmora - Starting… - Microphone on"},
  };
  for (const LabelRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_label(row.text, true), row.young);
    EXPECT_EQ(status_label(row.text, false), row.old);
    // A new memory for each row means no earlier healthy reading can smooth this one. What
    // steadying changes here is "all_healthy", worked out again from the services that are neither
    // optional nor stopped. An empty services object therefore turns from "Starting…" to
    // "Running", and a false claim of health turns to "Degraded: a down".
    SteadyMemory fresh;
    EXPECT_EQ(status_label(steady_status(row.text, fresh), false), row.steadied);
    // With the port flag off, tray_status must agree with status_label.
    EXPECT_EQ(tray_status(row.text, false, false), row.old);
    EXPECT_EQ(tooltip(status_label(row.text, false), true), row.tooltip_mic_on);
    EXPECT_EQ(tooltip(status_label(row.text, false), false), std::string("Pelmora - ") + row.old);
  }
  // The port flag replaces whatever the status says.
  EXPECT_EQ(tray_status(rows[0].text, false, true),
            "Pelmora can't confirm the service on its port");
  // Even an empty answer during the young period gives way to the port message.
  EXPECT_EQ(tray_status("", true, true), "Pelmora can't confirm the service on its port");
}

// A poll is good when it parses to an object whose "services" is itself an object; that object may
// be empty, as in second. A claim of "all_healthy" without services counts as bad.
TEST(StatusTexts, BadPollsKeepTheLastGoodTextForTwoCycles) {
  const std::string first = R"({"services":{"a":{"healthy":true}}})";
  const std::string second = R"({"services":{}})";
  PollMemory memory;
  struct Poll {
    std::optional<std::string> output;
    std::string used;
  };
  // The rows share one memory, so their order is part of the test. Polls 2 and 3 are the two bad
  // ones bridged with first, poll 4 exceeds the limit and yields an empty text, and poll 6 starts
  // afresh.
  const Poll polls[] = {
      {std::nullopt, ""}, // nothing good seen yet
      {first, first},
      {std::nullopt, first},
      {"not json", first},
      {R"({"services":[]})", ""}, // the third bad poll in a row
      {R"({"all_healthy":true})", ""},
      {second, second}, // used at once
      {std::nullopt, second},
  };
  for (std::size_t i = 0; i < std::size(polls); ++i)
    EXPECT_EQ(status_after_poll(polls[i].output, memory), polls[i].used) << "poll " << i;
  EXPECT_EQ(memory.last_good, second);
  // The count is 1 after five bad polls earlier in the table, which shows that a good poll sets it
  // back to zero.
  EXPECT_EQ(memory.bad_polls, 1u);

  // The bad-poll count saturates instead of wrapping round to "two bad polls".
  memory.bad_polls = std::numeric_limits<std::uint32_t>::max();
  // last_good still holds second here, so a count that wrapped to 0 would bring that old text back
  // instead of the empty one.
  EXPECT_EQ(status_after_poll(std::nullopt, memory), "");
  EXPECT_EQ(memory.bad_polls, std::numeric_limits<std::uint32_t>::max());
}

// One reading of service "svc" (its JSON, or empty for a reading without it) and whether the
// steadied status shows it healthy.
struct Reading {
  // Raw JSON spliced into the answer, so it must be a complete value; an empty string leaves the
  // service out.
  const char* svc;
  bool shown_healthy;
};

struct SteadyCase {
  const char* name;
  std::vector<Reading> readings;
};

constexpr const char* H7 = R"({"healthy":true,"running":true,"pid":7})";
// Differs from H7 in health alone. Running, with the known pid and no violation, it is the kind of
// unhealthy reading that may be smoothed.
constexpr const char* U7 = R"({"healthy":false,"running":true,"pid":7})";

TEST(StatusTexts, SteadyingOverSuccessiveReadings) {
  // A healthy reading stores the pid and allows two smoothed readings. In the case of readings
  // that do not qualify, U7 uses the first, pid 8 and the stopped process use none, the next U7
  // uses the second, and the last U7 is shown as down. The H7 entries between the violation
  // variants renew the allowance, as a third variant in a row would otherwise fail on the count.
  // The pid 7.0 must be refused by type, since the JSON library compares it equal to 7.
  const SteadyCase cases[] = {
      {"same pid blinking: two smoothed, then shown; a healthy reading gives two again",
       {{H7, true},
        {U7, true},
        {U7, true},
        {U7, false},
        {U7, false},
        {H7, true},
        {U7, true},
        {U7, true},
        {U7, false}}},
      {"restart with a new pid", {{H7, true}, {R"({"running":true,"pid":8})", false}}},
      {"violation text",
       {{H7, true}, {R"({"running":true,"pid":7,"violation":"port taken"})", false}}},
      {"empty violation list while not running",
       {{H7, true}, {R"({"running":false,"pid":7,"violation":[]})", false}}},
      {"empty violation list, null or false violation while running",
       {{H7, true},
        {R"({"running":true,"pid":7,"violation":[]})", true},
        {H7, true},
        {R"({"running":true,"pid":7,"violation":null})", true},
        {H7, true},
        {R"({"running":true,"pid":7,"violation":false})", true}}},
      {"a violation list or object that is not empty",
       {{H7, true},
        {R"({"running":true,"pid":7,"violation":["port"]})", false},
        {R"({"running":true,"pid":7,"violation":{}})", false}}},
      {"readings that do not qualify leave the count alone",
       {{H7, true},
        {U7, true},
        {R"({"running":true,"pid":8})", false},
        {R"({"running":false,"pid":7})", false},
        {U7, true},
        {U7, false}}},
      {"no pid known at the healthy reading",
       {{R"({"healthy":true,"running":true})", true}, {U7, false}}},
      {"a fractional or negative pid is no pid",
       {{H7, true},
        {R"({"running":true,"pid":7.0})", false},
        {R"({"running":true,"pid":-7})", false}}},
      {"no pid known after a healthy reading with a fractional pid",
       {{R"({"healthy":true,"pid":7.0})", true},
        {R"({"running":true,"pid":7.0})", false},
        {U7, false}}},
      {"a service that disappears keeps its entry", {{H7, true}, {"", true}, {U7, true}}},
      {"not running", {{H7, true}, {R"({"healthy":false,"pid":7})", false}}},
  };
  for (const SteadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case: readings within a case build on each other, while cases stay
    // independent.
    SteadyMemory memory;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      // An optional service beside it never decides "all_healthy".
      std::string services = R"("voice-wake":{"optional":true,"healthy":false})";
      // The comma is joined to "svc" because voice-wake already stands in front of it; without
      // "svc" the object stays valid.
      if (*r.svc) services += std::string(R"(,"svc":)") + r.svc;
      const std::string text = R"({"all_healthy":false,"services":{)" + services + "}}";
      // Call this once per reading, as a second call on the same text would use up another
      // smoothed reading.
      const json steadied = json::parse(steady_status(text, memory));
      if (*r.svc) {
        // Some smoothed readings have no "healthy" key in the input, so a true here means
        // steadying wrote it. The default false covers readings that were left as they came.
        EXPECT_EQ(steadied["services"]["svc"].value("healthy", false), r.shown_healthy)
            << "reading " << i;
        // The input says false throughout, and "svc" is the one service that counts, so the
        // recomputed total has to equal its shown health.
        EXPECT_EQ(steadied["all_healthy"], r.shown_healthy) << "reading " << i;
      } else {
        // With just the optional service left, nothing that counts is unhealthy and the total
        // becomes true.
        EXPECT_EQ(steadied["all_healthy"], true) << "reading " << i;
      }
    }
  }
}

TEST(StatusTexts, SteadiedTextIsCompactAndOtherTextsPassUnchanged) {
  SteadyMemory memory;
  // Parsing and writing out again drops the whitespace and sorts the keys. Unrelated members such
  // as "update" survive, and "all_healthy" flips to true because "b" is healthy and "a" is
  // optional.
  EXPECT_EQ(steady_status(R"({ "services": { "b": {"healthy": true},
                                "a": {"optional": true} },
                              "all_healthy": false, "update": {"state": "idle"} })",
                          memory),
            R"({"all_healthy":true,"services":{"a":{"optional":true},"b":{"healthy":true}},)"
            R"("update":{"state":"idle"}})");
  // Texts without a services object come back byte for byte, inner spaces included. The empty text
  // matters because status_after_poll hands it on when it has nothing good to offer.
  for (const char* text :
       {"", "garbage", "[1]", R"({ "services" : [] })", R"({ "all_healthy" : true })", R"("text")"})
    EXPECT_EQ(steady_status(text, memory), text);
}

// Fractions are kept, so 1500 ms gives 1.5, and a clock set before the epoch gives 0 rather than a
// negative number.
TEST(StatusTexts, EpochSecondsFollowTheSystemClock) {
  testing::ScopedManualClock clock;
  clock.clock.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'500)));
  EXPECT_DOUBLE_EQ(epoch_seconds(), 1.5);
  clock.clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-3)));
  EXPECT_EQ(epoch_seconds(), 0.0);
}

// The whole reading path against the fake supervisor: a failed command (valid JSON but exit 1),
// garbage, and a service blinking unhealthy under the same pid.
class StatusReadings : public testing::FakeRuntimeTest {};

TEST_F(StatusReadings, TrayTextsFollowTheSupervisorsAnswers) {
  lay_out();
  const json healthy = {{"services",
                         {{"ui-gateway", {{"healthy", true}, {"running", true}, {"pid", 41}}},
                          {"voice-wake", {{"healthy", false}, {"optional", true}}}}},
                        {"all_healthy", true}};
  json blinking = healthy;
  blinking["services"]["ui-gateway"]["healthy"] = false;
  blinking["all_healthy"] = false;
  // One entry is meant for each cycle below. The third prints a healthy answer but exits with 1:
  // were its text accepted, it would renew the smoothing and the fourth cycle would show "Running"
  // instead of "Degraded".
  testing::write_fake_control(root(), {{"status",
                                        {{"sequence",
                                          {{{"stdout", healthy.dump()}},
                                           {{"stdout", blinking.dump()}},
                                           {{"stdout", healthy.dump()}, {"exit", 1}},
                                           {{"stdout", "garbage"}},
                                           {{"stdout", "garbage"}},
                                           {{"stdout", healthy.dump()}}}}}}});

  struct Cycle {
    // The order is old, then young, the reverse of LabelRow.
    const char* old;
    const char* young;
  };
  const Cycle expected[] = {
      {"Running", "Running"},
      {"Running", "Running"}, // first unhealthy reading under the same pid: smoothed
      {"Running", "Running"}, // failed command: the last good text, smoothed a second time
      {"Degraded: ui-gateway down", "Starting…"}, // the third unhealthy reading
      {"Starting…", "Starting…"},                 // the third bad poll in a row
      {"Running", "Running"},
  };
  // Both memories must outlive the loop, since bridging and smoothing depend on earlier cycles.
  PollMemory polls;
  SteadyMemory steadying;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    auto output =
        run_capture(supervisor_cmd(layout(), {"status", "--json"}), std::chrono::seconds(20));
    // Bridging comes first, so a repeated last good text counts as another reading. The blinking
    // answer is thus read three times, once fresh and twice repeated, and the third time exceeds
    // the two smoothed readings.
    const std::string steadied = steady_status(status_after_poll(output, polls), steadying);
    EXPECT_EQ(tray_status(steadied, false, false), expected[i].old) << "cycle " << i;
    // Asking for both ages from one steadied text is possible because tray_status takes no memory.
    EXPECT_EQ(tray_status(steadied, true, false), expected[i].young) << "cycle " << i;
  }
  // One status command per cycle, with no retry after the failed or garbled answers, keeps the
  // sequence in step with the expected rows.
  EXPECT_EQ(supervisor_calls("status").size(), std::size(expected));
}

} // namespace
} // namespace pelmora
