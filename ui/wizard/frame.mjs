// The frame both flows draw in: paragraphs and button rows, the message boxes, the legacy progress
// list, the desktop rail, the Setup unavailable screen and the focus rules across redraws.

import {
  $,
  actionsEl,
  bodyEl,
  D,
  el,
  errorEl,
  isObject,
  list,
  mainEl,
  noticeEl,
  S,
  shell,
  stepsEl,
  titleEl,
  txt,
} from "./page_state.mjs";

export const para = (text, cls) => el("p", cls ? { class: cls } : {}, text);
export const row = (...buttons) => el("div", { class: "wizard-actions" }, ...buttons);

// The element that has the focus, when it is a button in `scope`: its data-k.
export function focusedKey(scope) {
  const active = document.activeElement;
  return active instanceof HTMLElement && active.tagName === "BUTTON" && scope.contains(active) ? active.dataset.k : undefined;
}

export function applyFocus(key, scope, before) {
  if (key !== D.lastKey) {
    titleEl.focus();
  } else if (before !== undefined) {
    const again = [...scope.querySelectorAll("button")].find((b) => b.dataset.k === before);
    again?.focus();
  }
  D.lastKey = key;
}

export function setBoxes(notice, error) {
  noticeEl.textContent = notice;
  errorEl.textContent = error;
}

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


// The data-k of the focused control, when it is one of `controls`.
export function focusedAmong(controls) {
  const active = document.activeElement;
  return active instanceof HTMLElement && controls.includes(active) ? active.dataset.k : undefined;
}

export const desktopControls = () => [...bodyEl.querySelectorAll("button, input"), ...actionsEl.querySelectorAll("button")];

// The focus rule of the desktop screens: the title on a new screen; on the same screen the control
// with the data-k that had the focus, or the title when that control is gone. A new screen starts
// at its top: a web view does not scroll to a title that is partly in sight.
export function applyDesktopFocus(key, before) {
  if (key !== D.lastKey) {
    mainEl.scrollTop = 0;
    titleEl.focus();
  } else if (before !== undefined) {
    const again = desktopControls().find((c) => c.dataset.k === before);
    (again ?? titleEl).focus();
  }
  D.lastKey = key;
  showWhatMatters();
}

// What the person must act on (a refused check, the buttons beside a sign-in code) is marked
// data-in-view by its screen. Where the window is too short to show it as drawn, main scrolls just
// far enough to show it with main's own inset below, and no further: the title stays in view
// whenever it can. Until the person scrolls or presses anything, it is kept in view as main or the
// mark change size (the page's fonts arriving after the drawing, a bar that wraps, the window
// resized).
let keepInView = null;
const PERSON = ["wheel", "keydown", "pointerdown", "touchstart"];
function stopKeeping() {
  keepInView?.disconnect();
  keepInView = null;
  for (const event of PERSON) removeEventListener(event, stopKeeping, true);
}

export function showWhatMatters() {
  stopKeeping();
  const matter = bodyEl.querySelector("[data-in-view]");
  if (!matter) return;
  const from = mainEl.scrollTop;
  bringIntoView(matter, from);
  if (typeof ResizeObserver !== "function") return;
  keepInView = new ResizeObserver(() => {
    if (matter.isConnected) bringIntoView(matter, from);
    else stopKeeping();
  });
  keepInView.observe(mainEl);
  keepInView.observe(matter);
  for (const event of PERSON) addEventListener(event, stopKeeping, true);
}

// Marks what the person must act on.
export function inView(element) {
  element.dataset.inView = "";
  return element;
}

// Scrolls main from `from` as far as `element` needs.
function bringIntoView(element, from) {
  mainEl.scrollTop = from;
  const room = mainEl.getBoundingClientRect().bottom;
  const end = element.getBoundingClientRect().bottom;
  if (end > room) mainEl.scrollTop = from + end - room + parseFloat(getComputedStyle(mainEl).paddingBottom);
}
