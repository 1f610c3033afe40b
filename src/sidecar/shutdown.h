#pragma once
// The orderly stop of the sidecar's process tree (Shell::shutdown): what it waits for, where its
// process listing and signals come from, and the plan of signals for the processes left over.

#include "sidecar/process_tree.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmora {

// Where one signal of the survivor stage goes.
struct SignalTarget {
  enum class Kind { Process, Group };
  Kind kind = Kind::Process;
  pid_t id = 0; // a pid above 0, or a group above 1
  bool operator==(const SignalTarget&) const = default;
};

// Shell::shutdown's waits and seams. The defaults are the shell's own; tests shorten the waits and
// watch the listing and the signals.
struct StopSettings {
  std::chrono::nanoseconds voice_stop_deadline = std::chrono::seconds(10); // "stop --service …"
  std::chrono::nanoseconds stop_deadline = std::chrono::seconds(40);       // "stop"
  // How long each signal round waits for the survivors to go, checking every `survivor_poll`.
  std::chrono::nanoseconds survivor_wait = std::chrono::seconds(2);
  std::chrono::nanoseconds survivor_poll = std::chrono::milliseconds(100);
  // The process listing; empty means process_listing().
  std::function<std::string()> listing;
  // Sends one signal of the survivor stage; empty means the real signal_pid / signal_group.
  std::function<void(const SignalTarget&, int signal)> send;
};

// The signals for one round over `survivors`, in order: for each, its whole group first when it
// leads a group other than `own_group`, then the process itself. Ids that do not fit a positive
// pid are left out, and so is every group of 1 or less.
std::vector<SignalTarget> signal_plan(const std::vector<TreeProcess>& survivors, pid_t own_group);

// Sends the signal through signal_pid or signal_group; failures are dropped.
void send_signal(const SignalTarget& target, int signal);

} // namespace pelmora
