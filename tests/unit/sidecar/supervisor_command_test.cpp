/*
 * Checks how the supervisor's command line, environment and standard input are put together, first
 * on the builder functions alone and then by launching a fake runtime. The launch tests lay out a
 * runtime folder, start it through spawn_daemon or run_capture, and compare what the fake
 * supervisor recorded about its own start with what was asked for. The layout has to exist before
 * a launch, and a recorded call can be read once wait_for_supervisor has returned it. Variables
 * are set in the test process itself, since what a child inherits is part of what is checked.
 */
#include "access/secrets.h"
#include "sidecar/supervisor_command.h"
#include "sidecar_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntimeParts;
using testing::FakeRuntimeTest;
using Env = std::map<std::string, std::string>;

// Reads to the end of the stream, because files under /proc report a size of zero. The NUL bytes
// between arguments or variables stay in the result, and a file that cannot be opened gives an
// empty string, so a caller that searches for something absent must first know that the text is
// not empty.
std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Env env_of(const nlohmann::json& call) {
  Env env;
  for (auto& [name, value] : call.at("env").items())
    env[name] = value.get<std::string>();
  return env;
}

TEST(SupervisorArgs, FixedItemsThenTheWordsWithTheRootAsText) {
  struct Case {
    std::string root;
    std::string as_text;
  };
  // Where a letter follows a hex escape the literal is split in two, since "\xffb" would be read
  // as one longer escape. Bytes that are not UTF-8 become U+FFFD: the two bytes of the cut-off
  // sequence give one replacement, while the three bytes of the surrogate give three.
  const Case cases[] = {
      {"/data/runtime-abc", "/data/runtime-abc"},
      {"/data/caf\xc3\xa9", "/data/caf\xc3\xa9"},
      {"/data/a\xff"
       "b",
       "/data/a\xef\xbf\xbd"
       "b"},
      {"/data/\xe2\x82", "/data/\xef\xbf\xbd"}, // a cut-off sequence is one replacement
      {"/data/\xed\xa0\x80", "/data/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supervisor_args(c.root, {"status", "--json"}),
              (std::vector<std::string>{"-m", "apps.shell.supervisor", "--root", c.as_text,
                                        "status", "--json"}))
        << c.root;
  }
  // With no words only the fixed items are left: "-m", the module, "--root" and the root.
  EXPECT_EQ(supervisor_args("/r", {}).size(), 4u);
}

TEST(ScrubLoaderEnv, RemovesLoaderVariablesByTheirInheritedNames) {
  struct Case {
    const char* name;
    bool stays;
  };
  // Names match without regard to case. PYTHON, LD_ and DYLD_ match as prefixes, while the names
  // that stay despite a match are compared whole, which is why NODE_EXTRA_CA_CERTS stays and
  // NODE_EXTRA_CA_CERTS_MORE goes.
  const Case cases[] = {
      {"pythonpath", false},
      {"PyThOnHoMe", false},
      {"PYTHONSTARTUP", false},
      {"PYTHON", false}, // the prefix itself matches
      {"DYLD_INSERT_LIBRARIES", false},
      {"Ld_Scrub_Probe", false},
      {"OPENSSL_CONF", false},
      {"COR_PROFILER", false},
      {"CORECLR_ENABLE_PROFILING", false},
      {"NODE_OPTIONS", false},
      {"node_path", false},
      {"NODE_EXTRA_CA_CERTS", true},
      {"node_extra_ca_certs", true},
      {"PYTHONDONTWRITEBYTECODE", true},
      {"PythonDontWriteByteCode", true},
      {"LD", true},    // shorter than "LD_"
      {"PYTHO", true}, // shorter than "PYTHON"
      {"CORE_THING", true},
      {"XLD_THING", true}, // the prefix must start the name
      {"LD_\xff", true},   // not valid UTF-8
      {"NODE_EXTRA_CA_CERTS_MORE", false},
  };
  // Environment names are case-sensitive on POSIX, so spellings that differ in case alone, such as
  // the two of NODE_EXTRA_CA_CERTS, are separate variables and each is scrubbed or kept by itself.
  for (const auto& c : cases)
    ASSERT_EQ(::setenv(c.name, "v", 1), 0) << c.name;
  Command command("/bin/true");
  scrub_loader_env(command);
  for (const auto& c : cases) {
    // The lookup uses the spelling that was set, so a scrub that removed just the upper-case form
    // would leave "pythonpath" behind and fail here.
    EXPECT_EQ(command.env_value(c.name).has_value(), c.stays) << c.name;
  }
}

