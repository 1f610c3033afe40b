// The setup wizard page. Everything it draws comes from the local wizard service: the page sends
// signed requests, believes an answer only when its MAC proves that the service holds the same
// per-launch secret, and draws the view the service gave it (or one of its own when the service is
// silent or cannot prove itself). It never calls the shell and never keeps anything in storage.
//
// The first half is the client and the view model (signing, proof, one request at a time, the press
// queue, timers, the flow latch, the checks and the dispatch); the second half draws the frame's
// screens. Every text goes into the document as a text node or an attribute value.

// ---- constants -----------------------------------------------------------------------------------

const API = "http://127.0.0.1:18090";

// The protocol's labels. They must equal the shell's (src/access/protocol_labels.h) and the
// service's; a unit test compares them. Keep each a plain one-line literal.
const REQUEST_LABEL = "pelmora-wizard-req-v1";
const RESPONSE_LABEL = "pelmora-wizard-res-v1";
const PASSWORD_LABEL = "pelmora-wizard-password-v1";

// Read once, as the page found it; it only ever keys MACs and the password key.
const SECRET = globalThis.__PELMORA_WIZARD_SECRET__;

const WAIT_STEP = 100;
const ROUTE_DEADLINES = new Map([
  ["/api/tools/connect", 330_000],
  ["/api/always-on/turn-on", 330_000],
  ["/api/always-on/auto-sign-in", 330_000],
  ["/api/set-up-again", 900_000],
]);
const DEFAULT_DEADLINE = 90_000;
const LARGEST_CLOCK = Number.MAX_SAFE_INTEGER;

const IS_MAC = globalThis.navigator?.userAgent.includes("Mac") === true;

const UNAUTH =
  "This window can't prove it belongs to Pelmora, or Pelmora setup can't prove it is Pelmora's own, so nothing was trusted. Close this window and open Setup wizard from the Pelmora tray menu.";
const FLOW_CHANGED =
  "Pelmora setup changed this window’s setup contract. Close setup and reopen it from Pelmora. No completion was confirmed.";
const UNKNOWN_STATE_OR_FLOW = "Pelmora setup reported an unknown setup state or flow.";
const UNKNOWN_STATE = "Pelmora setup reported an unknown setup state.";
const TESTING_TOOL = "Testing the tool… this can take a minute.";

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
const SEND_UNSAFE =
  "Pelmora couldn't send that safely, so nothing was changed. Close this window and open it again.";

const ALWAYS_ON_STEPS = ["done", "revoked", "locked"];
const LEGACY_STEPS = [
  "starting", "signin", "enrol", "tools", "done", "revoked", "locked", "unauthorized", "resetting",
  "reset_blocked", "cancelled",
];
const DESKTOP_STEPS = [
  "welcome", "checks", "activation", "ready", "done", "revoked", "locked", "resetting",
  "reset_blocked", "cancelled", "unauthorized",
];

// ---- page state ----------------------------------------------------------------------------------

// The view model: one set per page load. Exported for the page's tests, which read it.
export const S = {
  view: null,
  busy: false,
  trustedView: null,
  selectedFlow: null,
  flowError: null,
  retryTimer: null,
  downFor: 0,
  pollTimers: [],
  lastSig: "",
  alwaysOn: undefined,
  alwaysOnFailed: false,
  alwaysOnStale: false,
  alwaysOnAsked: false,
  alwaysOnClosed: false,
  alwaysOnNote: "",
  alwaysOnChallenge: null,
  memory: undefined,
  memoryNote: "",
  memorySpell: undefined,
  launchAttempt: null,
  launchOutcomeUnknown: false,
  lastKnownStartupEnabled: null,
  startupChoice: null,
  startupChoiceTouched: false,
};

// Drawing state of the screens.
const D = {
  toolCursor: 0,
  testedTool: null,
  autoEnrolTried: false,
  autoDetectTried: false,
  lastKey: null,
  memoryDraft: null, // ticks changed but not saved: {record (spell and record drawn, as JSON), preferences}
};

// Outside a page (the unit tests of its rules import this module) there is no document: nothing is
// drawn or sent then.
const $ = (id) => globalThis.document?.getElementById(id) ?? null;
const shell = $("shell");
const titleEl = $("title");
const noticeEl = $("notice");
const errorEl = $("error");
const bodyEl = $("body");
const stepsEl = $("steps");
const actionsEl = $("desktop-actions");
const mainEl = $("main");

// ---- small helpers ---------------------------------------------------------------------------------

const encoder = new TextEncoder();
const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const isObject = (x) => typeof x === "object" && x !== null && !Array.isArray(x);
export const nonempty = (x) => typeof x === "string" && x.trim() !== "";
export const triState = (x) => x === true || x === false || x === null;
const isDesktop = (v) => isObject(v) && v.flow === "desktop-v1";
const list = (x) => (Array.isArray(x) ? x : []);
// A service value shown as text: texts as sent, numbers and booleans spelled out, anything else none.
const txt = (x) =>
  typeof x === "string" ? x : typeof x === "number" || typeof x === "boolean" ? String(x) : "";

function hex(bytes) {
  let out = "";
  for (const b of new Uint8Array(bytes)) out += b.toString(16).padStart(2, "0");
  return out;
}

function randomBytes(n) {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return bytes;
}

let macKey = null;
function secretKey() {
  macKey ??= crypto.subtle
    .importKey("raw", encoder.encode(SECRET), { name: "HMAC", hash: "SHA-256" }, false, ["sign"])
    .catch((error) => {
      macKey = null;
      throw error;
    });
  return macKey;
}

async function hmacHex(text) {
  return hex(await crypto.subtle.sign("HMAC", await secretKey(), encoder.encode(text)));
}

async function sha256Hex(text) {
  return hex(await crypto.subtle.digest("SHA-256", encoder.encode(text)));
}

// Equal texts, compared over their whole length whatever differs first.
function sameMac(got, expected) {
  if (typeof got !== "string" || got.length !== expected.length) return false;
  let difference = 0;
  for (let i = 0; i < expected.length; i++) difference |= got.charCodeAt(i) ^ expected.charCodeAt(i);
  return difference === 0;
}

// ---- one signed request --------------------------------------------------------------------------

// One attempt: signs, sends, reads the whole answer under the route's deadline and proves it.
// Gives {kind: "answer", status, text, proven}, {kind: "timeout"} or {kind: "failed"}; crypto
// trouble throws (the caller fails closed).
async function attempt(method, path, bodyText, skew) {
  const contentType = bodyText === null ? "" : "application/json";
  const nonce = hex(randomBytes(16));
  const ts = String(Date.now() + skew);
  const digest = await sha256Hex(bodyText ?? "");
  const mac = await hmacHex([REQUEST_LABEL, nonce, ts, method, path, contentType, digest].join("\n"));
  const headers = { "x-pelmora-nonce": nonce, "x-pelmora-ts": ts, "x-pelmora-mac": mac };
  if (bodyText !== null) headers["content-type"] = contentType;

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ROUTE_DEADLINES.get(path) ?? DEFAULT_DEADLINE);
  let status;
  let text;
  let given;
  try {
    const response = await fetch(API + path, {
      method,
      headers,
      body: bodyText ?? undefined,
      signal: controller.signal,
      credentials: "omit",
      redirect: "error",
    });
    status = response.status;
    given = response.headers.get("x-pelmora-mac");
    text = await response.text();
  } catch {
    return { kind: controller.signal.aborted ? "timeout" : "failed" };
  } finally {
    clearTimeout(timer);
  }
  const expected = await hmacHex([RESPONSE_LABEL, nonce, String(status), text].join("\n"));
  return { kind: "answer", status, text, proven: sameMac(given, expected) };
}

// The service's clock from a clock refusal's body, or null.
function refusalClock(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(body) || body.error !== "clock") return null;
  const now = body.now;
  return Number.isInteger(now) && Math.abs(now) <= LARGEST_CLOCK ? now : null;
}

