/*
 * Tests the signed exchange with the wizard service in two layers. The first tests give fixed
 * keys, nonces and times to the functions that build requests and read answers, and compare the
 * results exactly. The others run whole exchanges against a service double, which is given a list
 * of answers, many of them faulty, and records the requests it receives. A proven view also writes
 * the global account status and QUICK_ASKED, so these values outlive a test and have to be set or
 * overwritten before they are checked.
 */
#include "access/account_status.h"
#include "access/signed_client.h"
#include "base/digest.h"
#include "support/manual_clock.h"
#include "wizard_double.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = ExchangeResult::Kind;

// The literal MACs in the wire tests were computed from these three values, so changing one of
// them calls for new expected texts.
const std::string SECRET(64, 'a');
const std::string QUICK_KEY(64, 'b');
const std::string NONCE = "0123456789abcdef0123456789abcdef";

// An answer signed the way the service signs, built here from the plain HMAC so that the
// layout under test is not reused to make its own fixtures.
std::string signed_answer(std::string_view status_line, std::uint16_t status, std::string_view body,
                          std::string_view nonce = NONCE) {
  // The signed text is four parts joined by newlines: a version tag, the nonce, the status in
  // decimal and the body. The status is a parameter apart from the status line, which lets a test
  // sign 401 under a line that says 200.
  std::string text = "pelmora-wizard-res-v1\n" + std::string(nonce) + "\n" +
                     std::to_string(status) + "\n" + std::string(body);
  return std::string(status_line) + "\r\nx-pelmora-mac: " + hmac_sha256_hex(SECRET, text) +
         "\r\n\r\n" + std::string(body);
}

// The request MACs below were computed with Python's hmac and hashlib.
TEST(SignedClientWire, RequestTextsHaveTheFixedFormAndMacs) {
  // A GET has no body and so carries neither Content-Type nor Content-Length.
  EXPECT_EQ(wizard_request(18090, SECRET, NONCE, "1700000000123", "GET", "/api/gate"),
            "GET /api/gate HTTP/1.1\r\n"
            "Host: 127.0.0.1:18090\r\n"
            "Origin: pelmora://localhost\r\n"
            "x-pelmora-nonce: 0123456789abcdef0123456789abcdef\r\n"
            "x-pelmora-ts: 1700000000123\r\n"
            "x-pelmora-mac: 754ecff2284310eb986d1791a1179e233e5c90beea9d25c599c5fb7d4c3377e3\r\n"
            "Connection: close\r\n"
            "\r\n");
  // No body is passed here, yet the POST sends an empty JSON object and counts its 2 bytes.
  EXPECT_EQ(wizard_request(18090, SECRET, NONCE, "1700000000123", "POST", "/api/window-hidden"),
            "POST /api/window-hidden HTTP/1.1\r\n"
            "Host: 127.0.0.1:18090\r\n"
            "Origin: pelmora://localhost\r\n"
            "x-pelmora-nonce: 0123456789abcdef0123456789abcdef\r\n"
            "x-pelmora-ts: 1700000000123\r\n"
            "x-pelmora-mac: 637c144c385f33ca33674cf51936aaf211688614366afa20cbc840583b6707b8\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 2\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{}");
  // The shell's own request takes the quick key as well and adds the x-pelmora-os-auth header
  // after the ordinary MAC. The body {"version":"1.2.3"} is 19 bytes long, which is the
  // Content-Length.
  EXPECT_EQ(
      shell_request(18090, SECRET, QUICK_KEY, NONCE, "1700000000123", "/api/update/ready",
                    R"({"version":"1.2.3"})"),
      "POST /api/update/ready HTTP/1.1\r\n"
      "Host: 127.0.0.1:18090\r\n"
      "Origin: pelmora://localhost\r\n"
      "x-pelmora-nonce: 0123456789abcdef0123456789abcdef\r\n"
      "x-pelmora-ts: 1700000000123\r\n"
      "x-pelmora-mac: a81cb91109db6fcfd708f4813b99c32795baf32ede63482eb5220d6f215831bc\r\n"
      "x-pelmora-os-auth: 3ee2fdb71eaa588d2abb8099e4c1f830eb1c79bdd373158ef5b8c1c973a455ab\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 19\r\n"
      "Connection: close\r\n"
      "\r\n"
      R"({"version":"1.2.3"})");
  EXPECT_EQ(update_ready_body("1.2.3"), R"({"version":"1.2.3"})");
}

