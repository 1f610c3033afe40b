// The wizard page's frame and legacy screens in headless Chromium against the wizard-service
// double: what each view draws, Setup unavailable, and the lock and background copy.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot } from "./harness.mjs";
import {
  MAC_UA,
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
const SIGNIN_TEXT =
  "Sign in with your Pelmora account. A page opens in your browser; this window finishes the rest. You can quit any time and pick up where you left off.";
const CODE_LEAD =
  "Sign in at this address in your browser (we try to open it for you). Make sure it shows this code, then approve it there:";
const CODE_WAIT = "Waiting for you to approve… This page updates by itself.";
const CODE = { user_code: "WXYZ", verification_uri: "https://accounts.example/device", interval: 5 };
const CODE_BLOCK = [CODE_LEAD, CODE.verification_uri, CODE.user_code, CODE_WAIT];
const CODE_BUTTONS = [b("Open the sign-in page again"), b("Get a new code")];

test("the frame before the first answer, in the legacy look", async () => {
  await withWizard(async (env) => {
    await env.double.answer("/api/state", { held: true });
    await openWizard(env);
    const frame = await env.page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      theme: document.querySelector('meta[name="theme-color"]').content,
      skip: [document.querySelector("a.skip").textContent, document.querySelector("a.skip").getAttribute("href")],
      regions: [...document.querySelectorAll("[aria-label]")].map((e) => `${e.tagName.toLowerCase()}:${e.getAttribute("aria-label")}`),
      main: [document.querySelector("main").tabIndex, document.querySelector("main").getAttribute("aria-labelledby")],
      roles: [document.getElementById("notice").getAttribute("role"), document.getElementById("notice").getAttribute("aria-live"), document.getElementById("error").getAttribute("role")],
      welcome: getComputedStyle(document.querySelector(".welcome-panel")).display,
      rail: getComputedStyle(document.querySelector(".desktop-rail")).display,
      logo: document.querySelector(".desktop-rail img").getAttribute("alt"),
    }));
    assert.deepEqual(frame, {
      title: "Welcome to Pelmora",
      lang: "en",
      theme: "#0b101c",
      skip: ["Skip to setup", "#main"],
      regions: ["aside:Desktop setup", "nav:Setup progress", "aside:About Pelmora", "nav:Setup progress", "div:Setup actions"],
      main: [-1, "title"],
      roles: ["status", "polite", "alert"],
      welcome: "flex",
      rail: "none",
      logo: "",
    });
    const seen = await show(env.page);
    assert.equal(seen.title, "Setting up Pelmora");
    assert.equal(seen.body, "Preparing your setup…");
    assert.equal(seen.busy, "true");
    await env.double.send({ cmd: "release" });
    await shown(env.page, (s) => s.title !== "Setting up Pelmora", "the first answer");
  });
});

