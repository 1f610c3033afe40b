// The setup page in headless Chromium as it loads: served from the embedded page table under its
// real policy, with the window shell's real page API over a scripted native side.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  Native, PAGE, READY_TO_FINISH, TWO, UNAVAILABLE, open, press, ready, statusStarts,
  downloads, view, withBridge,
} from "./bootstrap_kit.mjs";
import { saveScreenshot } from "./harness.mjs";

test("the page as it loads: its texts, one inventory call and no download", async () => {
  await withBridge(async ({ origin, fresh }) => {
    const { page, bridge } = await fresh();
    new Native(bridge, [
      { id: "runtime-darwin-arm64-001", size: 1_085_802_926 },
      { id: "runtime-darwin-arm64-002", size: 318_178_252 },
      { id: "runtime-darwin-arm64-003", size: 472_602_127 },
      { id: "runtime-darwin-arm64-004", size: 120_477_931 },
    ]);
    const response = await page.goto(origin + PAGE);
    await statusStarts(page, "Ready");
    assert.deepEqual(await view(page), {
      status: ready("1905 MiB"),
      main: ["Download & set up Pelmora", "enabled"],
      pause: "hidden",
      repair: "hidden",
      bar: null,
      barText: "",
    });
    assert.deepEqual(bridge.commands(), ["component_catalog"]);
    // Both events are listened to, once each.
    assert.deepEqual([...bridge.listeners.keys()].sort(),
                     ["pelmora:component-progress", "pelmora:component-waiting"]);
    const doc = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      headings: [...document.querySelectorAll("h1, h2, h3")].map((h) => h.tagName + " " + h.textContent),
      notes: [...document.querySelectorAll("section")].map((s) => s.getAttribute("aria-label")),
      licence: document.querySelector("details").open,
      accept: document.querySelector(".licence-accept").textContent,
      background: getComputedStyle(document.body).backgroundColor,
      script: [...document.scripts].map((s) => [s.getAttribute("src"), s.defer]),
    }));
    assert.equal(doc.title, "Pelmora · First-run setup");
    assert.equal(doc.lang, "en");
    assert.equal(doc.policy, "connect-src 'self'");
    assert.deepEqual(doc.headings.slice(0, 4), [
      "H1 Set up Pelmora",
      "H2 One setup. Everything you need.",
      "H2 Download and install",
      "H3 What these terms cover",
    ]);
    assert.deepEqual(doc.notes, ["Installation and privacy", "Install Pelmora", "Licence",
                                 "What happens next"]);
    assert.equal(doc.licence, false);
    assert.equal(doc.accept, " I have read and accept the licence below.");
    assert.equal(doc.background, "rgb(12, 19, 33)"); // the nonce'd style element applied
    assert.deepEqual(doc.script, [["bootstrap.js", true]]);
    assert.match(response.headers()["content-security-policy"],
                 /style-src 'self' 'unsafe-inline' 'nonce-\d+'(;|$)/);
    await saveScreenshot(page, "bootstrap.png");

    // The page's own policy keeps it from connecting even to loopback.
    const fetched = await page.evaluate(() =>
      fetch("http://127.0.0.1:9/").then(() => "sent", () => "refused"));
    assert.equal(fetched, "refused");
    assert.deepEqual(bridge.commands(), ["component_catalog"]);

    // Without a page API the page says so and stays inert.
    const bare = await (async () => {
      const p = await page.context().newPage();
      await p.goto(origin + PAGE);
      await statusStarts(p, "No approved");
      await press(p);
      return view(p);
    })();
    assert.deepEqual(bare, {
      status: "No approved setup package: secure desktop bridge unavailable.",
      main: ["Download & set up Pelmora", "disabled"],
      pause: "hidden",
      repair: "hidden",
      bar: null,
      barText: "",
    });
  }, { expected: [/connect-src/, /Refused to connect/] });
});