TEST(SignedClientWire, ResponseMacMatchesPythonHmac) {
  // Literal values from outside pin the layout itself: signed_answer repeats that layout by hand,
  // so a mistake made in both places would otherwise go unnoticed.
  EXPECT_EQ(response_mac(SECRET, NONCE, 200, R"({"step":"done"})"),
            "ce25e607e16dfcc2e53396f68ba030d89ee627d01427ff4095730c28b53fcfdc");
  EXPECT_EQ(response_mac(SECRET, NONCE, 401, R"({"error":"clock","now":5})"),
            "a04112d8d6fca48b518d635a0fb8f32e602695ac6867b8a7affcfadf2c5d6e75");
}

TEST(SignedClientWire, AnswerCheckReadsHeadersAsTheServiceWritesThem) {
  const std::string body = R"({"step":"done","lock":{"state":"open"}})";
  const std::string good = signed_answer("HTTP/1.1 200 OK", 200, body);
  // With the lock open the result is the step itself. A lock in the background state gives
  // "background" instead, as the account status test further down shows.
  EXPECT_EQ(parse_answer(SECRET, NONCE, good), "done");
  // Padding around the header name and value is trimmed; the name's case does not matter.
  std::string spaced = good;
  // The 15 characters replaced are the header name, the colon and one space.
  spaced.replace(spaced.find("x-pelmora-mac: "), 15, " X-Pelmora-MAC :\t");
  EXPECT_EQ(parse_answer(SECRET, NONCE, spaced), "done");
  // A proven answer for another nonce (a replay) or under another key is refused.
  EXPECT_EQ(parse_answer(SECRET, std::string(32, 'f'), good), std::nullopt);
  EXPECT_EQ(parse_answer(std::string(64, 'c'), NONCE, good), std::nullopt);
  // Only the first empty line ends the head: what follows it is the body under the MAC.
  EXPECT_EQ(parse_answer(SECRET, NONCE, signed_answer("HTTP/1.1 200 OK", 200, body + "\r\n\r\n")),
            "done");
  // The MAC is over the status the shell expects, never the one the status line names.
  EXPECT_EQ(parse_answer(SECRET, NONCE, signed_answer("HTTP/1.1 200 OK", 401, body)), std::nullopt);
  // The body alone does not make a refusal. clock_refusal checks the MAC over 401, so this one,
  // made over 200, does not match.
  EXPECT_EQ(clock_refusal(SECRET, NONCE,
                          signed_answer("HTTP/1.1 200 OK", 200, R"({"error":"clock","now":5})")),
            std::nullopt);
}

TEST(SignedClientWire, ClockRefusalTakesOnlyAWholeNowInRange) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> now;
  };
  // Accepted times run from 1 to 999999999999999, so 0 and 1000000000000000 lie just outside on
  // either side. A negative number, a fraction, a number written as text, another error word or an
  // object wrapped in an array also gives no time.
  const Case cases[] = {
      {R"({"error":"clock","now":1})", 1},
      {R"({"error":"clock","now":1700000000000})", 1700000000000},
      {R"({"error":"clock","now":999999999999999})", 999999999999999},
      {R"({"error":"clock","now":0})", std::nullopt},
      {R"({"error":"clock","now":1000000000000000})", std::nullopt},
      {R"({"error":"clock","now":-5})", std::nullopt},
      {R"({"error":"clock","now":1.5})", std::nullopt},
      {R"({"error":"clock","now":"1700000000000"})", std::nullopt},
      {R"({"error":"clock"})", std::nullopt},
      {R"({"error":"skew","now":5})", std::nullopt},
      {R"([{"error":"clock","now":5}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The status line of a refusal is not examined; only the MAC over 401 binds it.
    EXPECT_EQ(clock_refusal(SECRET, NONCE, signed_answer("HTTP/1.1 401 Unauthorized", 401, c.body)),
              c.now);
    EXPECT_EQ(clock_refusal(SECRET, NONCE, signed_answer("whatever", 401, c.body)), c.now);
  }
}