// Up to two attempts (the second only after a first-attempt clock refusal). Gives
// {kind: "untrusted"}, {kind: "failed", timeout} or {kind: "proven", status, text}.
async function exchange(method, path, body) {
  if (typeof SECRET !== "string" || !globalThis.crypto?.subtle) return { kind: "untrusted" };
  const bodyText = method === "POST" ? JSON.stringify(body ?? {}) : null;
  let skew = 0;
  for (let first = true; ; first = false) {
    let answer;
    try {
      answer = await attempt(method, path, bodyText, skew);
    } catch {
      return { kind: "untrusted" };
    }
    if (answer.kind !== "answer") return { kind: "failed", timeout: answer.kind === "timeout" };
    if (!answer.proven) return { kind: "untrusted" };
    if (answer.status === 401) {
      const now = first ? refusalClock(answer.text) : null;
      if (now === null) return { kind: "untrusted" };
      skew = now - Date.now();
      continue;
    }
    return { kind: "proven", status: answer.status, text: answer.text };
  }
}

// ---- the request routine -------------------------------------------------------------------------

// Sends one signed request, takes in its answer (or makes a view of its own), schedules what
// follows and draws. Dropped while another request runs or once the flow latch broke. Never throws.
export async function call(method, path, body) {
  if (S.busy || S.flowError !== null) return;
  S.busy = true;
  bodyEl.setAttribute("aria-busy", "true");
  let recorded = null;
  let noted = null;
  try {
    const current = S.view;
    if (path === "/api/launch" && isDesktop(current) && current.step === "ready") {
      const choice = body?.startAtLogin;
      recorded = {
        choice,
        noOptIn:
          choice === false &&
          isObject(current.startup) &&
          current.startup.requested === false &&
          S.lastKnownStartupEnabled !== true,
        uncertain: false,
      };
      S.launchAttempt = recorded;
      S.startupChoice = choice;
      S.startupChoiceTouched = true;
    }
    if (isDesktop(current)) noted = disableControls();
    if (path === "/api/tools/connect") noticeEl.textContent = TESTING_TOOL;

    const outcome = await exchange(method, path, body);
    if (outcome.kind === "untrusted") {
      failRequest(true, false, path, recorded);
    } else if (outcome.kind === "failed") {
      failRequest(false, outcome.timeout, path, recorded);
    } else {
      if (isObject(S.view) && S.view.step === "unauthorized") {
        S.view = S.trustedView;
        S.trustedView = null;
      }
      let answer;
      let usable = outcome.status >= 200 && outcome.status <= 299;
      if (usable) {
        try {
          answer = JSON.parse(outcome.text);
        } catch {
          usable = false;
        }
      }
      if (!usable) {
        failRequest(false, false, path, recorded);
      } else {
        intake(answer, method, path, recorded);
        S.downFor = 0;
        keepMemorySpell();
      }
    }
  } catch {
    // Nothing above throws by design; should it, the request counts as failed and the page goes on.
    failRequest(false, false, path, recorded);
  } finally {
    if (path === "/api/memory" && S.memory === "asking") S.memory = null;
    S.busy = false;
    bodyEl.setAttribute("aria-busy", "false");
    if (noted) restoreControls(noted);
  }
  clearTimeout(S.retryTimer);
  S.retryTimer = null;
  if (S.flowError === null && isObject(S.view) && S.view.local === true && S.view.step !== "unauthorized") {
    S.retryTimer = setTimeout(() => {
      S.retryTimer = null;
      call("GET", "/api/state");
    }, Math.min(15, 2 ** S.downFor) * 1000);
    S.downFor += 1;
  }
  render();
}

// Waits until no request runs, then sends; for requests that must not be dropped.
export async function callWhenFree(method, path, body) {
  while (S.busy) await wait(WAIT_STEP);
  return call(method, path, body);
}

// While a request of the desktop flow runs its controls are disabled. A web view may take the focus
// off a control it disables; the control gets it back when the request has ended.
function disableControls() {
  const controls = [...bodyEl.querySelectorAll("button, input"), ...actionsEl.querySelectorAll("button")];
  const active = document.activeElement;
  const noted = controls.map((control) => [control, control.disabled]);
  for (const control of controls) control.disabled = true;
  return { noted, focused: controls.includes(active) ? active : null };
}

function restoreControls({ noted, focused }) {
  for (const [control, disabled] of noted) control.disabled = disabled;
  const now = document.activeElement;
  if (focused?.isConnected && !focused.disabled && (now === null || now === document.body)) focused.focus();
}

// ---- intake of a usable answer ---------------------------------------------------------------------

function withoutResult(record) {
  const copy = { ...record };
  delete copy.ok;
  delete copy.message;
  return copy;
}

