// The wizard page in the window the shell gives it (720 × 560), in the shell's other window sizes
// (the setup window's 850 × 680, a guide window's 840 × 700) and at the narrowest width of each
// look, in headless Chromium against the wizard-service double. Drawn at each size: on a desktop
// screen what the person must act on (a primary action, a refused check, the ways on beside a
// sign-in code) is in view as it opens; nothing scrolls sideways or is cut off at a side, main's
// scroll area ends above the footer's action bar, and every control of the body and the bar can be
// pressed where it is drawn once main shows it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { fitProblems, outOfView, saveScreenshot } from "./harness.mjs";
import { openWizard, shown, withModule, withWizard } from "./wizard_support.mjs";

const WINDOW = { width: 720, height: 560 };
const SIZES = [WINDOW, { width: 850, height: 680 }, { width: 840, height: 700 }];
const PLATFORM = { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" };
const check = (id, status = "passed") => ({
  id,
  status,
  code: status === "passed" ? "ok" : "offline",
  message: "Measured on this computer: the folder is writable and has room to spare.",
  details: { free_bytes: 48213577728, path: "~/Pelmora/workspace" },
});
const PASSED = ["reachability", "data", "workspace", "keyring"].map((id) => check(id));
const STARTUP = { supported: true, requested: false, enabled: false };
const OPEN = { state: "open", since: 1 };
const desktop = (step, extra = {}) => ({ flow: "desktop-v1", step, platform: PLATFORM, checks: PASSED, startup: STARTUP, lock: OPEN, ...extra });
const CODE = { user_code: "KQ7M-2XWD", verification_uri: "https://accounts.pelmora.example/device/activate", interval: 5 };
const TOOLS = [
  { id: "claude", label: "Claude", status: "ready_to_connect", message: "Claude is installed. Run the test to connect it." },
  { id: "chatgpt", label: "ChatGPT", status: "needs_login", message: "ChatGPT needs you to sign in first." },
  { id: "codex", label: "Codex", status: "connected", message: "" },
];

const CONTROLS = "#body button, #body input, #body a, #desktop-actions button";
// What the person must act on, in view as a desktop screen opens. The legacy look is one long page
// that scrolls as a whole, its actions below its texts; it is held to the fit checks only.
const MATTERS = {
  desktop: "#body button.primary, #desktop-actions button.primary, .desktop-check.blocked, .desktop-auth-card button",
  legacy: null,
};

// Draws `view` on a freshly loaded page (a finished desktop setup is believed only on a first
// answer or after a Launch) and waits for `title`; `after` brings the screen to its final state.
async function draw(env, view, title, after) {
  await env.double.set(view);
  await env.page.reload();
  await shown(env.page, (s) => s.title === title, title);
  if (after) await after(env);
}

// The memory settings are asked for on the next turn of the (paused) clock.
async function withMemory(env) {
  await env.page.clock.runFor(1);
  await shown(env.page, (s) => s.body.includes("Save memory preferences"), "the memory settings");
}

// The service stops answering: the page keeps the stage with its Retry beside the stage's buttons.
async function serviceDown(env) {
  await env.double.answer("/api/state", { status: 500, view: {} });
  await withModule(env.page, (m) => m.call("GET", "/api/state"));
  await shown(env.page, (s) => s.actions.some((b) => b.label === "Retry"), "the Retry of the service-down view");
}

// Draws each [name, view, title, after] screen at each size, the shell's window sizes and
// `narrow`, and checks it fits there; screenshots, as drawn, are named wizard-fit-`look`-name-size.
async function expectScreensFit(look, screens, narrow, options) {
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [name, view, title, after] of screens) {
      for (const size of [...SIZES, narrow]) {
        const at = `${look}-${name} at ${size.width} × ${size.height}`;
        await env.page.setViewportSize(size);
        await draw(env, view, title, after);
        await saveScreenshot(env.page, `wizard-fit-${look}-${name}-${size.width}x${size.height}.png`);
        if (MATTERS[look]) assert.deepEqual(await outOfView(env.page, MATTERS[look]), [], at);
        assert.deepEqual(await fitProblems(env.page, { controls: CONTROLS, footer: ".setup-footer", scroller: "main" }), [], at);
      }
    }
  }, options);
}

test("every desktop screen fits the wizard window and the narrow rail-on-top look", async () => {
  const narrow = { width: 599, height: 560 };
  const screens = [
    ["welcome", desktop("welcome", { checks: [] }), "Your next move. Starts here."],
    ["checks-blocked", desktop("checks", { checks: [...PASSED.slice(0, 3), check("keyring", "blocked")] }), "A few checks. A clear start."],
    ["checks-down", desktop("checks", { checks: [check("reachability", "blocked"), ...PASSED.slice(1)] }), "A few checks. A clear start.", serviceDown],
    ["signin-code", desktop("activation", { activationPhase: "signin", signin: CODE }), "Sign in to Pelmora"],
    [
      "enrol-conflict",
      desktop("activation", { activationPhase: "enrol", device: { id: "d1", name: "Workstation in the studio" }, error: { code: "key_conflict", message: "This computer already holds a key of another account." } }),
      "Sign in to Pelmora",
    ],
    ["ready", desktop("ready", { local_model_pending: false }), "You're ready. Make it count."],
    ["ready-down", desktop("ready", { local_model_pending: false }), "You're ready. Make it count.", serviceDown],
    ["done", desktop("done", { local_model_enabled: true, ram_floor: { have: 8, need: 16 } }), "Setup complete", withMemory],
    ["locked", desktop("done", { lock: { state: "locked", reason: "update" }, updated_to: "2.4.0" }), "Updated to 2.4.0 — sign in to continue"],
    ["background", desktop("checks", { lock: { state: "background" }, os_auth: "available" }), "Unlock Pelmora"],
    ["update", desktop("done", { update: { offer: true, version: "2.5.0" }, ticket: false }), "Update ready"],
    ["update-signin", desktop("done", { update: { offer: true, version: "2.5.0" }, ticket: false, signin: CODE }), "Update ready"],
    ["update-ticket", desktop("done", { update: { offer: true, version: "2.5.0" }, ticket: true }), "Update ready"],
  ];
  await expectScreensFit("desktop", screens, narrow, { expected: [/answer 500/, /console error/] });
});

test("every legacy screen fits the wizard window and the narrowest legacy look", async () => {
  const narrow = { width: 539, height: 560 };
  const done = { step: "done", lock: OPEN, tools: TOOLS, chat_url: "http://127.0.0.1:5173/", open_url: "http://127.0.0.1:5175/", local_model_pending: false };
  const screens = [
    ["signin-code", { step: "signin", signin: CODE }, "Sign in to Pelmora"],
    ["tools", { step: "tools", tools: TOOLS }, "Connect Claude"],
    ["done", done, "You're all set", withMemory],
    ["always-on", { ...done, always_on_offered: true }, "Keep Pelmora always on"],
    ["update", { ...done, update: { offer: true, version: "2.5.0" }, ticket: false }, "Update ready"],
  ];
  await expectScreensFit("legacy", screens, narrow, { config: { always_on: true } });
});
