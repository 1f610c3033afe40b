// The wizard page's client in headless Chromium against the wizard-service double: signing and
// proof, what the page sends without its secret, the sealed password and the desktop completion
// rules. The page runs under its real policy with the shell's own wizard-secret script; the
// browser's clock is paused and driven by the tests.
import assert from "node:assert/strict";
import { createDecipheriv, createHash, createHmac } from "node:crypto";
import { test } from "node:test";

import { SECRET, comeBack, openWizard, press, shown, untrusted, until, withModule, withWizard } from "./wizard_support.mjs";

const REQUEST_LABEL = "pelmora-wizard-req-v1";
const SIGNIN_VIEW = { step: "signin" };

test("requests are signed as the shell signs them, carry the app origin and pass the double's checks", async () => {
  await withWizard(async (env) => {
    await env.double.set(SIGNIN_VIEW);
    await openWizard(env);
    await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the sign-in screen");
    await press(env.page, "Sign in");
    await shown(env.page, (s) => s.body.includes("KQ7M-2XWD"), "the sign-in code");
    const [state, start] = await env.double.requests();
    for (const r of [state, start]) {
      assert.equal(r.origin, env.origin);
      assert.ok(r.mac_ok && r.nonce_fresh && r.ts_ok && r.origin_ok, JSON.stringify(r));
    }
    assert.equal(state.method, "GET");
    assert.equal(state.body, "");
    assert.equal(start.method, "POST");
    assert.equal(start.body, "{}");
    // The oracle: Python's hmac checked the MAC above; Node's checks the GET by hand.
    const headers = Object.fromEntries(state.headers.map(([n, v]) => [n.toLowerCase(), v]));
    assert.equal(headers["content-type"], undefined);
    const text = [REQUEST_LABEL, state.nonce, state.ts, "GET", "/api/state", "", createHash("sha256").update("").digest("hex")].join("\n");
    assert.equal(headers["x-pelmora-mac"], createHmac("sha256", SECRET).update(text).digest("hex"));
    assert.notEqual(state.nonce, start.nonce);
    // The preflight asked for the protocol's headers only.
    const preflights = await env.double.preflights();
    assert.ok(preflights.length >= 1);
    for (const p of preflights) {
      assert.equal(p.answered, "preflight");
      for (const h of p.request_headers) assert.ok(["x-pelmora-nonce", "x-pelmora-ts", "x-pelmora-mac", "content-type"].includes(h), h);
    }
  });
});

test("without the wizard secret or the web view's cryptography nothing is sent and nothing trusted", async () => {
  for (const options of [{ secret: null }, { noSubtle: true }]) {
    await withWizard(async (env) => {
      const { sent } = await openWizard(env, options);
      await shown(env.page, untrusted, "the untrusted view");
      await comeBack(env.page);
      await env.page.clock.runFor(1000);
      const seen = await shown(env.page, untrusted, "the untrusted view again");
      assert.deepEqual(seen.buttons, []);
      assert.equal(seen.body, "");
      assert.deepEqual(sent, []);
      assert.deepEqual(await env.double.requests(), []);
      assert.deepEqual(await env.double.preflights(), []);
    });
  }
});

test("the password goes sealed under the one-time challenge and the double opens it", async () => {
  const PASSWORD = "correct horse ✓ battery";
  await withWizard(async (env) => {
    await env.double.set({ step: "done", lock: { state: "open" } });
    await openWizard(env, { clock: false });
    await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    await withModule(env.page, (m, p) => m.sendPassword(p), PASSWORD);
    const requests = await env.double.requests();
    const challenge = requests.find((r) => r.path === "/api/always-on/challenge");
    const sent = requests.find((r) => r.path === "/api/always-on/auto-sign-in");
    assert.ok(challenge && sent);
    assert.equal(sent.sealed_ok, true);
    const bytes = Buffer.from(PASSWORD, "utf8");
    assert.equal(sent.password_sha256, createHash("sha256").update(bytes).digest("hex"));
    const body = JSON.parse(sent.body);
    assert.equal(body.enabled, true);
    assert.deepEqual(Object.keys(body), ["enabled", "sealed"]);
    assert.match(body.sealed.iv, /^[0-9a-f]{24}$/);
    assert.match(body.sealed.data, /^[0-9a-f]+$/);
    assert.equal(body.sealed.data.length, 2 * (bytes.length + 16));
    assert.ok(!sent.body.includes("horse"));

    // Node's own AES-GCM agrees, with the key derived from the secret and the label and the
    // challenge the double handed out as the additional data.
    const key = createHmac("sha256", SECRET).update("pelmora-wizard-password-v1").digest();
    const data = Buffer.from(body.sealed.data, "hex");
    const decipher = createDecipheriv("aes-256-gcm", key, Buffer.from(body.sealed.iv, "hex"));
    decipher.setAAD(Buffer.from(challenge.challenge, "utf8"));
    decipher.setAuthTag(data.subarray(-16));
    assert.equal(Buffer.concat([decipher.update(data.subarray(0, -16)), decipher.final()]).toString("utf8"), PASSWORD);

    const twice = await withModule(env.page, async (m) => [await m.sealPassword("pw", "c"), await m.sealPassword("pw", "c")]);
    assert.notEqual(twice[0].iv, twice[1].iv);
    assert.notEqual(twice[0].data, twice[1].data);
    assert.equal(twice[0].data.length, 2 * (2 + 16));

    // A challenge answer without a challenge sends nothing further.
    await env.double.answer("/api/always-on/challenge", { view: { step: "done", lock: { state: "open" } } });
    const count = (await env.double.requests()).length;
    const note = await withModule(env.page, async (m, p) => {
      await m.sendPassword(p);
      return m.S.alwaysOnNote;
    }, PASSWORD);
    assert.equal(note, "Pelmora couldn't send that safely, so nothing was changed. Close this window and open it again.");
    const after = (await env.double.requests()).slice(count).map((r) => r.path);
    assert.deepEqual(after, ["/api/always-on/challenge"]);
  });
});

