/*
 * Builds the child command for the supervisor and starts its long-running form. supervisor_cmd
 * picks the interpreter and cleans the inherited environment before adding its own variables;
 * spawn_daemon extends that command with the launch arguments, a piped input and the UI secret,
 * then hands over the launch secret through the pipe. The version source has to be installed
 * before a launch for that launch to carry a version. That pointer and the started flag are
 * atomics, so threads can share them without a lock.
 */
#include "sidecar/supervisor_command.h"

#include "base/file_io.h"
#include "base/running_executable.h"
#include "base/utf8.h"

#include <array>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace pelmora {

namespace recovery {
std::atomic<bool> SUPERVISOR_STARTED{false};
} // namespace recovery

namespace {

struct LoaderPrefix {
  std::string_view prefix;
  std::string_view stays; // the one name that matches the prefix and stays; empty for none
};

// Variables that change what the runtime's interpreters load, and the two that are kept.
constexpr std::array<LoaderPrefix, 7> LOADER_PREFIXES{{
    {"PYTHON", "PYTHONDONTWRITEBYTECODE"},
    {"NODE_", "NODE_EXTRA_CA_CERTS"},
    {"DYLD_", ""},
    {"LD_", ""},
    {"OPENSSL_", ""},
    {"COR_", ""},
    {"CORECLR_", ""},
}};

std::atomic<AppVersionSource> APP_VERSION_SOURCE{nullptr};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Works on an upper-cased copy, so "node_options" is caught by "NODE_" while "Node_Extra_Ca_Certs"
// equals its exception and stays. An empty exception can't equal a name that matched a prefix, so
// those prefixes keep nothing.
bool is_loader_variable(std::string_view name) {
  if (!is_utf8(name)) return false;
  const std::string upper = ascii_upper(name);
  for (const auto& p : LOADER_PREFIXES)
    if (upper.starts_with(p.prefix) && upper != p.stays) return true;
  return false;
}

// Symbolic links are followed, so an interpreter that is a link to a regular file counts. The
// error-code form turns a missing path or a failed lookup into false instead of an exception.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

} // namespace

void scrub_loader_env(Command& command) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // An entry without an equals sign has no name to remove. Otherwise the name ends at the first
    // one: "LD_X=a=b" gives "LD_X".
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (is_loader_variable(name)) command.env_remove(name);
  }
}

std::vector<std::string> supervisor_args(const std::filesystem::path& root,
                                         const std::vector<std::string>& words) {
  std::vector<std::string> args{"-m", "apps.shell.supervisor", "--root", utf8_lossy(root.native())};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

Command supervisor_cmd(const Layout& layout, const std::vector<std::string>& words) {
  const auto python = layout.root / "runtime/python/bin/python3";
  const auto node = layout.root / "runtime/node/bin/node";
  const bool has_python = regular_file(python);
  const bool installed = regular_file(layout.root / "bundle.json");

  // An installed runtime runs only its own interpreter, even when that is missing (the start then
  // fails); a development folder without one falls back to the search path.
  Command command(has_python || installed ? python : std::filesystem::path("python3"));
  command.args(supervisor_args(layout.root, words));
  command.current_dir(layout.root);
  command.stdin_to(Stdio::Null).stdout_to(Stdio::Null).stderr_to(Stdio::Null);

  // Must come before the variables set below: PYTHONNOUSERSITE, for one, matches the "PYTHON"
  // prefix, so a later scrub would take it out again whenever this process had inherited it.
  scrub_loader_env(command);
  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "NODE_OPTIONS", "NODE_PATH"})
    command.env_remove(name);
  command.env("PYTHONNOUSERSITE", "1");
  command.env("PYTHONDONTWRITEBYTECODE", "1");
  command.env("PELMORA_GATEWAY_HOST", "127.0.0.1");
  // Only an installed runtime is told its data folder; the voice switch file in that folder is
  // passed in both cases.
  if (installed) command.env("PELMORA_DATA_DIR", layout.data.native());
  command.env("PELMORA_VOICE_ENABLED_FILE", (layout.data / "voice.enabled").native());
  command.env("PELMORA_SHELL_PID", std::to_string(::getpid()));
  if (has_python) command.env("PELMORA_PYTHON", python.native());
  if (regular_file(node)) command.env("PELMORA_NODE", node.native());
  return command;
}

void install_app_version_source(AppVersionSource source) {
  APP_VERSION_SOURCE.store(source);
}

// "abc" with "k1" gives "abc.k1"; "abc" with an empty key gives "abc", without a trailing full
// stop.
std::string launch_secret(std::string_view wizard_secret, std::string_view quick_unlock_key) {
  std::string line(wizard_secret);
  if (!quick_unlock_key.empty()) {
    line += '.';
    line.append(quick_unlock_key);
  }
  return line;
}

Result<Child> spawn_daemon(const Layout& layout, std::string_view launch_secret,
                           std::string_view ui_secret) {
  Command command = supervisor_cmd(
      layout, {"run", "--wizard-secret-stdin", "--parent-pid", std::to_string(::getpid())});
  if (auto exe = running_executable()) command.env("PELMORA_SHELL_EXE", plain_path(*exe).native());
  if (auto source = APP_VERSION_SOURCE.load()) {
    if (auto version = source()) command.env("PELMORA_APP_VERSION", *version);
  }
  command.env("PELMORA_UI_SECRET", ui_secret);
  // Replaces the null input chosen by supervisor_cmd, and has to precede the spawn so that the
  // child has a pipe to write to.
  command.stdin_to(Stdio::Pipe);

  auto child = command.spawn();
  if (!child) return child;
  recovery::SUPERVISOR_STARTED.store(true, std::memory_order_release);

  // The secret reaches the supervisor only through this pipe; a supervisor that has already gone
  // makes the write fail, which changes nothing (the next status pass relaunches it).
  std::string line(launch_secret);
  line += '\n';
  (void)write_all(child->stdin_pipe().get(), line);
  // Closing the write end gives the supervisor end of input after its one line.
  child->stdin_pipe().reset();
  return child;
}

} // namespace pelmora
