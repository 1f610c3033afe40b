// What a return of the window asks: a fresh state, and the always-on rows again. The window is
// hidden, not closed, so the page outlives changes made elsewhere meanwhile.

import { isObject, redraw, S, wait, WAIT_STEP } from "./page_state.mjs";
import { withoutResult } from "./view_model.mjs";
import { call } from "./signed_client.mjs";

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
  // Once the flow latch broke the page sends nothing until it is loaded again, and its words ask the
  // person to close setup and reopen it: that reopen loads it afresh.
  if (S.flowError !== null && leftSinceAsked) {
    location.reload();
    return;
  }
  leftSinceAsked = false;
  askForState();
}

export async function askForState() {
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
export function windowLeft() {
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
      redraw();
    }
    while (S.busy) await wait(WAIT_STEP);
    if (S.alwaysOnStale || S.alwaysOn === null) await call("POST", "/api/always-on/status", {});
  } finally {
    lookingAgain = false;
  }
}
