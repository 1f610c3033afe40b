#pragma once
// Stand-ins for the running executable and the detached launcher, installed for one test's life.

#include "base/running_executable.h"
#include "recovery/detached_launcher.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pelmora::testing {

class ExecutableAt {
public:
  explicit ExecutableAt(Result<std::filesystem::path> answer) {
    install_executable_source([answer = std::move(answer)] { return answer; });
  }
  ~ExecutableAt() { install_executable_source({}); }
};

// Records each launch instead of starting anything; answers with `answer`.
class RecordingLauncher final : public DetachedLauncher {
public:
  struct Launch {
    std::string program;
    std::vector<std::string> args;
  };
  RecordingLauncher() { install_detached_launcher(this); }
  ~RecordingLauncher() override { install_detached_launcher(nullptr); }
  Status launch(const std::string& program, const std::vector<std::string>& args) override {
    launches.push_back({program, args});
    return answer;
  }
  Status answer;
  std::vector<Launch> launches;
};

} // namespace pelmora::testing