test("each legacy view draws its title, texts and buttons", async () => {
  const cases = [
    [{ step: "starting" }, "Getting Pelmora setup ready", [], [b("Retry", true)]],
    [{ step: "signin" }, "Sign in to Pelmora", [SIGNIN_TEXT], [b("Sign in", true)]],
    [{ step: "signin", error: { code: "code_expired", message: "Expired.", retry: true } }, "Sign in to Pelmora", [SIGNIN_TEXT], [b("Get a new code", true)]],
    [{ step: "signin", error: { code: "network", message: "Lost.", retry: true } }, "Sign in to Pelmora", [SIGNIN_TEXT], [b("Retry", true)]],
    [{ step: "signin", error: { code: "token_rejected", message: "No.", retry: true } }, "Sign in to Pelmora", [SIGNIN_TEXT], [b("Sign in", true)]],
    [{ step: "signin", signin: CODE }, "Sign in to Pelmora", CODE_BLOCK, CODE_BUTTONS],
    [{ step: "enrol", error: { code: "enrol_failed", message: "No." } }, "Set up this computer", [""], [b("Sign in with a different account", true)]],
    [{ step: "enrol", error: { code: "key_conflict", message: "Taken." } }, "Set up this computer", [""], [b("Set up again", true)]],
    [{ step: "enrol", error: { code: "busy", message: "Later.", retry: true } }, "Set up this computer", [""], [b("Retry", true)]],
    [{ step: "tools" }, "Connect your AI tools", ["No tools are listed yet. Try checking again."], [b("Check again")]],
    [
      { step: "revoked", revoked_reason: "key_missing" },
      "This computer's Pelmora key is missing",
      ["Pelmora can't find this computer's key, so it can't prove it's the computer you set up. Nobody removed it."],
      [b("Set up again", true)],
    ],
    [{ step: "revoked" }, "This computer was removed", ["Someone with access to your Pelmora account removed this computer."], [b("Set up again", true)]],
    [{ step: "resetting" }, "Starting this computer fresh", ["Pelmora is starting this computer fresh. This page updates by itself."], []],
    [{ step: "reset_blocked" }, "Couldn't start this computer fresh", ["This computer stays signed out of your account until starting fresh finishes."], [b("Retry", true)]],
    [{ step: "cancelled" }, "Setting up Pelmora", [], []],
    [{ step: "unauthorized", error: { code: "unauthorized", message: "Not trusted." } }, "Can't trust Pelmora setup", [], []],
    [{ step: "tools", error: { code: "already_running", message: "Open elsewhere." } }, "Connect your AI tools", ["You can close this window."], []],
    [{ step: "done", lock: { state: "background" }, os_auth: "unsupported" }, "Unlock Pelmora", null, null],
  ];
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [view, title, paragraphs, buttons] of cases) {
      const seen = await showView(env, view);
      const name = JSON.stringify(view);
      assert.equal(seen.flow, "legacy", name);
      assert.equal(seen.title, title, name);
      assert.equal(seen.error, view.error?.message ?? "", name);
      if (paragraphs) assert.deepEqual(seen.paragraphs, paragraphs, name);
      if (buttons) assert.deepEqual(seen.buttons, buttons, name);
    }
    // The code box spells the code out.
    await showView(env, { step: "signin", signin: CODE });
    assert.equal(await env.page.getAttribute("p.code", "aria-label"), "Sign-in code: W X Y Z");
    assert.equal(await env.page.getAttribute("p.code", "role"), "img");
    await saveScreenshot(env.page, "wizard-signin-code.png");
    // Buttons send what they stand for.
    for (const [view, label, path, body] of [
      [{ step: "signin", signin: CODE }, "Open the sign-in page again", "/api/signin/open", "{}"],
      [{ step: "reset_blocked" }, "Retry", "/api/retry", "{}"],
      [{ step: "starting" }, "Retry", "/api/state", ""],
      [{ step: "revoked" }, "Set up again", "/api/set-up-again", "{}"],
      [{ step: "enrol", error: { code: "enrol_failed", message: "No." } }, "Sign in with a different account", "/api/signin/start", "{}"],
      [{ step: "signin", error: { code: "busy", message: "x", retry: true } }, "Retry", "/api/signin/start", "{}"],
    ]) {
      await showView(env, view);
      const before = (await env.double.requests()).length;
      await press(env.page, label);
      const sent = await until(async () => (await env.double.requests())[before], "the request of " + label);
      assert.deepEqual([sent.path, sent.body], [path, body], label);
      await shown(env.page, () => true, "the answer to " + label);
    }
  });
});

test("views the page cannot use show Setup unavailable in the desktop look, once per message", async () => {
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [view, message] of [
      [{ step: "later" }, "Pelmora setup reported an unknown setup state."],
      [{ step: "  " }, "Pelmora setup reported an unknown setup state or flow."],
      [{ steps: [] }, "Pelmora setup reported an unknown setup state or flow."],
    ]) {
      const seen = await showView(env, view);
      assert.deepEqual(
        [seen.flow, seen.step, seen.title, seen.notice, seen.error, seen.paragraphs, seen.buttons, seen.focus],
        ["desktop-v1", "unavailable", "Setup unavailable", "", message, ["Close setup and reopen it from Pelmora. No completion was confirmed."], [], "title"],
      );
      const rail = await env.page.evaluate(() => ({
        marks: [...document.querySelectorAll("#desktop-steps li")].map((li) => [li.className, li.querySelector(".mark").textContent]),
        platform: document.getElementById("desktop-platform").textContent,
        kicker: document.getElementById("desktop-kicker").textContent,
      }));
      assert.deepEqual(rail, {
        marks: [["todo", "01"], ["todo", "02"], ["todo", "03"], ["todo", "04"]],
        platform: "Platform unavailable",
        kicker: "PELMORA SETUP",
      });
    }
    await saveScreenshot(env.page, "wizard-unavailable.png");
    // The same message again draws nothing new.
    await env.page.evaluate(() => (document.getElementById("body").firstChild.dataset.mark = "kept"));
    await showView(env, { step: 7 });
    assert.equal(await env.page.evaluate(() => document.getElementById("body").firstChild.dataset.mark), "kept");
  });
});