test("a desktop finish is believed only after a Launch with a matching start-at-login result", async () => {
  const checks = ["reachability", "data", "workspace", "keyring"].map((id) => ({ id, status: "passed", code: "ok", message: "Fine.", details: {} }));
  const base = {
    flow: "desktop-v1",
    platform: { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" },
    checks,
    startup: { supported: true, requested: false, enabled: false },
  };
  const ready = { ...base, step: "ready" };
  const done = (startup) => ({ ...base, step: "done", startup });
  // Until the first view has arrived there is none.
  const step = (page) => withModule(page, (m) => [m.S.view?.step, m.S.view?.error?.message ?? null, m.S.launchOutcomeUnknown]);
  await withWizard(
    async (env) => {
      await env.double.set(ready);
      await openWizard(env);
      await until(async () => (await step(env.page))[0] === "ready", "the ready step");

      // A finish that no Launch asked for.
      await env.double.answer("/api/state", { view: done({ supported: true, requested: false, enabled: false }) });
      await withModule(env.page, (m) => m.call("GET", "/api/state"));
      assert.deepEqual(await step(env.page), [
        "ready",
        "Setup completion was not confirmed by an explicit Launch. Press Launch to continue.",
        false,
      ]);

      // Launch with the choice on, answered with the registration off.
      await env.double.answer("/api/launch", { view: done({ supported: true, requested: true, enabled: false }) });
      await withModule(env.page, (m) => m.call("POST", "/api/launch", { startAtLogin: true }));
      assert.deepEqual(await step(env.page), [
        "ready",
        "Requested startup registration could not be confirmed. Check the startup choice and status before trying again.",
        false,
      ]);

      // A Launch whose answer never comes: unconfirmed until the status check completes it.
      await env.double.answer("/api/launch", { status: 500, view: {} });
      await withModule(env.page, (m) => m.call("POST", "/api/launch", { startAtLogin: true }));
      const [, message, unknown] = await step(env.page);
      assert.equal(message, "Pelmora could not confirm the Launch result. Startup registration may have changed. Check status before trying again.");
      assert.equal(unknown, true);
      await env.double.answer("/api/state", { view: done({ supported: true, requested: true, enabled: true }) });
      await withModule(env.page, (m) => m.call("GET", "/api/state"));
      assert.deepEqual(await step(env.page), ["done", null, false]);
    },
    { expected: [/answer 500/, /console error/] },
  );
});

test("desktop views that fail their check name the fault", async () => {
  await withWizard(async (env) => {
    await openWizard(env, { clock: false });
    await shown(env.page, () => true, "the page");
    const checks = ["reachability", "data", "workspace", "keyring"].map((id) => ({ id, status: "passed", code: "ok", message: "Fine.", details: {} }));
    const good = {
      flow: "desktop-v1",
      step: "ready",
      platform: { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" },
      checks,
      startup: { supported: true, requested: false, enabled: false },
    };
    const cases = [
      [good, null],
      [{ ...good, platform: { ...good.platform, extra: 1 } }, "Pelmora setup did not report a recognized desktop platform."],
      [{ ...good, platform: { ...good.platform, os: "darwin" } }, "This platform and package combination has not been qualified for this setup flow."],
      [{ ...good, checks: checks.slice(0, 3) }, "Pelmora setup has not confirmed all required checks."],
      [{ ...good, checks: checks.slice(0, 3), waiting: true }, null],
      [{ ...good, checks: [...checks.slice(0, 3), checks[0]] }, "Pelmora setup reported an unknown check result."],
      [{ ...good, startup: { ...good.startup, requested: "no" } }, "Pelmora setup did not report a valid startup status."],
      [{ ...good, step: "activation", activationPhase: "signin", signin: { user_code: "AB", verification_uri: "u", interval: 0.5 } }, "Pelmora setup did not report a valid sign-in code and address."],
      [{ ...good, step: "activation", activationPhase: "later" }, "Pelmora setup reported an unknown activation phase."],
      [{ ...good, step: "done", error: { code: "x", message: "y" } }, "Pelmora setup reported a completion with an unresolved error."],
      [{ ...good, step: "nowhere" }, "Pelmora setup reported an unknown setup state."],
    ];
    const got = await withModule(env.page, (m, all) => all.map(([v]) => m.desktopProblem(v)), cases);
    assert.deepEqual(got, cases.map(([, message]) => message));
  });
});
