#pragma once
// Runs tests/fakes/wizard_service.py on an ephemeral loopback port for one test and reads back what
// it recorded of every request.

#include "support/temp_dir.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <vector>

namespace pelmora::testing {

class WizardDouble {
public:
  // `config` as the fake documents it ("secret", "quick_key", "answers", …); on `port`, or on an
  // ephemeral one.
  explicit WizardDouble(const nlohmann::json& config, std::uint16_t port = 0);
  ~WizardDouble();
  WizardDouble(const WizardDouble&) = delete;
  WizardDouble& operator=(const WizardDouble&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Every request received so far, in order of arrival.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;

private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

} // namespace pelmora::testing
