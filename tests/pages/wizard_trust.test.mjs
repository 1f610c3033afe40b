// The wizard page's trust in headless Chromium against the wizard-service double: the one clock
// retry, and answers whose proof the page cannot read. The browser's clock is paused.
import assert from "node:assert/strict";
import { test } from "node:test";

import { NOT_READY, openWizard, press, shown, untrusted, withWizard } from "./wizard_support.mjs";

const SIGNIN_VIEW = { step: "signin" };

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

  // Each case on a fresh load of the page, with the double afresh.
  await withWizard(
    async (env) => {
      let opened = false;
      for (const [name, entries, attempts] of [
        ["two refusals", [{ fault: "clock" }, { fault: "clock" }], 2],
        ["a refusal whose now is not an integer", [{ fault: "clock", now_json: "1.5" }], 1],
        ["a refusal whose now is too large", [{ fault: "clock", now_json: "9007199254740992" }], 1],
        ["a proven 401 that is not JSON", [{ fault: "not_json", status: 401 }], 1],
        ["a proven 401 that is no refusal", [{ status: 401, view: { error: "unauthorised" } }], 1],
      ]) {
        await env.double.reset({});
        await env.double.answer("/api/state", ...entries);
        if (opened) await env.page.reload();
        else await openWizard(env, { clock: false });
        opened = true;
        await shown(env.page, untrusted, "the untrusted view after " + name);
        assert.equal((await env.double.requests()).length, attempts, name);
      }
    },
    { expected: [/answer 401/, /console error/] },
  );
});

test("answers without a proof the page can read are untrusted; a proven non-JSON answer is a failure", async () => {
  const body = { step: "signin" };
  await withWizard(async (env) => {
    let opened = false;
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
      await env.double.reset({});
      await env.double.answer("/api/state", { fault, view: body, ...extra });
      if (opened) await env.page.reload();
      else await openWizard(env, { clock: false });
      opened = true;
      const seen = await shown(env.page, (s) => s.title !== "Setting up Pelmora", fault);
      if (outcome === "trusted") assert.equal(seen.title, "Sign in to Pelmora", fault);
      if (outcome === "untrusted") assert.ok(untrusted(seen), fault + ": " + JSON.stringify(seen));
      if (outcome === "failed") {
        assert.equal(seen.title, "Getting Pelmora setup ready", fault);
        assert.equal(seen.error, NOT_READY, fault);
      }
    }
  });
});