function intake(answer, method, path, recorded) {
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
function keepMemorySpell() {
  const lock = isObject(S.view) && isObject(S.view.lock) ? S.view.lock : {};
  if (lock.state !== "open" || lock.since !== S.memorySpell) {
    S.memory = undefined;
    S.memoryNote = "";
  }
}

// ---- failed requests -------------------------------------------------------------------------------

function unknownStartup(view) {
  return { ...(isObject(view.startup) ? view.startup : {}), enabled: null, error: { ...STARTUP_UNKNOWN } };
}

function failRequest(untrusted, timedOut, path, recorded) {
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

// ---- view checks -----------------------------------------------------------------------------------

export function validError(e) {
  return (
    e === undefined ||
    (isObject(e) && nonempty(e.code) && nonempty(e.message) && (e.retry === undefined || typeof e.retry === "boolean"))
  );
}

export function validStartup(s) {
  return (
    isObject(s) && triState(s.supported) && triState(s.enabled) && typeof s.requested === "boolean" && validError(s.error)
  );
}

export function signinShown(v) {
  return isObject(v) && isObject(v.signin) && nonempty(v.signin.user_code) && nonempty(v.signin.verification_uri);
}

export function updating(v) {
  return isObject(v) && (v.resuming === true || (isObject(v.update) && typeof v.update.approved === "string"));
}

export const offersUpdate = (v) => isObject(v.update) && v.update.offer === true && typeof v.update.version === "string";

export function startupCompletionProblem(s, submitted, context) {
  if (isObject(s)) {
    submitted ??= s.requested;
    context ??= { noOptIn: s.requested === false && S.lastKnownStartupEnabled !== true };
  }
  if (!validStartup(s) || typeof submitted !== "boolean") {
    return "Pelmora setup did not confirm a valid startup result.";
  }
  if (s.error !== undefined) return s.error.message;
  if (s.requested !== submitted) return "The startup result does not match your submitted choice.";
  if (submitted === true && s.enabled !== true) return "Requested startup registration could not be confirmed.";
  if (
    (submitted === false && s.enabled === true) ||
    (s.enabled === null && !(context.noOptIn && s.supported !== true))
  ) {
    return "Startup being off could not be confirmed.";
  }
  return null;
}

const PLATFORM_FIELDS = ["arch", "displayName", "os", "packageType"];
const QUALIFIED = {
  linux: { arch: "x64", packages: ["deb", "development"] },
  win32: { arch: "x64", packages: ["nsis", "development"] },
  darwin: { arch: "arm64", packages: ["dmg", "development"] },
};
const CHECK_IDS = ["reachability", "data", "workspace", "keyring"];
const CHECK_STATUSES = ["pending", "running", "passed", "blocked"];

export function desktopProblem(v) {
  if (!isObject(v) || v.flow !== "desktop-v1" || !DESKTOP_STEPS.includes(v.step)) return UNKNOWN_STATE;
  const p = v.platform;
  if (
    !isObject(p) ||
    Object.keys(p).sort().join(",") !== PLATFORM_FIELDS.join(",") ||
    !nonempty(p.displayName) ||
    !["linux", "win32", "darwin"].includes(p.os) ||
    !["x64", "arm64"].includes(p.arch) ||
    !["deb", "appimage", "nsis", "dmg", "development", "unknown"].includes(p.packageType)
  ) {
    return "Pelmora setup did not report a recognized desktop platform.";
  }
  const qualified = QUALIFIED[p.os];
  if (p.arch !== qualified.arch || !qualified.packages.includes(p.packageType)) {
    return "This platform and package combination has not been qualified for this setup flow.";
  }
  const checks = v.checks;
  const seen = new Set();
  const checkOk = (c) => {
    if (
      !isObject(c) ||
      !CHECK_IDS.includes(c.id) ||
      !CHECK_STATUSES.includes(c.status) ||
      !nonempty(c.code) ||
      !nonempty(c.message) ||
      !isObject(c.details) ||
      seen.has(c.id)
    ) {
      return false;
    }
    seen.add(c.id);
    return true;
  };
  if (!Array.isArray(checks) || !checks.every(checkOk)) return "Pelmora setup reported an unknown check result.";
  if (!validStartup(v.startup) || !validError(v.error)) return "Pelmora setup did not report a valid startup status.";
  const finishing = v.step === "ready" || v.step === "done";
  if (finishing && v.waiting !== true && !(checks.length === 4 && checks.every((c) => c.status === "passed"))) {
    return "Pelmora setup has not confirmed all required checks.";
  }
  if (v.step === "done" && v.error !== undefined) return "Pelmora setup reported a completion with an unresolved error.";
  if (v.step === "done" && v.waiting !== true) {
    const problem = startupCompletionProblem(v.startup);
    if (problem !== null) return problem;
  }
  if (v.step === "activation") {
    if (hasOwn(v, "device") && !(isObject(v.device) && nonempty(v.device.id) && typeof v.device.name === "string")) {
      return "Pelmora setup did not report valid device enrollment.";
    }
    if (v.activationPhase !== "signin" && v.activationPhase !== "enrol") {
      return "Pelmora setup reported an unknown activation phase.";
    }
    if (hasOwn(v, "signin")) {
      const s = v.signin;
      const intervalOk =
        !isObject(s) || !hasOwn(s, "interval") || (Number.isFinite(s.interval) && s.interval >= 1);
      if (!(isObject(s) && nonempty(s.user_code) && nonempty(s.verification_uri)) || !intervalOk) {
        return "Pelmora setup did not report a valid sign-in code and address.";
      }
    }
    if (hasOwn(v, "orgs") && !(Array.isArray(v.orgs) && v.orgs.every((o) => isObject(o) && nonempty(o.id) && nonempty(o.name)))) {
      return "Pelmora setup did not report a valid organisation choice.";
    }
  }
  return null;
}

// ---- dispatch and timers ---------------------------------------------------------------------------

function signinDelay(v) {
  const interval = isObject(v.signin) ? v.signin.interval : undefined;
  return (Number.isFinite(interval) ? Math.max(1, interval) : 5) * 1000;
}

function poll(delay, method, path) {
  S.pollTimers.push(setTimeout(() => call(method, path, method === "POST" ? {} : undefined), delay));
}

const lockState = (v) => (isObject(v.lock) ? v.lock.state : undefined);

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

// ---- trust recheck, always-on look-again, memory, sealing ------------------------------------------

// On each return of the window (the shell shows it again, or it gets the focus back after it was
// left): one signed question for the state, shared by the focus and the visibility events of that
// return. Whatever the window showed was drawn from an earlier answer, and the account may have
// been locked, opened or finished meanwhile; untrusted, a proven answer restores the trusted view.
// A return while the question is out (or waits for another request to end) asks again once it has
// been answered, when the window was left in between: the page ends on the latest answer.
let returning = false;
let stateDue = false;
let leftSinceAsked = typeof document === "object" && document.hidden;
export function askOnReturn() {
  if (document.hidden || (returning && !leftSinceAsked)) return;
  leftSinceAsked = false;
  askForState();
}

async function askForState() {
  stateDue = true;
  if (returning) return;
  returning = true;
  try {
    while (stateDue) {
      while (S.busy) await wait(WAIT_STEP);
      stateDue = false;
      await call("GET", "/api/state");
    }
  } finally {
    returning = false;
  }
}

// The window was hidden or lost the focus: its next return is a new one.
function windowLeft() {
  leftSinceAsked = true;
}

// On each return of the window: the always-on rows may have changed elsewhere, so they are asked
// for again, and none shows its earlier state meanwhile.
let lookingAgain = false;
export async function lookAgain() {
  const v = S.view;
  if (
    document.hidden ||
    !isObject(v) ||
    v.always_on_offered !== true ||
    S.alwaysOn === undefined ||
    S.alwaysOnStale ||
    lookingAgain
  ) {
    return;
  }
  lookingAgain = true;
  try {
    if (isObject(S.alwaysOn)) {
      S.alwaysOnStale = true;
      S.alwaysOnNote = "";
      S.alwaysOn = withoutResult(S.alwaysOn);
      S.lastSig = "";
      render();
    }
    while (S.busy) await wait(WAIT_STEP);
    if (S.alwaysOnStale || S.alwaysOn === null) await call("POST", "/api/always-on/status", {});
  } finally {
    lookingAgain = false;
  }
}

// For the memory settings section: asks once per open spell, on the next turn of the event loop.
export function askMemoryIfDue(v) {
  if (!isObject(v) || !isObject(v.lock) || v.lock.state !== "open" || S.memory !== undefined) return;
  S.memory = "asking";
  S.memorySpell = v.lock.since;
  setTimeout(() => callWhenFree("POST", "/api/memory", {}), 0);
}

// The account password sealed for the service: AES-256-GCM under a key only a holder of the wizard
// secret can derive, bound to the service's one-time challenge.
export async function sealPassword(password, challenge) {
  const keyBytes = await crypto.subtle.sign("HMAC", await secretKey(), encoder.encode(PASSWORD_LABEL));
  const key = await crypto.subtle.importKey("raw", keyBytes, { name: "AES-GCM" }, false, ["encrypt"]);
  const iv = randomBytes(12);
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: encoder.encode(challenge), tagLength: 128 },
    key,
    encoder.encode(password),
  );
  return { iv: hex(iv), data: hex(sealed) };
}

export async function sendPassword(password) {
  S.alwaysOnChallenge = null;
  await callWhenFree("POST", "/api/always-on/challenge", {});
  let sealed = null;
  if (S.alwaysOnChallenge !== null && typeof SECRET === "string" && globalThis.crypto?.subtle) {
    try {
      sealed = await sealPassword(password, S.alwaysOnChallenge);
    } catch {
      sealed = null;
    }
  }
  if (sealed === null) {
    S.alwaysOnNote = SEND_UNSAFE;
    S.lastSig = "";
    render();
    return;
  }
  await callWhenFree("POST", "/api/always-on/auto-sign-in", { enabled: true, sealed });
}

// ---- drawing: elements and buttons -----------------------------------------------------------------

// An element from a tag, properties ("class"; "on…" listeners; the rest attributes) and children
// (strings become text nodes).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A button. A press while a request runs is held and runs once that request has ended; further
// presses of the same button are ignored meanwhile.
export function act(label, action, primary = false, disabled = false) {
  let held = false;
  const button = el("button", {
    type: "button",
    class: primary ? "primary" : "",
    "data-k": label,
    onclick: async () => {
      if (held) return;
      if (S.busy) {
        held = true;
        while (S.busy) await wait(WAIT_STEP);
        held = false;
      }
      action();
    },
  }, label);
  button.disabled = Boolean(disabled);
  return button;
}

const send = (method, path, body) => () => call(method, path, method === "POST" ? (body ?? {}) : undefined);
const para = (text, cls) => el("p", cls ? { class: cls } : {}, text);
const row = (...buttons) => el("div", { class: "wizard-actions" }, ...buttons);

