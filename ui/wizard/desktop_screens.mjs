// The screens of the desktop flow: welcome, checks, activation, ready, finished and the screens
// that stop the flow.

import { actionsEl, bodyEl, el, isObject, S, shell, titleEl, txt } from "./page_state.mjs";
import { errorCode, lockState, signinShown } from "./view_checks.mjs";
import { UNAUTH } from "./view_model.mjs";
import { act, call, send } from "./signed_client.mjs";
import {
  applyDesktopFocus,
  desktopControls,
  desktopRail,
  focusedAmong,
  inView,
  para,
  row,
  setBoxes,
} from "./frame.mjs";
import {
  lockCopy,
  orgChoice,
  QUICK_COPY,
  renderBackground,
  renderLocked,
  REVOKED_TEXT,
  revokedTitle,
  signInCode,
  signInToUnlock,
} from "./account_blocks.mjs";
import {
  localModelChoice,
  memoryGuideLinks,
  memorySettings,
  reopenAlwaysOn,
  reopenRow,
} from "./account_sections.mjs";

export const DESKTOP_TITLES = {
  welcome: "Your next move. Starts here.",
  checks: "A few checks. A clear start.",
  activation: "Sign in to Pelmora",
  ready: "You're ready. Make it count.",
  done: "Setup complete",
  revoked: "This computer was removed",
  locked: "Sign in to unlock Pelmora",
  resetting: "Setup recovery in progress",
  reset_blocked: "Setup recovery needs attention",
  cancelled: "Setup cancelled",
  unauthorized: "Can't trust Pelmora setup",
};
export const DESKTOP_BLOCKED = ["revoked", "locked", "resetting", "reset_blocked", "cancelled", "unauthorized"];

export const CHECK_LABELS = {
  reachability: "Internet connection",
  data: "Pelmora storage",
  workspace: "Workspace",
  keyring: "Secure key storage",
};
const CHECK_MARKS = { passed: "✓", blocked: "!", pending: "·", running: "·" };
const CHECK_WORDS = { pending: "Pending", running: "Running", passed: "Passed", blocked: "Blocked" };

const lead = (text) => para(text, "desktop-lead");
const quiet = (text) => para(text, "desktop-quiet");
const quietSmall = (text) => para(text, "desktop-quiet small");
const readyMark = () => el("div", { class: "desktop-ready-mark", "aria-hidden": "true" }, "✓");

function welcomeStage(v, body, bar) {
  const p = v.platform;
  body.append(
    lead("Let's set up Pelmora on your " + p.displayName + " desktop."),
    el(
      "div",
      { class: "desktop-chips" },
      el("span", { class: "desktop-chip" }, p.displayName + " Desktop"),
      el("span", { class: "desktop-chip mono" }, p.arch),
    ),
    quiet("We'll check your device, connect your Pelmora account, and get you ready for your first task."),
    el(
      "div",
      { class: "desktop-orbit", "aria-hidden": "true" },
      el("span", { class: "orbit-ring orbit-ring-1" }),
      el("span", { class: "orbit-ring orbit-ring-2" }),
      el("span", { class: "orbit-ring orbit-ring-3" }),
      el("img", { src: "assets/pelmora.svg", alt: "", class: "orbit-logo" }),
    ),
  );
  bar.append(
    act("Cancel", send("POST", "/api/cancel")),
    el("span", { class: "desktop-footer-note" }, "4 simple steps"),
    act("Get started", send("POST", "/api/setup/advance"), true),
  );
}

function checkItem(check) {
  return el(
    "li",
    { class: "desktop-check " + check.status, "data-check-id": check.id, "data-in-view": check.status === "blocked" },
    el("span", { class: "desktop-check-symbol", "aria-hidden": "true" }, CHECK_MARKS[check.status]),
    el(
      "div",
      { class: "desktop-check-copy" },
      el("strong", {}, CHECK_LABELS[check.id]),
      para(check.message),
      para(check.id + " · " + check.code, "desktop-check-code mono small"),
      para(JSON.stringify(check.details), "desktop-details small"),
    ),
    el("span", { class: "desktop-check-status" }, CHECK_WORDS[check.status]),
  );
}