// ---- against the wizard service double ----

json double_config(json answers, json extra = json::object()) {
  json config = {{"secret", SECRET}, {"quick_key", QUICK_KEY}, {"answers", std::move(answers)}};
  // Keys in extra replace those of the same name set above.
  config.update(extra);
  return config;
}

struct FaultCase {
  // This also becomes the last part of the generated test's name, so it must be unique in the
  // table and made of letters, digits and underscores.
  const char* name;
  json answers;
  Kind kind;
  std::string step;
  // Rows that leave out the last three fields get a 5 s limit, exactly one request and no minimum
  // duration.
  std::chrono::milliseconds limit = 5s;
  std::size_t requests = 1;
  std::chrono::milliseconds at_least = 0ms;
};

// GoogleTest finds this function by its name and argument type and prints the case name on a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SignedClientFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SignedClientFault, GivesTheResultWithoutHanging) {
  const FaultCase& c = GetParam();
  testing::WizardDouble service(double_config(c.answers));
  auto started = std::chrono::steady_clock::now();
  // One call may make two requests, since a usable clock refusal is answered with a retry inside
  // it; the table's request count tells the two apart.
  ExchangeResult result = ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", c.limit);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.kind, c.kind);
  EXPECT_EQ(result.step, c.step);
  // The lower bound shows that the client really waited. For kept_open it equals the limit of 400
  // ms, because that connection does not end by itself.
  EXPECT_GE(took, c.at_least);
  // The 2 s of slack cover scheduling delays and still catch a client that ignores its limit. In
  // later_than_the_limit the answer comes after 3 s, but the call has to return within 2.3 s.
  EXPECT_LT(took, c.limit + 2s);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), c.requests);
  // A retry has to be signed afresh, so each request is checked and not just the last.
  for (const auto& r : requests)
    EXPECT_TRUE(r["mac_ok"] && r["nonce_fresh"] && r["ts_ok"]) << r;
}

// Describes one answer of the double: the fault to play and any settings that go with it. The
// double uses up its list one entry per request.
json entry(std::string fault, json extra = json::object()) {
  json e = {{"fault", std::move(fault)}};
  e.update(extra);
  return e;
}
json one(std::string fault, json extra = json::object()) {
  return json::array({entry(std::move(fault), std::move(extra))});
}
// Changes nothing but the status line of a good answer, so a refusal can only be due to that line.
json status_line(std::string line) {
  return one("good", {{"status_line", std::move(line)}});
}

