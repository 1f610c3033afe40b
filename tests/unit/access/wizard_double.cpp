/*
 * Runs the fake wizard service as a Python child process for as long as the object lives. Its
 * configuration goes in through a file, its requests come back through a record with one JSON
 * document a line, and its port is the first line on its standard output. The constructor returns
 * only once that port is known.
 */
#include "wizard_double.h"

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmora::testing {

WizardDouble::WizardDouble(const nlohmann::json& config, std::uint16_t port) {
  std::ofstream(dir_ / "config.json") << config.dump();
  std::string script = std::string(PELMORA_FAKES_DIR) + "/wizard_service.py";
  std::string config_path = (dir_ / "config.json").string();
  std::string record_path = (dir_ / "record.jsonl").string();
  std::ofstream(record_path).close();

  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child, while the dup2 copies on 0 and 1
  // survive. A child holding the write end of its own input would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string port_text = std::to_string(port);
  const char* argv[] = {"python3",  script.c_str(),      "--config", config_path.c_str(),
                        "--record", record_path.c_str(), "--port",   port_text.c_str(),
                        nullptr};
  int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start the wizard service double");
  }

  std::string line;
  char c = 0;
  // Reads byte by byte up to the newline, waiting at most 30 seconds for each; no output at all
  // becomes port 0 and is refused below.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0 || ::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(std::stoul(line.empty() ? "0" : line));
  if (port_ == 0) throw std::runtime_error("the wizard service double gave no port");
}

// The child is waited for in the body, before the member dir_ is destroyed, so the folder outlives
// the process that uses it.
WizardDouble::~WizardDouble() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::vector<nlohmann::json> WizardDouble::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "record.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

} // namespace pelmora::testing
