// The wizard page's state and its document: the view model's items (one set per page load), the
// screens' drawing state, the page's fixed elements, the small value readers every module uses and
// the one way to build an element. Outside a page (the unit tests of the page's rules import its
// modules) there is no document: nothing is drawn or sent then.

export const WAIT_STEP = 100;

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
export const D = {
  toolCursor: 0,
  testedTool: null,
  autoEnrolTried: false,
  autoDetectTried: false,
  lastKey: null,
  memoryDraft: null, // ticks changed but not saved: {record (spell and record drawn, as JSON), preferences}
};

// Outside a page (the unit tests of its rules import this module) there is no document: nothing is
// drawn or sent then.
export const $ = (id) => globalThis.document?.getElementById(id) ?? null;
export const shell = $("shell");
export const titleEl = $("title");
export const noticeEl = $("notice");
export const errorEl = $("error");
export const bodyEl = $("body");
export const stepsEl = $("steps");
export const actionsEl = $("desktop-actions");
export const mainEl = $("main");

export const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
export const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const isObject = (x) => typeof x === "object" && x !== null && !Array.isArray(x);
export const nonempty = (x) => typeof x === "string" && x.trim() !== "";
export const triState = (x) => x === true || x === false || x === null;
export const isDesktop = (v) => isObject(v) && v.flow === "desktop-v1";
export const list = (x) => (Array.isArray(x) ? x : []);
// A service value shown as text: texts as sent, numbers and booleans spelled out, anything else none.
export const txt = (x) =>
  typeof x === "string" ? x : typeof x === "number" || typeof x === "boolean" ? String(x) : "";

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

// The dispatch draws the current view. It sits above every module that asks for a drawing (the
// request routine after each answer, the screens after a change of their own), so it is handed
// over once at start rather than imported.
let dispatch = () => {};
export function drawWith(render) {
  dispatch = render;
}
export const redraw = () => dispatch();