// NoAnswer stands for an exchange in which nothing arrived in time; as soon as a single byte has
// come, an answer that cannot be proven or understood is BadAnswer. The clock rows bound the
// retry: after one refusal the second request succeeds, after two the call gives up with BadAnswer
// and the third entry is not used. A refusal whose time is zero, too big or a fraction is not
// retried at all, so those rows keep the default of one request.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedClientFault,
    ::testing::Values(
        FaultCase{"good", one("good"), Kind::Ok, "done"},
        FaultCase{"http10", status_line("HTTP/1.0 200 OK"), Kind::Ok, "done"},
        FaultCase{"status_trailing_space", status_line("HTTP/1.1 200 OK "), Kind::BadAnswer, ""},
        FaultCase{"status_lower_case", status_line("HTTP/1.1 200 ok"), Kind::BadAnswer, ""},
        FaultCase{"status_lower_protocol", status_line("http/1.1 200 OK"), Kind::BadAnswer, ""},
        FaultCase{"status_leading_space", status_line(" HTTP/1.1 200 OK"), Kind::BadAnswer, ""},
        FaultCase{"status_201", status_line("HTTP/1.1 201 Created"), Kind::BadAnswer, ""},
        FaultCase{"mac_name_upper", one("good", {{"mac_name", "X-PELMORA-MAC"}}), Kind::Ok, "done"},
        FaultCase{"mac_upper_hex", one("upper_mac"), Kind::BadAnswer, ""},
        FaultCase{"mac_wrong", one("wrong_mac"), Kind::BadAnswer, ""},
        FaultCase{"mac_forged_key", one("forged"), Kind::BadAnswer, ""},
        FaultCase{"mac_missing", one("no_mac"), Kind::BadAnswer, ""},
        FaultCase{"mac_twice_wrong_first", one("dup_mac"), Kind::BadAnswer, ""},
        FaultCase{"mac_twice_right_first", one("dup_mac", {{"first", "right"}}), Kind::Ok, "done"},
        FaultCase{"no_empty_line", one("no_blank"), Kind::BadAnswer, ""},
        FaultCase{"body_not_json", one("not_json"), Kind::BadAnswer, ""},
        FaultCase{"no_step", one("good", {{"view", {{"lock", {{"state", "open"}}}}}}),
                  Kind::BadAnswer, ""},
        FaultCase{"step_not_text", one("good", {{"view", {{"step", 3}}}}), Kind::BadAnswer, ""},
        FaultCase{"view_not_object", one("good", {{"view", json::array({"done"})}}),
                  Kind::BadAnswer, ""},
        FaultCase{"not_utf8", one("non_utf8"), Kind::BadAnswer, ""},
        FaultCase{"accept_and_close", one("close"), Kind::NoAnswer, ""},
        FaultCase{"one_byte_then_close", one("one_byte"), Kind::BadAnswer, ""},
        // Whole and correctly signed, so only a reader that stops at the bound refuses it.
        FaultCase{"over_the_bound", one("huge"), Kind::BadAnswer, ""},
        // Never closes: the bound, not the 20 s limit, must end the read.
        FaultCase{"endless", one("endless"), Kind::BadAnswer, "", 20s},
        FaultCase{"later_than_the_limit", one("late", {{"delay_ms", 3000}}), Kind::NoAnswer, "",
                  300ms},
        // A whole answer on a connection left open is read until the limit, then believed.
        FaultCase{"kept_open", one("keep_open"), Kind::Ok, "done", 400ms, 1, 400ms},
        FaultCase{"clock_twice", json::array({entry("clock"), entry("clock"), entry("good")}),
                  Kind::BadAnswer, "", 5s, 2},
        FaultCase{"clock_once", json::array({entry("clock"), entry("good")}), Kind::Ok, "done", 5s,
                  2},
        FaultCase{"clock_now_zero", one("clock", {{"now_json", "0"}}), Kind::BadAnswer, ""},
        FaultCase{"clock_now_too_big", one("clock", {{"now_json", "1000000000000000"}}),
                  Kind::BadAnswer, ""},
        FaultCase{"clock_now_fraction", one("clock", {{"now_json", "1700000000000.5"}}),
                  Kind::BadAnswer, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedClient, AProvenViewUpdatesTheAccountStatus) {
  // Sets each field that the checks below read, all to values other than those expected after the
  // second answer, so a field left over from here would show.
  json full = {{"step", "done"},
               {"lock", {{"state", "background"}}},
               {"status_ok", true},
               {"quick_asked", true},
               {"update", {{"offer", true}, {"approved", "0.2.0"}, {"version", "0.2.0"}}},
               {"oauth_client_ids", {{"google_calendar", "g-1.apps"}, {"microsoft", "m_2"}}}};
  testing::WizardDouble service(double_config(json::array(
      {entry("good", {{"view", full}}), entry("good", {{"view", {{"step", "consent"}}}})})));

  // The step says "done", but the lock is in the background state, and that is what the result
  // reports.
  EXPECT_EQ(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s),
            ExchangeResult::ok("background"));
  EXPECT_EQ(account_status::CURRENT.load(), account_status::BACKGROUND);
  EXPECT_TRUE(account_status::STATUS_OK.load());
  EXPECT_TRUE(account_status::OFFERED.load());
  EXPECT_EQ(account_status::approved(), "0.2.0");
  EXPECT_EQ(account_status::SEEN.get().value(), "0.2.0");
  EXPECT_EQ(account_status::oauth_ids(), (account_status::OauthIds{"g-1.apps", "m_2"}));
  EXPECT_TRUE(QUICK_ASKED.load());

  // Nothing survives from the earlier answer.
  EXPECT_EQ(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s),
            ExchangeResult::ok("consent"));
  // The second view has a step and nothing else. A missing lock counts as LOCKED, missing flags as
  // false, and the versions and client ids become empty.
  EXPECT_EQ(account_status::CURRENT.load(), account_status::LOCKED);
  EXPECT_FALSE(account_status::STATUS_OK.load());
  EXPECT_FALSE(account_status::OFFERED.load());
  EXPECT_EQ(account_status::approved(), std::nullopt);
  EXPECT_EQ(account_status::SEEN.get().value(), std::nullopt);
  EXPECT_EQ(account_status::OAUTH_IDS.get().value(), account_status::OauthIds{});
  EXPECT_FALSE(QUICK_ASKED.load());
}

