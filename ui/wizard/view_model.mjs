// What the page makes of an answer: the intake of a usable one (always-on and memory records, the
// challenge, the flow latch, the desktop Launch bookkeeping and completion check), the memory spell,
// and the views the page makes itself when the service gave no usable answer.

import { hasOwn, isDesktop, isObject, nonempty, S } from "./page_state.mjs";
import { startupCompletionProblem, validStartup } from "./view_checks.mjs";

export const UNAUTH =
  "This window can't prove it belongs to Pelmora, or Pelmora setup can't prove it is Pelmora's own, so nothing was trusted. Close this window and open Setup wizard from the Pelmora tray menu.";
const FLOW_CHANGED =
  "Pelmora setup changed this window’s setup contract. Close setup and reopen it from Pelmora. No completion was confirmed.";

const DOWN_TEXTS = {
  setUpAgain:
    "Pelmora didn't hear back from starting this computer fresh. It may still be working. This page keeps checking by itself.",
  timedOut:
    "Pelmora is still working on that. It can take a few minutes. This page keeps checking by itself.",
  notReady: "Pelmora setup isn't ready yet. This page keeps checking by itself. Nothing has been changed.",
  desktopLaunch:
    "Pelmora could not confirm the Launch result. Startup registration may have changed. Check status before trying again.",
  desktop: "Pelmora setup isn't ready yet. Wait a few seconds, then check status before trying again.",
};
const STARTUP_UNKNOWN = { code: "startup_unknown", message: "Startup registration could not be confirmed." };
const ALWAYS_ON_UNFINISHED =
  "Pelmora couldn't finish that. You can try again later in Settings, under Always on.";
const MEMORY_SAVED = "Memory preferences saved for this account.";
const MEMORY_NOT_SAVED = "Pelmora couldn't save your memory preferences. Nothing was changed.";

export function withoutResult(record) {
  const copy = { ...record };
  delete copy.ok;
  delete copy.message;
  return copy;
}

export function intake(answer, method, path, recorded) {
  const object = isObject(answer);
  if (object && hasOwn(answer, "always_on")) {
    const record = answer.always_on;
    if (record !== null) {
      S.alwaysOn = record;
    } else if (path !== "/api/always-on/status" && isObject(S.alwaysOn)) {
      S.alwaysOn = { ...S.alwaysOn, ok: false, message: ALWAYS_ON_UNFINISHED };
    } else {
      S.alwaysOn = null;
    }
    S.alwaysOnFailed = S.alwaysOn === null;
    S.alwaysOnStale = false;
    delete answer.always_on;
  }
  if (object && hasOwn(answer, "memory")) {
    const record = answer.memory;
    const counts = isObject(record) && isObject(record.preferences);
    if (path === "/api/memory/save") {
      if (counts) S.memory = record;
      S.memoryNote = counts && record.configured === true ? MEMORY_SAVED : MEMORY_NOT_SAVED;
    } else {
      S.memory = counts ? record : null;
      S.memoryNote = "";
    }
    delete answer.memory;
    S.lastSig = "";
  }
  if (object && typeof answer.always_on_challenge === "string") {
    S.alwaysOnChallenge = answer.always_on_challenge;
    delete answer.always_on_challenge;
  }

  // The flow latch.
  const recognised =
    object && (!hasOwn(answer, "flow") || answer.flow === "ubuntu-v1" || answer.flow === "desktop-v1");
  const name = object && hasOwn(answer, "flow") ? answer.flow : "omitted";
  if (S.selectedFlow === null) {
    if (recognised) S.selectedFlow = name;
  } else if (!recognised || name !== S.selectedFlow) {
    S.flowError = FLOW_CHANGED;
    return;
  }

  if (isDesktop(answer) && validStartup(answer.startup) && answer.startup.error === undefined) {
    const startup = answer.startup;
    if (startup.enabled !== null) {
      S.lastKnownStartupEnabled = startup.enabled;
      S.launchOutcomeUnknown = false;
    } else if (
      S.launchAttempt?.noOptIn === true &&
      S.launchAttempt.choice === false &&
      startup.requested === false &&
      startup.supported !== true
    ) {
      S.launchOutcomeUnknown = false;
    }
  }

  const current = S.view;
  if (isDesktop(answer) && answer.step === "done" && isDesktop(current) && current.step !== "done") {
    completionCheck(answer, current, method, path, recorded);
  } else {
    S.view = answer;
  }
}