// The element that has the focus, when it is a button in `scope`: its data-k.
function focusedKey(scope) {
  const active = document.activeElement;
  return active instanceof HTMLElement && active.tagName === "BUTTON" && scope.contains(active) ? active.dataset.k : undefined;
}

function applyFocus(key, scope, before) {
  if (key !== D.lastKey) {
    titleEl.focus();
  } else if (before !== undefined) {
    const again = [...scope.querySelectorAll("button")].find((b) => b.dataset.k === before);
    again?.focus();
  }
  D.lastKey = key;
}

function setBoxes(notice, error) {
  noticeEl.textContent = notice;
  errorEl.textContent = error;
}

// ---- drawing: shared account blocks ----------------------------------------------------------------

export function signInCode(signin) {
  const code = txt(signin.user_code);
  return [
    para(txt(signin.verification_uri), "addr"),
    el("p", { class: "code", role: "img", "aria-label": "Sign-in code: " + Array.from(code).join(" ") }, code),
  ];
}

const LOCK_COPY = {
  restart: [
    "Sign in to unlock Pelmora",
    "Pelmora locks whenever this computer restarts. Sign in with Google or Microsoft to continue.",
  ],
  signed_out: ["You're signed out", "Sign in with Google or Microsoft to continue."],
  removed: ["This computer was removed from your Pelmora account", "Sign in to use Pelmora here again."],
  key_unavailable: [
    "Pelmora couldn't open your data on this computer",
    "Try signing in again. If this keeps happening, contact support.",
  ],
  update: [
    "Sign in to continue",
    "Pelmora restarted for an update and could not sign itself back in. Sign in with Google or Microsoft.",
  ],
  clock: ["This computer's clock is off", "Set the date and time, then sign in again."],
  erasing: ["This account is being deleted", null],
};

export function lockCopy(v) {
  const reason = isObject(v.lock) ? v.lock.reason : undefined;
  if (reason === "update" && typeof v.updated_to === "string") {
    return [
      "Updated to " + v.updated_to + " — sign in to continue",
      "Pelmora restarted to finish an update but could not sign itself back in. Sign in with Google or Microsoft.",
    ];
  }
  return typeof reason === "string" && hasOwn(LOCK_COPY, reason) ? LOCK_COPY[reason] : LOCK_COPY.restart;
}

export function signInToUnlock() {
  return act("Sign in", send("POST", "/api/signin/start"), true);
}

export function renderLocked(v, body) {
  const [, text] = lockCopy(v);
  if (text) body.append(para(text, "desktop-lead"));
}

export const QUICK_COPY = IS_MAC
  ? {
      title: "Unlock Pelmora",
      unlock: "Unlock Pelmora with Touch ID or your Mac password",
      instead: "Sign in with Google or Microsoft instead",
      unavailable: "This computer has no login password set, so Pelmora needs you to sign in.",
    }
  : {
      title: "Unlock Pelmora",
      unlock: "Unlock Pelmora with Windows Hello",
      instead: "Sign in with Google or Microsoft instead",
      unavailable: "This computer has no Windows Hello PIN or password set, so Pelmora needs you to sign in.",
    };

const SIGNIN_LEAD =
  "Sign in at this address in your browser (we try to open it for you). Make sure it shows this code, then approve it there:";
const SIGNIN_WAITING = "Waiting for you to approve… This page updates by itself.";
const NEW_CODE_ERRORS = ["code_expired", "access_denied"];
const errorCode = (v) => (isObject(v.error) ? v.error.code : undefined);

// A sign-in under way: the address, the code and the two ways to go on.
function signInUnderWay(v) {
  return [
    para(SIGNIN_LEAD),
    ...signInCode(v.signin),
    para(SIGNIN_WAITING),
    row(
      act("Open the sign-in page again", send("POST", "/api/signin/open")),
      act("Get a new code", send("POST", "/api/signin/start")),
    ),
  ];
}

export function renderBackground(v, body) {
  if (signinShown(v)) {
    body.append(...signInUnderWay(v));
    return;
  }
  const buttons = [];
  if (v.os_auth === "not_set_up" || v.os_auth === "unsupported") {
    body.append(para(QUICK_COPY.unavailable, "desktop-lead"));
  } else if (v.os_auth === "available") {
    buttons.push(act(QUICK_COPY.unlock, send("POST", "/api/quick-unlock/ask"), true));
  }
  const label = NEW_CODE_ERRORS.includes(errorCode(v)) ? "Get a new code" : QUICK_COPY.instead;
  buttons.push(act(label, send("POST", "/api/signin/start"), true));
  body.append(row(...buttons));
}

const KEY_MISSING_TITLE = "This computer's Pelmora key is missing";
export const REVOKED_TEXT = {
  key_missing:
    "Pelmora can't find this computer's key, so it can't prove it's the computer you set up. Nobody removed it.",
  removed: "Someone with access to your Pelmora account removed this computer.",
};

export function revokedTitle(v) {
  return v.revoked_reason === "key_missing" ? KEY_MISSING_TITLE : "This computer was removed";
}

// ---- drawing: progress list and rail ---------------------------------------------------------------

const ACCOUNT_STEPS = ["signin", "locked", "starting"];
const LEGACY_MARKS = {
  done: ["✓", " (verified)"],
  current: ["●", " (current page)"],
  todo: ["○", " (not verified)"],
};

function progressItem(label, state, marks) {
  const [mark, spoken] = marks[state];
  return el(
    "li",
    { class: state, "aria-current": state === "current" ? "step" : null },
    el("span", { class: "mark", "aria-hidden": "true" }, mark),
    el("span", { class: "label" }, label),
    el("span", { class: "sr-only" }, spoken),
  );
}

export function renderSteps(v) {
  const step = v.step;
  const accountStep = ACCOUNT_STEPS.includes(step);
  const items = [
    ["Account", accountStep ? "current" : "done"],
    ["Device", accountStep ? "todo" : step === "enrol" ? "current" : "done"],
  ];
  list(v.tools).forEach((tool, index) => {
    const connected = isObject(tool) && tool.status === "connected";
    const state = connected ? "done" : step === "tools" && index === D.toolCursor ? "current" : "todo";
    items.push([txt(isObject(tool) ? tool.label : ""), state]);
  });
  items.push(["Ready", step === "done" ? "done" : "todo"]);
  stepsEl.replaceChildren(...items.map(([label, state]) => progressItem(label, state, LEGACY_MARKS)));
}

const DESKTOP_STAGES = ["welcome", "checks", "activation", "ready"];
const STAGE_LABELS = ["Welcome", "Setup checks", "Activation", "Ready"];
const DESKTOP_SPOKEN = { done: " (completed)", current: " (current page)", todo: " (not completed)" };

export function desktopRail(v) {
  const step = isObject(v) ? v.step : undefined;
  const stage = DESKTOP_STAGES.indexOf(step);
  const items = STAGE_LABELS.map((label, index) => {
    const state = step === "done" || (stage >= 0 && index < stage) ? "done" : index === stage ? "current" : "todo";
    const number = String(index + 1).padStart(2, "0");
    const marks = { [state]: [state === "done" ? "✓" : number, DESKTOP_SPOKEN[state]] };
    return progressItem(label, state, marks);
  });
  $("desktop-steps").replaceChildren(...items);
  const p = isObject(v) && isObject(v.platform) ? v.platform : null;
  $("desktop-platform").textContent = p
    ? [txt(p.displayName), txt(p.arch), txt(p.packageType)].join(" / ")
    : "Platform unavailable";
  $("desktop-kicker").textContent =
    stage >= 0 ? String(stage + 1).padStart(2, "0") + " / " + STAGE_LABELS[stage].toUpperCase() : "PELMORA SETUP";
}

// ---- drawing: setup unavailable ----------------------------------------------------------------------

