// The wizard page's client over time, in headless Chromium against the wizard-service double: the
// back-off, the deadlines, the question on each return of the window, the flow latch and the press
// queue. The browser's clock is paused and driven by the tests.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  FAILED_REQUESTS,
  NOT_READY,
  comeBack,
  openWizard,
  press,
  show,
  shown,
  untrusted,
  until,
  withModule,
  withWizard,
} from "./wizard_support.mjs";

const STILL_WORKING =
  "Pelmora is still working on that. It can take a few minutes. This page keeps checking by itself.";
const NO_HEAR_BACK =
  "Pelmora didn't hear back from starting this computer fresh. It may still be working. This page keeps checking by itself.";
const FLOW_CHANGED =
  "Pelmora setup changed this window’s setup contract. Close setup and reopen it from Pelmora. No completion was confirmed.";
const SIGNIN_VIEW = { step: "signin" };
const TOOLS_VIEW = {
  step: "tools",
  tools: [
    { id: "a", label: "Alpha", status: "ready_to_connect", message: "" },
    { id: "b", label: "Beta", status: "not_installed", message: "" },
  ],
};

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

// The window as the shell hides and shows it: the document turns hidden and the window loses the
// focus; shown again, it turns visible and gets the focus back. Headless Chromium keeps its one
// page visible, so the document's visibility is given here.
const leave = (page) =>
  page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    window.dispatchEvent(new Event("blur"));
    document.dispatchEvent(new Event("visibilitychange"));
  });
const back = (page) =>
  page.evaluate(() => {
    delete document.hidden;
    delete document.visibilityState;
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("focus"));
  });

test("each return of the window asks for the state once and ends on the latest answer", async () => {
  const DONE = { step: "done", lock: { state: "open" } };
  const LOCKED = { step: "done", lock: { state: "locked", reason: "signed_out" } };
  const finished = (s) => s.title === "You're all set";
  const locked = (s) => s.title === "You're signed out" && s.buttons.length === 1 && s.buttons[0].label === "Sign in";
  await withWizard(async (env) => {
    await env.double.set(DONE);
    await openWizard(env);
    await shown(env.page, finished, "the finished screen");
    // Counted where they arrive: the double records a request before it answers, so a question
    // whose answer the page has drawn is in its record (the browser's own report of a request
    // reaches the test on another channel, on a busy machine well after the page has drawn it).
    const states = async () => (await env.double.requests()).filter((r) => r.path === "/api/state").length;
    const asked = async (n) => {
      await until(async () => (await states()) >= n, `question ${n}`);
      assert.equal(await states(), n);
    };

    // Locked while the window was away: shown again, it asks once and draws the lock screen, although
    // focus and visibility both say it is back; nothing more follows by itself.
    await env.double.set(LOCKED);
    await leave(env.page);
    await back(env.page);
    await shown(env.page, locked, "the lock screen");
    await env.page.clock.runFor(60_000);
    await asked(2);
    // The finished screen asked for the memory settings on its clock's next turn: that question
    // went out just now and holds the page busy. A return while it is out would wait for it on the
    // page's stopped clock, and its answer, not the state's, would draw the next screen.
    await until(
      async () => (await env.double.requests()).some((r) => r.path === "/api/memory") && (await show(env.page)).busy === "false",
      "the memory settings' answer",
    );

    // Focus alone counts (a web view that never marks a hidden page hidden).
    await env.double.set(DONE);
    await env.page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await env.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await shown(env.page, finished, "the finished screen again");
    await asked(3);

    // Shown while its question is out, and left and shown again before the answer: that answer is
    // drawn, then the page asks again and ends on the lock.
    await env.double.answer("/api/state", { view: DONE, held: true });
    await env.double.set(LOCKED);
    await leave(env.page);
    await back(env.page);
    await until(async () => (await states()) === 4, "the question of the return");
    await leave(env.page);
    await back(env.page);
    await env.double.send({ cmd: "release" });
    await shown(env.page, locked, "the lock screen after the second question");
    await asked(5);

    // An answer that comes while the window is hidden is drawn there; the next showing asks again.
    await env.double.set(DONE);
    await leave(env.page);
    await back(env.page);
    await shown(env.page, finished, "the finished screen");
    await asked(6);
    await env.double.answer("/api/state", { view: LOCKED, held: true });
    await leave(env.page);
    await back(env.page);
    await until(async () => (await states()) === 7, "the question of the next return");
    await leave(env.page);
    await env.double.send({ cmd: "release" });
    await shown(env.page, locked, "the answer drawn while hidden");
    await back(env.page);
    await shown(env.page, finished, "the state asked for on the next showing");
    await asked(8);

    // Shown and hidden at once: the question still goes, and its answer is what stays.
    await env.double.set(LOCKED);
    await back(env.page);
    await leave(env.page);
    await shown(env.page, locked, "the answer to the short showing");
    await asked(9);
  });
});

