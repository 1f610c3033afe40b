// The wizard page's desktop flow in headless Chromium against the wizard-service double: the four
// stages, the finished screen and the screens outside the stages, the start-at-login choice and the
// Launch outcome. The browser's clock is paused and driven where a screen asks again on a timer.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";

import { saveScreenshot } from "./harness.mjs";
import { FAILED_REQUESTS, UNAUTH, openWizard, press, show, showView, shown, until, withModule, withWizard } from "./wizard_support.mjs";

const b = (label, primary = false, disabled = false) => ({ label, primary, disabled });
const PLATFORM = { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" };
const check = (id, status = "passed") => ({ id, status, code: status === "blocked" ? "offline" : "ok", message: id + " measured.", details: { id } });
const PASSED = ["reachability", "data", "workspace", "keyring"].map((id) => check(id));
const STARTUP = { supported: true, requested: false, enabled: false };
const desktop = (step, extra = {}) => ({ flow: "desktop-v1", step, platform: PLATFORM, checks: PASSED, startup: STARTUP, lock: { state: "open", since: 1 }, ...extra });
const CODE = { user_code: "QRST", verification_uri: "https://accounts.example/device", interval: 2 };
const GUIDES = "Bring your context, when you choose";

// What the desktop screens show beyond readWizard: the rail, the kicker, the footer note, the checks.
const desktopParts = (page) =>
  page.evaluate(() => ({
    rail: [...document.querySelectorAll("#desktop-steps li")].map((li) => li.className),
    kicker: document.getElementById("desktop-kicker").textContent,
    platform: document.getElementById("desktop-platform").textContent,
    note: document.querySelector("#desktop-actions .desktop-footer-note")?.textContent ?? null,
    checks: [...document.querySelectorAll(".desktop-check")].map((li) => [
      li.dataset.checkId,
      li.querySelector(".desktop-check-symbol").textContent,
      li.querySelector("strong").textContent,
      li.querySelector(".desktop-check-status").textContent,
    ]),
  }));

test("the double's desktop flow runs from welcome through the checks and activation to done", async () => {
  const dir = await mkdtemp(path.join(tmpdir(), "pelmora-desktop-"));
  const doneFile = path.join(dir, "setup.done");
  try {
    await withWizard(
      async (env) => {
        const { sent } = await openWizard(env);
        let seen = await shown(env.page, (s) => s.title === "Your next move. Starts here.", "the welcome stage");
        assert.deepEqual(seen.paragraphs, [
          "Let's set up Pelmora on your Debian desktop.",
          "We'll check your device, connect your Pelmora account, and get you ready for your first task.",
        ]);
        assert.deepEqual(
          await env.page.evaluate(() => [...document.querySelectorAll(".desktop-chip")].map((c) => [c.textContent, c.className])),
          [["Debian Desktop", "desktop-chip"], ["x64", "desktop-chip mono"]],
        );
        assert.equal(await env.page.getAttribute(".desktop-orbit", "aria-hidden"), "true");
        assert.deepEqual(seen.actions, [b("Cancel"), b("Get started", true)]);
        let parts = await desktopParts(env.page);
        assert.deepEqual([parts.rail, parts.kicker, parts.platform, parts.note], [
          ["current", "todo", "todo", "todo"],
          "01 / WELCOME",
          "Debian / x64 / deb",
          "4 simple steps",
        ]);
        assert.equal(seen.focus, "title");
        await saveScreenshot(env.page, "wizard-desktop-welcome.png");

        // The checks run on the service; the page asks every second while one runs.
        await press(env.page, "Get started");
        seen = await shown(env.page, (s) => s.title === "A few checks. A clear start.", "the checks stage");
        assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Run checks"), b("Continue", true, true)]);
        assert.ok((await desktopParts(env.page)).checks.every(([, symbol, , word]) => symbol === "·" && word === "Running"));
        const before = sent.length;
        await env.page.clock.runFor(1000);
        seen = await shown(env.page, (s) => s.actions.at(-1).disabled === false, "the checks passed");
        assert.equal(sent[before].path, "/api/state");
        parts = await desktopParts(env.page);
        assert.deepEqual(parts.checks.map(([id, symbol, label, word]) => [id, symbol, label, word]), [
          ["reachability", "✓", "Internet connection", "Passed"],
          ["data", "✓", "Pelmora storage", "Passed"],
          ["workspace", "✓", "Workspace", "Passed"],
          ["keyring", "✓", "Secure key storage", "Passed"],
        ]);
        assert.deepEqual(parts.rail, ["done", "current", "todo", "todo"]);
        const details = await env.page.evaluate(() => [...document.querySelectorAll(".desktop-check")][1].querySelector(".desktop-details").textContent);
        assert.equal(details, '{"free_bytes":48213577728}');
        await saveScreenshot(env.page, "wizard-desktop-checks.png");

        // Activation: sign in, the code polled at its interval, then the enrolment.
        await press(env.page, "Continue");
        seen = await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the activation stage");
        assert.deepEqual(seen.buttons, [b("Sign in", true)]);
        assert.equal(await env.page.textContent(".desktop-card-tag"), "IN YOUR BROWSER");
        await press(env.page, "Sign in");
        seen = await shown(env.page, (s) => s.body.includes("KQ7M-2XWD"), "the sign-in code");
        assert.deepEqual(seen.buttons, [b("Open the sign-in page again"), b("Get a new code")]);
        await saveScreenshot(env.page, "wizard-desktop-signin.png");
        await env.page.clock.runFor(1000);
        seen = await shown(env.page, (s) => s.body.includes("YOUR PELMORA ACCOUNT"), "the enrolment phase");
        assert.equal(seen.focus, "title");
        await press(env.page, "Set up this computer");
        seen = await shown(env.page, (s) => s.body.includes("Enrollment reported"), "the enrolled computer");
        assert.ok(seen.paragraphs.includes("Debian workstation"));
        assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Continue", true)]);
        await saveScreenshot(env.page, "wizard-desktop-enrolled.png");

        // Ready: the box ticked by the person is what Launch sends; done follows the answer.
        await press(env.page, "Continue");
        seen = await shown(env.page, (s) => s.title === "You're ready. Make it count.", "the ready stage");
        assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Launch Pelmora", true)]);
        assert.ok(seen.body.includes(GUIDES));
        await env.page.check("#start-at-login");
        await saveScreenshot(env.page, "wizard-desktop-ready.png");
        await press(env.page, "Launch Pelmora");
        seen = await shown(env.page, (s) => s.title === "Setup complete", "the finished screen");
        assert.deepEqual(JSON.parse(sent.find((r) => r.path === "/api/launch").body), { startAtLogin: true });
        assert.deepEqual(seen.actions, []);
        assert.equal(seen.paragraphs[0], "Pelmora has confirmed that setup is complete.");
        parts = await desktopParts(env.page);
        assert.deepEqual([parts.rail, parts.kicker], [["done", "done", "done", "done"], "PELMORA SETUP"]);
        assert.equal(await readFile(doneFile, "utf8"), "done\n");
        await saveScreenshot(env.page, "wizard-desktop-done.png");
      },
      { config: { state: "desktop", done_file: doneFile, approve_after: 1, signin_interval: 1 } },
    );
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test("the checks stage: Continue only for four passed checks without an error; a blocked check asks for a retry", async () => {
  const cases = [
    [PASSED, {}, "Run checks", false],
    [PASSED.slice(0, 3), {}, "Run checks", true],
    [[...PASSED.slice(0, 3), check("keyring", "running")], {}, "Run checks", true],
    [PASSED, { error: { code: "stale", message: "Run the checks again." } }, "Run checks", true],
    [[...PASSED.slice(0, 3), check("keyring", "blocked")], {}, "Retry checks", true],
    [[check("data", "pending")], {}, "Run checks", true],
  ];
  await withWizard(async (env) => {
    await env.double.set(desktop("checks"));
    await openWizard(env);
    await shown(env.page, (s) => s.title === "A few checks. A clear start.", "the checks stage");
    for (const [checks, extra, middle, disabled] of cases) {
      const seen = await showView(env, desktop("checks", { checks, ...extra }));
      const name = JSON.stringify(checks.map((c) => c.status)) + JSON.stringify(extra);
      assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b(middle), b("Continue", true, disabled)], name);
    }
    const parts = await desktopParts(env.page);
    assert.deepEqual(parts.checks, [["data", "·", "Pelmora storage", "Pending"]]);
    await showView(env, desktop("checks", { checks: [check("reachability", "running"), check("keyring", "blocked")] }));
    assert.deepEqual((await desktopParts(env.page)).checks, [
      ["reachability", "·", "Internet connection", "Running"],
      ["keyring", "!", "Secure key storage", "Blocked"],
    ]);
    assert.equal(await env.page.textContent('[data-check-id="keyring"] .desktop-check-code'), "keyring · offline");
    await saveScreenshot(env.page, "wizard-desktop-checks-blocked.png");
    await press(env.page, "Retry checks");
    await until(async () => (await env.double.requests()).at(-1).path === "/api/checks/run", "the checks run");
  }, { config: { checks_after: 1000 } });
});

test("activation: the card for each phase, the device, the organisation choice and a phase change", async () => {
  const activation = (phase, extra = {}) => desktop("activation", { activationPhase: phase, ...extra });
  await withWizard(async (env) => {
    await env.double.set(activation("signin"));
    await openWizard(env);
    let seen = await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the activation stage");
    assert.deepEqual(seen.paragraphs, [
      "Use your existing Pelmora account to activate this computer.",
      "IN YOUR BROWSER",
      "We'll open your browser to sign in. Return here when you've approved this computer.",
      "Your password is never entered in this installer. Optional tools and profile import can be configured separately.",
    ]);
    assert.deepEqual([seen.buttons, seen.actions], [[b("Sign in", true)], [b("Back"), b("Cancel")]]);

    seen = await showView(env, activation("signin", { error: { code: "code_expired", message: "The code expired.", retry: true } }));
    assert.deepEqual([seen.buttons, seen.actions], [[b("Get a new code", true)], [b("Back"), b("Cancel"), b("Retry")]]);
    await press(env.page, "Retry");
    await until(async () => (await env.double.requests()).at(-1).path === "/api/retry", "the retry");

    // A sign-in under way: no Retry, whatever the error says.
    seen = await showView(env, activation("signin", { signin: CODE, error: { code: "slow", message: "Slow.", retry: true } }));
    assert.deepEqual(seen.paragraphs.slice(1, 5), ["IN YOUR BROWSER", "Open this address in your browser. Check the code, then approve sign-in there.", CODE.verification_uri, "QRST"]);
    assert.deepEqual(seen.actions, [b("Back"), b("Cancel")]);

    // The phase changes on the same step: a new screen, so the focus goes to the title.
    await env.page.focus('button[data-k="Get a new code"]');
    seen = await showView(env, activation("enrol"));
    assert.equal(seen.focus, "title");
    assert.deepEqual(seen.buttons, [b("Set up this computer", true)]);
    assert.ok(seen.paragraphs.includes("Confirm this computer for your signed-in Pelmora account."));

    seen = await showView(env, activation("enrol", { device: { id: "d1", name: "" } }));
    assert.ok(seen.paragraphs.includes("This computer"));
    assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Continue", true)]);
    seen = await showView(env, activation("enrol", { device: { id: "d1", name: "Desk" }, error: { code: "x", message: "Wait.", retry: true } }));
    assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Continue", true, true), b("Retry")]);
    await press(env.page, "Retry");
    await until(async () => (await env.double.requests()).at(-1).path === "/api/enrol", "the enrolment retry");

    // A key conflict offers a fresh identity at the end of the bar.
    seen = await showView(env, activation("enrol", { error: { code: "key_conflict", message: "Taken." } }));
    assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Set up again")]);

    // The organisation form goes straight to the request function, never to a page.
    const orgs = [{ id: "o1", name: "Acme" }, { id: "o2", name: "Globex" }];
    seen = await showView(env, activation("enrol", { orgs }));
    assert.equal(await env.page.textContent("legend"), "Which organisation is this computer for?");
    await env.page.check('input[value="o2"]');
    const url = env.page.url();
    await env.page.click('button[type="submit"]');
    const sent = await until(async () => (await env.double.requests()).find((r) => r.path === "/api/enrol" && r.body.includes("o2")), "the enrolment");
    assert.deepEqual(JSON.parse(sent.body), { orgId: "o2" });
    assert.equal(env.page.url(), url);
    await saveScreenshot(env.page, "wizard-desktop-orgs.png");
  });
});

test("ready: the start-at-login box follows the service until the person changes it", async () => {
  const ready = (startup, extra = {}) => desktop("ready", { startup, ...extra });
  const box = (page) => page.evaluate(() => {
    const input = document.getElementById("start-at-login");
    const note = document.querySelector(".desktop-startup-note");
    return [input.checked, input.disabled, document.getElementById("startup-observed").textContent, note?.textContent ?? null];
  });
  await withWizard(async (env) => {
    // Unsupported and not requested: off, and cannot be turned on.
    await env.double.set(ready({ supported: false, requested: false, enabled: false }));
    await openWizard(env);
    await shown(env.page, (s) => s.title === "You're ready. Make it count.", "the ready stage");
    assert.deepEqual(await box(env.page), [
      false,
      true,
      "Startup registration is currently disabled.",
      "Startup changes are unavailable on this build. You can retry Launch with the option off.",
    ]);
    await saveScreenshot(env.page, "wizard-desktop-ready-unsupported.png");

    // Unsupported but on: the person can still turn it off, and then not on again.
    await env.double.set(ready({ supported: false, requested: true, enabled: true }));
    await env.page.reload();
    await shown(env.page, (s) => s.title === "You're ready. Make it count.", "the ready stage");
    assert.deepEqual((await box(env.page)).slice(0, 3), [true, false, "Startup registration is currently enabled."]);
    await env.page.uncheck("#start-at-login");
    assert.deepEqual((await box(env.page)).slice(0, 2), [false, true]);

    // Enabled on the service: ticked; once the person has changed it, a later answer keeps it.
    await env.double.set(ready({ supported: true, requested: false, enabled: true }));
    await env.page.reload();
    await shown(env.page, (s) => s.title === "You're ready. Make it count.", "the ready stage");
    assert.deepEqual(await box(env.page), [true, false, "Startup registration is currently enabled.", null]);
    await showView(env, ready({ supported: true, requested: false, enabled: false }));
    assert.equal((await box(env.page))[0], false, "untouched, the box follows the report");
    await env.page.check("#start-at-login");
    await showView(env, ready({ supported: null, requested: false, enabled: null }));
    assert.deepEqual(await box(env.page), [true, false, "Startup registration is unknown.", "Startup support has not been confirmed."]);
    await showView(env, ready({ supported: true, requested: false, enabled: false }));
    assert.equal((await box(env.page))[0], true, "a box the person ticked stays ticked");
    assert.equal((await show(env.page)).focus, "start-at-login");

    // The on-device model choice before launch.
    const seen = await showView(env, ready({ supported: true, requested: false, enabled: false }, { local_model_pending: true }));
    assert.ok(seen.paragraphs.includes("The on-device model will be enabled when you launch."));
    assert.ok(seen.buttons.some((x) => x.label === "Do not enable the on-device model"));
  });
});

test("a Launch whose answer never comes stays unconfirmed until Check status completes it", async () => {
  const ready = desktop("ready", { startup: { supported: true, requested: false, enabled: false } });
  await withWizard(
    async (env) => {
      await env.double.set(ready);
      await env.double.answer("/api/launch", { fault: "close" });
      await openWizard(env);
      await shown(env.page, (s) => s.title === "You're ready. Make it count.", "the ready stage");
      await env.page.check("#start-at-login");
      await press(env.page, "Launch Pelmora");
      let seen = await shown(env.page, (s) => s.error !== "", "the unconfirmed launch");
      assert.equal(seen.error, "Pelmora could not confirm the Launch result. Startup registration may have changed. Check status before trying again.");
      assert.deepEqual(seen.actions, [b("Back"), b("Cancel"), b("Launch Pelmora", true, true), b("Check status")]);
      assert.equal(await env.page.textContent("#startup-observed"), "Startup registration could not be confirmed. Startup registration could not be confirmed.");
      assert.equal(await env.page.isChecked("#start-at-login"), true);
      await saveScreenshot(env.page, "wizard-desktop-launch-unconfirmed.png");

      // The service did finish: the status check completes the Launch with the choice sent.
      await env.double.answer("/api/state", { view: desktop("done", { startup: { supported: true, requested: true, enabled: true } }) });
      await press(env.page, "Check status");
      seen = await shown(env.page, (s) => s.title === "Setup complete", "the finished screen");
      assert.equal(seen.error, "");
    },
    { expected: FAILED_REQUESTS },
  );
});

test("done: unknown startup is said last; a local view of it is Setup unavailable", async () => {
  const done = desktop("done", { startup: { supported: null, requested: false, enabled: null }, waiting: true });
  await withWizard(
    async (env) => {
      await env.double.set(done);
      await openWizard(env);
      await shown(env.page, (s) => s.title === "Setup complete", "the finished screen");
      // The memory settings are asked for on the next turn of the page's (paused) clock.
      await env.page.clock.runFor(1);
      let seen = await shown(env.page, (s) => s.body.includes("Memory & learning"), "the memory settings");
      assert.equal(seen.paragraphs.at(-1), "Startup registration remains unknown. No startup opt-in was requested.");
      assert.deepEqual(seen.actions, []);
      const order = await env.page.evaluate(() => [...document.getElementById("body").children].map((e) => e.className));
      assert.deepEqual(order, ["desktop-ready-mark", "desktop-lead", "memory-settings", "memory-guides", "desktop-quiet small"]);
      await saveScreenshot(env.page, "wizard-desktop-done-unknown.png");

      // The service stops answering: the page's own view of done carries an error.
      await env.double.send({ cmd: "down" });
      await withModule(env.page, (m) => m.call("GET", "/api/state"));
      seen = await shown(env.page, (s) => s.title === "Setup unavailable", "Setup unavailable");
      assert.equal(seen.error, "Pelmora setup reported a completion with an unresolved error.");
      assert.deepEqual([seen.buttons, seen.actions], [[], []]);
      await env.double.send({ cmd: "up" });
    },
    { expected: FAILED_REQUESTS },
  );
});

test("the screens outside the stages", async () => {
  const cases = [
    [{ step: "locked", lock: { state: "locked", reason: "signed_out" } }, "You're signed out", ["Sign in with Google or Microsoft to continue."], [b("Sign in", true)]],
    [{ step: "revoked", revoked_reason: "key_missing" }, "This computer's Pelmora key is missing", ["Pelmora can't find this computer's key, so it can't prove it's the computer you set up. Nobody removed it."], [b("Set up again", true)]],
    [{ step: "revoked" }, "This computer was removed", ["This computer was removed from your Pelmora account."], [b("Set up again", true)]],
    [{ step: "resetting" }, "Setup recovery in progress", ["Wait for Pelmora setup to finish the reported recovery."], []],
    [{ step: "reset_blocked" }, "Setup recovery needs attention", ["Follow the recovery message from Pelmora setup. No completion was confirmed."], []],
    [{ step: "cancelled" }, "Setup cancelled", ["Setup was cancelled. You can reopen setup later."], []],
    [{ step: "unauthorized", error: { code: "unauthorized", message: UNAUTH } }, "Can't trust Pelmora setup", [UNAUTH], []],
  ];
  await withWizard(async (env) => {
    await env.double.set(desktop("welcome"));
    await openWizard(env);
    await shown(env.page, (s) => s.title === "Your next move. Starts here.", "the welcome stage");
    for (const [extra, title, paragraphs, actions] of cases) {
      const seen = await showView(env, desktop(extra.step, extra));
      const name = JSON.stringify(extra);
      assert.deepEqual([seen.flow, seen.step, seen.title, seen.paragraphs, seen.actions], ["desktop-v1", extra.step, title, paragraphs, actions], name);
      const parts = await desktopParts(env.page);
      assert.deepEqual([parts.rail, parts.kicker], [["todo", "todo", "todo", "todo"], "PELMORA SETUP"], name);
    }

    // A background lock on a stage keeps the stage on the rail and draws only the background body.
    let seen = await showView(env, desktop("checks", { lock: { state: "background" }, os_auth: "not_set_up" }));
    assert.equal(seen.title, "Unlock Pelmora");
    assert.deepEqual(seen.paragraphs, ["This computer has no Windows Hello PIN or password set, so Pelmora needs you to sign in."]);
    assert.deepEqual([seen.buttons, seen.actions], [[b("Sign in with Google or Microsoft instead", true)], []]);
    assert.deepEqual((await desktopParts(env.page)).rail, ["done", "current", "todo", "todo"]);
    // (A finish is believed only after a Launch, so the finished step comes with a fresh page.)
    await env.double.set(desktop("done", { lock: { state: "background" }, os_auth: "unsupported" }));
    await env.page.reload();
    seen = await shown(env.page, (s) => s.title === "Unlock Pelmora", "the background screen");
    assert.deepEqual((await desktopParts(env.page)).rail, ["todo", "todo", "todo", "todo"]);
    await saveScreenshot(env.page, "wizard-desktop-background.png");
    // A finished setup whose account is locked draws the lock screen with its Sign in.
    await env.double.set(desktop("done", { lock: { state: "locked", reason: "signed_out" } }));
    await env.page.reload();
    seen = await shown(env.page, (s) => s.title === "You're signed out", "the lock screen");
    assert.deepEqual([seen.step, seen.paragraphs, seen.actions], ["locked", ["Sign in with Google or Microsoft to continue."], [b("Sign in", true)]]);

    // A local view keeps its stage and adds Retry, which asks for the state.
    seen = await showView(env, desktop("welcome", { local: true, error: { code: "service_down", retry: true, message: "Down." } }));
    assert.deepEqual(seen.actions, [b("Cancel"), b("Get started", true), b("Retry")]);
  });
});
