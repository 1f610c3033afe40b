#include "access/gate_thread.h"
#include "access/port_guard.h"
#include "shell_start_fixture.h"
#include "sidecar/status_thread.h"
#include "sidecar/voice.h"
#include "support/file_size_limit.h"
#include "update/pending_update.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>

namespace pelmora::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SetupHookVoice, SwitchFileAndTrayLabel) {
  TempDir temp;
  const auto path = temp / "voice.enabled";
  EXPECT_FALSE(voice_enabled(path)); // missing
  struct Case {
    const char* content;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, Case{"1\n", true}, Case{"1\n\n", false},
                        Case{"0\n", false}, Case{" 1", false}, Case{"", false}}) {
    put(path, c.content);
    EXPECT_EQ(voice_enabled(path), c.on) << '"' << c.content << '"';
  }
  const auto nested = temp / "a" / "b" / "voice.enabled";
  ASSERT_TRUE(set_voice_enabled(nested, true));
  EXPECT_EQ(read_file(nested).value(), "1\n");
  ASSERT_TRUE(set_voice_enabled(nested, false));
  EXPECT_EQ(read_file(nested).value(), "0\n");
  put(temp / "file", "x");
  EXPECT_FALSE(set_voice_enabled(temp / "file" / "voice.enabled", true));

  const std::string healthy = R"({"services":{"voice-wake":{"healthy":true}}})";
  EXPECT_EQ(wake_label(false, healthy, false), "Wake word: Off");
  EXPECT_EQ(wake_label(true, healthy, false), "Wake word: On");
  EXPECT_EQ(wake_label(true, healthy, true), "Wake word: On, not listening");
  for (const char* status : {"", "{", R"({"services":{"voice-wake":{"healthy":1}}})",
                             R"({"services":{"voice-wake":{}}})", R"({"services":[]})"})
    EXPECT_EQ(wake_label(true, status, false), "Wake word: On, not listening") << status;
}

TEST(SetupHookPending, ReadCountAndWriteBack) {
  TempDir temp;
  const auto file = pending_path(temp.path());
  EXPECT_EQ(read_pending(temp.path()), std::nullopt);
  struct Case {
    const char* json;
    std::optional<std::uint32_t> tries;
  };
  for (const Case& c : {
           Case{R"({"from":"0.1.0","to":"0.2.0"})", 0},
           Case{R"({"from":"0.1.0","to":"0.2.0","tries":null})", 0},
           Case{R"({"from":"0.1.0","to":"0.2.0","tries":3})", 3},
           Case{R"({"from":"0.1.0","to":"0.2.0","tries":99999999999})", TRIES_EXHAUSTED},
           Case{R"({"from":"0.1.0","to":"0.2.0","tries":-1})", TRIES_EXHAUSTED},
           Case{R"({"from":"0.1.0","to":"0.2.0","tries":"2"})", TRIES_EXHAUSTED},
           Case{R"({"from":"0.1.0","to":"../x"})", std::nullopt},
           Case{R"({"from":1,"to":"0.2.0"})", std::nullopt},
           Case{"not json", std::nullopt},
       }) {
    put(file, c.json);
    const auto record = read_pending(temp.path());
    ASSERT_EQ(record.has_value(), c.tries.has_value()) << c.json;
    if (record) {
      EXPECT_EQ(record->tries, *c.tries) << c.json;
    }
  }

  put(file, R"({"from":"0.1.0","to":"0.2.0","tries":3})");
  EXPECT_EQ(count_update_start(temp.path(), "0.3.0")->tries, 3u); // another version: not counted
  EXPECT_EQ(count_update_start(temp.path(), "0.2.0")->tries, 4u);
  EXPECT_EQ(read_file(file).value(), R"({"from":"0.1.0","to":"0.2.0","tries":4})");

  // A record that cannot be written back counts as exhausted, so the roll-back is tried at once.
  {
    FileSizeLimit limit(8); // the temporary file cannot take the record
    EXPECT_EQ(count_update_start(temp.path(), "0.2.0")->tries, TRIES_EXHAUSTED);
  }
  EXPECT_EQ(read_pending(temp.path())->tries, 4u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1)
      << "a temporary file was left behind";
}

TEST(SetupHookScript, WizardSecretOnlyOnTheAppOrigin) {
  const std::string secret(64, 'a');
  const auto script = wizard_secret_script(secret);
  // A real script engine runs it on both kinds of page.
  const std::string probe =
      "const vm=require('vm');const s=process.argv[2];"
      "for(const p of ['pelmora:','about:','http:']){const w={location:{protocol:p,hostname:''}};"
      "w.window=w;vm.runInNewContext(s,w);const d=Object.getOwnPropertyDescriptor(w,"
      "'__PELMORA_WIZARD_SECRET__');"
      "console.log(p,d?[d.value.length,d.writable,d.configurable,d.enumerable].join(','):'none');}";
  TempDir temp;
  std::ofstream(temp / "probe.js") << probe;
  std::ofstream(temp / "script.js") << script;
  const std::string command =
      "node " + (temp / "probe.js").string() + " \"$(cat " + (temp / "script.js").string() + ")\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe))
    out += buffer;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, "pelmora: 64,false,false,false\nabout: none\nhttp: none\n");
}

