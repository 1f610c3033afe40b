// What the wizard page tests share: the wizard-service double on its fixed port, the wizard page
// opened with the shell's own wizard-secret script and a paused browser clock, and small readers
// of what the page shows and sends.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { after } from "node:test";

import { chromium } from "playwright-core";

import { CHROMIUM, CHROMIUM_ARGS, startServer, watchContext } from "./harness.mjs";

export const API = "http://127.0.0.1:18090";
const DOUBLE = fileURLToPath(new URL("../fakes/wizard_service.py", import.meta.url));
export const SECRET = randomBytes(32).toString("hex");
export const MAC_UA =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15";

export const UNAUTH =
  "This window can't prove it belongs to Pelmora, or Pelmora setup can't prove it is Pelmora's own, so nothing was trusted. Close this window and open Setup wizard from the Pelmora tray menu.";
export const NOT_READY = "Pelmora setup isn't ready yet. This page keeps checking by itself. Nothing has been changed.";
export const untrusted = (seen) => seen.title === "Can't trust Pelmora setup" && seen.error === UNAUTH;

// What a browser says when a request fails or is refused; expected in tests that make it fail.
export const FAILED_REQUESTS = [/request failed: http:\/\/127\.0\.0\.1:18090\//, /console error: /];

// Waits (in real time, polling) until `check` gives a value that is not false, null or undefined.
export async function until(check, what, ms = 15_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value !== false && value !== null && value !== undefined) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

const doubleConfig = (origin, config) => ({ secret: SECRET, origins: [origin], window_ms: 86_400_000, ...config });

// The double on 127.0.0.1:18090. `config` adds to the secret and the allowed origin.
export async function startDouble(origin, config = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), "pelmora-wizard-double-"));
  const configFile = path.join(dir, "config.json");
  await writeFile(configFile, JSON.stringify(doubleConfig(origin, config)));
  const child = spawn("python3", [DOUBLE, "--config", configFile, "--record", path.join(dir, "record.jsonl"), "--port", "18090"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const port = await Promise.race([
    next(),
    new Promise((_, reject) => child.once("exit", (code) => reject(new Error(`the double exited (${code})`)))),
  ]);
  assert.equal(port, "18090");
  const send = async (command) => {
    const reply = next();
    child.stdin.write(JSON.stringify(command) + "\n");
    const answer = JSON.parse(await reply);
    assert.ok(answer.ok, JSON.stringify(answer));
    return answer;
  };
  return {
    send,
    set: (view) => send({ cmd: "set", view }),
    // Afresh: a new config, no state, queue or record, listening.
    reset: (config) => send({ cmd: "reset", config: doubleConfig(origin, config) }),
    answer: (route, ...entries) => send({ cmd: "answer", route, entries }),
    // The page's requests, in order of arrival (preflights left out). Requests from elsewhere (a
    // shell of another test asking the fixed port) are no part of the test.
    async requests() {
      return (await send({ cmd: "requests" })).requests.filter((r) => !r.preflight && r.origin === origin);
    },
    async preflights() {
      return (await send({ cmd: "requests" })).requests.filter((r) => r.preflight && r.origin === origin);
    },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
      await rm(dir, { recursive: true, force: true });
    },
  };
}

let exactScript = null;
// The wizard-secret script exactly as the shell makes it for `secret`.
function wizardSecretScript(secret) {
  return execFileSync(process.env.PELMORA_PAGE_SERVER, ["--wizard-secret-script", secret]).toString();
}

// The shell's script admits only pages of the app origin (its custom scheme), which a browser
// under test cannot serve; it runs here unchanged, seeing the app origin's location.
function injected(secret) {
  const script = secret === SECRET ? (exactScript ??= wizardSecretScript(SECRET)) : wizardSecretScript(secret);
  return `(function (window) {\n${script}\n})(new Proxy(globalThis, {
    get(target, key) {
      return key === "location" ? { protocol: "pelmora:", hostname: "localhost" } : Reflect.get(target, key);
    },
  }));`;
}

