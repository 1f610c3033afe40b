#include "sidecar/shutdown.h"

#include "base/child_process.h"
#include "base/clock.h"
#include "recovery/events_log.h"
#include "sidecar/shell.h"
#include "sidecar/supervisor_command.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace pelmora {

namespace {

using std::chrono::nanoseconds;

std::string whole_ms_since(std::chrono::steady_clock::time_point since) {
  const nanoseconds elapsed = std::max(nanoseconds::zero(), clock().steady_now() - since);
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A listed id as a pid; none for 0 and for ids that would turn negative (those name groups).
std::optional<pid_t> as_pid(std::uint32_t id) {
  if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(id);
}

bool any_alive(const std::vector<TreeProcess>& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const TreeProcess& p) {
    const auto pid = as_pid(p.pid);
    return pid && pid_alive(*pid);
  });
}

std::vector<ListedProcess> list_processes(const StopSettings& settings) {
  return processes(settings.listing ? settings.listing() : process_listing());
}

class SurvivorStage {
public:
  explicit SurvivorStage(const StopSettings& settings) : settings_(settings) {}

  // Signals what is left of `remembered`, politely and then with force; gives whether there was
  // anything to signal.
  bool run(const std::vector<TreeProcess>& remembered) {
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    auto survivors = end_tree(remembered, list_processes(settings_), own_pid);
    if (survivors.empty()) return false;
    round(survivors, SIGTERM);
    // Whatever of the whole tree is still listed, not only what was signalled above.
    survivors = end_tree(remembered, list_processes(settings_), own_pid);
    if (!survivors.empty()) round(survivors, SIGKILL);
    return true;
  }

private:
  void round(const std::vector<TreeProcess>& survivors, int signal) {
    for (const SignalTarget& target : signal_plan(survivors, ::getpgrp())) {
      if (settings_.send)
        settings_.send(target, signal);
      else
        send_signal(target, signal);
    }
    const auto end = clock().steady_now() + settings_.survivor_wait;
    while (any_alive(survivors) && clock().steady_now() < end)
      clock().sleep_for(settings_.survivor_poll);
  }

  const StopSettings& settings_;
};

} // namespace

std::vector<SignalTarget> signal_plan(const std::vector<TreeProcess>& survivors, pid_t own_group) {
  std::vector<SignalTarget> plan;
  for (const TreeProcess& p : survivors) {
    const auto pid = as_pid(p.pid);
    if (!pid) continue;
    // A group is signalled only by its leader, never when it is this process's own group.
    if (p.group == p.pid && *pid > 1 && *pid != own_group)
      plan.push_back({SignalTarget::Kind::Group, *pid});
    plan.push_back({SignalTarget::Kind::Process, *pid});
  }
  return plan;
}

void send_signal(const SignalTarget& target, int signal) {
  if (target.kind == SignalTarget::Kind::Group)
    (void)signal_group(target.id, signal);
  else
    (void)signal_pid(target.id, signal);
}

void Shell::shutdown() {
  shutdown(StopSettings{});
}

void Shell::shutdown(const StopSettings& settings) {
  const auto began = clock().steady_now();
  recovery::note_event("quit: windows hidden, stopping");

  // Taken under the child lock, so a concurrent keep-running pass either ran before (its child is
  // the one taken here) or runs after and sees the stop with no child.
  std::optional<Child> taken;
  (void)child.write([&](std::optional<Child>& slot) {
    stopping.store(true);
    taken.swap(slot);
  });

  std::vector<TreeProcess> remembered;
  if (taken) {
    // Listed before the kill, while the supervisor's children still name it as their parent.
    if (const auto pid = as_pid(static_cast<std::uint32_t>(taken->pid())))
      remembered = descendants(list_processes(settings), static_cast<std::uint32_t>(*pid));
    (void)taken->kill();
    (void)taken->wait();
    taken.reset();
  }

  if (check_passed.load(std::memory_order_acquire)) {
    struct StopCommand {
      std::vector<std::string> words;
      std::string text;
      nanoseconds deadline;
    };
    const StopCommand commands[] = {
        {{"stop", "--service", "voice-wake"},
         "stop --service voice-wake",
         settings.voice_stop_deadline},
        {{"stop"}, "stop", settings.stop_deadline},
    };
    bool failed = false;
    for (const StopCommand& command : commands) {
      const auto started = clock().steady_now();
      const bool done =
          run_capture(supervisor_cmd(layout, command.words), command.deadline).has_value();
      failed = failed || !done;
      recovery::note_event("quit: " + command.text + (done ? " done" : " failed or timed out") +
                           " in " + whole_ms_since(started) + " ms");
    }

    if (failed) {
      const auto started = clock().steady_now();
      const bool found = SurvivorStage(settings).run(remembered);
      recovery::note_event(std::string("quit: ") + (found ? "what was left" : "none") + " of " +
                           std::to_string(remembered.size()) + " sidecar processes " +
                           (found ? "ended" : "left") + " in " + whole_ms_since(started) + " ms");
    }
  }

  recovery::note_event("quit: finished in " + whole_ms_since(began) + " ms");
}

} // namespace pelmora
