#pragma once
// Owner authentication: the system's prompt that asks the person at the machine to prove they own
// it (the device-owner policy of the system's authentication framework). authenticate() blocks its
// thread; a prompt still open when the limit passes is withdrawn and counts as failed.

#include <chrono>
#include <string_view>

namespace pelmora::platform {

enum class OwnerAuthAvailability {
  Available, // the system can evaluate the owner policy
  NotSetUp,  // it cannot because no login password is set
  Unsupported,
};

enum class AuthOutcome {
  Passed,
  Refused,  // the person cancelled, or the system refused
  TimedOut, // no answer within the limit; the prompt was withdrawn
};

// The texts the wizard service is told: "available", "not_set_up", "unsupported".
std::string_view availability_text(OwnerAuthAvailability availability);

class OwnerAuth {
public:
  virtual ~OwnerAuth() = default;
  virtual OwnerAuthAvailability availability() = 0;
  // Shows the prompt with `reason` and waits up to `limit` for the answer. Never call it on the
  // main thread: the wait would stop the event loop.
  virtual AuthOutcome authenticate(std::string_view reason, std::chrono::seconds limit) = 0;
};

// Linux has no owner-authentication prompt: unsupported, and every prompt is refused at once.
class UnsupportedOwnerAuth final : public OwnerAuth {
public:
  OwnerAuthAvailability availability() override { return OwnerAuthAvailability::Unsupported; }
  AuthOutcome authenticate(std::string_view, std::chrono::seconds) override {
    return AuthOutcome::Refused;
  }
};

} // namespace pelmora::platform
