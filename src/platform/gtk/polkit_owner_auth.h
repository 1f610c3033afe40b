#pragma once
// Owner authentication on Linux through polkit. The authority on the system bus decides whether
// this process may take the unlock action, and for an action whose policy says "auth_self" the
// session's authentication agent (the desktop's own dialog) asks the person for their own password.
// The action is declared in com.talvero.shell.policy beside this file, which the set-up installs
// where polkit reads actions; without it, owner authentication is unsupported.
//
// The exchanges with the authority run through libpolkit-gobject-1 on the GLib default main
// context, which the GTK backend's main loop turns; the calling thread only posts them there and
// waits, on the clock seam, for at most its limit. A check still open at its limit is cancelled:
// the library tells the authority, which withdraws the prompt.

#include "platform/owner_auth.h"

#include <chrono>
#include <string>
#include <string_view>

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
  // an authority, for an action it does not know, and on any failure or silence.
  OwnerAuthAvailability availability() override;

  // Checks the action for this process with user interaction allowed, so the agent shows its
  // prompt (with the action's message; `reason` has no place in a polkit check). Passed only when
  // the authority says authorised; a dismissed, denied or failed check is refused.
  AuthOutcome authenticate(std::string_view reason, std::chrono::seconds limit) override;

private:
  std::string action_;
  std::chrono::seconds answer_limit_;
};

} // namespace pelmora::platform::gtk
