// Unit test of the wizard page's wording rules, run with `node --test`: the memory form refuses
// exactly what the setup host's memory preferences refuse, each time with the sentence of the rule
// that broke, and the page writes an ellipsis as one character. The screens are tested in a real
// browser (tests/pages/).
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { test } from "node:test";

import { MEMORY_FIELDS, memoryProblem } from "./wizard/account_sections.mjs";

// Every module of the page's script, as written.
const folder = new URL("./wizard/", import.meta.url);
const names = (await readdir(folder)).filter((name) => name.endsWith(".mjs"));
const source = (await Promise.all(names.map((name) => readFile(new URL(name, folder), "utf8")))).join("\n");

const LONG_TERM = "Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.";
const NIGHTLY = "Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.";

// The setup host's rules for the record, as its preferences state them: with long-term memory on,
// nightly learning needs automatic read and write; with it off, nightly learning, Obsidian and
// Graphify are all off; short-term memory is free.
function hostAccepts(p) {
  return p.longTerm ? !p.nightlyLearning || (p.autoRead && p.autoWrite) : !p.nightlyLearning && !p.obsidian && !p.graphify;
}

test("the memory form's two rules refuse what the setup host refuses, in order", () => {
  const keys = MEMORY_FIELDS.map(([key]) => key);
  assert.deepEqual(keys, ["shortTerm", "longTerm", "autoRead", "autoWrite", "nightlyLearning", "obsidian", "graphify"]);
  for (let bits = 0; bits < 1 << keys.length; bits++) {
    const p = { schemaVersion: 1 };
    keys.forEach((key, i) => (p[key] = Boolean(bits & (1 << i))));
    const problem = memoryProblem(p);
    assert.equal(problem === null, hostAccepts(p), JSON.stringify(p));
    if (problem !== null) {
      const first = !p.longTerm && (p.nightlyLearning || p.obsidian || p.graphify);
      assert.equal(problem, first ? LONG_TERM : NIGHTLY, JSON.stringify(p));
    }
  }
});

test("no text of the page writes an ellipsis as three full stops", async () => {
  const page = await readFile(new URL("./wizard.html", import.meta.url), "utf8");
  const texts = [...source.matchAll(/"(?:[^"\\\n]|\\.)*"/g)].map(([t]) => t);
  assert.ok(texts.some((t) => t.includes("…")));
  for (const text of texts) assert.ok(!text.includes("..."), text);
  assert.ok(!page.replace(/<[^>]*>/g, "").includes("..."));
});
