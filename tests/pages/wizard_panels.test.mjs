// The wizard page's update popup and always-on panel in headless Chromium against the
// wizard-service double: the offer with and without a ticket, the wait while an update finishes,
// the always-on rows and the automatic sign-in form with its password handling.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot } from "./harness.mjs";
import { comeBack, openWizard, press, show, showView, shown, until, withModule, withWizard } from "./wizard_support.mjs";

const b = (label, primary = false, disabled = false) => ({ label, primary, disabled });
const OFFER = (version) =>
  "Pelmora " +
  version +
  " is downloaded. Installing takes about a minute: Pelmora closes, restarts and signs itself back in, then opens with Windows Hello / Touch ID.";
const WARNING = "If anything goes wrong you'll need to sign in again with Google/Microsoft.";
const SIGN_IN_FIRST = "Sign in with Google/Microsoft to keep Pelmora running after the update";
const WAITING = "Waiting for you to approve… This page updates by itself.";
const OPEN = { state: "open", since: 1 };
const DESKTOP = {
  flow: "desktop-v1",
  platform: { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" },
  checks: ["reachability", "data", "workspace", "keyring"].map((id) => ({ id, status: "passed", code: "ok", message: "Fine.", details: {} })),
  startup: { supported: true, requested: true, enabled: true },
};
const paths = async (double, from = 0) => (await double.requests()).slice(from).map((r) => r.path);

test("an update offer with a ticket installs only on Install now, and Later only puts it off", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "done", lock: OPEN, update: { offer: true, version: "2.5.0" }, ticket: true });
    await openWizard(env);
    let seen = await shown(env.page, (s) => s.title === "Update ready", "the update offer");
    assert.deepEqual(seen.paragraphs, [OFFER("2.5.0"), WARNING]);
    assert.equal(await env.page.textContent("#body strong"), WARNING);
    assert.deepEqual(seen.buttons, [b("Install now", true), b("Later")]);
    assert.equal(seen.focus, "title");
    await saveScreenshot(env.page, "wizard-update-offer.png");

    let from = (await env.double.requests()).length;
    await press(env.page, "Later");
    seen = await shown(env.page, (s) => s.title === "You're all set", "the finished screen again");
    assert.deepEqual(await paths(env.double, from), ["/api/update/later"]);
    // (The finished screen asks for the memory settings on the next turn of the paused clock.)
    await env.page.clock.runFor(1);
    await shown(env.page, (s) => s.body.includes("Memory & learning"), "the memory settings");

    // Offered again: Install now sends only the install request; the approved version finishes.
    await showView(env, { step: "done", lock: OPEN, update: { offer: true, version: "2.5.1" }, ticket: true });
    from = (await env.double.requests()).length;
    await press(env.page, "Install now");
    seen = await shown(env.page, (s) => s.title === "Finishing the update…", "the finishing popup");
    assert.deepEqual(await paths(env.double, from), ["/api/update/install"]);
    assert.deepEqual([seen.paragraphs, seen.buttons], [["This window updates by itself."], []]);
    // While it finishes the page asks for the state every 3 s.
    from = (await env.double.requests()).length;
    await env.page.clock.runFor(3000);
    await until(async () => (await paths(env.double, from)).includes("/api/state"), "a state request 3 s later");
  });
});

test("without a ticket the sign-in comes first, in either flow, and nothing installs by itself", async () => {
  for (const flow of [{}, DESKTOP]) {
    await withWizard(
      async (env) => {
        const view = { ...flow, step: "done", lock: OPEN, update: { offer: true, version: "2.5.0" }, ticket: false, error: { code: "ticket_required", message: "Sign in first." } };
        await env.double.set(view);
        const { sent } = await openWizard(env);
        let seen = await shown(env.page, (s) => s.title === "Update ready", "the update offer");
        assert.equal(seen.error, "", "the sign-in sentence says it");
        assert.deepEqual(seen.paragraphs, [OFFER("2.5.0"), WARNING, SIGN_IN_FIRST]);
        assert.deepEqual(seen.buttons, [b("Sign in", true), b("Install now", false, true), b("Later")]);

        await press(env.page, "Sign in");
        seen = await shown(env.page, (s) => s.paragraphs.includes(WAITING), "the sign-in code");
        assert.deepEqual(seen.paragraphs.slice(2), [SIGN_IN_FIRST, "https://accounts.pelmora.example/device", "KQ7M-2XWD", WAITING]);
        assert.deepEqual(seen.buttons, [b("Install now", false, true), b("Later")]);
        // The code is polled at its interval until the sign-in gives a ticket.
        const before = sent.length;
        await env.page.clock.runFor(1000);
        seen = await shown(env.page, (s) => s.buttons.some((x) => x.label === "Install now" && !x.disabled), "the ticket");
        assert.equal(sent[before].path, "/api/signin/poll");
        assert.deepEqual(seen.buttons, [b("Install now", true), b("Later")]);
        assert.ok(!(await paths(env.double)).includes("/api/update/install"));
      },
      { config: { approve_after: 1, signin_interval: 1 } },
    );
  }
});

