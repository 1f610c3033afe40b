#pragma once
// The shell app's shared record: where the runtime and the data live, the per-launch secrets, the
// supervisor child, the gate value and two flags. Created once by the setup hook and reached by
// every thread through the application handle.

#include "base/child_process.h"
#include "base/guarded.h"
#include "recovery/layout.h"
#include "sidecar/process_tree.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelmora {

struct StopSettings; // sidecar/shutdown.h

// The gate value: not settled yet, done, or the step the wizard service named.
struct Gate {
  enum class Kind { Unsettled, Done, Step };
  Kind kind = Kind::Unsettled;
  std::string step; // the step name; empty unless kind is Step

  static Gate unsettled() { return {}; }
  static Gate done() { return {Kind::Done, {}}; }
  static Gate step_named(std::string name) { return {Kind::Step, std::move(name)}; }
  bool operator==(const Gate&) const = default;
};

class Shell {
public:
  Shell(Layout layout, std::string wizard_secret, std::string quick_unlock_key,
        std::string ui_secret);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Written once at construction; read without locks.
  const Layout layout;
  const std::string wizard_secret;
  const std::string quick_unlock_key;
  const std::string ui_secret;

  // The supervisor child. The lock is held for a whole launch, secret written included, so a
  // concurrent stop finds either no child yet or the one just stored.
  Guarded<std::optional<Child>> child;
  Guarded<Gate> gate;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> gate_answered_at;

  // Set once, never cleared (sequentially consistent stores, acquire loads).
  std::atomic<bool> check_passed{false};
  std::atomic<bool> stopping{false};

  // Called once by the status thread when the runtime check passed: marks it and launches the
  // supervisor unless the shell is stopping. A failed start leaves no child (the next pass
  // retries).
  void start_after_check();
  // One keep-running pass of the status loop: launches when no child is held (check passed, not
  // stopping), or relaunches at once when the held child has exited.
  void ensure_daemon();

  // Stops the sidecar completely and blocks until done: takes the supervisor child (no launch
  // follows in this run), remembers its descendants and kills it; when the runtime check passed,
  // asks the runtime to stop ("stop --service voice-wake" within 10 s, then "stop" within 40 s);
  // when either fails, or when some of the remembered processes are still there after both,
  // signals those still alive, politely and then with force. Each step is noted in the events
  // log. May run more than once.
  void shutdown();
  void shutdown(const StopSettings& settings);

  // The fast way out, for a second termination signal (a stop may be running on another thread):
  // ends with SIGKILL, at once, every process of the runtime's tree the shell can still match by
  // pid, group and start time: the held or just taken supervisor child and what runs below it,
  // what a stop remembered, and the stop command a stop waits for with what runs below it. Waits
  // for no command of the runtime; bounded by one process listing.
  void end_tree_at_once();
  void end_tree_at_once(const StopSettings& settings);

private:
  // What a stop has in hand, for end_tree_at_once: the supervisor it took (until reaped), the
  // descendants it remembered, and the stop command it runs (until reaped).
  struct StopInHand {
    std::optional<pid_t> supervisor;
    std::vector<TreeProcess> remembered;
    std::optional<pid_t> command;
  };
  Guarded<StopInHand> in_hand_;

  std::optional<Child> launch() const;
};

} // namespace pelmora
