// The update popup: it stands above every step while the service offers a downloaded version or
// finishes an approved one.

import { actionsEl, bodyEl, D, el, isDesktop, isObject, mainEl, S, shell, titleEl, txt } from "./page_state.mjs";
import { signinShown, updating } from "./view_checks.mjs";
import { act, send } from "./signed_client.mjs";
import { desktopRail, focusedKey, inView, para, row, setBoxes, showWhatMatters } from "./frame.mjs";
import { SIGNIN_WAITING, signInCode } from "./account_blocks.mjs";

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
  // In the account's own look: a page loaded afresh starts in the legacy one, whose first-run
  // words a desktop account never saw.
  if (isDesktop(v)) {
    shell.dataset.flow = "desktop-v1";
    shell.dataset.step = "update";
    desktopRail(v);
  } else {
    shell.dataset.flow = "legacy";
    delete shell.dataset.step;
  }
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
      parts.push(row(inView(act("Sign in", send("POST", "/api/signin/start"), true))));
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
      else parts.push(row(inView(act("Sign in", send("POST", "/api/signin/start"), true))));
    }
    const install = act("Install now", send("POST", "/api/update/install"), ticket, !ticket);
    parts.push(
      row(
        ticket ? inView(install) : install,
        act("Later", send("POST", "/api/update/later")),
      ),
    );
  }
  bodyEl.replaceChildren(...parts);
  if (D.lastKey !== "update") {
    mainEl.scrollTop = 0;
    titleEl.focus();
  } else if (before !== undefined) {
    [...bodyEl.querySelectorAll("button")].find((b) => b.dataset.k === before)?.focus();
  }
  D.lastKey = "update";
  showWhatMatters();
}
