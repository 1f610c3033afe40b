// The update popup: it stands above every step while the service offers a downloaded version or
// finishes an approved one.

import { actionsEl, bodyEl, D, el, isObject, S, titleEl, txt } from "./page_state.mjs";
import { signinShown, updating } from "./view_checks.mjs";
import { act, send } from "./signed_client.mjs";
import { focusedKey, para, row, setBoxes } from "./frame.mjs";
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
