// The screens of the legacy flow: sign-in, enrolment, the AI tools, the finished screen and the
// screens that stop the flow.

import {
  bodyEl,
  D,
  el,
  hasOwn,
  isObject,
  list,
  nonempty,
  redraw,
  S,
  shell,
  titleEl,
  txt,
} from "./page_state.mjs";
import { errorCode, lockState, signinShown } from "./view_checks.mjs";
import { act, call, send } from "./signed_client.mjs";
import { applyFocus, focusedKey, para, renderSteps, row, setBoxes } from "./frame.mjs";
import {
  lockCopy,
  NEW_CODE_ERRORS,
  orgChoice,
  QUICK_COPY,
  renderBackground,
  renderLocked,
  REVOKED_TEXT,
  revokedTitle,
  signInToUnlock,
  signInUnderWay,
} from "./account_blocks.mjs";
import {
  localModelChoice,
  memoryGuideLinks,
  memorySettings,
  reopenAlwaysOn,
  reopenRow,
} from "./account_sections.mjs";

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
  redraw();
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
export function renderLegacy(v) {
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
