// Bundles the wizard page's modules (ui/wizard/, entry start.mjs) into the one script the page
// table serves as "/wizard.js", with the bundler pinned in package-lock.json. The modules' code
// goes in as written: declarations, names and comments stay, so a text in the served script greps
// straight to its module.
//
//   node tools/wizard_bundle.mjs <entry> <output>
//
// Any warning of the bundler fails the build: an import that leads nowhere, a name a module imports
// and another does not export, or two modules that import each other. So does a top-level name two
// modules declare (the bundler would rename one): in one scope such a clash also hides a module
// that uses a name it forgot to import, which works in the bundle and fails where the module is
// imported by itself.
import { readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";

import { rollup } from "@rollup/wasm-node";

const [entry, output] = process.argv.slice(2);
if (!entry || !output) {
  console.error("usage: node tools/wizard_bundle.mjs <entry> <output>");
  process.exit(2);
}

const problems = [];
const bundle = await rollup({
  input: entry,
  // The code goes in as written; nothing is dropped as unused.
  treeshake: false,
  onLog: (level, log) => {
    if (level === "warn") problems.push(log.message);
  },
});
const { output: chunks } = await bundle.generate({
  format: "es",
  banner: "// Built from ui/wizard/ by tools/wizard_bundle.mjs. Do not edit.",
});
await bundle.close();
const code = chunks[0].code;

const renamed = [...new Set(code.match(/\b[A-Za-z_][\w]*\$\d+\b/g) ?? [])];
if (renamed.length > 0) problems.push("top-level names declared by two modules: " + renamed.join(", "));
if (problems.length > 0) {
  for (const problem of problems) console.error("wizard_bundle.mjs: " + problem);
  process.exit(1);
}

// Written only when it changed, and never half: the page table is made from it.
const before = await readFile(output, "utf8").catch(() => null);
if (before !== code) {
  const temporary = path.join(path.dirname(output), "." + path.basename(output) + ".tmp");
  await writeFile(temporary, code);
  await rename(temporary, output);
}