test("the shell's call after it told the service something asks for the state at once, the window still shown", async () => {
  const DONE = { step: "done", lock: { state: "open" } };
  const LOCKED = { step: "done", lock: { state: "locked", reason: "signed_out" } };
  await withWizard(async (env) => {
    await env.double.set(DONE);
    await openWizard(env);
    await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    const states = async () => (await env.double.requests()).filter((r) => r.path === "/api/state").length;
    const before = await states();
    await env.double.set(LOCKED);
    await env.page.evaluate(() => window.__pelmoraAskState());
    await shown(env.page, (s) => s.title === "You're signed out", "the lock screen");
    assert.equal(await states(), before + 1);
  });
});

test("a press while the return's question is out is sent once after it; the person's own request dims the controls", async () => {
  const PLATFORM = { os: "linux", arch: "x64", packageType: "deb", displayName: "Debian" };
  const check = (id) => ({ id, status: "passed", code: "ok", message: id + " measured.", details: {} });
  const desktop = (step) => ({
    flow: "desktop-v1",
    step,
    platform: PLATFORM,
    checks: ["reachability", "data", "workspace", "keyring"].map(check),
    startup: { supported: true, requested: false, enabled: false },
    lock: { state: "open", since: 1 },
  });
  const live = (s) => s.actions.length > 0 && s.actions.every((b) => !b.disabled);
  await withWizard(async (env) => {
    await env.double.set(desktop("welcome"));
    await openWizard(env);
    await shown(env.page, (s) => s.title === "Your next move. Starts here." && live(s), "the welcome screen");
    const paths = async () => (await env.double.requests()).map((r) => r.path);

    // The window comes back and its question waits for its answer: the controls stay live, and
    // "Get started", pressed twice meanwhile, is held.
    await env.double.answer("/api/state", { view: desktop("welcome"), held: true });
    await leave(env.page);
    await back(env.page);
    await until(async () => (await paths()).length === 2, "the return's question");
    const asking = await show(env.page);
    assert.equal(asking.busy, "true");
    assert.ok(live(asking), JSON.stringify(asking.actions));
    await press(env.page, "Get started");
    await press(env.page, "Get started");

    // Answered, the held press goes once; the person's own request dims every control while it is
    // out, so a press then sends nothing.
    await env.double.answer("/api/setup/advance", { view: desktop("checks"), held: true });
    await env.double.send({ cmd: "release" });
    await until(async () => {
      if ((await paths()).length === 3) return true;
      if ((await show(env.page)).busy === "false") await env.page.clock.runFor(100);
      return false;
    }, "the held press");
    const pressed = await show(env.page);
    assert.equal(pressed.busy, "true");
    assert.ok(pressed.actions.every((b) => b.disabled), JSON.stringify(pressed.actions));
    await press(env.page, "Cancel");
    await env.double.send({ cmd: "release" });
    await shown(env.page, (s) => s.title === "A few checks. A clear start.", "the checks screen");
    await env.page.clock.runFor(1000);
    assert.deepEqual(await paths(), ["/api/state", "/api/state", "/api/setup/advance"]);
  });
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

test("a page stopped by a change of flow loads afresh when its window is closed and reopened", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "signin", signin: { user_code: "ABCD", verification_uri: "https://x.example/", interval: 5 } });
    const { sent } = await openWizard(env);
    await shown(env.page, (s) => s.title === "Sign in to Pelmora", "the legacy sign-in");
    await env.double.set({ step: "tools", flow: "desktop-v1" });
    await env.page.clock.runFor(5000);
    await shown(env.page, (s) => s.error === FLOW_CHANGED, "the flow-change text");

    // Closed and reopened, the window shows a page loaded again, which asks and latches afresh.
    const count = sent.length;
    await env.double.set(TOOLS_VIEW);
    await leave(env.page);
    const loaded = env.page.waitForEvent("load");
    await back(env.page);
    await loaded;
    const seen = await shown(env.page, (s) => s.title === "Connect Alpha", "the tools view in a page loaded afresh");
    assert.equal(seen.error, "");
    assert.deepEqual(sent.slice(count).map((r) => r.path), ["/api/state"]);
    assert.equal(await withModule(env.page, (m) => m.S.flowError), null);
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
    // Each held press waits on the page's clock for the request before it to end: the clock moves
    // only while no request is out, however long the requests take on a busy machine.
    await until(async () => {
      if ((await env.double.requests()).length >= 4) return true;
      if ((await show(env.page)).busy === "false") await env.page.clock.runFor(100);
      return false;
    }, "the held presses");
    assert.equal((await env.double.requests()).length, 4);
    await env.page.clock.runFor(1000);
    const paths = (await env.double.requests()).map((r) => r.path);
    assert.deepEqual(paths, ["/api/state", "/api/signin/open", "/api/signin/start", "/api/signin/open"]);
  });
});
