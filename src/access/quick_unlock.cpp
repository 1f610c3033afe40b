#include "access/quick_unlock.h"

#include "access/gate_wakeup.h"
#include "access/signed_client.h"
#include "base/thread.h"
#include "sidecar/shell.h"

#include <nlohmann/json.hpp>

namespace pelmora {

std::atomic<bool> QUICK_RUNNING{false};
Guarded<std::optional<std::string>> QUICK_TARGET;

void run_quick_unlock(platform::OwnerAuth& auth, std::uint16_t port, std::string_view wizard_secret,
                      std::string_view quick_unlock_key, const std::function<void()>& reported) {
  QUICK_ASKED.store(false);
  const auto report = [&](platform::OwnerAuthAvailability availability) {
    const std::string body =
        nlohmann::json{{"availability", platform::availability_text(availability)}}.dump();
    (void)shell_post(port, wizard_secret, quick_unlock_key, wizard_routes::OS_AUTH.path, body,
                     wizard_routes::OS_AUTH.limit);
    if (reported) reported();
  };
  const platform::OwnerAuthAvailability availability = auth.availability();
  report(availability);
  if (availability != platform::OwnerAuthAvailability::Available) return;
  const platform::AuthOutcome outcome =
      auth.authenticate(QUICK_UNLOCK_REASON, QUICK_UNLOCK_PROMPT_LIMIT);
  // The check came back without asking anybody: the owner check is not available after all, and
  // the page offers its sign-in instead of a button that could never work.
  if (outcome == platform::AuthOutcome::Unavailable)
    report(platform::OwnerAuthAvailability::Unsupported);
  if (outcome != platform::AuthOutcome::Passed) return;
  (void)shell_post(port, wizard_secret, quick_unlock_key, wizard_routes::QUICK_UNLOCK.path, "{}",
                   wizard_routes::QUICK_UNLOCK.limit);
}

void start_quick_unlock(platform::App& app) {
  if (QUICK_RUNNING.exchange(true)) return;
  auto shell = app.state<Shell>();
  if (!shell) {
    QUICK_RUNNING.store(false);
    return;
  }
  spawn_thread("quick-unlock", [weak = app.weak_from_this(), secret = shell->wizard_secret,
                                key = shell->quick_unlock_key] {
    {
      // Holds the application (and so its owner-authentication layer) only while the prompt runs.
      if (auto owner = weak.lock()) {
        // The wizard shows as this starts, and its page asks for the view then: each report is
        // followed by a fresh question, so the page ends on what the service was last told.
        run_quick_unlock(owner->owner_auth(), wizard_service_port(), secret, key, [&owner] {
          if (auto wizard = owner->window("wizard"))
            (void)wizard->eval(std::string(ASK_STATE_SCRIPT));
        });
      }
    }
    QUICK_RUNNING.store(false, std::memory_order_release);
    // The gate is asked at once, so an unlocked account opens within moments.
    unpark_gate_thread();
  });
}

} // namespace pelmora
