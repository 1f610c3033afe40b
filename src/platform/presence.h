#pragma once
// The application's presence on the desktop: its activation policy (a regular application with a
// Dock icon, or an accessory one that lives in the status bar only), activation, hiding and
// unhiding. On macOS these are AppKit calls; on Linux there is nothing to call, so RecordedPresence
// keeps the state the calls would have left and a log of them. Every operation may be called from
// any thread.

#include "base/error.h"
#include "platform/window_shell.h"

#include <mutex>
#include <string>
#include <vector>

namespace pelmora::platform {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

class Presence {
public:
  virtual ~Presence() = default;
  // Whether the shared application object exists at all; when it does not, activation and the
  // relaunch-at-login setting are skipped by their callers.
  virtual bool available() = 0;
  virtual ActivationPolicy activation_policy() = 0;
  // Before the event loop runs this sets the policy the loop starts with; later it is applied on
  // the main thread.
  virtual Status set_activation_policy(ActivationPolicy policy) = 0;
  virtual bool is_active() = 0;
  // Whether the modern activate call exists; otherwise callers use activate_ignoring_other_apps.
  virtual bool supports_activate() = 0;
  virtual void activate() = 0;
  virtual void activate_ignoring_other_apps() = 0;
  // Hides the application (all its windows at once, as the system does).
  virtual Status hide_app() = 0;
  virtual void unhide_without_activation() = 0;
  // Tells the system not to reopen the application at the next login.
  virtual void disable_relaunch_on_login() = 0;
  // Pushes pending window changes to the screen now.
  virtual void flush_display() = 0;
  // Paints the content view of a native window with a layer of this colour.
  virtual void paint_content_view(NativeWindow window, const Rgba& colour) = 0;
};

// The Linux presence, and the one the fake backend hands to tests: every call is recorded in order
// ("set_activation_policy accessory", "activate", "hide_app", …) and the state it implies is kept,
// so readers see the policy last set. The setters below let a test stand in for the system. A
// backend may do some calls for real on top of recording them.
class RecordedPresence : public Presence {
public:
  bool available() override;
  ActivationPolicy activation_policy() override;
  Status set_activation_policy(ActivationPolicy policy) override;
  bool is_active() override;
  bool supports_activate() override;
  void activate() override;
  void activate_ignoring_other_apps() override;
  Status hide_app() override;
  void unhide_without_activation() override;
  void disable_relaunch_on_login() override;
  void flush_display() override;
  void paint_content_view(NativeWindow window, const Rgba& colour) override;

  // What the system would report.
  void set_available(bool available);
  void set_active(bool active);
  void set_supports_activate(bool supported);
  // While another application is active, activate() (which respects other applications) leaves this
  // one inactive; activate_ignoring_other_apps() still activates it.
  void set_other_app_active(bool active);
  // Makes set_activation_policy and hide_app fail, as a failing system call would.
  void fail_calls(bool fail);

  std::vector<std::string> calls() const;
  void clear_calls();
  bool hidden() const;

private:
  void record(std::string call);

  mutable std::mutex mutex_;
  bool available_ = true;
  bool active_ = false;
  bool supports_activate_ = true;
  bool other_app_active_ = false;
  bool hidden_ = false;
  bool fail_ = false;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  std::vector<std::string> calls_;
};

std::string_view policy_name(ActivationPolicy policy);

} // namespace pelmora::platform
