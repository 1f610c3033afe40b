/*
 * Keeps an in-memory log of presence calls and the state they would leave. Operations log their
 * name and then change the flags their effect implies, while the setters that stand in for the
 * system change flags without logging. One mutex guards the log and the flags, so a single call is
 * atomic but a sequence of calls is not.
 */
#include "platform/presence.h"

namespace pelmora::platform {

std::string_view policy_name(ActivationPolicy policy) {
  switch (policy) {
  case ActivationPolicy::Regular:
    return "regular";
  case ActivationPolicy::Accessory:
    return "accessory";
  case ActivationPolicy::Prohibited:
    return "prohibited";
  }
  return "regular";
}

// Takes no lock: the caller must already hold mutex_, which is not recursive and so cannot be
// locked again here.
void RecordedPresence::record(std::string call) {
  calls_.push_back(std::move(call));
}

bool RecordedPresence::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

ActivationPolicy RecordedPresence::activation_policy() {
  std::lock_guard lock(mutex_);
  return policy_;
}

Status RecordedPresence::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, so a failed call still shows in the log while policy_ keeps
  // its old value.
  record("set_activation_policy " + std::string(policy_name(policy)));
  if (fail_) return fail(ErrorKind::Other, "the activation policy could not be set");
  policy_ = policy;
  return {};
}

bool RecordedPresence::is_active() {
  std::lock_guard lock(mutex_);
  return active_;
}

bool RecordedPresence::supports_activate() {
  std::lock_guard lock(mutex_);
  return supports_activate_;
}

void RecordedPresence::activate() {
  std::lock_guard lock(mutex_);
  record("activate");
  // With another application active the call is logged but changes nothing, so a hidden
  // application stays hidden too.
  if (!other_app_active_) {
    active_ = true;
    hidden_ = false;
  }
}

void RecordedPresence::activate_ignoring_other_apps() {
  std::lock_guard lock(mutex_);
  record("activate_ignoring_other_apps");
  active_ = true;
  hidden_ = false;
}

Status RecordedPresence::hide_app() {
  std::lock_guard lock(mutex_);
  record("hide_app");
  if (fail_) return fail(ErrorKind::Other, "the application could not be hidden");
  // Hiding also ends activation. unhide_without_activation clears only hidden_, so active_ stays
  // false until an activate call or set_active changes it.
  hidden_ = true;
  active_ = false;
  return {};
}

void RecordedPresence::unhide_without_activation() {
  std::lock_guard lock(mutex_);
  record("unhide_without_activation");
  hidden_ = false;
}

void RecordedPresence::disable_relaunch_on_login() {
  std::lock_guard lock(mutex_);
  record("disable_relaunch_on_login");
}

void RecordedPresence::flush_display() {
  std::lock_guard lock(mutex_);
  record("flush_display");
}

void RecordedPresence::paint_content_view(NativeWindow /*window*/, const Rgba& /*colour*/) {
  std::lock_guard lock(mutex_);
  // Neither the window nor the colour is logged, so paints of different windows look the same in
  // the log.
  record("paint_content_view");
}

void RecordedPresence::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void RecordedPresence::set_active(bool active) {
  std::lock_guard lock(mutex_);
  // Unlike activate(), this leaves hidden_ as it is.
  active_ = active;
}

void RecordedPresence::set_supports_activate(bool supported) {
  std::lock_guard lock(mutex_);
  supports_activate_ = supported;
}

void RecordedPresence::set_other_app_active(bool active) {
  std::lock_guard lock(mutex_);
  other_app_active_ = active;
}

void RecordedPresence::fail_calls(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

std::vector<std::string> RecordedPresence::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  return calls_;
}

void RecordedPresence::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool RecordedPresence::hidden() const {
  std::lock_guard lock(mutex_);
  return hidden_;
}

} // namespace pelmora::platform
