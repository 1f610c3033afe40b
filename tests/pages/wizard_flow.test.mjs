// The wizard page's legacy flow at work in headless Chromium against the wizard-service double: the
// tools cursor, the automatic requests, the Retry rules, focus and the same-view rule, the timers,
// service text kept as text and the product-page links.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot } from "./harness.mjs";
import {
  comeBack,
  lastRequest,
  openWizard,
  press,
  show,
  showView,
  shown,
  until,
  withWizard,
} from "./wizard_support.mjs";

const b = (label, primary = false, disabled = false) => ({ label, primary, disabled });
// The finished screen is drawn for an open account only.
const OPEN = { state: "open" };
const CODE = { user_code: "WXYZ", verification_uri: "https://accounts.example/device", interval: 5 };

test("the tools cursor moves on only when a test shows the tool connected, skipping connected ones", async () => {
  const tool = (id, status) => ({ id, label: id.toUpperCase(), status, message: "" });
  const tools = [tool("a", "ready_to_connect"), tool("b", "connected"), tool("c", "needs_login"), tool("d", "connected")];
  await withWizard(async (env) => {
    await env.double.set({ step: "tools", tools });
    await openWizard(env);
    let seen = await shown(env.page, (s) => s.title === "Connect A", "the first tool");
    assert.deepEqual(seen.buttons, [b("Connect A · Test connection", true), b("Check again"), b("Continue to B", true), b("Continue")]);
    assert.equal(seen.paragraphs[0], "AI CONNECTION · 1 OF 4");
    assert.deepEqual(seen.steps.map(([, state]) => state), ["done", "done", "current", "done", "todo", "done", "todo"]);
    await saveScreenshot(env.page, "wizard-tools.png");

    // The double connects the tested tool: the cursor skips B, which is connected already.
    // The answer is held so the notice shown while the test runs can be read.
    await env.double.answer("/api/tools/connect", { held: true });
    await press(env.page, "Connect A · Test connection");
    await until(async () => (await show(env.page)).notice === "Testing the tool… this can take a minute.", "the testing notice");
    await env.double.send({ cmd: "release" });
    seen = await shown(env.page, (s) => s.title === "Connect C", "the next tool not connected");
    assert.equal(seen.focus, "title");
    assert.deepEqual(JSON.parse((await lastRequest(env.double)).body), { id: "a" });

    // A test whose answer shows the tool still not connected leaves the cursor.
    await env.double.answer("/api/tools/connect", { view: { step: "tools", tools: [tool("a", "connected"), tools[1], tool("c", "failed"), tools[3]] } });
    await press(env.page, "Retry C · Test connection");
    seen = await shown(env.page, (s) => s.paragraphs[0] === "AI CONNECTION · 3 OF 4" && s.body.includes("Problem"), "C failed");
    assert.equal(seen.title, "Connect C");

    // Every later tool is connected: the cursor stays on the tested one.
    await press(env.page, "Retry C · Test connection");
    seen = await shown(env.page, (s) => s.buttons.some((x) => x.label === "Test C again"), "C connected");
    assert.equal(seen.title, "Connect C");

    // Back and Continue move the cursor and the focus without a request.
    const count = (await env.double.requests()).length;
    await press(env.page, "Back");
    seen = await shown(env.page, (s) => s.title === "Connect B", "back to B");
    assert.equal(seen.focus, "title");
    await press(env.page, "Continue to C");
    await press(env.page, "Continue to D");
    seen = await shown(env.page, (s) => s.title === "Connect D", "the last tool");
    assert.deepEqual(seen.buttons.slice(-3), [b("Back"), b("Finish setup", true), b("Continue")]);
    assert.equal((await env.double.requests()).length, count);
    await env.double.answer("/api/finish", { view: { step: "tools", tools } }, { view: { step: "tools", tools } });
    await press(env.page, "Finish setup");
    await shown(env.page, () => true, "finish");
    assert.deepEqual([(await lastRequest(env.double)).path, (await lastRequest(env.double)).body], ["/api/finish", "{}"]);
    await press(env.page, "Continue");
    await shown(env.page, () => true, "skip");
    assert.equal((await lastRequest(env.double)).body, '{"skipTools":true}');

    // Finish setup waits for one connected tool.
    seen = await showView(env, { step: "tools", tools: [tool("x", "failed")] });
    assert.deepEqual(seen.buttons.slice(-2), [b("Finish setup", true, true), b("Continue")]);
  });
});