TEST(SignedClient, BadAnswersLeaveTheAccountStatusAlone) {
  // The refused view claims an open lock, so applying it by mistake would turn CURRENT into OPEN.
  testing::WizardDouble service(double_config(json::array(
      {entry("forged", {{"view", {{"step", "done"}, {"lock", {{"state", "open"}}}}}})})));
  // Set here because an earlier test in the same process may have left another value.
  account_status::CURRENT.store(account_status::LOCKED);
  EXPECT_EQ(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s).kind, Kind::BadAnswer);
  EXPECT_EQ(account_status::CURRENT.load(), account_status::LOCKED);
}

TEST(SignedClient, RequestsReachTheServiceSignedAndInOrder) {
  // Secrets unlike anything else on the wire, so a leak of either would show.
  const std::string secret = "5ec12e7" + std::string(57, '1');
  const std::string key = "9b1c0de" + std::string(57, '2');
  // With an empty list the double gives good answers, which the three exchanges below rely on.
  json config = double_config(json::array());
  config["secret"] = secret;
  config["quick_key"] = key;
  testing::WizardDouble service(config);
  const auto port = service.port();

  EXPECT_TRUE(ask_wizard_with(port, secret, "GET", "/api/gate", 5s).is_ok());
  EXPECT_TRUE(ask_wizard_with(port, secret, "POST", "/api/window-hidden", 5s).is_ok());
  EXPECT_TRUE(shell_post(port, secret, key, wizard_routes::UPDATE_READY.path,
                         update_ready_body("0.2.0"), 5s)
                  .is_ok());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Headers are recorded as pairs of name and value in the order of arrival, so comparing the
  // names also checks their order and spelling.
  auto names = [](const json& r) {
    std::vector<std::string> out;
    for (const auto& h : r["headers"])
      out.push_back(h[0]);
    return out;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  using V = std::vector<std::string>;
  EXPECT_EQ(names(requests[0]), (V{"Host", "Origin", "x-pelmora-nonce", "x-pelmora-ts",
                                   "x-pelmora-mac", "Connection"}));
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_EQ(names(requests[1]),
            (V{"Host", "Origin", "x-pelmora-nonce", "x-pelmora-ts", "x-pelmora-mac", "Content-Type",
               "Content-Length", "Connection"}));
  EXPECT_EQ(requests[1]["body"], "{}");
  EXPECT_EQ(names(requests[2]),
            (V{"Host", "Origin", "x-pelmora-nonce", "x-pelmora-ts", "x-pelmora-mac",
               "x-pelmora-os-auth", "Content-Type", "Content-Length", "Connection"}));
  // The body arrives byte for byte as update_ready_body wrote it, and the second MAC is checked on
  // this request alone.
  EXPECT_EQ(requests[2]["body"], R"({"version":"0.2.0"})");
  EXPECT_EQ(requests[2]["os_auth_ok"], true);

  for (const auto& r : requests) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["version"], "HTTP/1.1");
    EXPECT_EQ(r["headers"][0][1], host);
    EXPECT_EQ(r["headers"][1][1], "pelmora://localhost");
    EXPECT_TRUE(r["mac_ok"] && r["nonce_fresh"] && r["ts_ok"]);
    // The search covers the whole request as received, so a key in a header, the path or the body
    // would be found.
    const std::string raw = r["raw"];
    EXPECT_EQ(raw.find(secret), std::string::npos);
    EXPECT_EQ(raw.find(key), std::string::npos);
  }
  // Null differs from false here: these two requests carried no x-pelmora-os-auth header, so there
  // was nothing to check.
  EXPECT_EQ(requests[0]["os_auth_ok"], nullptr);
  EXPECT_EQ(requests[1]["os_auth_ok"], nullptr);
}