test("an inventory the page cannot trust disables the button and downloads nothing", async () => {
  const entry = (id, size, verified = false) => ({ id, license: "MIT", size, status: "x", verified });
  const valid = (components, allComplete = false) => ({ allComplete, approved: true, components });
  const NOT_PUBLISHED =
    "No approved setup package is published for this device. Download is disabled.";
  const META = "Approved setup package metadata is invalid. Download is disabled.";
  const SIZE = "Approved setup package size is invalid. Download is disabled.";
  const TRUST = "Unverified setup files: trusted inventory response invalid.";
  const many = Array.from({ length: 65 }, (_, i) => entry(`part-${i}`, 10));
  const cases = [
    ["not approved", { ...valid([entry("a", 10)]), approved: false }, NOT_PUBLISHED],
    ["approved as a text", { ...valid([entry("a", 10)]), approved: "true" }, NOT_PUBLISHED],
    ["empty", valid([]), NOT_PUBLISHED],
    ["65 entries", valid(many), NOT_PUBLISHED],
    ["no list", { allComplete: false, approved: true }, NOT_PUBLISHED],
    ["null", null, NOT_PUBLISHED],
    ["a repeated id", valid([entry("a", 10), entry("a", 10)]), META],
    ["../escape", valid([entry("../escape", 10)]), META],
    ["an id of 65 characters", valid([entry("x".repeat(65), 10)]), META],
    ["an empty id", valid([entry("", 10)]), META],
    ["size 0", valid([entry("a", 0)]), META],
    ["size 1.5", valid([entry("a", 1.5)]), META],
    ["size as a text", valid([entry("a", "10")]), META],
    ["size 2^53", valid([entry("a", 2 ** 53)]), META],
    ["verified as a text", valid([{ ...entry("a", 10), verified: "false" }]), META],
    ["a null entry", valid([entry("a", 10), null]), META],
    ["a sum above 2^53 - 1", valid([entry("a", Number.MAX_SAFE_INTEGER), entry("b", 100)]), SIZE],
    ["allComplete missing", { approved: true, components: [entry("a", 10)] }, TRUST],
    ["allComplete true beside an unverified entry",
     valid([entry("a", 10, true), entry("b", 10, false)], true), TRUST],
  ];
  await withBridge(async ({ origin, fresh }) => {
    for (const [name, answer, text] of cases) {
      const { page, bridge } = await fresh();
      bridge.on("component_catalog", () => answer);
      bridge.on("download_component", () => "Verified download complete.");
      bridge.on("install_runtime", () => ({ runtimeActive: true }));
      await open(page, origin);
      await press(page);
      assert.deepEqual(await view(page), {
        status: text,
        main: ["Download & set up Pelmora", "disabled"],
        pause: "hidden",
        repair: "hidden",
        bar: null,
        barText: "",
      }, name);
      assert.deepEqual(bridge.commands(), ["component_catalog"], name);
      await page.close();
    }

    // An inventory that cannot be read offers repair, and only that refusal does.
    const { page, bridge } = await fresh();
    bridge.on("component_catalog", () => {
      throw "Staged component integrity invalid";
    });
    await open(page, origin);
    assert.deepEqual(await view(page), {
      status: UNAVAILABLE,
      main: ["Download & set up Pelmora", "disabled"],
      pause: "hidden",
      repair: "enabled",
      bar: null,
      barText: "",
    });
  });
});

test("files verified in an earlier run count at load and are not fetched again", async () => {
  await withBridge(async ({ origin, fresh }) => {
    // The first file verified: the bar starts at 100 of 300 and one press fetches the second.
    {
      const { page, bridge } = await fresh();
      new Native(bridge, [{ ...TWO[0], verified: true }, TWO[1]]);
      await open(page, origin);
      assert.deepEqual(await view(page), {
        status: ready("0 MiB"),
        main: ["Resume setup download", "enabled"],
        pause: "hidden",
        repair: "hidden",
        bar: [100, 300],
        barText: "33% · 0 MiB / 0 MiB",
      });
      await press(page);
      await bridge.waitForCall("restart_into_runtime");
      assert.deepEqual(downloads(bridge),
                       [TWO[1].id]);
    }
    // Both verified: nothing installs before the press, then it installs without downloading.
    {
      const { page, bridge } = await fresh();
      new Native(bridge, TWO.map((f) => ({ ...f, verified: true })));
      await open(page, origin);
      assert.deepEqual(await view(page), {
        status: READY_TO_FINISH,
        main: ["Finish setup", "enabled"],
        pause: "hidden",
        repair: "hidden",
        bar: [300, 300],
        barText: "100% · 0 MiB / 0 MiB",
      });
      // The licence box gates the install as well.
      await press(page, { tick: false });
      assert.equal((await view(page)).status, "Please tick the box to accept the licence first.");
      assert.deepEqual(bridge.commands(), ["component_catalog"]);
      await press(page);
      await bridge.waitForCall("restart_into_runtime");
      assert.deepEqual(bridge.commands(),
                       ["component_catalog", "install_runtime", "restart_into_runtime"]);
    }
    // Half a MiB and more rounds up in the size text; less rounds down.
    for (const [size, text] of [[524_288, "1 MiB"], [524_287, "0 MiB"], [1_572_864, "2 MiB"]]) {
      const { page, bridge } = await fresh();
      new Native(bridge, [{ id: "a", size }]);
      await open(page, origin);
      assert.equal((await view(page)).status, ready(text), String(size));
    }
  });
});