test("automatic enrolment and tool detection run once per visit; a local view and the finished screen detect nothing", async () => {
  const unknown = [{ id: "a", label: "A", status: "unknown" }, { id: "b", label: "B", status: "unknown" }];
  await withWizard(
    async (env) => {
      const count = async (path) => (await env.double.requests()).filter((r) => r.path === path).length;
      await env.double.set({ step: "enrol" });
      await env.double.answer("/api/enrol", { view: { step: "enrol" } }, { view: { step: "enrol" } });
      await openWizard(env);
      await until(async () => (await count("/api/enrol")) === 1 && (await show(env.page)).busy === "false", "one enrolment");
      await showView(env, { step: "enrol" });
      assert.equal(await count("/api/enrol"), 1);
      assert.equal((await show(env.page)).paragraphs[0], "Setting up this computer…");
      await showView(env, { step: "signin" });
      await showView(env, { step: "enrol" });
      await until(async () => (await count("/api/enrol")) === 2, "one enrolment on the next visit");

      await env.double.answer("/api/tools/detect", { view: { step: "tools", tools: unknown } });
      await showView(env, { step: "tools", tools: unknown });
      await until(async () => (await count("/api/tools/detect")) === 1, "one detection");
      await shown(env.page, () => true, "the detection's answer");
      await showView(env, { step: "tools", tools: unknown, notice: { code: "n", message: "Still checking." } });
      assert.equal(await count("/api/tools/detect"), 1);

      // A local view sends none, even as the first drawing of a visit: untrusted (which leaves the
      // step), then a proven failure that brings the tools view back as the service-down view.
      await env.double.answer("/api/tools/detect", { fault: "forged" });
      await press(env.page, "Check again");
      await shown(env.page, (s) => s.title === "Can't trust Pelmora setup", "the untrusted view");
      await env.double.answer("/api/state", { status: 500, view: {} });
      await comeBack(env.page);
      const local = await shown(env.page, (s) => s.title === "Connect A" && s.error !== "", "the service-down view on the tools step");
      assert.ok(local.buttons.some((x) => x.label === "Check again"));
      assert.equal(await count("/api/tools/detect"), 2);

      // The finished screen lists unchecked tools and waits for the person.
      const done = await showView(env, { step: "done", lock: OPEN, tools: unknown, open_url: "http://127.0.0.1:5175/" });
      assert.ok(done.body.includes("A — Not checked yet") && done.body.includes("B — Not checked yet"));
      assert.deepEqual(done.buttons, [b("Open Connected accounts"), b("Check AI tools")]);
      assert.equal(await count("/api/tools/detect"), 2);
    },
    { expected: [/answer 500/, /console error/] },
  );
});

test("words that say press Retry, in any case, always come with one Retry button", async () => {
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [view, retries] of [
      [{ step: "done", lock: OPEN, error: { code: "x", message: "It broke. PRESS RETRY to go on." } }, 1],
      [{ step: "cancelled", notice: { code: "n", message: "When ready, press retry." } }, 1],
      [{ step: "reset_blocked", error: { code: "x", message: "Press Retry." } }, 1],
      [{ step: "done", lock: OPEN, error: { code: "x", message: "Nothing to retry." } }, 0],
    ]) {
      const seen = await showView(env, view);
      assert.equal(seen.buttons.filter((x) => x.label === "Retry").length, retries, JSON.stringify(view));
      if (retries) assert.ok(seen.buttons.find((x) => x.label === "Retry").primary);
    }
    await showView(env, { step: "cancelled", notice: { code: "n", message: "press RETRY" } });
    await press(env.page, "Retry");
    await shown(env.page, () => true, "the retry");
    assert.equal((await lastRequest(env.double)).path, "/api/retry");
  });
});

test("a poll that changes nothing redraws nothing; a changed view keeps the focus on its control", async () => {
  await withWizard(
    async (env) => {
      await env.double.set({ step: "signin", signin: CODE });
      const { sent } = await openWizard(env);
      await shown(env.page, (s) => s.buttons.length === 2, "the code screen");
      const mark = () =>
        env.page.evaluate(() => {
          const button = [...document.querySelectorAll("#body button")].find((x) => x.dataset.k === "Get a new code");
          button.dataset.mark = "old";
          button.focus();
        });
      const focused = () => env.page.evaluate(() => [document.activeElement.dataset.k, document.activeElement.dataset.mark ?? null]);
      await mark();
      await env.page.clock.runFor(5000);
      await until(() => sent.length === 2, "the sign-in poll");
      await shown(env.page, () => true, "the poll's answer");
      assert.deepEqual(await focused(), ["Get a new code", "old"]);
      assert.equal(sent[1].path, "/api/signin/poll");

      await env.double.set({ step: "signin", signin: { ...CODE, user_code: "ABCD" } });
      await env.page.clock.runFor(5000);
      await shown(env.page, (s) => s.body.includes("ABCD"), "the new code");
      assert.deepEqual(await focused(), ["Get a new code", null]);

      await env.double.set({ step: "enrol", error: { code: "x", message: "No." } });
      await env.page.clock.runFor(5000);
      const seen = await shown(env.page, (s) => s.title === "Set up this computer", "the next step");
      assert.equal(seen.focus, "title");
    },
    { config: { approve_after: 1000 } },
  );
});

