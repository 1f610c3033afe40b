// The profile review page in headless Chromium: its review module wired to the page, with small
// fixtures of its own, under the program-wide policy and the page's own.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot, withPages } from "./harness.mjs";

const PAGE = "/profile-intake/index.html";
const READY = "Paste only context you want to review locally.";
const CHANGED = "Draft changed. Review again before selecting any memory to save.";
const LOCAL_ONLY =
  "Local draft only. Saving requires a reviewed selection and an authorized project connection.";
const TOO_LONG = "Enter a profile of at most 4096 UTF-8 bytes.";

function read(page) {
  return page.evaluate(() => ({
    count: document.getElementById("byte-count").textContent,
    status: document.getElementById("status").textContent,
    preview: document.getElementById("preview").textContent,
    previewElements: document.getElementById("preview").childElementCount,
    text: document.getElementById("profile").value,
    provider: document.getElementById("provider").value,
  }));
}

async function open(page, origin) {
  await page.goto(origin + PAGE);
  await page.waitForFunction(() => document.getElementById("status").textContent !== "");
}

test("the page mounts its review with the empty draft and only its own files", async () => {
  await withPages(async ({ origin, page }) => {
    const requests = [];
    page.on("request", (r) => requests.push(new URL(r.url()).pathname));
    await open(page, origin);
    assert.equal(await page.title(), "Pelmora · Review your AI profile");
    assert.deepEqual(await read(page), {
      count: "0 / 4096 bytes",
      status: READY,
      preview: "",
      previewElements: 0,
      text: "",
      provider: "chatgpt",
    });
    assert.deepEqual(requests.sort(), [
      PAGE,
      "/profile-intake/page.mjs",
      "/profile-intake/review.mjs",
      "/profile-intake/style.css",
    ]);
    const options = await page.$$eval("#provider option", (list) =>
      list.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [["chatgpt", "ChatGPT"], ["claude", "Claude"]]);
    // The page's own policy forbids connecting anywhere, so even its own origin is refused.
    const fetched = await page.evaluate(() => fetch("/loading.html").then(() => "sent", () => "refused"));
    assert.equal(fetched, "refused");
  }, { expected: [/connect-src/, /Refused to connect/] });
});

test("a hostile pasted text is shown as the characters typed, then cleared", async () => {
  await withPages(async ({ origin, page }) => {
    await open(page, origin);
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    await page.fill("#profile", "  " + hostile + "\n");
    assert.deepEqual(await read(page), {
      count: `${Buffer.byteLength(hostile) + 3} / 4096 bytes`,
      status: CHANGED,
      preview: "",
      previewElements: 0,
      text: "  " + hostile + "\n",
      provider: "chatgpt",
    });
    await page.click("#review");
    const seen = await read(page);
    assert.equal(seen.preview, hostile);
    assert.equal(seen.previewElements, 0);
    assert.equal(seen.status, LOCAL_ONLY);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img").count(), 0);
    await saveScreenshot(page, "profile-review.png");

    await page.click("#clear");
    assert.deepEqual(await read(page), {
      count: "0 / 4096 bytes",
      status: "Draft cleared from this page.",
      preview: "",
      previewElements: 0,
      text: "",
      provider: "chatgpt",
    });
  });
});

test("review decides on the trimmed text; the count shows the whole text area", async () => {
  const cases = [
    // [provider, text area, count, status, preview]
    ["claude", "  A current preference.  ", "25 / 4096 bytes", LOCAL_ONLY, "A current preference."],
    ["chatgpt", " " + "é".repeat(2048) + " ", "4098 / 4096 bytes", LOCAL_ONLY, "é".repeat(2048)],
    ["chatgpt", "é".repeat(2048) + "x", "4097 / 4096 bytes", TOO_LONG, ""],
    ["claude", "é".repeat(4096), "8192 / 4096 bytes", TOO_LONG, ""],
    ["chatgpt", " \n\t ", "4 / 4096 bytes", TOO_LONG, ""],
    ["chatgpt", "a\u0000b", "3 / 4096 bytes", TOO_LONG, ""],
    // A text area keeps line ends as line feeds.
    ["claude", "tab\there\r\nnext line", "18 / 4096 bytes", LOCAL_ONLY, "tab\there\nnext line"],
  ];
  await withPages(async ({ origin, page }) => {
    await open(page, origin);
    for (const [provider, text, count, status, preview] of cases) {
      const label = JSON.stringify(text.slice(0, 20));
      // Start from an accepted review, so a refusal must also take the earlier preview away.
      await page.fill("#profile", "Earlier draft.");
      await page.click("#review");
      assert.equal((await read(page)).preview, "Earlier draft.");

      await page.selectOption("#provider", provider);
      await page.fill("#profile", text);
      assert.equal((await read(page)).count, count, label);
      await page.click("#review");
      const seen = await read(page);
      assert.equal(seen.status, status, label);
      assert.equal(seen.preview, preview, label);
    }

    // Changing the source empties the preview and keeps the count.
    await page.fill("#profile", "A preference.");
    await page.click("#review");
    await page.selectOption("#provider", "chatgpt");
    await page.selectOption("#provider", "claude");
    const seen = await read(page);
    assert.equal(seen.preview, "");
    assert.equal(seen.status, CHANGED);
    assert.equal(seen.count, "13 / 4096 bytes");
  });
});

test("the draft is kept nowhere: no browser storage, and a reload loses it", async () => {
  await withPages(async ({ origin, context, page }) => {
    await open(page, origin);
    await page.fill("#profile", "A preference worth keeping only here.");
    await page.click("#review");
    const stored = await page.evaluate(async () => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
      databases: (await indexedDB.databases()).length,
    }));
    assert.deepEqual(stored, { local: 0, session: 0, cookie: "", databases: 0 });
    assert.deepEqual(await context.cookies(), []);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("status").textContent !== "");
    const seen = await read(page);
    assert.equal(seen.text, "");
    assert.equal(seen.preview, "");
    assert.equal(seen.count, "0 / 4096 bytes");
  });
});
