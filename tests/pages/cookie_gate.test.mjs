// The cookie-gate script, exactly as the shell hands it to its windows, in headless Chromium on
// pages of a loopback UI double (5173 listed, 5180 not, 8787 the gateway). The gate calls are the
// port guard's own texts.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";

import { sharedBrowser, startServer } from "./harness.mjs";

const SCRIPT = execFileSync(process.env.PELMORA_COOKIE_GATE_SCRIPT, { encoding: "utf8" });
const SECRET = "0123456789abcdef".repeat(4);
const UI = "http://127.0.0.1:5173";
const COOKIE = `pelmora_ui=${SECRET}`;
const CLOSING = 2;

async function startDouble() {
  const script = path.join(process.env.PELMORA_FAKES_DIR, "loopback_ui_double.py");
  // Debian's interpreter when it is there: version-manager shims on the path cost seconds a start.
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const child = spawn(python, [script, "--port", "5173", "--port", "5180", "--port", "8787"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the loopback UI double did not start")), 30_000);
    lines.once("line", () => {
      clearTimeout(timer);
      resolve();
    });
    child.once("exit", (code) => reject(new Error(`the loopback UI double exited (${code})`)));
  });
  lines.close();
  return {
    async state() {
      return (await fetch(`${UI}/__double/state`)).json();
    },
    async post(route) {
      assert.equal((await fetch(`${UI}/__double/${route}`, { method: "POST" })).status, 200);
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Counts, in the page, the keepalive sockets that have not closed yet (window.__keepalivesLive).
// It runs before the gate script, which then builds its sockets through it; the browser's own
// socket events reach the test too late to tell whether one is still connecting.
const WATCH_KEEPALIVES = `(() => {
  const Native = window.WebSocket;
  let live = 0;
  function Watched(...args) {
    const socket = new Native(...args);
    if (String(args[0]).endsWith("/__pelmora/keepalive")) {
      live += 1;
      socket.addEventListener("close", () => { live -= 1; });
    }
    return socket;
  }
  Watched.prototype = Native.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Watched[name] = Native[name];
  window.WebSocket = Watched;
  Object.defineProperty(window, "__keepalivesLive", { get: () => live });
})();`;

// A fresh browser context on the double; `body` gets {page, double, keepaliveUp, keepalivesEnded}.
// keepaliveUp() resolves once the page holds a keepalive socket that the double greeted (it is open
// on the page's side). With `watchKeepalives`, keepalivesEnded() resolves once every keepalive
// socket the page made has closed, so none still connecting can come up later.
async function withGate(body, { clock = false, watchKeepalives = false } = {}) {
  const double = await startDouble();
  let context;
  try {
    context = await (await sharedBrowser()).newContext();
    const page = await context.newPage();
    // Time stands still until the test runs it ahead: paused right after it is installed, before
    // the page has loaded anything, so that however busy the machine the pause is still ahead.
    if (clock) {
      await context.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
      await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
    }
    if (watchKeepalives) await context.addInitScript({ content: WATCH_KEEPALIVES });
    await context.addInitScript({ content: SCRIPT });
    let greeted = [];
    page.on("websocket", (socket) => {
      if (!socket.url().endsWith("/__pelmora/keepalive")) return;
      socket.on("framereceived", () => {
        const waiting = greeted;
        greeted = null;
        waiting?.forEach((resolve) => resolve());
      });
    });
    const keepaliveUp = () =>
      new Promise((resolve) => {
        if (greeted === null) resolve();
        else greeted.push(resolve);
      }).then(() => {
        greeted = [];
      });
    const keepalivesEnded = () =>
      page.waitForFunction(() => window.__keepalivesLive === 0, null, { timeout: 10_000 });
    await body({ page, double, keepaliveUp, keepalivesEnded });
  } finally {
    await Promise.race([
      context?.close().catch(() => {}),
      new Promise((resolve) => setTimeout(resolve, 20_000).unref()),
    ]);
    await double.stop();
  }
}

const gate = (page, ok) =>
  page.evaluate(`window.__pelmoraGate&&window.__pelmoraGate(${ok},'${ok ? SECRET : ""}');`);
const cookie = (page) => page.evaluate(() => document.cookie);
const noCookie = (page) =>
  page.waitForFunction(() => !document.cookie.includes("pelmora_ui="), null, { timeout: 5_000 });

// Loads the assistant UI and opens its gate: the cookie comes at the second call after the
// keepalive socket opened, not at the first.
async function openGate(page, keepaliveUp) {
  const up = keepaliveUp();
  await page.goto(`${UI}/`);
  await up;
  await gate(page, true);
  assert.equal(await cookie(page), "", "the first call after the keepalive opened");
  await gate(page, true);
  assert.equal(await cookie(page), COOKIE, "the second call");
}

test("the script does nothing on the app origin or on a port that is not listed", async () => {
  const server = await startServer();
  try {
    await withGate(async ({ page, double }) => {
      await page.context().addCookies([
        { name: "pelmora_ui", value: "left", domain: "127.0.0.1", path: "/" },
      ]);
      for (const url of [`${server.origin}/loading.html`, "http://127.0.0.1:5180/"]) {
        await page.goto(url);
        const seen = await page.evaluate(() => ({
          gate: typeof window.__pelmoraGate,
          open: typeof window.__pelmoraGateOpen,
          fetch: String(window.fetch).includes("[native code]"),
          socket: String(window.WebSocket).includes("[native code]"),
          cookie: document.cookie,
        }));
        assert.deepEqual(
          seen,
          { gate: "undefined", open: "undefined", fetch: true, socket: true, cookie: "pelmora_ui=left" },
          url,
        );
      }
      assert.equal((await double.state()).keepalives, 0);
    });
  } finally {
    await server.stop();
  }
});

test("a request made while the gate is shut waits and goes out with the cookie", async () => {
  await withGate(async ({ page, double, keepaliveUp }) => {
    const up = keepaliveUp();
    await page.goto(`${UI}/`);
    await page.evaluate(() => {
      window.outcome = fetch("/data.json").then(
        (answer) => answer.json(),
        (error) => `failed: ${error}`,
      );
    });
    await up;
    await gate(page, true);
    assert.deepEqual((await double.state()).cookies, [], "still waiting");
    await gate(page, true);
    assert.deepEqual(await page.evaluate(() => window.outcome), { ok: true });
    assert.deepEqual((await double.state()).cookies, [COOKIE]);

    // The shut call takes the cookie away at once.
    await gate(page, false);
    assert.equal(await cookie(page), "");
  });
});

test("the keepalive going away removes the cookie before the page reconnects", async () => {
  await withGate(async ({ page, double, keepaliveUp, keepalivesEnded }) => {
    await openGate(page, keepaliveUp);
    await double.post("drop");
    await noCookie(page); // no gate call in between
    for (let i = 0; i < 3; i++) await gate(page, true);
    assert.equal(await cookie(page), "", "no keepalive, no cookie");

    // Back: the cookie returns only at the second call with the new socket up. A refused socket
    // still connecting would come up unasked once the double accepts again.
    await keepalivesEnded();
    await double.post("accept");
    const up = keepaliveUp();
    await gate(page, true); // opens a new keepalive socket
    await up;
    await gate(page, true);
    assert.equal(await cookie(page), "");
    await gate(page, true);
    assert.equal(await cookie(page), COOKIE);
  }, { watchKeepalives: true });
});

test("a failed request to the gateway shuts the gate; outside and aborted ones do not", async () => {
  await withGate(async ({ page, keepaliveUp }) => {
    await openGate(page, keepaliveUp);
    const outside = await page.evaluate(() =>
      fetch("http://outside.invalid/data.json").then(
        () => "answered",
        (error) => error.name,
      ),
    );
    assert.equal(outside, "TypeError");
    assert.equal(await cookie(page), COOKIE, "an outside host failing");

    const aborted = await page.evaluate(() => {
      const control = new AbortController();
      const pending = fetch("/slow", { signal: control.signal });
      setTimeout(() => control.abort(), 50);
      return pending.then(
        () => "answered",
        (error) => error.name,
      );
    });
    assert.equal(aborted, "AbortError");
    assert.equal(await cookie(page), COOKIE, "an aborted request to the page's own port");

    const gateway = await page.evaluate(() =>
      fetch("http://127.0.0.1:8787/fail").then(
        () => "answered",
        (error) => `${error.name}: ${error.message}`,
      ),
    );
    assert.equal(gateway, "TypeError: Failed to fetch");
    assert.equal(await cookie(page), "", "a failed request to the gateway");
  });
});

test("sockets: shut, one closes at once; open, one that ends unasked shuts the gate", async () => {
  await withGate(async ({ page, double, keepaliveUp }) => {
    await openGate(page, keepaliveUp);
    await gate(page, false);
    const shut = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const socket = new WebSocket("ws://127.0.0.1:8787/socket");
          const first = socket.readyState;
          socket.onopen = () => resolve({ opened: true });
          socket.onclose = () =>
            resolve({
              first,
              shape: [
                socket instanceof WebSocket,
                Object.getPrototypeOf(socket) === WebSocket.prototype,
                WebSocket.CONNECTING,
                WebSocket.OPEN,
                WebSocket.CLOSING,
                WebSocket.CLOSED,
              ],
            });
        }),
    );
    assert.deepEqual(shut, {
      first: CLOSING,
      shape: [true, true, 0, 1, 2, 3],
    });

    // Open again (two calls: the shut asks for two).
    await gate(page, true);
    await gate(page, true);
    assert.equal(await cookie(page), COOKIE);
    const asked = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const socket = new WebSocket("ws://127.0.0.1:8787/socket");
          socket.onopen = () => socket.close();
          socket.onclose = () => resolve("closed");
        }),
    );
    assert.equal(asked, "closed");
    assert.equal(await cookie(page), COOKIE, "the page closed its own socket");

    await page.evaluate(() => {
      window.gatewaySocket = new WebSocket("ws://127.0.0.1:8787/socket");
      window.gatewayOpened = new Promise((resolve) => (window.gatewaySocket.onopen = resolve));
    });
    await page.evaluate(() => window.gatewayOpened);
    await double.post("end-sockets");
    await noCookie(page);
  });
});

