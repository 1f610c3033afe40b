// The wizard page's client in headless Chromium against the wizard-service double: signing and
// proof, trust, the clock retry, failures and the back-off, deadlines, the flow latch, the press
// queue and the sealed password. The page runs under its real policy with the shell's own
// wizard-secret script; the browser's clock is paused and driven by the tests.
import assert from "node:assert/strict";
import { createDecipheriv, createHash, createHmac } from "node:crypto";
import { test } from "node:test";

import { FAILED_REQUESTS, SECRET, comeBack, openWizard, press, show, shown, until, withModule, withWizard } from "./wizard_support.mjs";

const REQUEST_LABEL = "pelmora-wizard-req-v1";
const UNAUTH =
  "This window can't prove it belongs to Pelmora, or Pelmora setup can't prove it is Pelmora's own, so nothing was trusted. Close this window and open Setup wizard from the Pelmora tray menu.";
const NOT_READY = "Pelmora setup isn't ready yet. This page keeps checking by itself. Nothing has been changed.";
const STILL_WORKING =
  "Pelmora is still working on that. It can take a few minutes. This page keeps checking by itself.";
const NO_HEAR_BACK =
  "Pelmora didn't hear back from starting this computer fresh. It may still be working. This page keeps checking by itself.";
const FLOW_CHANGED =
  "Pelmora setup changed this window’s setup contract. Close setup and reopen it from Pelmora. No completion was confirmed.";

const TOOLS_VIEW = {
  step: "tools",
  tools: [
    { id: "a", label: "Alpha", status: "ready_to_connect", message: "" },
    { id: "b", label: "Beta", status: "not_installed", message: "" },
  ],
};
const SIGNIN_VIEW = { step: "signin" };
const untrusted = (seen) => seen.title === "Can't trust Pelmora setup" && seen.error === UNAUTH;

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

test("a clock refusal is retried once on the service's clock; a second one, or a bad one, is untrusted", async () => {
  // The service's clock runs an hour ahead: every first attempt is refused, every retry passes.
  await withWizard(
    async (env) => {
      await env.double.set(SIGNIN_VIEW);
      const { start } = await openWizard(env);
      await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the sign-in screen");
      await press(env.page, "Sign in");
      await shown(env.page, (s) => s.body.includes("KQ7M-2XWD"), "the sign-in code");
      const [refused, retried, refusedAgain, retriedAgain] = await env.double.requests();
      assert.equal(refused.answered, "clock");
      assert.equal(refused.ts, String(start));
      assert.equal(retried.path, "/api/state");
      assert.equal(retried.ts, String(refused.clock_now));
      assert.notEqual(retried.nonce, refused.nonce);
      assert.ok(retried.ts_ok && retried.nonce_fresh && retried.mac_ok);
      // The next request starts from the page's own clock again.
      assert.equal(refusedAgain.path, "/api/signin/start");
      assert.equal(refusedAgain.ts, String(start));
      assert.equal(retriedAgain.ts, String(refusedAgain.clock_now));
    },
    { config: { skew_ms: 3_600_000, window_ms: 300_000 }, expected: [/answer 401/, /console error/] },
  );

  for (const [name, entries, attempts] of [
    ["two refusals", [{ fault: "clock" }, { fault: "clock" }], 2],
    ["a refusal whose now is not an integer", [{ fault: "clock", now_json: "1.5" }], 1],
    ["a refusal whose now is too large", [{ fault: "clock", now_json: "9007199254740992" }], 1],
    ["a proven 401 that is not JSON", [{ fault: "not_json", status: 401 }], 1],
    ["a proven 401 that is no refusal", [{ status: 401, view: { error: "unauthorised" } }], 1],
  ]) {
    await withWizard(
      async (env) => {
        await env.double.answer("/api/state", ...entries);
        await openWizard(env);
        await shown(env.page, untrusted, "the untrusted view after " + name);
        assert.equal((await env.double.requests()).length, attempts, name);
      },
      { expected: [/answer 401/, /console error/] },
    );
  }
});

test("answers without a proof the page can read are untrusted; a proven non-JSON answer is a failure", async () => {
  const body = { step: "signin" };
  for (const [fault, extra, outcome] of [
    ["good", {}, "trusted"],
    ["huge", { size: 300_000 }, "trusted"],
    ["dup_mac", { first: "both" }, "untrusted"],
    ["no_expose", {}, "untrusted"],
    ["no_mac", {}, "untrusted"],
    ["wrong_mac", {}, "untrusted"],
    ["forged", {}, "untrusted"],
    ["upper_mac", {}, "untrusted"],
    ["not_json", {}, "failed"],
  ]) {
    await withWizard(async (env) => {
      await env.double.answer("/api/state", { fault, view: body, ...extra });
      await openWizard(env);
      const seen = await shown(env.page, (s) => s.title !== "Setting up Pelmora", fault);
      if (outcome === "trusted") assert.equal(seen.title, "Sign in to Pelmora", fault);
      if (outcome === "untrusted") assert.ok(untrusted(seen), fault + ": " + JSON.stringify(seen));
      if (outcome === "failed") {
        assert.equal(seen.title, "Getting Pelmora setup ready", fault);
        assert.equal(seen.error, NOT_READY, fault);
      }
    });
  }
});

