#pragma once
// SIGTERM, SIGHUP and SIGINT, the ways a desktop logout or a person at a terminal ends a program,
// reach the running event loop instead of ending the process at once. The handler does no work: it
// writes the signal's number into a pipe. A watcher thread reads it there and hands it to the
// target, which posts it to the main thread like any other task (App::run sets the target, see
// AppBuilder::on_termination_signal). A signal that arrives while an earlier one is being handled
// (the orderly stop it started is still running), or one the target cannot take, goes to the
// last words on the watcher thread, which end at once what must not outlive the process; then the
// signal's default action ends it. A third signal ends it at once, in the handler.

#include <cstdint>
#include <functional>
#include <string>

namespace pelmora::platform::termination {

// Gets each caught signal on the watcher thread. False when it could not take it: the signal then
// takes its default action, as it would without a handler.
using Target = std::function<bool(int signal)>;

// Runs on the watcher thread before a signal's default action ends the process; the main thread
// may be blocked meanwhile. It must be quick and bounded.
using LastWords = std::function<void(int signal)>;

// Installs the handlers and starts the watcher on the first call; makes `target` and `last_words`
// the ones that get the next signals and clears what an earlier signal left (so the next one is a
// first again). Answers a token for release().
std::uint64_t catch_signals(Target target, LastWords last_words = {});

// Drops the target and last words of `token`, if they are still the current ones. Signals without
// a target take their default action.
void release(std::uint64_t token);

// "SIGTERM", "SIGHUP", "SIGINT"; "signal <n>" for any other.
std::string signal_name(int signal);

} // namespace pelmora::platform::termination
