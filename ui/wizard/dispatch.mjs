// The dispatch: picks the screen for the current view and arms the timers that ask the service
// again.

import { hasOwn, isObject, nonempty, S } from "./page_state.mjs";
import { desktopProblem, lockState, offersUpdate, UNKNOWN_STATE, updating } from "./view_checks.mjs";
import { call } from "./signed_client.mjs";
import { unavailable } from "./frame.mjs";
import { renderUpdate } from "./update_popup.mjs";
import { renderAlwaysOn } from "./account_sections.mjs";
import { renderDesktop } from "./desktop_screens.mjs";
import { renderLegacy } from "./legacy_screens.mjs";

const UNKNOWN_STATE_OR_FLOW = "Pelmora setup reported an unknown setup state or flow.";

const ALWAYS_ON_STEPS = ["done", "revoked", "locked"];
const LEGACY_STEPS = [
  "starting", "signin", "enrol", "tools", "done", "revoked", "locked", "unauthorized", "resetting",
  "reset_blocked", "cancelled",
];

function signinDelay(v) {
  const interval = isObject(v.signin) ? v.signin.interval : undefined;
  return (Number.isFinite(interval) ? Math.max(1, interval) : 5) * 1000;
}

function poll(delay, method, path) {
  S.pollTimers.push(setTimeout(() => call(method, path, method === "POST" ? {} : undefined), delay));
}


// The screen a finished account is drawn on follows its lock, as the shell's gate reads it: "done"
// is the finished screen only while the account is open (the background has its own body); with
// any other lock state, or none, the account is locked, and the shell shows this window alone. The
// legacy view the page makes after a failed request drops the lock it knew and keeps its step.
function screenView(v) {
  if (v.step !== "done" || (v.local === true && !hasOwn(v, "lock"))) return v;
  const state = lockState(v);
  return state === "open" || state === "background" ? v : { ...v, step: "locked" };
}

// Picks the screen for the current view and arms the timers that ask the service again.
export function render() {
  for (const timer of S.pollTimers) clearTimeout(timer);
  S.pollTimers = [];
  if (S.flowError !== null) return unavailable(S.flowError);
  const given = S.view;
  if (!isObject(given) || !nonempty(given.step) || (hasOwn(given, "flow") && given.flow !== "ubuntu-v1" && given.flow !== "desktop-v1")) {
    return unavailable(UNKNOWN_STATE_OR_FLOW);
  }
  if (updating(given) || offersUpdate(given)) {
    if (hasOwn(given, "signin") && given.signin != null) poll(signinDelay(given), "POST", "/api/signin/poll");
    else if (updating(given)) poll(3000, "GET", "/api/state");
    return renderUpdate(given);
  }
  const v = screenView(given);
  if (ALWAYS_ON_STEPS.includes(v.step) && v.always_on_offered === true && lockState(v) !== "background") {
    if (S.alwaysOn === undefined) {
      S.alwaysOn = null;
      S.alwaysOnFailed = true;
      call("POST", "/api/always-on/status", {});
      return;
    }
    if (isObject(S.alwaysOn) && !S.alwaysOnClosed && (v.step === "done" || S.alwaysOnAsked)) return renderAlwaysOn(v);
  }
  if (v.flow === "desktop-v1") {
    const problem = desktopProblem(v);
    if (problem !== null) return unavailable(problem);
    const background = lockState(v) === "background";
    const signinPoll = (v.step === "activation" && v.activationPhase === "signin") || background;
    if (signinPoll && hasOwn(v, "signin")) {
      poll(signinDelay(v), "POST", "/api/signin/poll");
    } else if (v.step === "checks" && v.checks.some((c) => c.status === "running")) {
      poll(1000, "GET", "/api/state");
    }
    if (!background && v.step === "locked" && v.waiting === true) poll(5000, "GET", "/api/state");
    return renderDesktop(v);
  }
  if (!LEGACY_STEPS.includes(v.step)) return unavailable(UNKNOWN_STATE);
  if ((v.step === "signin" || lockState(v) === "background") && hasOwn(v, "signin") && v.signin != null) {
    poll(signinDelay(v), "POST", "/api/signin/poll");
  }
  if (v.step === "locked" && v.waiting === true) poll(5000, "GET", "/api/state");
  if (v.step === "resetting") poll(3000, "GET", "/api/state");
  return renderLegacy(v);
}