// Drives the back-off: each failed state request is followed by the next after the given wait.
async function expectBackOff(page, sent, waits) {
  for (const wait of waits) {
    const before = sent.length;
    await shown(page, () => true, "the end of a request");
    await page.clock.runFor(wait);
    await until(() => sent.length === before + 1, `a request ${wait} ms later`);
    assert.equal(sent.at(-1).path, "/api/state");
    assert.equal(sent.at(-1).ts - sent.at(-2).ts, wait);
  }
}

test("a service that is down or answers 500 is asked again after 1, 2, 4, 8, 15, 15 s, and a usable answer resets that", async () => {
  for (const cause of ["down", "500"]) {
    await withWizard(
      async (env) => {
        const fail = async () => {
          if (cause === "down") await env.double.send({ cmd: "down" });
          else await env.double.answer("*", ...Array(7).fill({ status: 500, view: { error: "boom" } }));
        };
        const mend = async () => {
          if (cause === "down") await env.double.send({ cmd: "up" });
          else await env.double.send({ cmd: "answer", route: "*", entries: [] });
        };
        await env.double.set(SIGNIN_VIEW);
        await fail();
        const { sent } = await openWizard(env);
        const first = await shown(env.page, (s) => s.error !== "", "the service-down view");
        assert.equal(first.title, "Getting Pelmora setup ready");
        assert.equal(first.error, NOT_READY);
        assert.deepEqual(first.buttons, [{ label: "Retry", primary: true, disabled: false }]);
        assert.deepEqual(first.steps[0], ["Account", "current"]);
        await expectBackOff(env.page, sent, [1000, 2000, 4000, 8000, 15000, 15000]);
        if (cause === "down") {
          await mend();
          await shown(env.page, () => true, "the end of a request");
          await env.page.clock.runFor(15000);
        } else {
          // Seven failures were queued; one more request and the state answers again.
          await shown(env.page, () => true, "the end of a request");
          await env.page.clock.runFor(15000);
        }
        await shown(env.page, (s) => s.title === "Sign in to Pelmora" && s.error === "", "the service's view");
        // The next outage starts again at 1 s.
        await fail();
        await press(env.page, "Sign in");
        await shown(env.page, (s) => s.error === NOT_READY, "the service-down view on the sign-in step");
        await expectBackOff(env.page, sent, [1000, 2000]);
      },
      { expected: cause === "down" ? FAILED_REQUESTS : [/answer 500/, /console error/] },
    );
  }
});

test("each route has its deadline and a request that outlives it says so", async () => {
  const tools = { step: "tools", tools: [{ id: "a", label: "Alpha", status: "ready_to_connect", message: "" }] };
  for (const [view, route, button, deadline, text] of [
    [tools, "/api/tools/connect", "Connect Alpha · Test connection", 330_000, STILL_WORKING],
    [{ step: "revoked" }, "/api/set-up-again", "Set up again", 900_000, NO_HEAR_BACK],
    [SIGNIN_VIEW, "/api/signin/start", "Sign in", 90_000, STILL_WORKING],
  ]) {
    await withWizard(async (env) => {
      await env.double.set(view);
      await env.double.answer(route, { fault: "hang" });
      await openWizard(env);
      await shown(env.page, (s) => s.buttons.some((b) => b.label === button), button);
      await press(env.page, button);
      await until(async () => (await env.double.requests()).some((r) => r.path === route), route);
      if (route === "/api/tools/connect") assert.equal((await show(env.page)).notice, "Testing the tool… this can take a minute.");
      await env.page.clock.runFor(deadline - 1);
      assert.equal((await show(env.page)).busy, "true", route + " gave up early");
      await env.page.clock.runFor(1);
      const seen = await shown(env.page, (s) => s.error !== "", route + " timing out");
      assert.equal(seen.error, text, route);
    });
  }
  // Starting fresh says it did not hear back whatever made it fail.
  await withWizard(
    async (env) => {
      await env.double.set({ step: "revoked" });
      await env.double.answer("/api/set-up-again", { status: 500, view: {} });
      await openWizard(env);
      await shown(env.page, (s) => s.title === "This computer was removed", "the revoked screen");
      await press(env.page, "Set up again");
      assert.equal((await shown(env.page, (s) => s.error !== "", "the failure")).error, NO_HEAR_BACK);
    },
    { expected: [/answer 500/, /console error/] },
  );
});

