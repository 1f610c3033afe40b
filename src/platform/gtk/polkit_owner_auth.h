#pragma once
// Owner authentication on Linux through polkit. The authority on the system bus decides whether
// this process may take the unlock action, and for an action whose policy says "auth_self" the
// session's authentication agent (the desktop's own dialog) asks the person for their own password.
// The action is declared in com.talvero.shell.policy beside this file, which the set-up installs
// where polkit reads actions; without it, owner authentication is unsupported.
//
// Each exchange with the authority runs on a system-bus connection of its own (system_bus.h), on a
// thread and a GLib main context of its own: it never runs on, or waits for, the application's main
// loop, so a bus that accepts and never answers costs the calling thread its limit and nothing
// else. The calling thread waits, on the clock seam, for at most its limit; a check still open then
// is withdrawn at the authority (CancelCheckAuthorization), which ends it and has its agent take
// the prompt down.

#include "platform/owner_auth.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::platform::gtk {

// The quick unlock's action, under the program's identifier.
inline constexpr std::string_view UNLOCK_ACTION = "com.talvero.shell.unlock";

class PolkitOwnerAuth final : public OwnerAuth {
public:
  // `answer_limit` bounds availability(): a bus or an authority that does not answer by then
  // counts as none.
  explicit PolkitOwnerAuth(std::string action = std::string(UNLOCK_ACTION),
                           std::chrono::seconds answer_limit = std::chrono::seconds(25));

  // Available when the authority answers on the system bus, knows the action and says this process
  // is authorised or could authenticate for it; not set up when it says this process can never be
  // authorised (no active local session, or a policy of "no"); unsupported without a system bus or
  // an authority, for an action it does not know, on any failure or silence, and for the rest of
  // the run once a check found no agent to ask the person.
  OwnerAuthAvailability availability() override;

  // Checks the action for this process with user interaction allowed, so the agent shows its
  // prompt (with the action's message; `reason` has no place in a polkit check). Passed only when
  // the authority says authorised; Unavailable when it answers that the process could authenticate
  // (no agent took the prompt); a dismissed, denied or failed check is refused.
  AuthOutcome authenticate(std::string_view reason, std::chrono::seconds limit) override;

  // Withdraws every check still open at the authority and waits up to 3 s for it to take that;
  // every later check is refused at once.
  void withdraw() override;

  enum class Finding;
  struct Exchange;

private:
  // One exchange; none when it found nothing within `limit` (it is then withdrawn) or after a
  // withdraw().
  std::optional<Finding> ask(bool enumerate, bool interactive, std::chrono::nanoseconds limit);

  std::string action_;
  std::chrono::seconds answer_limit_;
  std::atomic<bool> no_agent_{false};
  std::mutex open_lock_;
  std::vector<std::weak_ptr<Exchange>> open_; // under open_lock_
  bool withdrawn_ = false;                    // under open_lock_
};

} // namespace pelmora::platform::gtk