test("an approved or resuming update finishes without Install now or Later; no offer means no popup", async () => {
  const code = { user_code: "ABCD", verification_uri: "https://accounts.example/device" };
  const cases = [
    [{ step: "done", lock: { state: "locked", reason: "update" }, update: { approved: "2.5.0" } }, [], []],
    [{ step: "locked", lock: { state: "locked", reason: "update" }, update: { approved: "2.5.0" } }, [], [b("Sign in", true)]],
    [{ step: "locked", lock: { state: "locked" }, update: { approved: "2.5.0" }, signin: code }, ["https://accounts.example/device", "ABCD", WAITING], [b("Get a new code")]],
    [{ step: "locked", lock: { state: "locked" }, resuming: true, signin: code }, [], []],
    [{ step: "signin", resuming: true, update: { offer: true, version: "2.6.0" } }, [], []],
  ];
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [view, more, buttons] of cases) {
      const seen = await showView(env, view);
      const name = JSON.stringify(view);
      assert.equal(seen.title, "Finishing the update…", name);
      assert.deepEqual(seen.paragraphs, ["This window updates by itself.", ...more], name);
      assert.deepEqual(seen.buttons, buttons, name);
    }
    await saveScreenshot(env.page, "wizard-update-finishing.png");
    // In the background or on a lock, a view without an offer shows its own screen.
    for (const [view, title] of [
      [{ step: "done", lock: { state: "background" }, os_auth: "unsupported", update: { offer: false, version: "2.5.0" }, ticket: true }, "Unlock Pelmora"],
      [{ step: "locked", lock: { state: "locked", reason: "restart" }, update: { offer: false, version: "2.5.0" } }, "Sign in to unlock Pelmora"],
    ]) {
      const seen = await showView(env, view);
      assert.equal(seen.title, title);
      assert.ok(!seen.buttons.some((x) => x.label === "Install now"));
    }
  });
});

const PASSWORD = "hunter2 ✓";
const WRONG = "That password didn't work for this account.";
const EMPTY = "Enter this account's password to turn on automatic sign-in.";
const BUSY = "Pelmora is still working on your last request. Wait a moment, then press this again.";

// The panel's rows and result as drawn.
const panel = (page) =>
  page.evaluate(() => {
    const result = document.getElementById("always-on-result");
    return {
      rows: [...document.querySelectorAll(".always-on-list li")].map((li) => [
        li.dataset.state,
        li.querySelector("strong").textContent,
        li.querySelector(".always-on-state").textContent,
        li.querySelector("p").textContent,
      ]),
      result: result && [result.textContent, result.getAttribute("role"), result.className, result.tabIndex],
      afterForm: document.querySelector("form.always-on-sign-in")?.nextElementSibling?.id ?? null,
      field: document.getElementById("auto-sign-in-password")?.value ?? null,
    };
  });

// Counts every alert the result paragraph brings into the page, so a repeat counts again.
const countAlerts = (page) =>
  page.evaluate(() => {
    window.__alerts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const node of r.addedNodes) if (node.id === "always-on-result" && node.getAttribute("role") === "alert") window.__alerts.push(node.textContent);
      }
    }).observe(document.getElementById("body"), { childList: true });
  });

async function typeAndSubmit(page, text) {
  await page.fill("#auto-sign-in-password", text);
  await page.click('button[data-k="Turn on automatic sign-in"]');
}