// Opens the wizard page. Options: secret (null: no secret script), noSubtle (the web view without
// its cryptography), clock (false: the real clock runs).
export async function openWizard({ origin, page }, options = {}) {
  const { secret = SECRET, noSubtle = false, clock = true } = options;
  if (secret !== null) await page.addInitScript({ content: injected(secret) });
  if (noSubtle) {
    await page.addInitScript(() => Object.defineProperty(Crypto.prototype, "subtle", { get: () => undefined }));
  }
  const sent = [];
  page.on("request", (request) => {
    if (request.url().startsWith(API + "/") && request.method() !== "OPTIONS") {
      const headers = request.headers();
      sent.push({ method: request.method(), path: new URL(request.url()).pathname, ts: Number(headers["x-pelmora-ts"]), headers, body: request.postData() });
    }
  });
  if (clock) {
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.goto(origin + "/wizard.html");
  return { sent, start: clock ? await page.evaluate(() => Date.now()) : null };
}

// One page server, one browser and one double for all the tests of a file; each test gets a
// browser context of its own and the double afresh.
let shared = null;
function sharedBrowser() {
  shared ??= (async () => {
    const server = await startServer();
    const [browser, double] = await Promise.all([
      chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS }),
      startDouble(server.origin),
    ]);
    return { server, browser, double };
  })();
  return shared;
}
after(async () => {
  if (!shared) return;
  const { server, browser, double } = await shared;
  await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 20_000).unref())]);
  await double.stop();
  await server.stop();
});

// Runs `body` with {origin, context, page, problems, double}: a fresh browser context and page and
// the double afresh. Afterwards it fails when anything went wrong on the page (watchContext; each of
// `expected` must have happened) or when the wizard secret reached the service in any request.
export async function withWizard(body, { config = {}, expected = [], services = [], userAgent } = {}) {
  const { server, browser, double } = await sharedBrowser();
  await double.reset(config);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...(userAgent ? { userAgent } : {}) });
  try {
    const watched = await watchContext(context, server.origin, [API, ...services]);
    const page = await context.newPage();
    await body({ origin: server.origin, context, page, problems: watched.problems, double });
    for (const r of await double.requests()) assert.ok(!r.raw.includes(SECRET), "the secret was sent");
    watched.finish(expected);
  } finally {
    await context.close().catch(() => {});
  }
}

// What the page shows, read back from the document.
export function readWizard() {
  const text = (id) => document.getElementById(id).textContent;
  const button = (b) => ({ label: b.textContent, primary: b.classList.contains("primary"), disabled: b.disabled });
  const body = document.getElementById("body");
  return {
    flow: document.getElementById("shell").dataset.flow,
    step: document.getElementById("shell").dataset.step ?? null,
    title: text("title"),
    notice: text("notice"),
    error: text("error"),
    body: body.textContent,
    paragraphs: [...body.querySelectorAll("p")].map((p) => p.textContent),
    buttons: [...body.querySelectorAll("button")].map(button),
    actions: [...document.querySelectorAll("#desktop-actions button")].map(button),
    steps: [...document.querySelectorAll("#steps li")].map((li) => [li.querySelector(".label").textContent, li.className]),
    busy: body.getAttribute("aria-busy"),
    focus: document.activeElement?.id || document.activeElement?.dataset?.k || document.activeElement?.tagName,
  };
}

export const show = (page) => page.evaluate(readWizard);

// Waits until the page is idle and shows something that passes `check`; gives what it shows.
export async function shown(page, check, what) {
  return until(async () => {
    const seen = await show(page);
    return seen.busy === "false" && check(seen) ? seen : null;
  }, what);
}

export const press = (page, label) =>
  page.evaluate((k) => {
    const button = [...document.querySelectorAll("#body button, #desktop-actions button")].find((b) => b.dataset.k === k);
    if (!button) throw new Error("no button " + k);
    button.click();
  }, label);

// The window coming back: focus and visibility change together.
export const comeBack = (page) =>
  page.evaluate(() => {
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
  });

// Runs `fn(m, arg)` in the page, with `m` the page's own module (the one instance it loaded). The
// page's policy forbids eval; the test driver's own evaluation is outside it.
export const withModule = (page, fn, arg) =>
  page.evaluate(`import("/wizard.js").then((m) => (${fn})(m, ${JSON.stringify(arg ?? null)}))`);

// Makes the double's state `view` and has the page ask for it; gives what the page then shows.
export async function showView(env, view) {
  await env.double.set(view);
  await shown(env.page, () => true, "an idle page");
  await withModule(env.page, (m) => m.call("GET", "/api/state"));
  return show(env.page);
}

// The last request the double received.
export async function lastRequest(double) {
  return (await double.requests()).at(-1);
}