// The service's word that desktop setup is done holds only after an explicit Launch confirmed the
// start-at-login result the person chose.
function completionCheck(answer, current, method, path, recorded) {
  const observed = validStartup(answer.startup)
    ? answer.startup
    : { ...(isObject(current.startup) ? current.startup : {}), enabled: null };
  let completing = recorded;
  if (!completing && method === "GET" && path === "/api/state" && current.step === "ready" && S.launchAttempt?.uncertain) {
    completing = S.launchAttempt;
  }
  if (!completing) {
    S.view = {
      ...current,
      startup: observed,
      local: false,
      error: {
        code: "explicit_launch_required",
        retry: true,
        message: "Setup completion was not confirmed by an explicit Launch. Press Launch to continue.",
      },
    };
    return;
  }
  const problem =
    typeof completing.choice !== "boolean"
      ? "The submitted startup choice was invalid."
      : startupCompletionProblem(answer.startup, completing.choice, completing);
  if (problem !== null) {
    S.view = {
      ...current,
      startup: { ...observed, error: { code: "startup_unconfirmed", message: problem } },
      local: false,
      error: {
        code: "startup_unconfirmed",
        retry: true,
        message: problem + " Check the startup choice and status before trying again.",
      },
    };
    return;
  }
  S.view = answer;
  S.launchAttempt = null;
  S.launchOutcomeUnknown = false;
}

// After every usable answer: the memory record belongs to one open spell of one account.
export function keepMemorySpell() {
  const lock = isObject(S.view) && isObject(S.view.lock) ? S.view.lock : {};
  if (lock.state !== "open" || lock.since !== S.memorySpell) {
    S.memory = undefined;
    S.memoryNote = "";
  }
}

function unknownStartup(view) {
  return { ...(isObject(view.startup) ? view.startup : {}), enabled: null, error: { ...STARTUP_UNKNOWN } };
}

export function failRequest(untrusted, timedOut, path, recorded) {
  const current = S.view;
  if (untrusted && current !== null && !(isObject(current) && current.step === "unauthorized")) {
    S.trustedView = current;
  }
  if (path === "/api/always-on/status") {
    S.alwaysOn = null;
    S.alwaysOnFailed = true;
    S.alwaysOnStale = false;
  }
  if (isDesktop(current)) {
    if (recorded) S.launchAttempt = { ...recorded, uncertain: true };
    if (S.launchAttempt?.uncertain) S.launchOutcomeUnknown = true;
    if (untrusted) {
      const view = {
        ...current,
        startup: unknownStartup(current),
        step: "unauthorized",
        local: false,
        error: { code: "unauthorized", retry: false, message: UNAUTH },
      };
      delete view.signin;
      S.view = view;
    } else {
      const unconfirmed = S.launchOutcomeUnknown;
      S.view = {
        ...current,
        startup: unknownStartup(current),
        local: true,
        error: {
          code: unconfirmed ? "launch_unconfirmed" : "service_down",
          retry: true,
          message: unconfirmed ? DOWN_TEXTS.desktopLaunch : DOWN_TEXTS.desktop,
        },
      };
    }
    return;
  }
  if (untrusted) {
    S.view = { step: "unauthorized", steps: [], tools: [], error: { code: "unauthorized", retry: false, message: UNAUTH } };
    return;
  }
  const message =
    path === "/api/set-up-again" ? DOWN_TEXTS.setUpAgain : timedOut ? DOWN_TEXTS.timedOut : DOWN_TEXTS.notReady;
  const known = isObject(current) ? current : {};
  S.view = {
    step: nonempty(known.step) ? known.step : "starting",
    steps: Array.isArray(known.steps) ? known.steps : [],
    tools: Array.isArray(known.tools) ? known.tools : [],
    error: { code: "service_down", retry: true, message },
    local: true,
  };
}