function checksStage(v, body, bar) {
  const checks = v.checks;
  const clear = checks.length === 4 && checks.every((c) => c.status === "passed") && v.error === undefined;
  const blocked = checks.some((c) => c.status === "blocked");
  body.append(
    lead("Measured results from this computer. Nothing is installed or connected by viewing this page."),
    el("ul", { class: "desktop-checks", "aria-label": "Setup check results" }, checks.map(checkItem)),
    quietSmall("Free space is a reported measurement, not a minimum or a guarantee of capacity."),
  );
  bar.append(
    act("Back", send("POST", "/api/setup/back")),
    act("Cancel", send("POST", "/api/cancel")),
    act(blocked ? "Retry checks" : "Run checks", send("POST", "/api/checks/run")),
    act("Continue", send("POST", "/api/setup/advance"), true, !clear),
  );
}

function activationCard(v) {
  const signin = v.activationPhase === "signin";
  const card = el("div", { class: "desktop-auth-card" }, para(signin ? "IN YOUR BROWSER" : "YOUR PELMORA ACCOUNT", "desktop-card-tag mono"));
  if (signin && signinShown(v)) {
    const ways = inView(row(act("Open the sign-in page again", send("POST", "/api/signin/open")), act("Get a new code", send("POST", "/api/signin/start"))));
    card.append(
      para("Open this address in your browser. Check the code, then approve sign-in there."),
      ...signInCode(v.signin),
      quietSmall("Waiting for your approval. This page updates automatically."),
      ways,
    );
  } else if (signin) {
    card.append(
      el("h2", {}, "Sign in securely"),
      para("We'll open your browser to sign in. Return here when you've approved this computer."),
      row(act(v.error !== undefined ? "Get a new code" : "Sign in", send("POST", "/api/signin/start"), true)),
    );
  } else if (isObject(v.device)) {
    card.append(
      el("h2", {}, "Enrollment reported"),
      para(v.device.name === "" ? "This computer" : v.device.name),
      para("Continue to confirm activation and the setup checks with Pelmora."),
    );
  } else if (Array.isArray(v.orgs) && v.orgs.length > 0) {
    card.append(orgChoice(v, "Set up this computer"));
  } else {
    card.append(
      el("h2", {}, "Set up this computer"),
      para("Confirm this computer for your signed-in Pelmora account."),
      row(act("Set up this computer", send("POST", "/api/enrol"), true)),
    );
  }
  return card;
}

function activationStage(v, body, bar) {
  body.append(
    lead("Use your existing Pelmora account to activate this computer."),
    activationCard(v),
    quietSmall("Your password is never entered in this installer. Optional tools and profile import can be configured separately."),
  );
  bar.append(act("Back", send("POST", "/api/setup/back")), act("Cancel", send("POST", "/api/cancel")));
  if (v.activationPhase === "enrol" && isObject(v.device)) {
    bar.append(act("Continue", send("POST", "/api/setup/advance"), true, v.error !== undefined));
  }
  if (v.error?.retry === true && !signinShown(v)) {
    const again =
      v.local === true
        ? send("GET", "/api/state")
        : v.activationPhase === "enrol"
          ? send("POST", "/api/enrol")
          : send("POST", "/api/retry");
    bar.append(act("Retry", again));
  }
}

// The start-at-login choice follows the service's report until the person changes it.
function takeStartupChoice(v) {
  if (S.startupChoiceTouched) return;
  const s = v.startup;
  if (S.startupChoice === null || (s.enabled !== null && s.error === undefined)) {
    S.startupChoice = s.enabled === true || s.requested === true;
  }
}

function startupBox(v) {
  const s = v.startup;
  const box = el("input", {
    type: "checkbox",
    id: "start-at-login",
    "data-k": "startAtLogin",
    "aria-describedby": "startup-observed",
  });
  box.checked = S.startupChoice === true;
  // Where the build cannot register it, a choice that is on can still be turned off.
  const lockIfUnsupported = () => {
    box.disabled = s.supported === false && S.startupChoice !== true;
  };
  lockIfUnsupported();
  box.addEventListener("change", () => {
    S.startupChoice = box.checked;
    S.startupChoiceTouched = true;
    lockIfUnsupported();
  });
  const observed = isObject(s.error)
    ? "Startup registration could not be confirmed. " + s.error.message
    : s.enabled === null
      ? "Startup registration is unknown."
      : s.enabled
        ? "Startup registration is currently enabled."
        : "Startup registration is currently disabled.";
  const note =
    s.supported === false
      ? "Startup changes are unavailable on this build. You can retry Launch with the option off."
      : s.supported === null
        ? "Startup support has not been confirmed."
        : null;
  return el(
    "div",
    { class: "desktop-startup" },
    el(
      "label",
      { for: "start-at-login", class: "desktop-startup-choice" },
      box,
      el(
        "span",
        { class: "desktop-startup-text" },
        el("span", {}, "Start Pelmora when I sign in"),
        el("span", { class: "small" }, "Your choice is applied only when you press Launch."),
      ),
    ),
    el("p", { id: "startup-observed", class: "small" }, observed),
    note === null ? null : para(note, "desktop-startup-note small"),
  );
}

