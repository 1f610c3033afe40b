#include "access/lock.h"
#include "access/port_guard.h"
#include "access/ui_health.h"
#include "app/page_record.h"
#include "app/window_set.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "holder_double.h"
#include "support/window_fixture.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using Scripts = std::vector<std::string>;

const std::string KEY = "k3y-of-the-sidecar-0123456789abcdefghij";
const std::string FIRST = std::string(64, 'c');

class Guard : public testing::WindowFixture {
protected:
  Guard() {
    ui_secret::STRANGER.store(false);
    ui_secret::SECRET_UNWRITTEN.store(false);
    // Owner-only, as the shell and the runtime make it: the key in it is read by nobody else.
    std::filesystem::create_directories(data() / "secrets");
    std::filesystem::permissions(data() / "secrets", std::filesystem::perms::owner_all);
  }
  ~Guard() override {
    ui_secret::STRANGER.store(false);
    ui_secret::SECRET_UNWRITTEN.store(false);
  }

  // The port guard's notes in the events log so far.
  Scripts guard_notes() {
    Scripts out;
    for (auto& note : notes())
      if (note.starts_with("port guard: ")) out.push_back(std::move(note));
    return out;
  }

  std::filesystem::path data() const { return temp / "data"; }
  void write_key() {
    std::ofstream(data() / "secrets" / "pelmora.env") << "PELMORA_SIDECAR_PROOF=" << KEY << "\n";
  }

  // The window set, with "main" (and, when asked, "wizard") on the UI double's port.
  void windows(bool wizard_too = false) {
    start();
    build_window_set(*app, "cookie-gate", "wizard-secret", false);
    idle();
    const auto page = *Url::parse("http://127.0.0.1:" + std::to_string(ui.port()) + "/");
    (void)recovery::with_page("main", [&](recovery::Page& p) { p.page = page; });
    if (wizard_too) (void)recovery::with_page("wizard", [&](recovery::Page& p) { p.page = page; });
  }

  // `ui_ports`: the loopback UIs' ports the guard also asks when no window shows them (none by
  // default: the machine's own 5173-5175 may be anybody's).
  PortGuard make_guard(std::string secret = FIRST, std::vector<std::uint16_t> ui_ports = {}) {
    PortGuard::Options options;
    options.gateway_port = gateway_port;
    options.ui_ports = std::move(ui_ports);
    options.idle_check = [this](platform::App&, std::string secret, std::uint64_t shown) {
      idle_checks.emplace_back(std::move(secret), shown);
    };
    return PortGuard(app, Layout{temp / "runtime", data()}, std::move(secret), options);
  }

  // The gate calls a window got since the last look.
  Scripts calls(std::string_view label) {
    Scripts out;
    for (const auto& op : new_ops(label))
      if (op == "eval")
        out.push_back(state(label).evaluated.at(evaluated_seen[std::string(label)]++));
    return out;
  }

  std::optional<std::string> secret_file() const {
    auto text = read_file(ui_secret_path(data()));
    return text ? std::optional(*text) : std::nullopt;
  }

  std::optional<testing::HolderDouble> gateway{std::in_place, KEY};
  std::uint16_t gateway_port = gateway->port();
  testing::HolderDouble ui{KEY};
  std::vector<std::pair<std::string, std::uint64_t>> idle_checks;
  std::map<std::string, std::size_t> evaluated_seen;
};

const std::string SHUT = "window.__pelmoraGate&&window.__pelmoraGate(false,'');";
std::string opened(std::string_view secret) {
  return "window.__pelmoraGate&&window.__pelmoraGate(true,'" + std::string(secret) + "');";
}

TEST_F(Guard, WithoutAProofKeyNoHolderIsAskedAndEveryListedWindowIsShut) {
  windows();
  ui.set_mode("no-proof"); // a stranger, were it asked
  auto guard = make_guard();
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(guard.cycle());
  EXPECT_FALSE(guard.key_known());
  EXPECT_EQ(calls("main"), Scripts(7, SHUT));
  EXPECT_EQ(calls("wizard"), Scripts{}) << "the wizard shows its own page";
  EXPECT_EQ(guard.stranger_count(), 0u);
  EXPECT_FALSE(ui_secret::STRANGER.load());
  EXPECT_FALSE(secret_file()) << "nothing is written at start, nor without proof";
}

