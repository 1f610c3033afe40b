// The status pages and the microphone indicator in headless Chromium under the real policy.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot, withPages } from "./harness.mjs";

const BLOCK = {
  "/loading.html": { heading: null, paragraphs: ["Starting Pelmora…"], retry: false },
  "/checking.html": {
    heading: null,
    paragraphs: [
      "Starting Pelmora… checking its files.",
      "After a restart this can take a few minutes. Pelmora starts by itself when the check is done.",
    ],
    retry: false,
  },
  "/check-failed.html": {
    heading: "Pelmora files failed their check",
    paragraphs: [
      "Nothing from them has been started. Pelmora also couldn\u2019t save the note that opens setup to repair them: the disk may be full. Free some space, then quit Pelmora from the tray menu and open it again.",
    ],
    retry: false,
  },
  "/port-taken.html": {
    heading: "Pelmora can't confirm the service on its port",
    paragraphs: [
      "Another program may be using it, or Pelmora needs a restart. Pelmora keeps checking and opens by itself as soon as the service on its port proves it is Pelmora.",
      "Still stuck? Choose Quit from the Pelmora tray menu, then open Pelmora again.",
    ],
    bold: "Quit",
    retry: true,
  },
  "/recovery.html": {
    heading: "Can't verify this computer",
    paragraphs: [
      "Pelmora can't confirm that this computer is set up and allowed to run, so it stays closed. Check your internet connection. Pelmora keeps trying and opens by itself as soon as it can confirm.",
      "Still stuck? Use Setup wizard… from the Pelmora tray menu.",
    ],
    bold: "Setup wizard…",
    retry: true,
  },
};

// What a person sees, read back from the rendered page.
function readPage() {
  const box = (element) => element.getBoundingClientRect();
  const content = document.body.firstElementChild;
  const r = box(content);
  const style = getComputedStyle(document.body);
  return {
    title: document.title,
    lang: document.documentElement.getAttribute("lang"),
    scripts: document.scripts.length,
    heading: document.querySelector("h1")?.textContent ?? null,
    paragraphs: [...document.querySelectorAll("p")].map((p) => p.textContent),
    bold: [...document.querySelectorAll("b")].map((b) => b.textContent),
    buttons: [...document.querySelectorAll("button")].map((b) => b.textContent),
    refresh: document.querySelector('meta[http-equiv="refresh"]')?.content ?? null,
    background: style.backgroundColor,
    color: style.color,
    centre: [r.left + r.width / 2, r.top + r.height / 2],
    window: [innerWidth, innerHeight],
    nonce: document.querySelector("style")?.nonce ?? null,
  };
}

test("each status page renders its texts, centred and dark, under the real policy", async () => {
  await withPages(async ({ origin, page }) => {
    for (const [key, want] of Object.entries(BLOCK)) {
      const response = await page.goto(origin + key);
      const policy = response.headers()["content-security-policy"];
      const seen = await page.evaluate(readPage);
      assert.equal(seen.title, "Pelmora", key);
      assert.equal(seen.lang, null, key);
      assert.equal(seen.scripts, 0, key);
      assert.equal(seen.heading, want.heading, key);
      assert.deepEqual(seen.paragraphs, want.paragraphs, key);
      assert.deepEqual(seen.bold, want.bold ? [want.bold] : [], key);
      assert.deepEqual(seen.buttons, want.retry ? ["Retry"] : [], key);
      assert.equal(seen.refresh, want.retry ? "10" : null, key);
      // The style element applied (its nonce matched the header), so the page is dark.
      assert.equal(seen.background, "rgb(1, 6, 12)", key);
      assert.equal(seen.color, "rgb(204, 255, 238)", key);
      assert.match(policy, new RegExp(`style-src 'self' 'unsafe-inline' 'nonce-\\d+'(;|$)`), key);
      for (const axis of [0, 1]) {
        assert.ok(Math.abs(seen.centre[axis] - seen.window[axis] / 2) <= 1, `${key} centred`);
      }
      if (key === "/loading.html") await saveScreenshot(page, "loading.png");
    }
  });
});

// Lets the browser's own clock run `ms` milliseconds ahead without waiting for them.
async function advanceBrowserTime(cdp, ms) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    cdp.once("Emulation.virtualTimeBudgetExpired", resolve);
    timer = setTimeout(() => reject(new Error(`the browser's clock did not run ${ms} ms ahead`)), 20_000);
  });
  await cdp.send("Emulation.setVirtualTimePolicy", { policy: "advance", budget: ms });
  await expired.finally(() => clearTimeout(timer));
}

