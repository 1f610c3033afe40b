#pragma once
// The shell app's windows: which exist, what each is built with, and how a request to open one is
// turned into the window that is actually shown while the access gate is not open.
//
// clang-format off
// | label                | first page                | built by          | revealed after build   |
// |----------------------|---------------------------|-------------------|------------------------|
// | main                 | loading.html              | build_window_set  | yes                    |
// | wizard               | wizard.html               | build_window_set  | when setup is not done |
// | mic-indicator        | mic_indicator.html        | build_window_set  | no (the mic thread)    |
// | main (instead)       | check-failed.html         | show_check_failed | yes                    |
// | dashboard            | http://127.0.0.1:5174/    | show_dashboard    | yes                    |
// | memory-guide-claude  | guides/claude/index.html  | open_guide_window | yes                    |
// | memory-guide-chatgpt | guides/chatgpt/index.html | open_guide_window | yes                    |
// clang-format on
//
// Every window is built hidden through recovery::build_revealed. No operation here destroys a
// window, and every window-shell request is best effort: its failure is dropped and the next step
// still runs. The operations may be called from any thread; window requests are carried out on
// the main thread.

#include "app/navigation_rules.h"
#include "app/window_lifecycle.h"
#include "platform/window_shell.h"
#include "sidecar/shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// The window set as the access rules reach it (WindowControl of access/window_control.h: show,
// hide, back_to_setup and product_windows below). recovery::hooks adds this plugin, whose setup
// registers it as managed state of the application.
platform::Plugin window_control_plugin();

// The window shell's app origin, as the navigation rules take it.
AppOrigin shell_origin();

// Builds "main", "wizard" and "mic-indicator", in this order; a build that fails stops the rest.
// The two that start hidden are built once main's first page has loaded (or its reveal time is
// up), so that nothing competes with that first load. The wizard is revealed after its build only
// with `show_wizard` (setup not marked done), or when it was asked for before it was built. The
// cookie-gate script is kept for the dashboard, which carries the same script.
void build_window_set(platform::App& app, std::string cookie_gate_script,
                      std::string wizard_secret_script, bool show_wizard);

// A request to show "wizard" or "mic-indicator" before the window set has built it: the window is
// brought forward `how` once it is built. Other labels are not kept.
void show_when_built(std::string_view label, recovery::Forward how);
// Takes such a request back (a hide asked before the build).
void forget_show(std::string_view label);

// Builds "main" on the embedded check-failed page, with the window shell's default size and
// placement and no scripts, revealed on load.
void show_check_failed(platform::App& app);

// Builds the dashboard window on the control-center UI, revealed on load.
void show_dashboard(platform::App& app);

// Brings an existing guide window forward, or builds it.
void open_guide_window(platform::App& app, const GuideTarget& guide);

// Opens a window on request (tray, Dock reopen, second launch, after a quick unlock). "wizard" is
// only noted and shown; while the account is in the background the label is remembered for after
// a quick unlock, the wizard is shown and a quick unlock is started; "dashboard" is built on first
// use once the gate is done and control-center is healthy.
void open_checked(platform::App& app, std::string_view label);

// Notes that the person asked for the wizard while it was off screen, then show().
void show_asked(platform::App& app, std::string_view label);

// Shows the window the gate allows for `label` (opening_target), reviving it; when that window
// does not exist, hides the application unless another window is on screen.
void show(platform::App& app, std::string_view label);

// The label to open for `label`: "main" and "dashboard" become "wizard" under any step, and while
// the gate is unsettled "main" (or "wizard" when the main window shows a product page); with the
// gate done, and for every other label, `label` itself.
std::string opening_target(std::string_view label, const Gate& gate, bool main_on_product_page);

// Sends the wizard back to "wizard.html" unless its recorded page's path is "/wizard.html".
void back_to_setup(platform::App& app);

// The wizard's navigation rule: navigation_ok, and a page on http://127.0.0.1 only while the gate
// is done.
bool wizard_navigation_ok(platform::App& app, const std::string& url);
// New-window requests of the wizard and the dashboard: the address may go to the system browser
// (open_sign_in); a wizard link to a memory guide opens its guide window. No web-view window is
// ever opened for the request itself.
void wizard_new_window(platform::App& app, const std::string& url);
void dashboard_new_window(platform::App& app, const std::string& url);

// ---- the window queries of the navigation rules, on the live windows

// window_frame on the window shell's primary monitor (none when the query fails).
WindowFrame window_frame(platform::App& app, double width, double height);
// The existing windows among "main", "dashboard" and "wizard", with their visible and minimised
// states (failed queries count as false) and, for "wizard", whether its recorded page is a
// product page.
std::vector<ProductWindow> product_windows(platform::App& app);
// A "main" window exists and answers visible.
bool main_on_screen(platform::App& app);

} // namespace pelmora

namespace pelmora::recovery {

// Adds the page-record plugin (records the first address each web view is asked to open), the
// window set's window-control plugin, the page-load hook remember_page, the web-content hook
// reload_page, and makes the finished launch activate the application without pulling it in front
// of another active application. Call it before adding other plugins.
platform::AppBuilder hooks(platform::AppBuilder builder);

} // namespace pelmora::recovery