TEST_F(Guard, ProofOpensLossRotatesOnceStrangersRaiseTheFlagAndProofOpensWithTheNewSecret) {
  write_key();
  windows(true);
  auto guard = make_guard();
  ASSERT_TRUE(guard.cycle());
  EXPECT_EQ(calls("main"), Scripts{opened(FIRST)});
  EXPECT_EQ(calls("wizard"), Scripts{opened(FIRST)});
  EXPECT_FALSE(secret_file()) << "no rotation at start";

  ui.set_mode("no-proof");
  ASSERT_TRUE(guard.cycle());
  const auto rotated = secret_file();
  ASSERT_TRUE(rotated);
  EXPECT_TRUE(is_lower_hex(*rotated, 64));
  EXPECT_NE(*rotated, FIRST);
  EXPECT_EQ(guard.secret(), *rotated);
  struct stat st {};
  ASSERT_EQ(::stat(ui_secret_path(data()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(calls("main"), Scripts{SHUT});
  EXPECT_EQ(calls("wizard"), Scripts{SHUT});
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data() / "secrets"))
    ++files;
  EXPECT_EQ(files, 2u) << "pelmora.env and ui-secret, no temporary file left";

  // Strangers in a row: the flag rises after the 6th, and no further rotation happens.
  for (int cycle = 2; cycle <= 6; ++cycle) {
    EXPECT_FALSE(ui_secret::STRANGER.load()) << cycle;
    ASSERT_TRUE(guard.cycle());
  }
  EXPECT_EQ(guard.stranger_count(), 6u);
  EXPECT_TRUE(ui_secret::STRANGER.load());
  EXPECT_EQ(secret_file(), rotated);
  EXPECT_EQ(calls("main"), Scripts(5, SHUT));

  ui.set_mode("proof");
  ASSERT_TRUE(guard.cycle());
  EXPECT_FALSE(ui_secret::STRANGER.load()) << "one clean cycle clears it";
  EXPECT_EQ(calls("main"), Scripts{opened(*rotated)});
  EXPECT_EQ(secret_file(), rotated);

  // The gateway gone: absent is no stranger, the window's port is not asked, and the edge rotates.
  gateway.reset();
  ASSERT_TRUE(guard.cycle());
  EXPECT_EQ(guard.stranger_count(), 0u) << "the stranger on the window port was not asked";
  EXPECT_FALSE(ui_secret::STRANGER.load());
  EXPECT_EQ(calls("main"), Scripts{SHUT});
  const auto again = secret_file();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *rotated);
  EXPECT_EQ(guard.secret(), *again);
}

TEST_F(Guard, AStrangerOnAUiPortThatNoWindowShowsKeepsTheGateShutEverywhere) {
  write_key();
  windows(); // "main" on the UI double's port
  std::optional<testing::HolderDouble> stranger(std::in_place, KEY, "no-proof");
  std::optional<testing::HolderDouble> absent(std::in_place, KEY);
  const std::uint16_t nobody = absent->port();
  absent.reset(); // a UI port nobody holds
  auto guard = make_guard(FIRST, {ui.port(), nobody, stranger->port()});
  for (int cycle = 1; cycle <= 6; ++cycle) {
    EXPECT_FALSE(ui_secret::STRANGER.load()) << cycle;
    ASSERT_TRUE(guard.cycle());
  }
  EXPECT_EQ(calls("main"), Scripts(6, SHUT)) << "its own holder proved, but the cookie is shared";
  EXPECT_EQ(guard.stranger_count(), 6u);
  EXPECT_TRUE(ui_secret::STRANGER.load());

  // The stranger gone, nobody on either port it is not shown on: the gate opens.
  stranger.reset();
  ASSERT_TRUE(guard.cycle());
  EXPECT_FALSE(ui_secret::STRANGER.load());
  EXPECT_EQ(calls("main"), Scripts{opened(FIRST)});
}

TEST_F(Guard, ASlowHolderShutsTheGateOnceAndMayStillProveItself) {
  write_key();
  windows(true);
  auto guard = make_guard();
  ui.set_mode("slow");
  ASSERT_TRUE(guard.cycle());
  // "main" and "wizard" share the port, asked twice: each slow answer shuts every window once.
  EXPECT_EQ(calls("main"), (Scripts{SHUT, SHUT, opened(FIRST)}));
  EXPECT_EQ(calls("wizard"), (Scripts{SHUT, SHUT, opened(FIRST)}));
  EXPECT_FALSE(secret_file());
}