class SupervisorLaunch : public FakeRuntimeTest {};

TEST_F(SupervisorLaunch, SupervisorGetsItsArgumentsEnvironmentAndSecretLine) {
  lay_out({.bundle = true});
  // The shell's own environment, set after the tree was laid out (the layout tool is Python too).
  const std::pair<const char*, const char*> inherited[] = {
      {"pythonpath", "/elsewhere"},
      {"PYTHONHOME", "/elsewhere"},
      {"PYTHONDONTWRITEBYTECODE", "0"},
      {"DYLD_INSERT_LIBRARIES", "/x.dylib"},
      {"Ld_Fake_Library_Path", "/lib"},
      {"OPENSSL_CONF", "/x.cnf"},
      {"NODE_OPTIONS", "--require=/x.js"},
      {"NODE_EXTRA_CA_CERTS", "/certs/ca.pem"},
      {"COR_PROFILER", "x"},
      {"CORECLR_ENABLE_PROFILING", "1"},
      {"FAKE_PLAIN", "kept"},
      {"XLD_FAKE", "kept"},
      {"PELMORA_UI_SECRET", "inherited"},
      {"PELMORA_DATA_DIR", "/inherited"},
  };
  for (const auto& [name, value] : inherited)
    ASSERT_EQ(::setenv(name, value, 1), 0);
  // The unary plus turns the captureless lambda into a plain function pointer.
  install_app_version_source(+[] { return std::optional<std::string>("0.1.0"); });

  const std::string wizard(64, '1'), key(64, '2'), ui(64, '3');
  // The flag has to be down beforehand, or finding it raised after the launch would prove nothing.
  ASSERT_FALSE(recovery::SUPERVISOR_STARTED.load());
  auto child = spawn_daemon(layout(), launch_secret(wizard, key), ui);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_TRUE(recovery::SUPERVISOR_STARTED.load());
  // The parent's end of the pipe is already closed, which is what lets the supervisor see end of
  // input right after the secret line.
  EXPECT_FALSE(child->stdin_pipe().valid());

  auto call = wait_for_supervisor("run");
  ASSERT_TRUE(call.has_value());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(call->at("argv"), nlohmann::json({"--root", root().native(), "run",
                                              "--wizard-secret-stdin", "--parent-pid", pid}));
  EXPECT_EQ(call->at("cwd"), root().native());
  EXPECT_EQ(call->at("interpreter"), "runtime");
  EXPECT_EQ(call->at("stdin"), wizard + "." + key + "\n");
  EXPECT_EQ(call->at("stdin_eof"), true);
  EXPECT_EQ(call->at("stdin_rest"), "");
  // Compared as a whole map, so a scrubbed variable that reappears fails as surely as a missing
  // one. Three inherited values have to be replaced here: PYTHONDONTWRITEBYTECODE goes from "0" to
  // "1", and the inherited UI secret and data folder give way to this launch's own.
  const Env expected{
      {"FAKE_PLAIN", "kept"},
      {"XLD_FAKE", "kept"},
      {"FAKE_RUNTIME_PYTHON", "1"}, // set by the runtime's interpreter wrapper
      {"NODE_EXTRA_CA_CERTS", "/certs/ca.pem"},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"PYTHONNOUSERSITE", "1"},
      {"PELMORA_GATEWAY_HOST", "127.0.0.1"},
      {"PELMORA_DATA_DIR", data().native()},
      {"PELMORA_VOICE_ENABLED_FILE", (data() / "voice.enabled").native()},
      {"PELMORA_SHELL_PID", pid},
      {"PELMORA_PYTHON", (root() / "runtime/python/bin/python3").native()},
      {"PELMORA_NODE", (root() / "runtime/node/bin/node").native()},
      {"PELMORA_SHELL_EXE", std::filesystem::read_symlink("/proc/self/exe").native()},
      {"PELMORA_APP_VERSION", "0.1.0"},
      {"PELMORA_UI_SECRET", ui},
  };
  EXPECT_EQ(env_of(*call), expected);

  // The launch secret travels only on standard input: not in the arguments, not in the
  // environment of the running supervisor.
  const std::string cmdline = read_proc(child->pid(), "cmdline");
  // Linux shows here the environment the process was started with, so this looks at what was
  // really handed over and not at what the fake chose to record.
  const std::string environ_text = read_proc(child->pid(), "environ");
  ASSERT_FALSE(cmdline.empty());
  // The UI secret is left out of this loop because it is meant to be in the environment.
  for (const auto& secret : {wizard, key}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(environ_text.find(secret), std::string::npos);
    EXPECT_EQ(call->at("argv").dump().find(secret), std::string::npos);
  }
  end_child(*child);
}