test("the automatic sign-in form: empty, busy, wrong twice, then right; never sent to a page", async () => {
  await withWizard(
    async (env) => {
      await env.double.set({ step: "done", lock: OPEN, always_on_offered: true });
      const { sent } = await openWizard(env);
      let navigations = 0;
      env.page.on("framenavigated", () => navigations++);
      let seen = await shown(env.page, (s) => s.title === "Keep Pelmora always on", "the always-on panel");
      assert.deepEqual([seen.notice, seen.error, seen.focus], ["", "", "title"]);
      assert.deepEqual(seen.buttons, [b("Keep this computer awake", true), b("Turn on automatic sign-in"), b("Continue")]);
      assert.deepEqual((await panel(env.page)).rows, [
        ["off", "Stays awake while plugged in", "Off", "This computer sleeps after 15 minutes, and Pelmora stops with it."],
        ["off", "Signs in by itself after a restart", "Off", "After a restart someone has to sign in first."],
        ["info", "System updates", "Good to know", "Updates may restart this computer at night."],
      ]);
      assert.deepEqual(
        await env.page.evaluate(() => {
          const f = document.getElementById("auto-sign-in-password");
          return [f.type, f.getAttribute("autocomplete"), f.dataset.k, f.getAttribute("aria-describedby"), f.name, document.querySelector('label[for="auto-sign-in-password"]').textContent];
        }),
        ["password", "off", "password", "always-on-result", "", "This account's password"],
      );
      assert.equal(await env.page.textContent(".always-on-sign-in h2"), "Sign in by itself after a restart");
      await countAlerts(env.page);

      // Empty: said under the form, the cursor in the field, nothing sent.
      const from = sent.length;
      await typeAndSubmit(env.page, "");
      seen = await shown(env.page, (s) => s.focus === "auto-sign-in-password", "the empty-password note");
      let drawn = await panel(env.page);
      assert.deepEqual(drawn.result, [EMPTY, "alert", "always-on-result always-on-result-bad", -1]);
      assert.equal(drawn.afterForm, "always-on-result");
      assert.deepEqual([seen.error, sent.length], ["", from]);

      // While a request runs the form refuses and keeps what was typed.
      await env.double.answer("/api/state", { held: true });
      const running = withModule(env.page, (m) => m.call("GET", "/api/state"));
      await until(async () => (await env.page.getAttribute("#body", "aria-busy")) === "true", "a running request");
      await typeAndSubmit(env.page, "half");
      await until(async () => (await panel(env.page)).result?.[0] === BUSY, "the still-working note");
      assert.equal((await panel(env.page)).field, "half");
      await env.double.send({ cmd: "release" });
      await running;

      // A wrong password, twice: said twice, the cursor back in the emptied field each time.
      for (let i = 1; i <= 2; i++) {
        await typeAndSubmit(env.page, "wrong");
        await until(async () => (await env.page.evaluate(() => window.__alerts.filter((t) => t === "That password didn't work for this account.").length)) === i, "wrong password " + i);
        seen = await shown(env.page, (s) => s.focus === "auto-sign-in-password", "the cursor in the field");
        drawn = await panel(env.page);
        assert.deepEqual([drawn.result[0], drawn.result[1], drawn.field], [WRONG, "alert", ""]);
      }
      await saveScreenshot(env.page, "wizard-always-on-wrong.png");

      // The right one: a status with the focus on it; the rows follow the service.
      await typeAndSubmit(env.page, PASSWORD);
      seen = await shown(env.page, (s) => s.focus === "always-on-result", "the success");
      drawn = await panel(env.page);
      assert.deepEqual(drawn.result, ["Automatic sign-in is on.", "status", "always-on-result", -1]);
      assert.equal(drawn.rows[1][2], "On");
      assert.equal(seen.notice, "");
      assert.deepEqual(seen.buttons, [b("Keep this computer awake", true), b("Turn off automatic sign-in"), b("Continue")]);
      await saveScreenshot(env.page, "wizard-always-on-success.png");

      const requests = await env.double.requests();
      assert.deepEqual(requests.filter((r) => r.path === "/api/always-on/auto-sign-in").map((r) => r.sealed_ok), [true, true, true]);
      for (const r of requests) assert.ok(!r.raw.includes("hunter2") && !r.raw.includes("wrong"), "a password in the clear: " + r.path);
      assert.equal(navigations, 0);
      assert.ok(!env.page.url().includes("?"));
      // Nothing of the page keeps the password.
      assert.ok(!(await withModule(env.page, (m) => JSON.stringify(m.S))).includes("hunter2"));
    },
    { config: { always_on: true, password: PASSWORD } },
  );
});

