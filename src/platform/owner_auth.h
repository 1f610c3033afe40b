#pragma once
// Owner authentication: the system's prompt that asks the person at the machine to prove they own
// it (the device-owner policy of the system's authentication framework; on Linux a polkit action,
// gtk/polkit_owner_auth.h). authenticate() blocks its thread; a prompt still open when the limit
// passes is withdrawn and counts as failed.

#include <chrono>
#include <string_view>

namespace pelmora::platform {

enum class OwnerAuthAvailability {
  Available, // the system can evaluate the owner policy
  NotSetUp,  // it cannot: no login password is set, or the system says this session never may
  Unsupported,
};

enum class AuthOutcome {
  Passed,
  Refused,     // the person cancelled, or the system refused
  TimedOut,    // no answer within the limit; the prompt was withdrawn
  Unavailable, // the system answered without a prompt: nobody here can be asked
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
  // The program quits: every prompt still open is withdrawn (its authenticate() gives Refused) and
  // the system is told before this returns, within a few seconds; later prompts are refused.
  virtual void withdraw() = 0;
};

} // namespace pelmora::platform