test("waiting for the gate gives up after 10 seconds; the gate functions stay in place", async () => {
  await withGate(
    async ({ page }) => {
      await page.goto(`${UI}/`);
      await page.evaluate(() => {
        window.outcomes = {};
        window.__pelmoraGateOpen().then(
          () => (window.outcomes.open = "open"),
          (error) => (window.outcomes.open = `${error.name}: ${error.message}`),
        );
        fetch("/data.json").then(
          () => (window.outcomes.fetch = "answered"),
          (error) => (window.outcomes.fetch = `${error.name}: ${error.message}`),
        );
      });
      await page.clock.runFor(9_990);
      assert.deepEqual(await page.evaluate(() => window.outcomes), {});
      await page.clock.runFor(20);
      await page.waitForFunction(() => Object.keys(window.outcomes).length === 2);
      assert.deepEqual(await page.evaluate(() => window.outcomes), {
        open: "TypeError: Failed to fetch",
        fetch: "TypeError: Failed to fetch",
      });

      const kept = await page.evaluate(() => {
        try {
          window.__pelmoraGate = null;
        } catch {}
        try {
          delete window.__pelmoraGateOpen;
        } catch {}
        return [typeof window.__pelmoraGate, typeof window.__pelmoraGateOpen];
      });
      assert.deepEqual(kept, ["function", "function"]);
    },
    { clock: true },
  );
});