test("recovery and port-taken reload every 10 seconds and at once on Retry; the others never", async () => {
  const pages = {
    "/recovery.html": true,
    "/port-taken.html": true,
    "/loading.html": false,
    "/check-failed.html": false,
    "/checking.html": false,
  };
  // One browser; each page in a tab of its own, with its own clock. A tab whose clock has run
  // ahead stays paused, so it is left open until the browser closes.
  await withPages(async ({ origin, context }) => {
    for (const [key, reloads] of Object.entries(pages)) {
      const page = await context.newPage();
      await page.goto(origin + key);
      const cdp = await context.newCDPSession(page);
      // The browser's clock pauses once each budget is spent, so a new document starts but does
      // not finish loading: count navigations of the main frame.
      const loads = [];
      const main = (frame) => frame === page.mainFrame();
      page.on("framenavigated", (frame) => main(frame) && loads.push(frame.url()));
      await advanceBrowserTime(cdp, 9_500);
      assert.deepEqual(loads, [], `${key} before 10 s`);
      const reloaded = reloads ? page.waitForEvent("framenavigated", main) : null;
      await advanceBrowserTime(cdp, reloads ? 1_000 : 60_000);
      await reloaded;
      assert.equal(loads.length, reloads ? 1 : 0, `${key} after 10 s`);
      if (reloads) assert.equal(new URL(loads[0]).pathname, key);
    }
    for (const key of ["/recovery.html", "/port-taken.html"]) {
      const page = await context.newPage();
      const first = await page.goto(origin + key);
      // The new document's own load: the answer alone may come before it replaces the old one,
      // which had reached its load already.
      const [again] = await Promise.all([
        page.waitForResponse((r) => new URL(r.url()).pathname === key),
        page.waitForEvent("load"),
        page.getByRole("button", { name: "Retry" }).click(),
      ]);
      assert.equal(again.status(), 200);
      assert.equal(new URL(page.url()).pathname, key);
      // A new load of the page, with a new style nonce.
      const nonce = (r) => r.headers()["content-security-policy"].match(/'nonce-(\d+)'/)[1];
      assert.notEqual(nonce(again), nonce(first));
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
                   "rgb(1, 6, 12)");
    }
  });
});

test("the microphone indicator fills its small window in red with its icon and text", async () => {
  await withPages(async ({ origin, page }) => {
    await page.setViewportSize({ width: 214, height: 48 });
    await page.goto(origin + "/mic_indicator.html");
    const seen = await page.evaluate(() => {
      const status = document.querySelector('[role="status"]');
      const icon = status.querySelector("svg");
      const r = status.getBoundingClientRect();
      const i = icon.getBoundingClientRect();
      return {
        title: document.title,
        lang: document.documentElement.lang,
        scripts: document.scripts.length,
        live: status.getAttribute("aria-live"),
        label: status.getAttribute("aria-label"),
        text: status.textContent.trim(),
        iconHidden: icon.getAttribute("aria-hidden"),
        icon: [i.width, i.height],
        viewBox: icon.getAttribute("viewBox"),
        status: [r.left, r.top, r.width, r.height],
        page: getComputedStyle(document.body).backgroundColor,
        fill: getComputedStyle(status).backgroundColor,
        color: getComputedStyle(status).color,
        weight: getComputedStyle(status).fontWeight,
        scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      };
    });
    assert.equal(seen.title, "Microphone active");
    assert.equal(seen.lang, "en");
    assert.equal(seen.scripts, 0);
    assert.equal(seen.live, "polite");
    assert.equal(seen.label, "Microphone on.");
    assert.equal(seen.text, "Microphone on");
    assert.equal(seen.iconHidden, "true");
    assert.deepEqual(seen.icon, [18, 18]);
    assert.equal(seen.viewBox, "0 0 24 24");
    assert.equal(seen.page, "rgb(180, 35, 24)");
    assert.equal(seen.fill, "rgb(180, 35, 24)");
    assert.equal(seen.color, "rgb(255, 255, 255)");
    assert.equal(seen.weight, "600");
    // Inside the 3 px edge, at least 38 px high, and nothing spills out of the window.
    assert.deepEqual(seen.status.slice(0, 3), [3, seen.status[1], 208]);
    assert.ok(seen.status[3] >= 38);
    assert.deepEqual(seen.scroll, [214, 48]);
    await saveScreenshot(page, "mic_indicator.png");
  });
});