export function unavailable(message) {
  const sig = JSON.stringify(["unavailable", message]);
  if (sig === S.lastSig) return;
  S.lastSig = sig;
  shell.dataset.flow = "desktop-v1";
  shell.dataset.step = "unavailable";
  titleEl.textContent = "Setup unavailable";
  setBoxes("", message);
  bodyEl.replaceChildren(para("Close setup and reopen it from Pelmora. No completion was confirmed.", "description"));
  actionsEl.replaceChildren();
  desktopRail(null);
  titleEl.focus();
  D.lastKey = "unavailable";
}

// ---- drawing: focus across redraws ---------------------------------------------------------------------

// The data-k of the focused control, when it is one of `controls`.
function focusedAmong(controls) {
  const active = document.activeElement;
  return active instanceof HTMLElement && controls.includes(active) ? active.dataset.k : undefined;
}

const desktopControls = () => [...bodyEl.querySelectorAll("button, input"), ...actionsEl.querySelectorAll("button")];

// The focus rule of the desktop screens: the title on a new screen; on the same screen the control
// with the data-k that had the focus, or the title when that control is gone. A new screen starts
// at its top: a web view does not scroll to a title that is partly in sight.
function applyDesktopFocus(key, before) {
  if (key !== D.lastKey) {
    mainEl.scrollTop = 0;
    titleEl.focus();
  } else if (before !== undefined) {
    const again = desktopControls().find((c) => c.dataset.k === before);
    (again ?? titleEl).focus();
  }
  D.lastKey = key;
}

// ---- drawing: the update popup ---------------------------------------------------------------------

const UPDATE_COPY = { finishing: "Finishing the update…", offer: "Update ready" };

// Stands above every step while the service offers a downloaded version or finishes an approved
// one. It installs nothing: "Install now" asks the service, which seals the pass and locks, and the
// shell installs.
export function renderUpdate(v) {
  const sig = JSON.stringify(v);
  if (sig === S.lastSig) return;
  S.lastSig = sig;
  const before = focusedKey(bodyEl);
  const finishing = updating(v);
  titleEl.textContent = finishing ? UPDATE_COPY.finishing : UPDATE_COPY.offer;
  const e = isObject(v.error) ? v.error : {};
  // Without a ticket the sign-in sentence below says what the error would.
  setBoxes(txt(v.notice?.message), e.code === "ticket_required" ? "" : txt(e.message));
  actionsEl.replaceChildren();
  const parts = [];
  const signingIn = signinShown(v);
  if (finishing) {
    parts.push(para("This window updates by itself."));
    if (v.resuming !== true && signingIn) {
      parts.push(...signInCode(v.signin), para(SIGNIN_WAITING), row(act("Get a new code", send("POST", "/api/signin/start"))));
    } else if (v.resuming !== true && (v.step === "locked" || v.step === "signin")) {
      parts.push(row(act("Sign in", send("POST", "/api/signin/start"), true)));
    }
  } else {
    const ticket = v.ticket === true;
    parts.push(
      para(
        "Pelmora " +
          txt(v.update.version) +
          " is downloaded. Installing takes about a minute: Pelmora closes, restarts and signs itself back in, then opens with Windows Hello / Touch ID.",
        "desktop-lead",
      ),
      el("p", {}, el("strong", {}, "If anything goes wrong you'll need to sign in again with Google/Microsoft.")),
    );
    if (!ticket) {
      parts.push(para("Sign in with Google/Microsoft to keep Pelmora running after the update"));
      if (signingIn) parts.push(...signInCode(v.signin), para(SIGNIN_WAITING));
      else parts.push(row(act("Sign in", send("POST", "/api/signin/start"), true)));
    }
    parts.push(
      row(
        act("Install now", send("POST", "/api/update/install"), ticket, !ticket),
        act("Later", send("POST", "/api/update/later")),
      ),
    );
  }
  bodyEl.replaceChildren(...parts);
  if (D.lastKey !== "update") {
    titleEl.focus();
  } else if (before !== undefined) {
    [...bodyEl.querySelectorAll("button")].find((b) => b.dataset.k === before)?.focus();
  }
  D.lastKey = "update";
}

// ---- drawing: the always-on panel ------------------------------------------------------------------

const ALWAYS_ON_WORDS = new Map([
  ["on", "On"],
  ["off", "Off"],
  ["attention", "Needs you"],
  ["info", "Good to know"],
  ["checking", "Checking…"],
]);
const ALWAYS_ON_BUSY = "Pelmora is still working on your last request. Wait a moment, then press this again.";
const ALWAYS_ON_NO_PASSWORD = "Enter this account's password to turn on automatic sign-in.";
const ALWAYS_ON_CHECKING = "Checking this computer again.";

// What the person has typed into the password field, with the cursor, or null. It lives only in the
// field: a redraw hands it from the old field to the new one.
function typedPassword() {
  const field = $("auto-sign-in-password");
  return field ? { value: field.value, start: field.selectionStart, end: field.selectionEnd } : null;
}

export function forgetAlwaysOnResult() {
  S.alwaysOnNote = "";
  if (isObject(S.alwaysOn)) S.alwaysOn = withoutResult(S.alwaysOn);
  S.lastSig = "";
}

export function showAlwaysOn(open) {
  S.alwaysOnAsked = open;
  S.alwaysOnClosed = !open;
  forgetAlwaysOnResult();
  D.lastKey = null; // whatever shows next takes the focus to its title
  render();
}

// The always-on buttons of the finished, locked and removed screens (none, or one).
export function reopenAlwaysOn(v) {
  if (!isObject(v) || v.always_on_offered !== true) return [];
  if (isObject(S.alwaysOn)) {
    return [
      act("Keep Pelmora always on", () => {
        showAlwaysOn(true);
        lookAgain();
      }),
    ];
  }
  if (S.alwaysOnFailed) {
    return [
      act("Check always on again", () => {
        S.alwaysOn = undefined;
        S.alwaysOnFailed = false;
        S.alwaysOnAsked = true;
        S.alwaysOnClosed = false;
        S.lastSig = "";
        render();
      }),
    ];
  }
  return [];
}

function submitPassword(field) {
  if (S.busy) {
    // Refused rather than held: the typed password stays in its field, nowhere else.
    S.alwaysOnNote = ALWAYS_ON_BUSY;
    S.lastSig = "";
    render();
    return;
  }
  const password = field.value;
  field.value = "";
  if (password === "") {
    S.alwaysOnNote = ALWAYS_ON_NO_PASSWORD;
    S.lastSig = "";
    render();
    return;
  }
  forgetAlwaysOnResult();
  sendPassword(password);
}

const panelAction = (path, body) => () => {
  forgetAlwaysOnResult();
  return call("POST", path, body);
};

