#pragma once
// The run events of the shell app's event loop, and the quit step that hides everything.

#include "platform/window_shell.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace pelmora {

// The running version, set once by the setup hook; the first setting wins. Empty while unset.
bool set_app_version(std::string version);
std::string app_version();

// Set by the first quit of the run that finds the gate settled; never cleared.
extern std::atomic<bool> HIDE_EVERYTHING_ONCE;

// The quit step: once per run, with the gate settled, gives back one counted start of the running
// version's install record; then hides every window and the application and drops the Dock icon.
void hide_everything(platform::App& app);

// The orderly quit, the tray's quit item and a termination signal alike: hide_everything, then the
// end of the event loop with status 0 (whose exit event stops the sidecar).
void quit(platform::App& app);

// The shell app's termination-signal hook: notes "quit: <signal> received", then quits.
void on_termination_signal(platform::App& app, int signal);

// How long the main thread may leave a termination signal's task untaken before the quit goes on
// without it.
inline constexpr std::chrono::milliseconds UNANSWERED_QUIT_LIMIT{5000};

// The shell app's quit when the main loop does not take a termination signal (a library's call
// holds it): on a worker thread, notes "quit: <signal> received; the main loop did not take it in
// 5 s, stopping without it", gives back the counted start as hide_everything would, withdraws an
// open owner prompt and stops the sidecar; the windows stay until the process ends.
void on_unanswered_termination(platform::App& app, int signal);

// The shell app's hook for a second termination signal, on the signal watcher thread while the
// stop may still hold the main thread: notes "quit: <signal> received again, ending at once" and
// ends the sidecar's tree with SIGKILL (Shell::end_tree_at_once); the signal then ends the process.
void on_forced_end(platform::App& app, int signal);

// The shell app's run-event handler: at exit hides everything, withdraws an open owner prompt and
// stops the sidecar; a close
// request is refused and the window hidden (the product windows report themselves hidden); reopen
// opens "main" unless the application is inactive and not a regular one.
void on_run_event(platform::App& app, platform::RunEvent& event);

} // namespace pelmora
