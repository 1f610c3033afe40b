// The account sections of the wizard page's finished screens in headless Chromium against the
// wizard-service double: the on-device model choice, the memory settings with their two rules and
// the record they save, and the memory guide links.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot } from "./harness.mjs";
import { openWizard, press, show, showView, shown, until, withWizard } from "./wizard_support.mjs";

const OPEN = (since = 1) => ({ state: "open", since });
const LOCAL_OFFER =
  "For local answers, you can use the on-device model. It needs at least 16 GB of memory and uses this computer’s resources.";
const MEMORY_LEAD = "Choose what Pelmora remembers for this account. Saving only stores your choices: it starts nothing and uploads nothing.";
const RULE_LONG_TERM = "Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.";
const RULE_NIGHTLY = "Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.";
const IDS = ["short-term", "long-term", "auto-read", "auto-write", "nightly-learning", "obsidian", "graphify"];

test("the on-device model choice says what the computer can do and sends the choice", async () => {
  const cases = [
    [{ local_model_pending: true }, "The on-device model will be enabled when you launch.", "Do not enable the on-device model", { enabled: false }],
    [{ local_model_pending: false, local_model_enabled: true }, LOCAL_OFFER, "Use the on-device model", {}],
    [{ local_model_enabled: true, ram_floor: { have: 8, need: 16 } }, "On-device model enabled, but this computer has 8 GB of memory and the model needs 16 GB.", "Turn off the on-device model", { enabled: false }],
    [{ local_model_enabled: true }, "On-device model enabled. It may take a few minutes to start.", "Turn off the on-device model", { enabled: false }],
    [{ local_model_enabled: false }, LOCAL_OFFER, "Use the on-device model", {}],
    [{ local_model_enabled: "yes" }, null, null, null],
  ];
  await withWizard(async (env) => {
    await openWizard(env);
    for (const [fields, text, label, body] of cases) {
      await showView(env, { step: "done", lock: OPEN(1), ...fields });
      const name = JSON.stringify(fields);
      const section = await env.page.evaluate(() => {
        const s = document.querySelector(".local-model");
        return s && [s.querySelector("p").textContent, [...s.querySelectorAll("button")].map((b) => [b.textContent, b.className])];
      });
      if (text === null) {
        assert.equal(section, null, name);
        continue;
      }
      assert.deepEqual(section, [text, [[label, ""]]], name);
      const before = (await env.double.requests()).length;
      await press(env.page, label);
      const sent = await until(async () => (await env.double.requests())[before], "the model request");
      assert.deepEqual([sent.path, JSON.parse(sent.body)], ["/api/local/model", body], name);
    }
  });
});

// The memory boxes as drawn: id, data-k, ticked, label.
const boxes = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".memory-settings input[type=checkbox]")].map((box) => [box.id, box.dataset.k, box.checked, box.closest("label").textContent]),
  );
const note = (page) => page.evaluate(() => document.querySelector(".memory-settings [role=status]")?.textContent ?? null);
const memoryReads = async (double) => (await double.requests()).filter((r) => r.path === "/api/memory").length;