export function renderAlwaysOn(v) {
  const record = S.alwaysOn;
  const sig = JSON.stringify(["always-on", record, S.alwaysOnNote, v.error ?? null, S.alwaysOnStale]);
  if (sig === S.lastSig) return;
  S.lastSig = sig;
  const typed = typedPassword();
  const before = focusedAmong([...bodyEl.querySelectorAll("button, input")]);

  const desktop = isDesktop(v);
  shell.dataset.flow = desktop ? "desktop-v1" : "legacy";
  if (desktop) {
    shell.dataset.step = v.step;
    desktopRail(v);
  } else {
    delete shell.dataset.step;
    renderSteps(v);
  }
  actionsEl.replaceChildren();
  titleEl.textContent = "Keep Pelmora always on";
  // This screen is long: its result goes under its controls, not into the boxes at the top.
  setBoxes("", "");

  const can = isObject(record.can) ? record.can : {};
  const stale = S.alwaysOnStale;
  const problem = S.alwaysOnNote || (record.ok === false ? txt(record.message) : "") || txt(v.error?.message);
  const said = problem || (record.ok === true ? txt(record.message) : "");
  const result = el(
    "p",
    {
      id: "always-on-result",
      class: problem ? "always-on-result always-on-result-bad" : "always-on-result",
      role: problem ? "alert" : "status",
      tabindex: "-1",
    },
    said,
  );

  const parts = [
    para("Pelmora keeps working for you only while this computer is on and signed in. Here is where that stands.", "description"),
    el(
      "ul",
      { class: "always-on-list" },
      list(record.items)
        .filter(isObject)
        .map((item) => {
          const state = stale ? "checking" : txt(item.state);
          return el(
            "li",
            { "data-state": state },
            el(
              "div",
              { class: "always-on-head" },
              el("strong", {}, txt(item.title)),
              el("span", { class: "always-on-state" }, ALWAYS_ON_WORDS.get(state) ?? ""),
            ),
            para(stale ? ALWAYS_ON_CHECKING : txt(item.text)),
          );
        }),
    ),
  ];
  if (can.turn_on === true && !stale) {
    const label = nonempty(record.turn_on_label) ? record.turn_on_label : "Turn on";
    parts.push(row(act(label, panelAction("/api/always-on/turn-on", {}), true)));
  }
  let field = null;
  if (can.auto_sign_in_on === true) {
    // The field has no name, so even a form sent without this script would carry no password.
    field = el("input", {
      type: "password",
      id: "auto-sign-in-password",
      autocomplete: "off",
      "data-k": "password",
      "aria-describedby": "always-on-result",
    });
    if (typed !== null) {
      field.value = typed.value;
    }
    const input = field;
    parts.push(
      el(
        "form",
        {
          class: "always-on-sign-in",
          onsubmit: (event) => {
            event.preventDefault();
            submitPassword(input);
          },
        },
        el("h2", {}, "Sign in by itself after a restart"),
        para(txt(record.auto_sign_in_warning)),
        el("label", { for: "auto-sign-in-password" }, "This account's password"),
        field,
        row(el("button", { type: "submit", class: "", "data-k": "Turn on automatic sign-in" }, "Turn on automatic sign-in")),
      ),
    );
  }
  if (can.auto_sign_in_off === true && !stale) {
    parts.push(row(act("Turn off automatic sign-in", panelAction("/api/always-on/auto-sign-in", { enabled: false }))));
  }
  parts.push(result, el("div", { class: "step-actions" }, act("Continue", () => showAlwaysOn(false), can.turn_on !== true)));
  bodyEl.replaceChildren(...parts);

  const putCursor = () => {
    if (typed !== null && field.value === typed.value) field.setSelectionRange(typed.start, typed.end);
  };
  if (D.lastKey !== "always-on") {
    titleEl.focus();
  } else if (said !== "") {
    if (problem && field !== null) {
      // The field reads the result out through aria-describedby.
      field.focus();
      putCursor();
    } else {
      result.focus();
      result.scrollIntoView({ block: "nearest" });
    }
  } else if (before !== undefined) {
    const again = [...bodyEl.querySelectorAll("button, input")].find((c) => c.dataset.k === before);
    again?.focus();
    if (again === field && field !== null) putCursor();
  }
  D.lastKey = "always-on";
}

// ---- drawing: the account sections of the finished and ready screens ---------------------------------

const LOCAL_OFFER =
  "For local answers, you can use the on-device model. It needs at least 16 GB of memory and uses this computer’s resources.";

// The on-device model: the choice before launch, or its state after. A computer below the model's
// memory floor is told so; nothing here promises answers from a model that cannot run.
export function localModelChoice(v) {
  const use = ["Use the on-device model", {}];
  let text;
  let choice;
  if (v.local_model_pending === true) {
    text = "The on-device model will be enabled when you launch.";
    choice = ["Do not enable the on-device model", { enabled: false }];
  } else if (v.local_model_pending === false) {
    [text, choice] = [LOCAL_OFFER, use];
  } else if (v.local_model_enabled === true) {
    const floor = v.ram_floor;
    text = isObject(floor)
      ? "On-device model enabled, but this computer has " +
        txt(floor.have) +
        " GB of memory and the model needs " +
        txt(floor.need) +
        " GB."
      : "On-device model enabled. It may take a few minutes to start.";
    choice = ["Turn off the on-device model", { enabled: false }];
  } else if (v.local_model_enabled === false) {
    [text, choice] = [LOCAL_OFFER, use];
  } else {
    return [];
  }
  const [label, body] = choice;
  return [el("div", { class: "local-model" }, para(text), row(act(label, send("POST", "/api/local/model", body))))];
}

// The account's memory choices, in drawing order: preference key, element id, label.
export const MEMORY_FIELDS = [
  ["shortTerm", "short-term", "Short-term conversation context"],
  ["longTerm", "long-term", "Long-term searchable project memory"],
  ["autoRead", "auto-read", "Automatic read of Pelmora-owned memory"],
  ["autoWrite", "auto-write", "Automatic write of Pelmora-owned memory"],
  ["nightlyLearning", "nightly-learning", "Nightly memory review: on by default, turn off to opt out"],
  ["obsidian", "obsidian", "Built-in Obsidian-compatible local vault"],
  ["graphify", "graphify", "Built-in local Graphify knowledge graph"],
];

// The same two rules the setup host's memory preferences keep, in the person's words.
export function memoryProblem(p) {
  if (!p.longTerm && (p.nightlyLearning || p.obsidian || p.graphify)) {
    return "Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.";
  }
  if (p.nightlyLearning && (!p.autoRead || !p.autoWrite)) {
    return "Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.";
  }
  return null;
}

// The record of the boxes as they stand, keys in the record's order; null without the boxes.
function memoryFromBoxes() {
  const preferences = { schemaVersion: 1 };
  for (const [key, id] of MEMORY_FIELDS) {
    const box = $("memory-" + id);
    if (!(box instanceof HTMLInputElement)) return null;
    preferences[key] = box.checked;
  }
  return preferences;
}

function saveMemory() {
  const preferences = memoryFromBoxes();
  if (preferences === null) return;
  const problem = memoryProblem(preferences);
  if (problem !== null) {
    // Said until the next drawing; nothing is sent.
    const note = $("memory-note");
    if (note) note.textContent = problem;
    return;
  }
  return call("POST", "/api/memory/save", { preferences });
}

export function memorySettings(v) {
  if (!isObject(v.lock) || v.lock.state !== "open") return [];
  if (S.memory === undefined) askMemoryIfDue(v);
  if (S.memory === undefined || S.memory === "asking") return [];
  const section = (...children) =>
    el("section", { class: "memory-settings", "aria-label": "Memory and learning" }, el("h2", {}, "Memory & learning"), ...children);
  if (!isObject(S.memory)) {
    return [section(para("Pelmora couldn't open your memory settings right now. Nothing was changed."))];
  }
  const record = S.memory;
  // Boxes the person changed but has not saved keep their ticks while the record and its open
  // spell stay the same.
  const shown = JSON.stringify([S.memorySpell ?? null, record]);
  if (D.memoryDraft?.record !== shown) D.memoryDraft = null;
  const choices = MEMORY_FIELDS.map(([key, id, label]) => {
    const box = el("input", {
      type: "checkbox",
      id: "memory-" + id,
      "data-k": "memory-" + id,
      onchange: () => {
        const preferences = memoryFromBoxes();
        if (preferences !== null) D.memoryDraft = { record: shown, preferences };
      },
    });
    box.checked = D.memoryDraft !== null ? D.memoryDraft.preferences[key] : record.preferences[key] === true;
    return el("label", { class: "choice" }, box, " ", label);
  });
  const note =
    S.memoryNote ||
    (record.configured === true ? "These are your saved memory preferences for this account." : "Nothing is stored until you press Save.");
  return [
    section(
      para(
        "Choose what Pelmora remembers for this account. Saving only stores your choices: it starts nothing and uploads nothing.",
      ),
      el("div", { class: "memory-choices" }, choices),
      row(act("Save memory preferences", saveMemory)),
      el("p", { id: "memory-note", class: "memory-note", role: "status" }, note),
    ),
  ];
}

