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
    // Before the lock goes, so that the fast way out sees the supervisor in one place or the other.
    if (taken) (void)in_hand_.write([&](StopInHand& hand) { hand.supervisor = taken->pid(); });
  });

  std::vector<TreeProcess> remembered;
  if (taken) {
    // Listed before the kill, while the supervisor's children still name it as their parent.
    if (const auto pid = as_pid(static_cast<std::uint32_t>(taken->pid())))
      remembered = descendants(list_processes(settings), static_cast<std::uint32_t>(*pid));
    (void)in_hand_.write([&](StopInHand& hand) { hand.remembered = remembered; });
    (void)taken->kill();
    (void)taken->wait();
    (void)in_hand_.write([](StopInHand& hand) { hand.supervisor.reset(); });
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
          run_capture(supervisor_cmd(layout, command.words), command.deadline, [&](pid_t pid) {
            (void)in_hand_.write([&](StopInHand& hand) { hand.command = pid; });
          }).has_value();
      (void)in_hand_.write([](StopInHand& hand) { hand.command.reset(); });
      failed = failed || !done;
      recovery::note_event("quit: " + command.text + (done ? " done" : " failed or timed out") +
                           " in " + ms_since(started) + " ms");
    }

    // A runtime that says it stopped may still leave some of its tree running (a child in a group
    // of its own that ignores SIGTERM): that is ended as after a failed stop, so that nothing of
    // the tree outlives the shell. When a stop that succeeded left nothing, nothing is noted.
    const auto started = clock().steady_now();
    const bool found = !remembered.empty() && SurvivorStage(settings).run(remembered);
    if (failed || found)
      recovery::note_event(std::string("quit: ") + (found ? "what was left" : "none") + " of " +
                           std::to_string(remembered.size()) + " sidecar processes " +
                           (found ? "ended" : "left") + " in " + ms_since(started) + " ms");
  }

  recovery::note_event("quit: finished in " + ms_since(began) + " ms");
}

void Shell::end_tree_at_once() {
  end_tree_at_once(StopSettings{});
}

void Shell::end_tree_at_once(const StopSettings& settings) {
  // Copies only: the stop on the main thread may hold neither lock for long, and neither is held
  // here while the listing runs.
  std::vector<pid_t> roots;
  if (const auto held = child.read([](const std::optional<Child>& c) { return c ? c->pid() : 0; });
      held && *held > 0)
    roots.push_back(*held);
  std::vector<TreeProcess> remembered;
  (void)in_hand_.read([&](const StopInHand& hand) {
    if (hand.supervisor) roots.push_back(*hand.supervisor);
    if (hand.command) roots.push_back(*hand.command);
    remembered = hand.remembered;
    return true;
  });
  if (roots.empty() && remembered.empty()) return;

  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto listed = list_processes(settings);
  std::vector<TreeProcess> targets = end_tree(remembered, listed, own);
  const auto add = [&](const TreeProcess& p) {
    if (p.pid == own) return;
    if (std::ranges::none_of(targets, [&](const TreeProcess& t) { return t.pid == p.pid; }))
      targets.push_back(p);
  };
  for (const pid_t root : roots) {
    const auto id = static_cast<std::uint32_t>(root);
    // Still this shell's own child: an id reaped meanwhile and given to another program would
    // have another parent.
    const auto entry = std::ranges::find_if(
        listed, [&](const ListedProcess& l) { return l.second.pid == id && l.first == own; });
    if (entry == listed.end()) continue;
    add(entry->second);
    for (const TreeProcess& below : descendants(listed, id))
      add(below);
  }
  for (const SignalTarget& target : signal_plan(targets, ::getpgrp())) {
    if (settings.send)
      settings.send(target, SIGKILL);
    else
      send_signal(target, SIGKILL);
  }
}

} // namespace pelmora