test("each waiting screen asks again on its own timer", async () => {
  await withWizard(
    async (env) => {
      await env.double.set({ step: "signin", signin: { ...CODE, interval: 0.5 } });
      const { sent } = await openWizard(env);
      const next = async (ms, path) => {
        const before = sent.length;
        await shown(env.page, () => true, "idle");
        await env.page.clock.runFor(ms);
        await until(() => sent.length === before + 1, `${path} after ${ms} ms`);
        assert.deepEqual([sent.at(-1).path, sent.at(-1).ts - sent.at(-2).ts], [path, ms]);
        await shown(env.page, () => true, "the answer");
      };
      await next(1000, "/api/signin/poll");
      await env.double.set({ step: "signin", signin: { user_code: "AB", verification_uri: "u" } });
      await next(1000, "/api/signin/poll");
      await next(5000, "/api/signin/poll");
      await env.double.set({ step: "locked", waiting: true, lock: { state: "locked" } });
      await next(5000, "/api/signin/poll");
      await next(5000, "/api/state");
      await next(5000, "/api/state");
      await env.double.set({ step: "resetting" });
      await next(5000, "/api/state");
      await next(3000, "/api/state");
    },
    { config: { approve_after: 1000 } },
  );
});

test("markup in service text is shown as text, never parsed", async () => {
  const evil = (what) => `<img src=x onerror="window.__owned='${what}'"><b>${what}</b>`;
  await withWizard(async (env) => {
    await openWizard(env);
    const views = [
      { step: "tools", tools: [{ id: "a", label: evil("label"), status: "failed", message: evil("message") }], error: { code: "x", message: evil("error") }, notice: { code: "n", message: evil("notice") } },
      { step: "enrol", orgs: [{ id: "o", name: evil("org") }] },
      { step: "signin", signin: { user_code: evil("code"), verification_uri: evil("uri") } },
      { step: "locked", lock: { state: "locked", reason: "update" }, updated_to: evil("version") },
      { step: "done", lock: OPEN, tools: [{ id: "a", label: evil("later"), status: "needs_key", message: evil("later message") }] },
    ];
    for (const view of views) {
      await showView(env, view);
      const found = await env.page.evaluate(() => ({
        elements: document.querySelectorAll("#shell img:not([src='assets/pelmora.svg']), #shell b, #shell script").length,
        owned: window.__owned ?? null,
        text: document.getElementById("shell").textContent,
      }));
      assert.equal(found.elements, 0, JSON.stringify(view));
      assert.equal(found.owned, null);
      for (const what of JSON.stringify(view).match(/<b>([a-z ]+)<\/b>/g)) assert.ok(found.text.includes(what), what);
    }
  });
  // The desktop rail names the platform the service reports.
  await withWizard(async (env) => {
    await env.double.set({
      step: "welcome",
      flow: "desktop-v1",
      platform: { os: "linux", arch: "x64", packageType: "deb", displayName: evil("platform") },
      checks: [],
      startup: { supported: true, requested: false, enabled: false },
    });
    await openWizard(env);
    await shown(env.page, (s) => s.flow === "desktop-v1", "the desktop look");
    const platform = await env.page.evaluate(() => [document.getElementById("desktop-platform").textContent, document.querySelectorAll("#shell b").length]);
    assert.deepEqual(platform, [`${evil("platform")} / x64 / deb`, 0]);
  });
});

test("only a product page the shell admits is followed from the finished screen", async () => {
  await withWizard(
    async (env) => {
      await openWizard(env);
      for (const address of ["javascript:alert(1)", "https://evil.example/", "http://127.0.0.1:5176/", "https://127.0.0.1:5173/", "http://127.0.0.1/", "http://localhost:5173/", "/wizard.html"]) {
        const seen = await showView(env, { step: "done", lock: OPEN, chat_url: address, open_url: address });
        assert.deepEqual(seen.buttons, [b("Open Pelmora", true, true), b("Open Connected accounts", false, true)], address);
      }
      let seen = await showView(env, { step: "done", lock: OPEN });
      assert.deepEqual(seen.buttons, [b("Open Connected accounts", false, true)]);
      seen = await showView(env, { step: "done", lock: OPEN, chat_url: "http://127.0.0.1:5173/chat", open_url: "http://127.0.0.1:5175/" });
      assert.deepEqual(seen.buttons, [b("Open Pelmora", true), b("Open Connected accounts")]);
      await saveScreenshot(env.page, "wizard-done.png");
      // Nothing listens there: the navigation is asked for and fails.
      const navigation = env.page.waitForEvent("requestfailed", (r) => r.isNavigationRequest() && r.url() === "http://127.0.0.1:5173/chat");
      await press(env.page, "Open Pelmora");
      await navigation;
    },
    { services: ["http://127.0.0.1:5173"], expected: [/request failed: http:\/\/127\.0\.0\.1:5173\/chat/] },
  );
});