test("untrusted, the page asks once per return of the window and carries on from the last trusted view", async () => {
  await withWizard(
    async (env) => {
      await env.double.set(TOOLS_VIEW);
      const { sent } = await openWizard(env);
      await shown(env.page, (s) => s.title === "Connect Alpha", "the tools screen");
      await env.double.answer("/api/tools/detect", { fault: "forged" });
      await press(env.page, "Check again");
      await shown(env.page, untrusted, "the untrusted view");
      // Nothing asks by itself while untrusted.
      await env.page.clock.runFor(120_000);
      assert.equal(sent.length, 2);

      // Focus and visibility together: one signed question, also when it is not believed either.
      await env.double.answer("/api/state", { fault: "wrong_mac" });
      await comeBack(env.page);
      await until(() => sent.length === 3, "the recheck");
      await shown(env.page, untrusted, "still untrusted");
      for (let i = 0; i < 3; i++) await env.page.clock.runFor(100);
      await shown(env.page, untrusted, "still untrusted");
      assert.equal(sent.length, 3);

      // The recheck's proven 500 shows that the trusted view came back first: the failure keeps
      // the tools step.
      await env.double.answer("/api/state", { status: 500, view: {} });
      await comeBack(env.page);
      const failed = await shown(env.page, (s) => s.error === NOT_READY, "the failure on the tools step");
      assert.equal(failed.title, "Connect Alpha");
      assert.deepEqual(sent.map((r) => r.path), ["/api/state", "/api/tools/detect", "/api/state", "/api/state"]);
      await env.page.clock.runFor(1000);
      await shown(env.page, (s) => s.title === "Connect Alpha" && s.error === "", "the tools view again");
      assert.equal(sent.length, 5);
    },
    { expected: [/answer 500/, /console error/] },
  );
});

test("the first answer latches the flow; a different one later stops the page for good", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "signin", signin: { user_code: "ABCD", verification_uri: "https://x.example/", interval: 5 } });
    const { sent } = await openWizard(env);
    await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the legacy sign-in");
    await env.double.set({ step: "welcome", flow: "desktop-v1" });
    await env.page.clock.runFor(5000); // the sign-in poll brings the other flow
    const seen = await shown(env.page, (s) => s.title === "Setup unavailable", "the flow-change text");
    assert.equal(seen.error, FLOW_CHANGED);
    assert.equal(seen.flow, "desktop-v1");
    assert.deepEqual(seen.buttons, []);
    const count = sent.length;
    await env.page.clock.runFor(120_000);
    await comeBack(env.page);
    await withModule(env.page, (m) => m.call("GET", "/api/state"));
    await env.page.clock.runFor(1000);
    assert.equal(sent.length, count);
  });

  // An unrecognised first flow latches nothing.
  await withWizard(async (env) => {
    await env.double.set({ step: "signin", flow: "x" });
    await openWizard(env);
    const seen = await shown(env.page, (s) => s.title === "Setup unavailable", "the unknown flow");
    assert.equal(seen.error, "Pelmora setup reported an unknown setup state or flow.");
    await env.double.set(SIGNIN_VIEW);
    await withModule(env.page, (m) => m.call("GET", "/api/state"));
    await shown(env.page, (s) => s.title === "Sign in to Pelmora" && s.flow === "legacy", "the legacy view");
  });
});

test("presses made while a request runs are held, one per button, and run in turn afterwards", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "signin", signin: { user_code: "ABCD", verification_uri: "https://x.example/", interval: 5 } });
    await openWizard(env);
    await shown(env.page, (s) => s.buttons.length === 2, "the sign-in code screen");
    await env.double.answer("/api/signin/open", { held: true });
    await press(env.page, "Open the sign-in page again");
    await until(async () => (await env.double.requests()).length === 2, "the held request");
    await press(env.page, "Get a new code");
    await press(env.page, "Get a new code");
    await press(env.page, "Open the sign-in page again");
    await press(env.page, "Get a new code");
    await env.double.send({ cmd: "release" });
    await until(async () => (await show(env.page)).busy === "false", "the end of the request");
    for (let i = 0; i < 5; i++) await env.page.clock.runFor(100);
    await until(async () => (await env.double.requests()).length === 4, "the held presses");
    await env.page.clock.runFor(1000);
    const paths = (await env.double.requests()).map((r) => r.path);
    assert.deepEqual(paths, ["/api/state", "/api/signin/open", "/api/signin/start", "/api/signin/open"]);
  });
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
  const step = (page) => withModule(page, (m) => [m.S.view.step, m.S.view.error?.message ?? null, m.S.launchOutcomeUnknown]);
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
