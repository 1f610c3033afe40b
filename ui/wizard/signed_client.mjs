// The page's client of the wizard service: every request signed with the per-launch secret, every
// answer believed only when its MAC proves the service holds the same secret, one request at a time,
// and the press queue that holds a press made while a request is out. The secret only ever keys the
// MACs and the password key; it is never sent, stored or shown.

import {
  actionsEl,
  bodyEl,
  el,
  isDesktop,
  isObject,
  noticeEl,
  redraw,
  S,
  wait,
  WAIT_STEP,
} from "./page_state.mjs";
import { failRequest, intake, keepMemorySpell } from "./view_model.mjs";

const API = "http://127.0.0.1:18090";

// The protocol's labels. They must equal the shell's (src/access/protocol_labels.h) and the
// service's; a unit test compares them. Keep each a plain one-line literal.
const REQUEST_LABEL = "pelmora-wizard-req-v1";
const RESPONSE_LABEL = "pelmora-wizard-res-v1";
const PASSWORD_LABEL = "pelmora-wizard-password-v1";

// Read once, as the page found it; it only ever keys MACs and the password key.
const SECRET = globalThis.__PELMORA_WIZARD_SECRET__;

const ROUTE_DEADLINES = new Map([
  ["/api/tools/connect", 330_000],
  ["/api/always-on/turn-on", 330_000],
  ["/api/always-on/auto-sign-in", 330_000],
  ["/api/set-up-again", 900_000],
]);
const DEFAULT_DEADLINE = 90_000;
const LARGEST_CLOCK = Number.MAX_SAFE_INTEGER;

const TESTING_TOOL = "Testing the tool… this can take a minute.";

const SEND_UNSAFE =
  "Pelmora couldn't send that safely, so nothing was changed. Close this window and open it again.";

const encoder = new TextEncoder();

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

// Whether the request being made is the person's own: a press, or a form they sent. Only those dim
// the desktop controls while they are out. The page's own questions (a return's, the polls, the
// back-off) leave the controls live, so a press made meanwhile is held by the press queue and sent
// once the question has been answered.
let pressing = false;
export function asPerson(action) {
  pressing = true;
  try {
    return action();
  } finally {
    pressing = false;
  }
}

// Sends one signed request, takes in its answer (or makes a view of its own), schedules what
// follows and draws. Dropped while another request runs or once the flow latch broke. Never throws.
export async function call(method, path, body, own = pressing) {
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
    if (own && isDesktop(current)) noted = disableControls();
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
  redraw();
}

// Waits until no request runs, then sends; for requests that must not be dropped.
export async function callWhenFree(method, path, body, own = pressing) {
  while (S.busy) await wait(WAIT_STEP);
  return call(method, path, body, own);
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
  const own = pressing;
  S.alwaysOnChallenge = null;
  await callWhenFree("POST", "/api/always-on/challenge", {}, own);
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
    redraw();
    return;
  }
  await callWhenFree("POST", "/api/always-on/auto-sign-in", { enabled: true, sealed }, own);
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
      asPerson(action);
    },
  }, label);
  button.disabled = Boolean(disabled);
  return button;
}

export const send = (method, path, body) => () => call(method, path, method === "POST" ? (body ?? {}) : undefined);