function readyStage(v, body, bar) {
  takeStartupChoice(v);
  body.append(
    readyMark(),
    lead("Your next useful result starts with one task."),
    startupBox(v),
    ...localModelChoice(v),
    quietSmall("Connect optional tools and choose permissions after launch."),
    ...memoryGuideLinks(),
  );
  bar.append(
    act("Back", send("POST", "/api/setup/back")),
    act("Cancel", send("POST", "/api/cancel")),
    act("Launch Pelmora", () => call("POST", "/api/launch", { startAtLogin: S.startupChoice }), true, S.launchOutcomeUnknown),
  );
  if (S.launchAttempt?.uncertain === true) bar.append(act("Check status", send("GET", "/api/state")));
}

function finishedStage(v, body) {
  body.append(
    readyMark(),
    lead("Pelmora has confirmed that setup is complete."),
    ...localModelChoice(v),
    ...reopenRow(v),
    ...memorySettings(v),
    ...memoryGuideLinks(),
  );
  if (v.startup.enabled === null) body.append(quietSmall("Startup registration remains unknown. No startup opt-in was requested."));
}

const DESKTOP_LEADS = {
  resetting: "Wait for Pelmora setup to finish the reported recovery.",
  reset_blocked: "Follow the recovery message from Pelmora setup. No completion was confirmed.",
  cancelled: "Setup was cancelled. You can reopen setup later.",
  unauthorized: UNAUTH,
};

// Every screen of the desktop flow; the view has passed the desktop view check.
export function renderDesktop(v) {
  const sig = JSON.stringify(v);
  if (sig === S.lastSig) return;
  S.lastSig = sig;
  const before = focusedAmong(desktopControls());
  const key = "desktop:" + v.step + ":" + txt(v.activationPhase);
  shell.dataset.flow = "desktop-v1";
  shell.dataset.step = v.step;
  bodyEl.replaceChildren();
  actionsEl.replaceChildren();
  const background = lockState(v) === "background";
  // Outside the stages the rail shows four stages to do; a background lock on a stage keeps it.
  desktopRail(background && v.step === "done" ? { ...v, step: null } : v);
  titleEl.textContent = background
    ? QUICK_COPY.title
    : v.step === "locked"
      ? lockCopy(v)[0]
      : v.step === "revoked"
        ? revokedTitle(v)
        : DESKTOP_TITLES[v.step];
  setBoxes(txt(v.notice?.message), txt(v.error?.message));

  const body = bodyEl;
  const bar = actionsEl;
  if (background) {
    renderBackground(v, body);
  } else {
    switch (v.step) {
      case "welcome":
        welcomeStage(v, body, bar);
        break;
      case "checks":
        checksStage(v, body, bar);
        break;
      case "activation":
        activationStage(v, body, bar);
        break;
      case "ready":
        readyStage(v, body, bar);
        break;
      case "done":
        finishedStage(v, body);
        break;
      case "locked":
        renderLocked(v, body);
        bar.append(signInToUnlock(), ...reopenAlwaysOn(v));
        break;
      case "revoked":
        body.append(
          lead(v.revoked_reason === "key_missing" ? REVOKED_TEXT.key_missing : "This computer was removed from your Pelmora account."),
        );
        bar.append(act("Set up again", send("POST", "/api/set-up-again"), true), ...reopenAlwaysOn(v));
        break;
      default: // resetting, reset_blocked, cancelled, unauthorized
        body.append(lead(DESKTOP_LEADS[v.step]));
        break;
    }
    if (v.step === "activation" && errorCode(v) === "key_conflict") {
      bar.append(act("Set up again", send("POST", "/api/set-up-again")));
    }
    if (v.local === true && ["welcome", "checks", "ready"].includes(v.step) && !S.launchOutcomeUnknown) {
      bar.append(act("Retry", send("GET", "/api/state")));
    }
  }
  applyDesktopFocus(key, before);
}