TEST(SignedClient, ExchangesOnSeveralThreadsShareNothingButTheLastView) {
  testing::WizardDouble service(double_config(json::array()));
  std::vector<std::thread> threads;
  // Several threads count at once, so a plain int would be a data race.
  std::atomic<int> proven{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i)
        if (ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s).is_ok()) ++proven;
    });
  // The threads use the service and the counter by reference. They must all have ended before the
  // totals are read and before either object goes away.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(proven.load(), 9);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 9u);
  // A fresh nonce on all nine requests shows that no two threads sent the same one.
  for (const auto& r : requests)
    EXPECT_TRUE(r["mac_ok"] && r["nonce_fresh"] && r["ts_ok"]) << r;
  EXPECT_EQ(account_status::CURRENT.load(), account_status::OPEN);
}

TEST(SignedClient, AClockRefusalIsRetriedWithTheServicesTimeAndANewNonce) {
  // Our clock reads 2001; the service's is the real one, so it refuses the first timestamp.
  testing::ScopedManualClock manual;
  // The value is in milliseconds since 1970, the unit of the timestamp header, so the first
  // request must carry exactly these digits.
  manual.clock.set_system(std::chrono::system_clock::time_point(1'000'000'000'000ms));
  testing::WizardDouble service(double_config(json::array()));

  EXPECT_EQ(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s),
            ExchangeResult::ok("done"));
  auto requests = service.requests();
  // The caller sees only the final result; the refused first attempt shows in nothing but this
  // count.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["ts"], "1000000000000");
  EXPECT_EQ(requests[0]["answered"], "clock");
  // Our clock has not moved, so the retry's timestamp is exactly the service's time.
  EXPECT_EQ(requests[1]["ts"], std::to_string(requests[0]["clock_now"].get<std::uint64_t>()));
  // The service double also checks that a nonce is new, so sending the first one again would spoil
  // the retry.
  EXPECT_NE(requests[1]["nonce"], requests[0]["nonce"]);
  EXPECT_TRUE(requests[1]["ts_ok"] && requests[1]["mac_ok"] && requests[1]["nonce_fresh"]);
}

TEST(SignedClient, AReplayedAnswerIsRefused) {
  testing::WizardDouble service(double_config(json::array({entry("good"), entry("replay")})));
  EXPECT_TRUE(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s).is_ok());
  // The repeated answer is genuine but was signed over the first request's nonce. The second
  // request has its own nonce, so the MAC does not match.
  EXPECT_EQ(ask_wizard_with(service.port(), SECRET, "GET", "/api/gate", 5s).kind, Kind::BadAnswer);
}

TEST(SignedClient, NoServiceOrNoUsableClockIsNoAnswer) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel choose one, and getsockname then tells which. The socket
  // never listens and is closed before the exchange, so the connection is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  EXPECT_EQ(ask_wizard_with(ntohs(addr.sin_port), SECRET, "GET", "/api/gate", 5s).kind,
            Kind::NoAnswer);

  testing::WizardDouble service(double_config(json::array()));
  testing::ScopedManualClock manual;
  // One millisecond before 1970 cannot be written as an unsigned count of milliseconds, so there
  // is no timestamp to sign.
  manual.clock.set_system(std::chrono::system_clock::time_point(-1ms));
  EXPECT_EQ(shell_post(service.port(), SECRET, QUICK_KEY, "/api/quick-unlock", "{}", 5s).kind,
            Kind::NoAnswer);
  // A service is listening this time, so the empty list shows that the call gave up before it sent
  // a request.
  EXPECT_TRUE(service.requests().empty());
}

} // namespace
} // namespace pelmora