TEST_F(Guard, ARotationThatCannotBeWrittenKeepsTheGateShutAndNeverMakesTheFolder) {
  write_key();
  windows();
  auto guard = make_guard();
  ASSERT_TRUE(guard.cycle());
  ASSERT_TRUE(guard.key_known());
  std::filesystem::remove_all(data() / "secrets"); // the key, once read, is kept
  (void)calls("main");
  ui.set_mode("no-proof");
  ASSERT_TRUE(guard.cycle());
  ui.set_mode("proof");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(guard.cycle());
  EXPECT_TRUE(guard.rotation_pending());
  EXPECT_EQ(guard.secret(), FIRST);
  EXPECT_EQ(calls("main"), Scripts(4, SHUT)) << "proved, but a change of the secret is pending";
  EXPECT_FALSE(std::filesystem::exists(data() / "secrets"));
  // The person is told, through the status loop, and the log says why, once for the cause.
  EXPECT_TRUE(ui_secret::SECRET_UNWRITTEN.load());
  EXPECT_EQ(guard_notes(), Scripts{"port guard: a new UI secret cannot be written to "
                                   "secrets/ui-secret: " +
                                   (data() / "secrets").string() +
                                   ": No such file or directory; the product stays closed "
                                   "until it can"});

  std::filesystem::create_directory(data() / "secrets");
  ASSERT_TRUE(guard.cycle());
  EXPECT_FALSE(guard.rotation_pending());
  ASSERT_TRUE(secret_file());
  EXPECT_EQ(calls("main"), Scripts{opened(*secret_file())});
  EXPECT_FALSE(ui_secret::SECRET_UNWRITTEN.load());
  EXPECT_EQ(guard_notes().back(),
            "port guard: a new UI secret is written; the product opens again");
}

// An old "ui-secret" that stayed at start is what the runtime would check cookies against: no page
// gets a secret until a fresh one is written over it, and none while that cannot be done.
TEST_F(Guard, AnOldSecretThatStayedIsReplacedBeforeAnyPageGetsOne) {
  write_key();
  windows();
  auto options = [&] {
    PortGuard::Options o;
    o.gateway_port = gateway_port;
    o.ui_ports = {}; // as make_guard: not the machine's own 5173-5175
    o.rotate_first = true;
    return o;
  };
  std::filesystem::create_directory(data() / "secrets" / "ui-secret"); // cannot be replaced
  PortGuard stuck(app, Layout{temp / "runtime", data()}, FIRST, options());
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(stuck.cycle());
  EXPECT_EQ(calls("main"), Scripts(2, SHUT));
  EXPECT_TRUE(stuck.rotation_pending());
  EXPECT_TRUE(ui_secret::SECRET_UNWRITTEN.load());
  EXPECT_EQ(guard_notes(), Scripts{"port guard: a new UI secret cannot be written to "
                                   "secrets/ui-secret: Is a directory; the product stays closed "
                                   "until it can"});

  std::filesystem::remove(data() / "secrets" / "ui-secret");
  ASSERT_TRUE(write_file(ui_secret_path(data()), std::string(64, 'e')));
  PortGuard guard(app, Layout{temp / "runtime", data()}, FIRST, options());
  ASSERT_TRUE(guard.cycle());
  const auto fresh = secret_file();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_lower_hex(*fresh, 64));
  EXPECT_NE(*fresh, std::string(64, 'e'));
  EXPECT_NE(*fresh, FIRST);
  EXPECT_EQ(calls("main"), Scripts{opened(*fresh)});
}

TEST_F(Guard, ASecretThatIsNotHexIsNeverWrittenIntoAPage) {
  write_key();
  windows();
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(64, 'A'), "x');alert(1);('" + std::string(40, 'a')}) {
    auto guard = make_guard(bad);
    ASSERT_TRUE(guard.cycle());
    EXPECT_EQ(calls("main"), Scripts{}) << bad;
  }
}

TEST_F(Guard, EveryTenthOpenCycleWithTheGateDoneAndAProductWindowShownStartsTheIdleCheck) {
  write_key();
  windows();
  ASSERT_TRUE(pump_until([&] { return state("main").visible; }));
  auto guard = make_guard();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.cycle());
  EXPECT_TRUE(idle_checks.empty()) << "the gate is not done";
  EXPECT_FALSE(SHOWN_SINCE.get().value());

  set_gate(Gate::done());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.cycle());
  time.clock.advance(42s);
  set_gate(Gate::done());
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.cycle());
  ASSERT_EQ(idle_checks.size(), 2u);
  EXPECT_EQ(idle_checks[0], (std::pair{FIRST, std::uint64_t{0}}));
  EXPECT_EQ(idle_checks[1], (std::pair{FIRST, std::uint64_t{42}}));

  (void)app->window("main")->hide();
  idle();
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(guard.cycle());
  EXPECT_EQ(idle_checks.size(), 2u);
  EXPECT_FALSE(SHOWN_SINCE.get().value()) << "no product window on screen";
}

} // namespace
} // namespace pelmora
