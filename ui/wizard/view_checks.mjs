// The checks a view must pass before the page draws it, and the small readers of a view the
// screens share. None of them changes anything.

import { hasOwn, isObject, nonempty, S, triState } from "./page_state.mjs";

export const UNKNOWN_STATE = "Pelmora setup reported an unknown setup state.";

const DESKTOP_STEPS = [
  "welcome", "checks", "activation", "ready", "done", "revoked", "locked", "resetting",
  "reset_blocked", "cancelled", "unauthorized",
];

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

export const lockState = (v) => (isObject(v.lock) ? v.lock.state : undefined);

export const errorCode = (v) => (isObject(v.error) ? v.error.code : undefined);