TEST_F(SupervisorLaunch, WithoutTheKeyOrVersionTheLineIsTheWizardSecretAlone) {
  lay_out({.python = false, .node = false});
  install_app_version_source(nullptr);
  ASSERT_EQ(::setenv("PATH", "/usr/bin:/bin", 1), 0);
  const std::string wizard(64, 'a');
  // An empty key drops the dot as well, so the line is the 64 characters and a newline.
  auto child = spawn_daemon(layout(), launch_secret(wizard, ""), std::string(64, 'c'));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto call = wait_for_supervisor("run");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->at("stdin"), wizard + "\n");
  EXPECT_EQ(call->at("stdin_eof"), true);
  // A development folder (no bundle.json, no interpreter of its own) runs python3 from the path.
  EXPECT_EQ(call->at("interpreter"), "path");
  const Env env = env_of(*call);
  for (const char* absent :
       {"PELMORA_APP_VERSION", "PELMORA_DATA_DIR", "PELMORA_PYTHON", "PELMORA_NODE"})
    EXPECT_EQ(env.count(absent), 0u) << absent;
  end_child(*child);
}

TEST_F(SupervisorLaunch, InstalledRuntimeWithoutItsInterpreterFailsToStart) {
  lay_out({.python = false, .bundle = true});
  const Command command = supervisor_cmd(layout(), {"status", "--json"});
  EXPECT_EQ(command.program(), root() / "runtime/python/bin/python3");
  auto child = spawn_daemon(layout(), "w", "u");
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(recovery::SUPERVISOR_STARTED.load());
  // A program that cannot be started gives run_capture no output to return, the same result as a
  // command that exits with an error.
  EXPECT_EQ(run_capture(supervisor_cmd(layout(), {"status", "--json"}), 20s), std::nullopt);
  // No other interpreter was tried.
  EXPECT_TRUE(testing::fake_calls(root()).empty());
}

TEST_F(SupervisorLaunch, ShortCommandsRunThroughTheSameBuilder) {
  lay_out();
  // The fake answers "status" with this text on standard output and makes "update-health" exit
  // with 1, which run_capture turns into nullopt.
  testing::write_fake_control(
      root(), {{"status", {{"stdout", "{\"services\": {}}"}}}, {"update-health", {{"exit", 1}}}});
  EXPECT_EQ(run_capture(supervisor_cmd(layout(), {"status", "--json"}), 20s), "{\"services\": {}}");
  EXPECT_EQ(run_capture(supervisor_cmd(layout(), {"update-health", "--mark-bad"}), 20s),
            std::nullopt);
  auto status = wait_for_supervisor("status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("words"), nlohmann::json({"status", "--json"}));
  // Null means that no standard input was recorded, unlike the daemon launch, where the secret
  // line is.
  EXPECT_EQ(status->at("stdin"), nullptr);
  // Without bundle.json the data folder is not announced.
  EXPECT_EQ(env_of(*status).count("PELMORA_DATA_DIR"), 0u);
}

} // namespace
} // namespace pelmora