test("the rows when the window comes back: checking first, then the fresh answer; a typed password stays", async () => {
  const statusChecks = async (double) => (await double.requests()).filter((r) => r.path === "/api/always-on/status").length;
  await withWizard(
    async (env) => {
      await env.double.set({ step: "done", lock: OPEN, always_on_offered: true });
      await env.double.answer("/api/always-on/status", { held: true });
      await openWizard(env);
      await until(async () => (await statusChecks(env.double)) === 1, "the first status check");
      // Back while the first check is out: still one check.
      await comeBack(env.page);
      await env.double.send({ cmd: "release" });
      await shown(env.page, (s) => s.title === "Keep Pelmora always on", "the panel");
      await env.page.clock.runFor(1000);
      assert.equal(await statusChecks(env.double), 1);

      // Automatic sign-in is on, then turned off elsewhere while the window was away.
      await typeAndSubmit(env.page, PASSWORD);
      let seen = await shown(env.page, (s) => s.focus === "always-on-result", "automatic sign-in on");
      assert.ok(seen.buttons.some((x) => x.label === "Turn off automatic sign-in"));
      const off = { id: "auto-sign-in", title: "Signs in by itself after a restart", state: "off", text: "Turned off in Settings." };
      await env.double.send({ cmd: "always_on", record: { items: [off], can: { turn_on: false, auto_sign_in_on: true, auto_sign_in_off: false } } });
      await env.double.answer("/api/always-on/status", { held: true });
      await comeBack(env.page);
      await until(async () => (await panel(env.page)).rows[0]?.[2] === "Checking…", "the checking rows");
      seen = await show(env.page);
      let drawn = await panel(env.page);
      assert.deepEqual(drawn.rows.map(([state, , word, text]) => [state, word, text]), Array(3).fill(["checking", "Checking…", "Checking this computer again."]));
      assert.deepEqual([seen.buttons, drawn.result[0]], [[b("Continue")], ""], "no turn-on or turn-off while checking");
      await saveScreenshot(env.page, "wizard-always-on-checking.png");
      await env.double.send({ cmd: "release" });
      await until(async () => (await panel(env.page)).rows.length === 1, "the fresh rows");
      seen = await show(env.page);
      assert.deepEqual((await panel(env.page)).rows, [["off", "Signs in by itself after a restart", "Off", "Turned off in Settings."]]);
      assert.deepEqual(seen.buttons, [b("Turn on automatic sign-in"), b("Continue", true)], "nothing offers to turn off what is off");

      // A half-typed password survives the window coming back, with the cursor where it was.
      await env.page.fill("#auto-sign-in-password", "half-typed");
      await env.page.focus("#auto-sign-in-password");
      await env.page.keyboard.press("ArrowLeft");
      await env.double.answer("/api/always-on/status", { held: true });
      await comeBack(env.page);
      await until(async () => (await panel(env.page)).rows[0]?.[2] === "Checking…", "the checking rows");
      drawn = await panel(env.page);
      assert.deepEqual([drawn.field, (await show(env.page)).focus], ["half-typed", "auto-sign-in-password"]);
      await env.double.send({ cmd: "release" });
      await until(async () => (await panel(env.page)).rows[0]?.[2] === "Off", "the fresh rows");
      assert.deepEqual([(await panel(env.page)).field, (await show(env.page)).focus], ["half-typed", "auto-sign-in-password"]);
      assert.deepEqual(
        await env.page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]),
        ["half-typed".length - 1, "half-typed".length - 1],
      );
      assert.equal(await statusChecks(env.double), 3);
    },
    { config: { always_on: true, password: PASSWORD } },
  );
});

test("always_on null on the status check and on turn-on; Continue closes the panel and its button reopens it", async () => {
  await withWizard(async (env) => {
    // The status check gives nothing: no rows, and the finished screen offers to check again.
    await env.double.set({ step: "done", lock: OPEN, always_on_offered: true });
    await openWizard(env);
    let seen = await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    assert.ok(seen.buttons.some((x) => x.label === "Check always on again" && !x.primary));
    await env.double.send({ cmd: "always_on", record: { items: [{ id: "awake", title: "Stays awake", state: "off", text: "Sleeps." }], can: { turn_on: true } } });
    await press(env.page, "Check always on again");
    seen = await shown(env.page, (s) => s.title === "Keep Pelmora always on", "the panel");
    assert.deepEqual((await panel(env.page)).rows, [["off", "Stays awake", "Off", "Sleeps."]]);
    assert.equal(seen.focus, "title");

    // A turn-on answered without a record keeps the rows and says it could not finish.
    const view = (await env.double.send({ cmd: "state" })).view;
    await env.double.answer("/api/always-on/turn-on", { view: { ...view, always_on: null } });
    await press(env.page, "Turn on");
    await until(async () => (await panel(env.page)).result?.[0] !== "", "the turn-on result");
    const drawn = await panel(env.page);
    assert.deepEqual(drawn.rows, [["off", "Stays awake", "Off", "Sleeps."]]);
    assert.deepEqual(drawn.result.slice(0, 2), ["Pelmora couldn't finish that. You can try again later in Settings, under Always on.", "alert"]);

    // Continue closes it; "Keep Pelmora always on" opens it again and asks afresh.
    await press(env.page, "Continue");
    seen = await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    assert.equal(seen.focus, "title");
    const from = (await env.double.requests()).length;
    await press(env.page, "Keep Pelmora always on");
    seen = await shown(env.page, (s) => s.title === "Keep Pelmora always on" && s.body.includes("Sleeps."), "the panel again");
    assert.deepEqual(await paths(env.double, from), ["/api/always-on/status"]);
    assert.equal((await panel(env.page)).result[0], "", "the earlier result is forgotten");

    // On a lock the panel opens only through its button.
    await press(env.page, "Continue");
    seen = await showView(env, { step: "locked", lock: { state: "locked" }, always_on_offered: true });
    assert.deepEqual(seen.buttons, [b("Sign in", true), b("Keep Pelmora always on")]);
  });
});
