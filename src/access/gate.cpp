#include "access/gate.h"

#include "base/clock.h"

namespace pelmora {

using Instant = std::chrono::steady_clock::time_point;

Gate gate_of(platform::App& app) {
  auto shell = app.state<Shell>();
  if (!shell) return Gate::unsettled();
  // The two locks are taken one after the other, never together. A broken lock on the answer time
  // counts as no answer.
  const Instant now = clock().steady_now();
  const bool fresh = shell->gate_answered_at
                         .read([&](const std::optional<Instant>& at) {
                           return at.has_value() && now - *at <= GATE_DONE_FRESH;
                         })
                         .value_or(false);
  auto gate = shell->gate.get();
  if (!gate) return Gate::unsettled();
  if (gate->kind != Gate::Kind::Done) return *gate;
  return fresh ? Gate::done() : Gate::unsettled();
}

bool is_background(const Gate& gate) {
  return gate.kind == Gate::Kind::Step && gate.step == BACKGROUND_STEP;
}

} // namespace pelmora
