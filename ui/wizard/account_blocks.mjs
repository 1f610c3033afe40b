// The account blocks both flows draw: the sign-in code, the lock copy, the background screen with
// its quick unlock, the removed computer's texts and the organisation choice.

import { el, hasOwn, isObject, list, txt } from "./page_state.mjs";
import { errorCode, signinShown } from "./view_checks.mjs";
import { act, asPerson, call, send } from "./signed_client.mjs";
import { para, row } from "./frame.mjs";

const IS_MAC = globalThis.navigator?.userAgent.includes("Mac") === true;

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
export const SIGNIN_WAITING = "Waiting for you to approve… This page updates by itself.";
export const NEW_CODE_ERRORS = ["code_expired", "access_denied"];

// A sign-in under way: the address, the code and the two ways to go on.
export function signInUnderWay(v) {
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

// The organisation choice: sent straight to the request function (a submit made while a request
// runs is dropped), never to a page.
export function orgChoice(v, label) {
  const choices = list(v.orgs).filter(isObject);
  const inputs = [];
  return el(
    "form",
    {
      onsubmit: (event) => {
        event.preventDefault();
        const chosen = inputs.find(([input]) => input.checked);
        if (chosen) asPerson(() => call("POST", "/api/enrol", { orgId: chosen[1] }));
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