TEST_F(ShellStart, BuildsTheTrayStateAndThreadsInOrder) {
  put(data / "voice.enabled", "1");
  put(data / "update-rollback" / "restore-failed.txt", "  \n code 8 \n\n");
  put(data / "secrets" / "ui-secret", "old");
  struct stat before {};
  ASSERT_EQ(::stat((data / "secrets").c_str(), &before), 0);
  const auto secrets_mode = before.st_mode & 0777;
  ASSERT_EQ(start(passing()), "");

  const auto tray = shell->tray("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Pelmora - Starting…");
  EXPECT_FALSE(tray->menu_on_left_click);
  std::vector<std::string> lines;
  for (const auto& entry : tray->menu)
    lines.push_back(entry.separator
                        ? "---"
                        : entry.id + "|" + entry.text + "|" + (entry.enabled ? "on" : "off"));
  // The status thread may have set its first text already, or its first cycle's.
  EXPECT_THAT(
      lines, ElementsAre(AnyOf("status|Starting…|off", "status|Status: Checking Pelmora files…|off",
                               "status|Status: Starting…|off"),
                         "wake-toggle|Wake word: On, not listening|on",
                         "mic-indicator|Microphone: Off|off", "---",
                         "update-status|Update status unavailable|off",
                         "update-check|Updates not available in this version|off",
                         "open|Open Pelmora|on", "dashboard|Dashboard|on",
                         "wizard|Setup wizard…|on", "---", "quit|Quit Pelmora|on"));

  const auto record = app->state<Shell>();
  ASSERT_TRUE(record);
  const std::regex hex("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(record->wizard_secret, hex));
  EXPECT_TRUE(std::regex_match(record->ui_secret, hex));
  EXPECT_TRUE(std::regex_match(record->quick_unlock_key, hex));
  EXPECT_NE(record->wizard_secret, record->ui_secret);
  EXPECT_EQ(record->layout.data, data);
  EXPECT_EQ(record->gate.get(), Gate::unsettled());
  EXPECT_EQ(app_version(), "0.1.0");

  EXPECT_THAT(notes(), ::testing::Contains("update: the restore of the earlier version did not "
                                           "finish (robocopy code 8); install Pelmora again from "
                                           "the website"));
  EXPECT_FALSE(std::filesystem::exists(data / "update-rollback" / "restore-failed.txt"));

  // The status thread ran the check and the window set followed; setup is not done, so the wizard
  // shows too. The old UI secret is gone and none is written at start.
  ASSERT_TRUE(shell->pump_until([&] {
    const auto wizard = shell->window("wizard");
    return wizard && wizard->visible && shell->window("main");
  }));
  EXPECT_FALSE(std::filesystem::exists(data / "secrets" / "ui-secret"));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_TRUE(record->check_passed.load());
  // The status loop's first cycle follows the check at once (no supervisor answers here).
  EXPECT_THAT(shell->tray("tray")->menu[0].text,
              AnyOf("Status: Checking Pelmora files…", "Status: Starting…"));
  // The "secrets" folder belongs to the runtime: the shell leaves its mode as it found it.
  struct stat info {};
  ASSERT_EQ(::stat((data / "secrets").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, secrets_mode);
  for (const auto& note : notes())
    EXPECT_THAT(note, ::testing::Not(HasSubstr(record->ui_secret)));
}

TEST_F(ShellStart, TheRuntimeCheckRunsBesideTheHookAndTheWindowsWaitForItsAnswer) {
  // Released at the latest when the test ends, so that no thread is left waiting.
  struct Release {
    std::promise<void> promise;
    ~Release() {
      try {
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  SetupInputs inputs = passing();
  inputs.check = [this, released](const std::filesystem::path&) {
    ++checks;
    released.wait();
    return true;
  };
  ASSERT_EQ(start(inputs), "");
  // The hook is done (its tray is up) while the check is still out, and no window is built yet.
  ASSERT_TRUE(shell->pump_until([&] { return checks.load() == 1; }));
  EXPECT_TRUE(shell->tray("tray"));
  (void)shell->pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(shell->window("main"));
  EXPECT_FALSE(app->state<Shell>()->check_passed.load());

  release.promise.set_value();
  ASSERT_TRUE(shell->pump_until([&] { return shell->window("main").has_value(); }));
  EXPECT_TRUE(app->state<Shell>()->check_passed.load());
  EXPECT_EQ(checks.load(), 1);
  EXPECT_THAT(notes(), ::testing::Contains(
                           ::testing::MatchesRegex("start: runtime check passed in [0-9]+ ms")));
}

TEST_F(ShellStart, FailedCheckRestartsIntoSetupOrShowsTheCheckFailedPage) {
  check_result = false;
  recorded = fail(ErrorKind::Other, "disk gone");
  ASSERT_EQ(start(passing()), "");
  ASSERT_TRUE(shell->pump_until([&] { return shell->window("main").has_value(); }));
  EXPECT_TRUE(CHECK_FAILED.load());
  EXPECT_THAT(shell->window("main")->url, HasSubstr("check-failed.html"));
  EXPECT_EQ(shell->tray("tray")->menu[0].text,
            "Status: Pelmora files failed their check; setup could not be opened");
  EXPECT_FALSE(app->state<Shell>()->check_passed.load());
  EXPECT_FALSE(shell->window("wizard"));
}

TEST_F(ShellStart, FailedCheckThatWasRecordedRestarts) {
  check_result = false;
  ASSERT_EQ(start(passing()), "");
  try {
    if (!ended) (void)shell->pump_until([&] { return shell->restarts() > 0; });
  } catch (const platform::ProcessEnding& ending) {
    ended = ending;
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->restart);
  EXPECT_EQ(shell->restarts(), 1);
  EXPECT_FALSE(shell->window("main"));
}

// The port guard writes a fresh secret over one that stayed before any page gets a secret, so an
// old one that cannot be removed ends no start.
TEST_F(ShellStart, AnOldUiSecretThatCannotBeRemovedIsNotedAndTheStartGoesOn) {
  std::filesystem::create_directories(data / "secrets" / "ui-secret");
  ASSERT_EQ(start(passing()), "");
  EXPECT_TRUE(shell->tray("tray"));
  EXPECT_TRUE(app->state<Shell>());
  EXPECT_THAT(notes(), ::testing::Contains(
                           ::testing::StartsWith("start: cannot clear the old UI secret: ")));
  EXPECT_TRUE(std::filesystem::is_directory(data / "secrets" / "ui-secret"));
}

// Folders of the data folder that are links lead elsewhere: nothing is read, removed or written
// through them, and the start goes on.
TEST_F(ShellStart, LinkedFoldersAreNotFollowedAndTheStartGoesOn) {
  const auto outside = temp / "outside";
  put(outside / "secrets" / "ui-secret", "old");
  put(outside / "rollback" / "restore-failed.txt", "code 8");
  put(outside / "staging" / "pending.json", R"({"from":"0.0.9","to":"0.1.0","tries":1})");
  std::filesystem::create_directory_symlink(outside / "secrets", data / "secrets");
  std::filesystem::create_directory_symlink(outside / "rollback", data / "update-rollback");
  std::filesystem::create_directory_symlink(outside / "staging", data / "update-staging");
  ASSERT_EQ(start(passing()), "");

  EXPECT_THAT(notes(), ::testing::Contains("start: the secrets folder is a link; no secret is kept "
                                           "there"));
  for (const auto& note : notes())
    EXPECT_THAT(note, ::testing::Not(HasSubstr("restore of the earlier version")));
  EXPECT_EQ(read_file(outside / "secrets" / "ui-secret").value_or(""), "old");
  EXPECT_EQ(read_file(outside / "rollback" / "restore-failed.txt").value_or(""), "code 8");
  EXPECT_EQ(read_file(outside / "staging" / "pending.json").value_or(""),
            R"({"from":"0.0.9","to":"0.1.0","tries":1})");
  // The port guard refuses the folder too, and makes none that is missing.
  EXPECT_FALSE(write_ui_secret(data, std::string(64, 'a')));
  EXPECT_FALSE(write_ui_secret(temp / "elsewhere", std::string(64, 'a')));
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
}

TEST_F(ShellStart, ASecretsFolderOpenToOthersIsTightened) {
  std::filesystem::create_directories(data / "secrets");
  ::chmod((data / "secrets").c_str(), 0777);
  ASSERT_EQ(start(passing()), "");
  struct stat info {};
  ASSERT_EQ(::stat((data / "secrets").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_THAT(notes(), ::testing::Contains("start: the secrets folder was writable by other users "
                                           "(0777); now 0755"));
  ::chmod((data / "secrets").c_str(), 0770);
  EXPECT_FALSE(write_ui_secret(data, std::string(64, 'a'))) << "written into an open folder";
}

TEST_F(ShellStart, HeldWizardPortIsReportedOnceAndTheStartGoesOn) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  auto inputs = passing();
  inputs.wizard_port = ntohs(address.sin_port);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start(inputs), "");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "pelmora: the setup service port " + std::to_string(inputs.wizard_port) +
                     " is held by another process; the gate stays closed\n");
  EXPECT_TRUE(shell->tray("tray"));
  ::close(holder);
}

TEST_F(ShellStart, LegacyStoreLeftIsCountedOnStandardError) {
  // A store whose folder cannot be emptied stays; the start goes on.
  const auto store = data / "EBWebView";
  put(store / "locked" / "file", "x");
  ::chmod((store / "locked").c_str(), 0500);
  ::testing::internal::CaptureStderr();
  const auto outcome = start(passing());
  const auto err = ::testing::internal::GetCapturedStderr();
  ::chmod((store / "locked").c_str(), 0700);
  EXPECT_EQ(outcome, "");
  if (::geteuid() != 0) {
    EXPECT_THAT(err, HasSubstr("pelmora: 1 old window store(s) could not be deleted yet; the next "
                               "start tries again\n"));
  }
}

} // namespace
} // namespace pelmora::testing
