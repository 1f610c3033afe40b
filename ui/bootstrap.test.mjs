// Unit test of the setup page's script against the setup host, run with `node --test` from the
// source tree: the page calls only commands the setup host answers (never its memory commands,
// which no page calls) and listens to exactly the two events the host sends. The page itself is
// tested in a real browser (tests/pages/).
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

const read = (path) => readFile(new URL(path, import.meta.url), "utf8");
const names = (text, pattern) => [...new Set([...text.matchAll(pattern)].map((m) => m[1]))].sort();

test("the setup page speaks only the setup host's own commands and events", async () => {
  const page = await read("./bootstrap.js");
  const host = await read("../src/provision/setup_commands.cpp");
  const called = names(page, /bridge\.invoke\('([a-z_]+)'/g);
  const answered = names(host, /name == "([a-z_]+)"/g);
  assert.deepEqual(called, ["component_catalog", "download_component", "install_runtime", "repair_downloads", "restart_into_runtime"]);
  for (const name of called) assert.ok(answered.includes(name), name + " is no command of the setup host");
  assert.ok(answered.includes("memory_setup_status") && answered.includes("memory_setup_save"));
  assert.deepEqual(names(page, /subscribe\('([^']+)'/g), names(host, /_EVENT = "([^"]+)"/g));
});
