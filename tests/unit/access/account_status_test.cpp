/*
 * Checks how a service view and a stored update record are turned into the account state, gate
 * step, update flags, client ids, tray text and list of bad versions. Most tests are tables that
 * feed JSON text to one function and compare the result, including wrong types and missing
 * members. The remember functions write process-wide values such as STATUS_OK, SEEN and OAUTH_IDS,
 * which outlive a test, so a test sets what it depends on first.
 */
#include "access/account_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmora::account_status {
namespace {

using nlohmann::json;

TEST(AccountStatus, GateStepAndAccountStateOfAView) {
  struct Case {
    const char* view;
    std::optional<std::string> step;
    std::uint8_t state;
  };
  // Only the exact step "done" gives way to the lock state: with "background" it becomes
  // "background", and with a missing or unknown state it becomes "locked". Other text steps pass
  // unchanged, even an empty one or "Done". The account state is worked out separately: a lock
  // without a step still gives OPEN, and a text step without a lock gives LOCKED rather than
  // NONE_KNOWN.
  const Case cases[] = {
      {R"({"step":"done","lock":{"state":"open"}})", "done", OPEN},
      {R"({"step":"done"})", "locked", LOCKED},
      {R"({"step":"done","lock":{"state":"opening"}})", "locked", LOCKED},
      {R"({"step":"done","lock":{"state":3}})", "locked", LOCKED},
      {R"({"step":"done","lock":"open"})", "locked", LOCKED},
      {R"({"step":"done","lock":{"state":"background"}})", "background", BACKGROUND},
      {R"({"step":"done","lock":{"state":"locking"}})", "locking", LOCKED},
      {R"({"step":"done","lock":{"state":"unlocking"}})", "unlocking", LOCKED},
      {R"({"step":"done","lock":{"state":"locked"}})", "locked", LOCKED},
      {R"({"step":"consent","lock":{"state":"open"}})", "consent", OPEN},
      {R"({"step":"","lock":{"state":"background"}})", "", BACKGROUND},
      {R"({"step":"Done"})", "Done", LOCKED},
      {R"({"lock":{"state":"open"}})", std::nullopt, OPEN},
      {R"({"step":true})", std::nullopt, NONE_KNOWN},
      {R"({})", std::nullopt, NONE_KNOWN},
      {R"(["done"])", std::nullopt, NONE_KNOWN},
      {R"(null)", std::nullopt, NONE_KNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    json view = json::parse(c.view);
    EXPECT_EQ(gate_step(view), c.step);
    EXPECT_EQ(lock_from_view(view), c.state);
  }
}

TEST(AccountStatus, RememberUpdateRewritesEveryValueFromTheView) {
  struct Case {
    const char* view;
    bool status_ok, offered;
    std::optional<std::string> approved, seen;
  };
  const std::string v64(64, '9');
  // Case keeps only a pointer to this text, so the string must outlive the table. It pairs an
  // approved version of 64 characters, which is kept, with an offered one of 65, which is dropped.
  const std::string view64 =
      R"({"update":{"approved":")" + v64 + R"(","version":")" + v64 + "9\"}}";
  // Only JSON true sets a flag; the text "true" and the number 1 count as false. A version of the
  // wrong type or form becomes nullopt instead of leaving the old value.
  const Case cases[] = {
      {R"({"status_ok":true,"update":{"offer":true,"approved":"1.2.3+b-4","version":"1.2.4"}})",
       true, true, "1.2.3+b-4", "1.2.4"},
      {R"({"status_ok":"true","update":{"offer":1}})", false, false, std::nullopt, std::nullopt},
      {R"({"status_ok":false,"update":{"offer":false,"approved":1.2}})", false, false, std::nullopt,
       std::nullopt},
      {R"({"update":{"approved":".1.2","version":"1 2"}})", false, false, std::nullopt,
       std::nullopt},
      {view64.c_str(), false, false, v64, std::nullopt},
      {R"({"update":"1.2.3"})", false, false, std::nullopt, std::nullopt},
      {R"({})", false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    // Start from the opposite, so each value must be written.
    remember_update(json::parse(
        R"({"status_ok":true,"update":{"offer":true,"approved":"9.9","version":"9.9"}})"));
    remember_update(json::parse(c.view));
    EXPECT_EQ(STATUS_OK.load(), c.status_ok);
    EXPECT_EQ(OFFERED.load(), c.offered);
    EXPECT_EQ(approved(), c.approved);
    EXPECT_EQ(SEEN.get().value(), c.seen);
  }
}

TEST(AccountStatus, ClientIdsAreStoredByTheirRuleAndGivenOnlyToAnOpenAccount) {
  const std::string id256(256, 'x');
  struct Case {
    json ids;
    OauthIds stored;
  };
  // The two ids are judged separately: 256 characters are stored for one while 257 for the other
  // give nullopt.
  const Case cases[] = {
      {{{"google_calendar", "123-abc.apps_x~"}, {"microsoft", "0f1e"}},
       {"123-abc.apps_x~", "0f1e"}},
      {{{"google_calendar", id256}, {"microsoft", id256 + "x"}}, {id256, std::nullopt}},
      {{{"google_calendar", "a/b"}, {"microsoft", ""}}, {}},
      {{{"google_calendar", "a b"}, {"microsoft", 12}}, {}},
      {{{"google_calendar", "caf\xc3\xa9"}}, {}},
      {"not an object", {}},
  };
  for (const auto& c : cases) {
    // dump() throws on text that is not valid UTF-8, so a new case must keep its bytes valid, as
    // the accented letter above does.
    SCOPED_TRACE(c.ids.dump());
    remember_oauth_ids(json{{"oauth_client_ids", c.ids}});
    // Read directly, because oauth_ids() also depends on CURRENT and could hide what was stored.
    EXPECT_EQ(OAUTH_IDS.get().value(), c.stored);
  }

  remember_oauth_ids(
      json::parse(R"({"oauth_client_ids":{"google_calendar":"g","microsoft":"m"}})"));
  // The ids stay stored throughout; only BACKGROUND and OPEN hand them out, and the bare value 4
  // is refused like the locked state.
  for (std::uint8_t state : {NONE_KNOWN, LOCKED, BACKGROUND, OPEN, std::uint8_t{4}}) {
    SCOPED_TRACE(int(state));
    CURRENT.store(state);
    bool given = state == BACKGROUND || state == OPEN;
    EXPECT_EQ(oauth_ids(), (given ? OauthIds{"g", "m"} : OauthIds{}));
  }
  // CURRENT is shared by the whole process, so the last value of the loop must not reach later
  // tests.
  CURRENT.store(NONE_KNOWN);
}

TEST(AccountStatus, VersionRule) {
  // A dot may end a version but not begin it, and 64 characters is the longest accepted. The last
  // case passes its length explicitly; without it the string would stop at the NUL and be the
  // valid "1".
  const std::pair<std::string, bool> cases[] = {
      {"0.1.0", true},
      {"1.2.3-beta.1+build.5", true},
      {"A", true},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {"", false},
      {".1", false},
      {"1..", true},
      {"1 2", false},
      {"1/2", false},
      {"../x", false},
      {"1_2", false},
      {"v\xc3\xa9", false},
      {std::string("1\0", 2), false},
  };
  for (const auto& [version, ok] : cases)
    EXPECT_EQ(version_ok(version), ok) << version;
}

TEST(AccountStatus, TrayLabel) {
  EXPECT_EQ(tray_label("Status: Running", LOCKED), "Locked. Sign in to use Pelmora");
  EXPECT_EQ(tray_label("Status: Running", BACKGROUND), "Running in the background");
  EXPECT_EQ(tray_label("Status: Running", OPEN), "Status: Running");
  EXPECT_EQ(tray_label("Status: Running", NONE_KNOWN), "Status: Running");
}

TEST(AccountStatus, BadVersionsOfARecord) {
  using List = std::vector<std::string>;
  // An empty list means that no version is marked bad, while nullopt means that the record could
  // not be understood. Unsuitable entries inside a proper list are skipped: 7 and "with space"
  // drop out and the other two remain.
  const std::pair<std::optional<std::string>, std::optional<List>> cases[] = {
      {std::nullopt, List{}},
      {R"({"bad_versions":["1.0.0",7,"with space","1.1.0"]})", List{"1.0.0", "1.1.0"}},
      {R"({"bad_versions":null})", List{}},
      {R"({"state":"baseline"})", List{}},
      {R"({"bad_versions":"1.0.0"})", std::nullopt},
      {R"({"bad_versions":{"a":"1.0.0"}})", std::nullopt},
      {R"(["1.0.0"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [record, list] : cases) {
    SCOPED_TRACE(record.value_or("(none)"));
    EXPECT_EQ(bad_versions_in(record), list);
  }
}

TEST(AccountStatus, WithBadWritesTheRecordCompactInNameOrder) {
  // A start that is absent or not a JSON object yields this whole default record. Names sort by
  // byte value, so capitals come before small letters.
  const std::string fresh =
      R"({"attempts":0,"bad_versions":["2.0.0"],"running":"baseline","state":"baseline","version":null})";
  for (std::optional<std::string> start :
       {std::optional<std::string>{}, std::optional<std::string>{"[1,2]"},
        std::optional<std::string>{"not json"}, std::optional<std::string>{"\"text\""}}) {
    SCOPED_TRACE(start.value_or("(none)"));
    EXPECT_EQ(with_bad(start, "2.0.0"), fresh);
  }

  // Other members stay as they are; an existing entry moves to the end; a list of another type is
  // replaced.
  EXPECT_EQ(
      with_bad(R"({"state":"x","zeta":{"b":1,"a":2},"Attempts":3,
                         "bad_versions":["1.0","2.0","1.0","3.0"]})",
               "1.0"),
      R"({"Attempts":3,"bad_versions":["2.0","3.0","1.0"],"state":"x","zeta":{"a":2,"b":1}})");
  // An existing object gets no default members; only the list is written.
  EXPECT_EQ(with_bad(R"({"bad_versions":"1.0"})", "1.0"), R"({"bad_versions":["1.0"]})");

  // Beyond 20 entries the oldest go.
  std::string record = with_bad(std::nullopt, "v1");
  // With v1 this makes 21 additions, one over the limit, so v1 is dropped.
  for (int i = 2; i <= 21; ++i)
    record = with_bad(record, "v" + std::to_string(i));
  auto list = bad_versions_in(record).value();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "v2");
  EXPECT_EQ(list.back(), "v21");
  // Adding one already there keeps the length and moves it last.
  list = bad_versions_in(with_bad(record, "v5")).value();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back(), "v5");
  // The list began v2, v3, v4, v5; taking v5 out moves v6 up to index 3.
  EXPECT_EQ(list[3], "v6");
}

} // namespace
} // namespace pelmora::account_status