// Links on the app origin; the shell refuses the new window and opens its own guide window.
export function memoryGuideLinks() {
  const link = (label, href) => el("a", { href, target: "_blank", rel: "noopener" }, label);
  return [
    el(
      "section",
      { class: "memory-guides", "aria-label": "Optional memory import guides" },
      el("h2", {}, "Bring your context, when you choose"),
      para(
        "Ask ChatGPT or Claude for a profile based on context it can access, review the response, and copy only what you want to keep. Signing in here does not import either account’s memories.",
      ),
      el(
        "div",
        { class: "memory-guide-links" },
        link("Open ChatGPT memory guide", "guides/chatgpt/index.html"),
        link("Open Claude memory guide", "guides/claude/index.html"),
      ),
      para(
        "The guides also illustrate a future opt-in CLI draft and archive import. Those Pelmora import controls are not available in this setup build. Opening a guide does not start a CLI, select an archive, or save memory.",
        "small",
      ),
    ),
  ];
}

// The always-on buttons as a row, or nothing.
function reopenRow(v) {
  const buttons = reopenAlwaysOn(v);
  return buttons.length ? [row(...buttons)] : [];
}

// ---- drawing: the desktop flow -----------------------------------------------------------------------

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
    { class: "desktop-check " + check.status, "data-check-id": check.id },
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
    card.append(
      para("Open this address in your browser. Check the code, then approve sign-in there."),
      ...signInCode(v.signin),
      quietSmall("Waiting for your approval. This page updates automatically."),
      row(act("Open the sign-in page again", send("POST", "/api/signin/open")), act("Get a new code", send("POST", "/api/signin/start"))),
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

// ---- drawing: the legacy flow ------------------------------------------------------------------------

const TITLES = {
  starting: "Getting Pelmora setup ready",
  signin: "Sign in to Pelmora",
  enrol: "Set up this computer",
  tools: "Connect your AI tools",
  done: "You're all set",
  revoked: "This computer was removed",
  locked: "Sign in to unlock Pelmora",
  unauthorized: "Can't trust Pelmora setup",
  resetting: "Starting this computer fresh",
  reset_blocked: "Couldn't start this computer fresh",
};

const TOOL_WORDS = {
  unknown: "Checking",
  not_installed: "Not installed",
  ready_to_connect: "Ready to test",
  needs_login: "Sign-in needed",
  needs_key: "Key needed",
  suspended: "Suspended",
  failed: "Problem",
  connected: "Connected",
};

export function toolStatus(tool) {
  const status = isObject(tool) ? tool.status : undefined;
  return typeof status === "string" && hasOwn(TOOL_WORDS, status) ? TOOL_WORDS[status] : "Not verified";
}

const toolsOf = (v) => list(v.tools).filter(isObject);
const toolLabel = (tool) => txt(tool.label);
const connected = (tool) => tool.status === "connected";

// The request a legacy Retry stands for.
export function retryFor(v) {
  if (v.step === "signin") {
    return signinShown(v) ? call("POST", "/api/signin/poll", {}) : call("POST", "/api/signin/start", {});
  }
  if (errorCode(v) === "launch_failed" && v.step === "tools") return call("POST", "/api/finish", { skipTools: true });
  if (v.step === "enrol") return call("POST", "/api/enrol", {});
  if (v.step === "tools") return call("POST", "/api/tools/detect", {});
  return call("POST", "/api/retry", {});
}

export function moveToTool(index) {
  const count = toolsOf(S.view ?? {}).length;
  D.toolCursor = Math.max(0, Math.min(index, count - 1));
  S.lastSig = "";
  render();
}

export function testTool(tool) {
  D.testedTool = tool.id;
  return call("POST", "/api/tools/connect", { id: tool.id });
}

function testLabel(tool) {
  const verb = tool.status === "ready_to_connect" ? "Connect " : "Retry ";
  return verb + toolLabel(tool) + " · Test connection";
}

function toolMark(tool) {
  return connected(tool)
    ? el("span", { class: "verified-check", "aria-hidden": "true" }, "✓")
    : el("span", { class: "pending-mark", "aria-hidden": "true" }, "○");
}

function statusCard(ok, label, line) {
  return el(
    "div",
    { class: "connection-status " + (ok ? "is-connected" : "is-pending") },
    el("span", { class: ok ? "verified-check" : "pending-mark", "aria-hidden": "true" }, ok ? "✓" : "○"),
    el("div", {}, el("strong", {}, label), para(line)),
  );
}

// Gives true when the screen sent its automatic detection (nothing further is drawn then).
function toolsScreen(v, body) {
  const tools = toolsOf(v);
  if (tools.length === 0) {
    body.append(para("No tools are listed yet. Try checking again."), row(act("Check again", send("POST", "/api/tools/detect"))));
    return false;
  }
  const index = D.toolCursor;
  const tool = tools[index];
  const status = tool.status;
  const buttons = [];
  if (connected(tool)) {
    buttons.push(act("Test " + toolLabel(tool) + " again", () => testTool(tool)));
  } else if (status !== "unknown") {
    buttons.push(act(testLabel(tool), () => testTool(tool), true));
  }
  buttons.push(act("Check again", send("POST", "/api/tools/detect")));

  const steps = [];
  if (index > 0) steps.push(act("Back", () => moveToTool(index - 1)));
  if (index < tools.length - 1) {
    steps.push(act("Continue to " + toolLabel(tools[index + 1]), () => moveToTool(index + 1), true));
  } else {
    steps.push(act("Finish setup", send("POST", "/api/finish"), true, !tools.some(connected)));
  }
  steps.push(act("Continue", send("POST", "/api/finish", { skipTools: true })));

  body.append(
    para("AI CONNECTION · " + (index + 1) + " OF " + tools.length, "eyebrow"),
    para(
      "These are optional advanced integrations. First-time testers can choose Continue without installing developer software. A working assistant service is still required for chat. Connected tools are verified with a real test; Pelmora never reads their passwords.",
      "description",
    ),
    statusCard(connected(tool), toolLabel(tool), toolStatus(tool)),
    para(nonempty(tool.message) ? tool.message : "Run the test to confirm this connection.", "tool-msg"),
    row(...buttons),
    para("Connection checklist", "summary-heading"),
    el(
      "ul",
      { class: "connection-summary", "aria-label": "Connection verification status" },
      tools.map((t, i) =>
        el(
          "li",
          {},
          toolMark(t),
          el("span", {}, toolLabel(t) + " — " + toolStatus(t)),
          i === index ? el("span", { class: "current-pill" }, "Current") : null,
        ),
      ),
    ),
    el("div", { class: "step-actions" }, ...steps),
  );

  if (v.local !== true && !D.autoDetectTried && tools.every((t) => t.status === "unknown")) {
    D.autoDetectTried = true;
    call("POST", "/api/tools/detect", {});
    return true;
  }
  return false;
}

export function toolsLater(v) {
  const tools = toolsOf(v);
  if (tools.length === 0) return [];
  const word = (t) => (t.status === "unknown" ? "Not checked yet" : toolStatus(t));
  const messages = tools
    .filter((t) => nonempty(t.message) && t.status !== "unknown" && !connected(t))
    .map((t) => para(t.message, "tool-msg"));
  const tests = tools
    .filter((t) => !["unknown", "connected", "not_installed"].includes(t.status))
    .map((t) => act(testLabel(t), () => testTool(t)));
  return [
    el("h2", {}, "AI tools"),
    el(
      "ul",
      { class: "connection-summary", "aria-label": "AI tools" },
      tools.map((t) => el("li", {}, toolMark(t), el("span", {}, toolLabel(t) + " — " + word(t)))),
    ),
    ...messages,
    row(act("Check AI tools", send("POST", "/api/tools/detect")), ...tests),
  ];
}

const PRODUCT_PORTS = ["5173", "5174", "5175"];

// A product page the shell lets this window show ("http", host 127.0.0.1, port 5173 to 5175 named
// explicitly), or null; nothing else the service names is ever followed.
function productPage(address) {
  if (typeof address !== "string") return null;
  let url;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  return url.protocol === "http:" && url.hostname === "127.0.0.1" && PRODUCT_PORTS.includes(url.port) ? url.href : null;
}

function navigateButton(label, address, primary) {
  const target = productPage(address);
  return act(label, () => {
    if (target !== null) window.location.assign(target);
  }, primary, target === null);
}

function finishedScreen(v, body) {
  body.append(
    para("SETUP COMPLETE", "eyebrow"),
    statusCard(true, "Your device is ready", "The approved connections are available. Skipped items can be configured later."),
    para(
      "Device setup is complete. Open the assistant and try a real question. You can connect AI tools below, now or later: open Setup wizard from the Pelmora menu. A successful setup alone does not prove the AI service is online.",
      "description",
    ),
    ...localModelChoice(v),
  );
  const links = [];
  if (typeof v.chat_url === "string") links.push(navigateButton("Open Pelmora", v.chat_url, true));
  links.push(navigateButton("Open Connected accounts", v.open_url, false));
  body.append(row(...links), ...reopenRow(v), ...toolsLater(v), ...memorySettings(v), ...memoryGuideLinks());
}

// The organisation choice: sent straight to the request function (a submit made while a request
// runs is dropped), never to a page.
function orgChoice(v, label) {
  const choices = list(v.orgs).filter(isObject);
  const inputs = [];
  return el(
    "form",
    {
      onsubmit: (event) => {
        event.preventDefault();
        const chosen = inputs.find(([input]) => input.checked);
        if (chosen) call("POST", "/api/enrol", { orgId: chosen[1] });
      },
    },
    el(
      "fieldset",
      {},
      el("legend", {}, "Which organisation is this computer for?"),
      choices.map((org, index) => {
        const input = el("input", { type: "radio", name: "org", value: txt(org.id) });
        input.checked = index === 0;
        inputs.push([input, org.id]);
        return el("label", { class: "choice" }, input, " ", txt(org.name));
      }),
    ),
    row(el("button", { type: "submit", class: "primary", "data-k": label }, label)),
  );
}

function signinScreen(v, body, retry) {
  if (signinShown(v)) {
    body.append(...signInUnderWay(v));
    return;
  }
  body.append(
    para(
      "Sign in with your Pelmora account. A page opens in your browser; this window finishes the rest. You can quit any time and pick up where you left off.",
    ),
  );
  if (v.local === true) {
    if (retry) body.append(row(retry));
    return;
  }
  const e = isObject(v.error) ? v.error : null;
  let label = "Sign in";
  if (e && NEW_CODE_ERRORS.includes(e.code)) label = "Get a new code";
  else if (e && e.retry === true && e.code !== "token_rejected") label = "Retry";
  body.append(row(act(label, send("POST", "/api/signin/start"), true)));
}

// Draws a legacy screen. Gives nothing; an automatic request ends the drawing early.
function renderLegacy(v) {
  shell.dataset.flow = "legacy";
  delete shell.dataset.step;
  const tools = toolsOf(v);
  if (v.step === "tools") {
    const before = D.toolCursor;
    if (D.testedTool !== null) {
      const tested = tools.findIndex((t) => t.id === D.testedTool);
      if (tested >= 0 && connected(tools[tested])) {
        const next = tools.findIndex((t, i) => i > tested && !connected(t));
        D.toolCursor = next >= 0 ? next : tested;
      }
      D.testedTool = null;
    }
    D.toolCursor = Math.max(0, Math.min(D.toolCursor, tools.length - 1));
    if (D.toolCursor !== before) S.lastSig = "";
  }

  const sig = JSON.stringify(v);
  if (sig === S.lastSig) return;
  S.lastSig = sig;

  const before = focusedKey(bodyEl);
  bodyEl.replaceChildren();
  if (v.step !== "enrol") D.autoEnrolTried = false;
  if (v.step !== "tools") D.autoDetectTried = false;

  renderSteps(v);
  setBoxes(txt(v.notice?.message), txt(v.error?.message));
  const background = lockState(v) === "background";
  const atTool = v.step === "tools" && tools.length > 0 ? tools[D.toolCursor] : null;
  titleEl.textContent = background
    ? QUICK_COPY.title
    : atTool
      ? "Connect " + toolLabel(atTool)
      : v.step === "locked"
        ? lockCopy(v)[0]
        : v.step === "revoked"
          ? revokedTitle(v)
          : (TITLES[v.step] ?? "Setting up Pelmora");

  const retry =
    isObject(v.error) && v.error.retry === true
      ? act("Retry", v.local === true ? send("GET", "/api/state") : () => retryFor(v), true)
      : null;
  const retryOr = (fallback) => retry ?? act("Retry", fallback, true);
  const body = bodyEl;

  if (background) {
    renderBackground(v, body);
  } else {
    switch (v.step) {
      case "signin":
        signinScreen(v, body, retry);
        break;
      case "enrol":
        if (Array.isArray(v.orgs) && v.orgs.length > 0) {
          body.append(orgChoice(v, "Continue"));
          break;
        }
        body.append(para(isObject(v.error) ? "" : "Setting up this computer…"));
        if (retry) {
          body.append(row(retry));
        } else if (isObject(v.error)) {
          if (v.error.code !== "key_conflict") {
            body.append(row(act("Sign in with a different account", send("POST", "/api/signin/start"), true)));
          }
        } else if (!D.autoEnrolTried) {
          D.autoEnrolTried = true;
          call("POST", "/api/enrol", {});
          return;
        }
        break;
      case "tools":
        if (toolsScreen(v, body)) return;
        break;
      case "done":
        finishedScreen(v, body);
        break;
      case "revoked":
        body.append(
          para(v.revoked_reason === "key_missing" ? REVOKED_TEXT.key_missing : REVOKED_TEXT.removed),
          row(act("Set up again", send("POST", "/api/set-up-again"), true), ...reopenAlwaysOn(v)),
        );
        break;
      case "locked":
        renderLocked(v, body);
        body.append(row(signInToUnlock(), ...reopenAlwaysOn(v)));
        break;
      case "starting":
        body.append(row(retryOr(send("GET", "/api/state"))));
        break;
      case "resetting":
        body.append(para("Pelmora is starting this computer fresh. This page updates by itself."));
        break;
      case "reset_blocked":
        body.append(
          para("This computer stays signed out of your account until starting fresh finishes."),
          row(retryOr(send("POST", "/api/retry"))),
        );
        break;
      default: // unauthorized, cancelled: nothing but the title and the boxes
        break;
    }
  }

  // Words that say "press Retry" always come with a Retry button.
  const said = txt(v.error?.message) + " " + txt(v.notice?.message);
  const hasRetry = [...body.querySelectorAll("button")].some((b) => b.textContent === "Retry");
  if (said.toLowerCase().includes("press retry") && !hasRetry) {
    body.append(row(retryOr(send("POST", "/api/retry"))));
  }
  if (errorCode(v) === "key_conflict" && ![...body.querySelectorAll("button")].some((b) => b.dataset.k === "Set up again")) {
    body.append(row(act("Set up again", send("POST", "/api/set-up-again"), true)));
  }
  if (errorCode(v) === "already_running") body.replaceChildren(para("You can close this window."));

  const key = background ? "background" : v.step === "tools" ? "tools:" + D.toolCursor : v.step;
  applyFocus(key, body, before);
}

// ---- start ---------------------------------------------------------------------------------------------

if (globalThis.document) {
  for (const [target, event] of [
    [window, "focus"],
    [document, "visibilitychange"],
  ]) {
    target.addEventListener(event, () => lookAgain());
    target.addEventListener(event, () => askOnReturn());
  }
  window.addEventListener("blur", windowLeft);
  document.addEventListener("visibilitychange", () => document.hidden && windowLeft());
  // The first question counts as the one a return would ask: a return during it is the same
  // return, unless the page was loaded in a hidden window, whose first showing comes after it.
  askForState();
}