test("the lock copy names the reason; only a full sign-in leads on", async () => {
  const lock = (reason, extra = {}) => ({ step: "locked", lock: { state: "locked", ...(reason ? { reason } : {}) }, ...extra });
  const RESTART = ["Sign in to unlock Pelmora", "Pelmora locks whenever this computer restarts. Sign in with Google or Microsoft to continue."];
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [view, title, text] of [
      [lock("restart"), ...RESTART],
      [lock(null), ...RESTART],
      [lock("stolen"), ...RESTART],
      [lock("signed_out"), "You're signed out", "Sign in with Google or Microsoft to continue."],
      [lock("removed"), "This computer was removed from your Pelmora account", "Sign in to use Pelmora here again."],
      [lock("key_unavailable"), "Pelmora couldn't open your data on this computer", "Try signing in again. If this keeps happening, contact support."],
      [lock("update"), "Sign in to continue", "Pelmora restarted for an update and could not sign itself back in. Sign in with Google or Microsoft."],
      [
        lock("update", { updated_to: "2.4.0" }),
        "Updated to 2.4.0 — sign in to continue",
        "Pelmora restarted to finish an update but could not sign itself back in. Sign in with Google or Microsoft.",
      ],
      [lock("clock"), "This computer's clock is off", "Set the date and time, then sign in again."],
      [lock("erasing"), "This account is being deleted", null],
      // A finished account that is not open is locked, as the shell's gate reads it.
      [{ step: "done", lock: { state: "locked", reason: "signed_out" } }, "You're signed out", "Sign in with Google or Microsoft to continue."],
      [{ step: "done", lock: { state: "unlocking" } }, ...RESTART],
      [{ step: "done", lock: { state: 3 } }, ...RESTART],
      [{ step: "done" }, ...RESTART],
    ]) {
      const seen = await showView(env, view);
      assert.equal(seen.title, title, JSON.stringify(view));
      assert.deepEqual(seen.paragraphs, text ? [text] : [], JSON.stringify(view));
      assert.deepEqual(seen.buttons, [b("Sign in", true)]);
      if (!view.updated_to) assert.ok(!/Updated|finish an update/.test(seen.title + seen.body));
    }
    await press(env.page, "Sign in");
    await shown(env.page, () => true, "the sign-in request");
    assert.equal((await lastRequest(env.double)).path, "/api/signin/start");
  });
});

test("the background screen offers the quick unlock the computer has, in its own words", async () => {
  const bg = (extra) => ({ step: "done", lock: { state: "background" }, ...extra });
  for (const [userAgent, unlock, unavailable] of [
    [MAC_UA, "Unlock Pelmora with Touch ID or your Mac password", "This computer has no login password set, so Pelmora needs you to sign in."],
    [undefined, "Unlock Pelmora with Windows Hello", "This computer has no Windows Hello PIN or password set, so Pelmora needs you to sign in."],
  ]) {
    const instead = "Sign in with Google or Microsoft instead";
    await withWizard(
      async (env) => {
        await openWizard(env);
        for (const [view, paragraphs, buttons] of [
          [bg({ os_auth: "available" }), [], [b(unlock, true), b(instead, true)]],
          [bg({ os_auth: "not_set_up" }), [unavailable], [b(instead, true)]],
          [bg({ os_auth: "unsupported" }), [unavailable], [b(instead, true)]],
          [bg({ os_auth: "maybe" }), [], [b(instead, true)]],
          [bg({ os_auth: "available", error: { code: "code_expired", message: "Expired." } }), [], [b(unlock, true), b("Get a new code", true)]],
          [bg({ os_auth: "available", signin: CODE }), CODE_BLOCK, CODE_BUTTONS],
          [{ ...bg({ os_auth: "available" }), step: "tools", tools: [{ id: "a", label: "A", status: "connected" }] }, [], [b(unlock, true), b(instead, true)]],
        ]) {
          const seen = await showView(env, view);
          assert.equal(seen.title, "Unlock Pelmora", JSON.stringify(view));
          assert.deepEqual(seen.paragraphs, paragraphs, JSON.stringify(view));
          assert.deepEqual(seen.buttons, buttons, JSON.stringify(view));
        }
        await showView(env, bg({ os_auth: "available" }));
        await press(env.page, unlock);
        await shown(env.page, () => true, "the unlock request");
        assert.equal((await lastRequest(env.double)).path, "/api/quick-unlock/ask");
        if (userAgent) await saveScreenshot(env.page, "wizard-background-mac.png");
      },
      { userAgent },
    );
  }
});
