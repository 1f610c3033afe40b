// The setup wizard page. Everything it draws comes from the local wizard service: the page sends
// signed requests, believes an answer only when its MAC proves that the service holds the same
// per-launch secret, and draws the view the service gave it (or one of its own when the service is
// silent or cannot prove itself). It never calls the shell and never keeps anything in storage.
// Every text goes into the document as a text node or an attribute value.
//
// This module starts the page; the build bundles it with the modules it imports into the one
// served "/wizard.js". What it exports is what the page's tests reach through that bundle.

import { render } from "./dispatch.mjs";
import { drawWith } from "./page_state.mjs";
import { askForState, askOnReturn, lookAgain, windowLeft } from "./window_returns.mjs";

export { S, el, isObject, nonempty, triState } from "./page_state.mjs";
export {
  desktopProblem,
  offersUpdate,
  signinShown,
  startupCompletionProblem,
  updating,
  validError,
  validStartup,
} from "./view_checks.mjs";
export { act, call, callWhenFree, sealPassword, sendPassword } from "./signed_client.mjs";
export { askOnReturn, lookAgain } from "./window_returns.mjs";
export { desktopRail, renderSteps, unavailable } from "./frame.mjs";
export {
  QUICK_COPY,
  REVOKED_TEXT,
  lockCopy,
  renderBackground,
  renderLocked,
  revokedTitle,
  signInCode,
  signInToUnlock,
} from "./account_blocks.mjs";
export { renderUpdate } from "./update_popup.mjs";
export {
  MEMORY_FIELDS,
  askMemoryIfDue,
  forgetAlwaysOnResult,
  localModelChoice,
  memoryGuideLinks,
  memoryProblem,
  memorySettings,
  renderAlwaysOn,
  reopenAlwaysOn,
  showAlwaysOn,
} from "./account_sections.mjs";
export { CHECK_LABELS, DESKTOP_BLOCKED, DESKTOP_TITLES, renderDesktop } from "./desktop_screens.mjs";
export { moveToTool, retryFor, testTool, toolStatus, toolsLater } from "./legacy_screens.mjs";
export { render };

drawWith(render);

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
  // The shell calls this once it has told the service something the view shows (whether the
  // owner check can be asked here), which may come after the page last asked.
  Object.defineProperty(window, "__pelmoraAskState", { value: () => void askForState() });
  // The first question counts as the one a return would ask: a return during it is the same
  // return, unless the page was loaded in a hidden window, whose first showing comes after it.
  askForState();
}
