#pragma once
// Child processes: a prepared command, the started child, commands with deadlines, liveness probes.
//
// Every child starts with the descriptors of this process closed (only its three standard streams
// are open), an empty signal mask and default signal dispositions, its standard streams on
// /dev/null unless the caller asks for a pipe, and an environment built explicitly from the
// command's own table. Nothing here ever signals a process id of 0 or less: those ids name process
// groups or every process of the user.

#include "base/error.h"
#include "base/unique_fd.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace pelmora {

// Ignores SIGPIPE for the whole process, so a write to a child that has gone (or a closed socket)
// fails with EPIPE instead of ending the shell. The entry point calls it once; starting a child
// with a pipe also makes sure of it. Children get the default disposition back.
void ignore_sigpipe();

// Where a standard stream of the child goes.
enum class Stdio {
  Null,    // /dev/null (the default for all three)
  Pipe,    // a pipe whose other end the Child holds
  Inherit, // this process's own stream
};

// How a reaped child ended.
struct ExitStatus {
  int raw = 0; // the wait status as waitpid gave it

  // True for a normal exit with code 0.
  [[nodiscard]] bool success() const;
  // The exit code of a normal exit; none when a signal ended the child.
  [[nodiscard]] std::optional<int> code() const;
  // The signal that ended the child; none for a normal exit.
  [[nodiscard]] std::optional<int> signal() const;
};

class Child;

// A prepared, not yet started command. Program, arguments, working folder, environment and the
// three streams are set here; spawn() starts it.
class Command {
public:
  // `program` with a slash is used as it stands (relative to the working folder when relative);
  // a bare name is looked up in the PATH of the command's environment when the child starts.
  // The environment starts as a copy of this process's environment, with what the process set
  // for itself only (base/own_environment.h) as it was when the process started.
  explicit Command(std::filesystem::path program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  Command& current_dir(std::filesystem::path dir);
  // Sets a variable, replacing one of the same name (names are compared byte for byte).
  Command& env(std::string_view name, std::string_view value);
  // Removes a variable by its exact name; a missing one is not an error.
  Command& env_remove(std::string_view name);
  Command& env_clear();
  Command& stdin_to(Stdio how);
  Command& stdout_to(Stdio how);
  Command& stderr_to(Stdio how);

  [[nodiscard]] const std::filesystem::path& program() const { return program_; }
  [[nodiscard]] const std::vector<std::string>& arguments() const { return args_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  // The environment the child will get, as (name, value) pairs in order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& environment() const {
    return env_;
  }
  [[nodiscard]] std::optional<std::string> env_value(std::string_view name) const;
  [[nodiscard]] Stdio stdin_mode() const { return stdin_; }
  [[nodiscard]] Stdio stdout_mode() const { return stdout_; }
  [[nodiscard]] Stdio stderr_mode() const { return stderr_; }

  // Starts the child. A program that cannot be found or executed is an error of the matching kind
  // (not found, permission denied, …) with the program in its message; no child then exists.
  Result<Child> spawn() const;

private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Null;
  Stdio stderr_ = Stdio::Null;
};

// A started child process and the parent ends of its piped streams. Dropping it closes the
// stream handles and reaps the child if it has already exited; it never signals the child.
class Child {
public:
  Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Parent ends of the pipes (invalid when that stream was not piped). Reset one to close it.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Asks, without waiting, whether the child has exited: its status once it has (the child is
  // then reaped; later calls give the same status), none while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits until the child exits and reaps it.
  Result<ExitStatus> wait();
  // Sends SIGKILL. Does nothing once the child has been reaped, so a reused id is never hit.
  Status kill();

private:
  void release_quietly() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Runs `command` with its standard output piped (the other streams as the caller set them) and
// gives that output when the command exits with code 0 within `deadline` and the output is valid
// UTF-8; nothing otherwise (start failure, non-zero exit, time-out, unreadable or invalid output
// all look the same). Output is read while the child runs, so large outputs cannot fill the pipe;
// the wait ends as the child exits (woken by its exit, and looking at least every 100 ms). A child still running at the
// deadline is killed and reaped before this returns; a grandchild that keeps the pipe open does not
// stretch the wait. The deadline is measured on the clock seam.
std::optional<std::string> run_capture(Command command, std::chrono::nanoseconds deadline);
// The same, telling `running` the child's pid once it runs, for a caller that must be able to end
// it from another thread meanwhile. The child is reaped before this returns, so the caller drops
// the pid as soon as it does.
std::optional<std::string> run_capture(Command command, std::chrono::nanoseconds deadline,
                                       const std::function<void(pid_t pid)>& running);

// Runs `command` with its streams as the caller set them and answers whether it exited with code 0
// within `deadline`; its output is not read. A child still running at the deadline is killed and
// reaped. Measured on the clock seam, polled at least every 100 ms.
bool run_passes(Command command, std::chrono::nanoseconds deadline);

// Sends `signal` to `pid`. An id of 0 or less is refused (invalid input) without any signal.
Status signal_pid(pid_t pid, int signal);

// True when a process with that id exists as far as this process may know: signal 0 succeeds or
// is refused for lack of permission. Ids of 0 or less are never alive and get no signal.
bool pid_alive(pid_t pid);

} // namespace pelmora