test("memory settings: asked once per open spell, two rules before anything is sent, the record saved in its key order", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "done", lock: OPEN(1) });
    await openWizard(env);
    await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    await env.page.clock.runFor(1);
    let seen = await shown(env.page, (s) => s.body.includes("Memory & learning"), "the memory settings");
    assert.equal(await env.page.getAttribute(".memory-settings", "aria-label"), "Memory and learning");
    assert.ok(seen.paragraphs.includes(MEMORY_LEAD));
    assert.deepEqual(await boxes(env.page), [
      ["memory-short-term", "memory-short-term", true, " Short-term conversation context"],
      ["memory-long-term", "memory-long-term", true, " Long-term searchable project memory"],
      ["memory-auto-read", "memory-auto-read", true, " Automatic read of Pelmora-owned memory"],
      ["memory-auto-write", "memory-auto-write", true, " Automatic write of Pelmora-owned memory"],
      ["memory-nightly-learning", "memory-nightly-learning", true, " Nightly memory review: on by default, turn off to opt out"],
      ["memory-obsidian", "memory-obsidian", true, " Built-in Obsidian-compatible local vault"],
      ["memory-graphify", "memory-graphify", true, " Built-in local Graphify knowledge graph"],
    ]);
    assert.equal(await note(env.page), "Nothing is stored until you press Save.");
    await saveScreenshot(env.page, "wizard-memory.png");

    // The two rules, in order; a broken one says so and sends nothing.
    const saves = async () => (await env.double.requests()).filter((r) => r.path === "/api/memory/save").length;
    await env.page.uncheck("#memory-long-term");
    await press(env.page, "Save memory preferences");
    assert.equal(await note(env.page), RULE_LONG_TERM);
    await env.page.check("#memory-long-term");
    await env.page.uncheck("#memory-auto-write");
    await press(env.page, "Save memory preferences");
    assert.equal(await note(env.page), RULE_NIGHTLY);
    assert.equal(await saves(), 0);

    // A redraw keeps what the person ticked; Save sends the record with its keys in order.
    await showView(env, { step: "done", lock: OPEN(1), notice: { code: "n", message: "Redrawn." } });
    assert.equal((await boxes(env.page))[3][2], false);
    await env.page.uncheck("#memory-nightly-learning");
    await press(env.page, "Save memory preferences");
    await until(async () => (await note(env.page)) === "Memory preferences saved for this account.", "the saved note");
    const save = (await env.double.requests()).find((r) => r.path === "/api/memory/save");
    assert.deepEqual(save.memory_keys, ["schemaVersion", "shortTerm", "longTerm", "autoRead", "autoWrite", "nightlyLearning", "obsidian", "graphify"]);
    assert.equal(
      save.body,
      '{"preferences":{"schemaVersion":1,"shortTerm":true,"longTerm":true,"autoRead":true,"autoWrite":false,"nightlyLearning":false,"obsidian":true,"graphify":true}}',
    );
    assert.equal(save.memory_refused, undefined);

    // A refused save keeps the shown choices and says so.
    await env.double.answer("/api/memory/save", { view: { step: "done", lock: OPEN(1), memory: null } });
    await env.page.uncheck("#memory-obsidian");
    await press(env.page, "Save memory preferences");
    await until(async () => (await note(env.page)) === "Pelmora couldn't save your memory preferences. Nothing was changed.", "the refused note");
    assert.equal((await boxes(env.page))[5][2], false);

    // Redraws in the same spell ask nothing more; the background and a lock hide the section.
    await showView(env, { step: "done", lock: OPEN(1) });
    assert.equal(await memoryReads(env.double), 1);
    seen = await showView(env, { step: "done", lock: { state: "background" }, os_auth: "unsupported" });
    assert.ok(!seen.body.includes("Memory & learning"));
    seen = await showView(env, { step: "done", lock: { state: "locked" } });
    assert.ok(!seen.body.includes("Memory & learning"));
    // The next unlock is a new spell: asked again, with what was saved.
    await showView(env, { step: "done", lock: OPEN(2) });
    await env.page.clock.runFor(1);
    await until(async () => (await memoryReads(env.double)) === 2, "the memory asked again");
    await shown(env.page, (s) => s.body.includes("Memory & learning"), "the memory settings");
    assert.equal(await note(env.page), "These are your saved memory preferences for this account.");
    assert.deepEqual((await boxes(env.page)).map(([, , ticked]) => ticked), [true, true, true, false, false, true, true]);
    // Another account's spell that the page never saw locked asks again too.
    await showView(env, { step: "done", lock: OPEN(3) });
    await env.page.clock.runFor(1);
    await until(async () => (await memoryReads(env.double)) === 3, "the memory asked for the new spell");
  });
});

test("a memory read that fails says so and is not asked again in the spell", async () => {
  await withWizard(
    async (env) => {
      await env.double.set({ step: "done", lock: OPEN(1) });
      await openWizard(env);
      await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
      await env.page.clock.runFor(1);
      const seen = await shown(env.page, (s) => s.body.includes("Memory & learning"), "the memory section");
      assert.ok(seen.paragraphs.includes("Pelmora couldn't open your memory settings right now. Nothing was changed."));
      assert.deepEqual(await boxes(env.page), []);
      for (let i = 0; i < 3; i++) await showView(env, { step: "done", lock: OPEN(1), notice: { code: "n", message: "Poll " + i } });
      await env.page.clock.runFor(1000);
      assert.equal(await memoryReads(env.double), 1);
    },
    { config: { memory: null } },
  );
});

test("the memory guide links open the two guides on the app origin in a new window", async () => {
  await withWizard(async (env) => {
    await env.double.set({ step: "done", lock: OPEN(1) });
    await openWizard(env);
    await shown(env.page, (s) => s.title === "You're all set", "the finished screen");
    const guides = await env.page.evaluate(() => {
      const section = document.querySelector(".memory-guides");
      return {
        label: section.getAttribute("aria-label"),
        heading: section.querySelector("h2").textContent,
        texts: [...section.querySelectorAll("p")].map((p) => [p.textContent, p.className]),
        links: [...section.querySelectorAll(".memory-guide-links a")].map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel, a.href]),
      };
    });
    assert.deepEqual(guides, {
      label: "Optional memory import guides",
      heading: "Bring your context, when you choose",
      texts: [
        ["Ask ChatGPT or Claude for a profile based on context it can access, review the response, and copy only what you want to keep. Signing in here does not import either account’s memories.", ""],
        ["The guides also illustrate a future opt-in CLI draft and archive import. Those Pelmora import controls are not available in this setup build. Opening a guide does not start a CLI, select an archive, or save memory.", "small"],
      ],
      links: [
        ["Open ChatGPT memory guide", "guides/chatgpt/index.html", "_blank", "noopener", env.origin + "/guides/chatgpt/index.html"],
        ["Open Claude memory guide", "guides/claude/index.html", "_blank", "noopener", env.origin + "/guides/claude/index.html"],
      ],
    });
    // The legacy finished screen appends the sections in their order.
    const order = await env.page.evaluate(() => [...document.getElementById("body").children].map((e) => e.tagName.toLowerCase() + "." + e.className).slice(-1));
    assert.deepEqual(order, ["section.memory-guides"]);
    await saveScreenshot(env.page, "wizard-guides.png");
    const seen = await show(env.page);
    assert.equal(seen.title, "You're all set");
  });
});
