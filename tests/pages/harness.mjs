// Page-test harness: every test starts its own page server (the embedded page table served
// through the real serving code) and gets a browser context of its own (nothing kept from another
// test: cookies, storage, cache, permissions) in the one headless Chromium of its test file, watches
// the pages for console errors, page errors, policy violations and failed or outside requests, and
// stops the server and the context at the end.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after } from "node:test";

import { chromium } from "playwright-core";

// Debian's headless shell of Chromium (the engine without the browser's own interface, which in
// the full browser's headless mode keeps a renderer of its own busy while a page sits idle); the
// full chromium where the shell is not installed.
export const CHROMIUM = existsSync("/usr/bin/chromium-headless-shell")
  ? "/usr/bin/chromium-headless-shell"
  : "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Nothing but loopback is ever resolved, whatever a page links to.
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

// The browser of this test file, started at its first use and closed after its last test.
let browser = null;
export function sharedBrowser() {
  browser ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return browser;
}
after(async () => {
  if (!browser) return;
  const started = await browser.catch(() => null);
  // A browser that does not close in time is ended with this process by playwright.
  await Promise.race([started?.close().catch(() => {}), new Promise((r) => setTimeout(r, 20_000).unref())]);
});

export function artifactPath(name) {
  const folder = process.env.PELMORA_PAGE_ARTIFACTS ?? path.join(tmpdir(), "pelmora-page-artifacts");
  return path.join(folder, name);
}

export async function startServer() {
  const program = process.env.PELMORA_PAGE_SERVER;
  if (!program) throw new Error("PELMORA_PAGE_SERVER names no page server (run through ctest)");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("page server did not start")), 10_000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(Number(line));
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`page server exited (${code})`)));
  });
  lines.close();
  return {
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      child.stdin.end(); // the server ends when its input closes
      const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// What went wrong on the pages of a context: console errors and warnings, uncaught exceptions,
// failed requests and answers of 400 or more.
function watch(context) {
  const problems = [];
  const add = (page, text) => problems.push(`${page.url()}: ${text}`);
  const follow = (page) => {
    page.on("console", (message) => {
      // Without routing the browser asks for the site icon, which no page names.
      if (message.location().url?.endsWith("/favicon.ico")) return;
      if (message.type() === "error" || message.type() === "warning") {
        add(page, `console ${message.type()}: ${message.text()}`);
      }
    });
    page.on("pageerror", (error) => add(page, `page error: ${error.message}`));
    page.on("requestfailed", (request) => {
      // A download the test does not save, and a navigation the test itself replaces, end as
      // aborted requests; every other failure counts.
      const failure = request.failure()?.errorText ?? "";
      if (failure === "net::ERR_ABORTED") return;
      add(page, `request failed: ${request.url()} ${failure}`);
    });
    page.on("response", (response) => {
      if (response.url().endsWith("/favicon.ico")) return;
      if (response.status() >= 400) add(page, `answer ${response.status()}: ${response.url()}`);
    });
  };
  context.pages().forEach(follow);
  context.on("page", follow);
  return problems;
}

// Watches a context for what goes wrong on its pages (see watch), for policy violations and for
// requests that leave the app origin. `services` lists loopback origins besides `origin` that the
// pages may call; with it the requests are watched rather than routed, because routing makes
// playwright answer every CORS preflight itself, and the services' own answers to them are what
// such tests check. `finish(expected)` throws when anything went wrong: each pattern of `expected`
// must match at least one problem, and the problems it matches are not counted.
export async function watchContext(context, origin, services = []) {
  const outside = [];
  const inside = (url) => url.startsWith(origin + "/") || url.startsWith("data:");
  if (services.length) {
    // Nothing but loopback resolves (CHROMIUM_ARGS), so an outside request cannot leave anyway.
    context.on("request", (request) => {
      const url = request.url();
      if (!inside(url) && !services.some((s) => url.startsWith(s + "/"))) outside.push(url);
    });
  } else {
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (inside(url)) return route.continue();
      outside.push(url);
      return route.abort("blockedbyclient");
    });
  }
  const problems = watch(context);
  // The binding and the script the browser runs before each document are outside the pages'
  // policy, so they see every violation, on every load.
  await context.exposeBinding("__pelmoraViolation", ({ page }, text) => {
    problems.push(`${page.url()}: policy violation: ${text}`);
  });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__pelmoraViolation(`${event.violatedDirective} blocked ${event.blockedURI}`);
    });
  });
  return {
    problems,
    finish(expected = []) {
      problems.push(...outside.map((url) => `request outside the app origin: ${url}`));
      for (const pattern of expected) {
        if (!problems.some((p) => pattern.test(p))) problems.push(`no problem matched ${pattern}`);
      }
      const left = problems.filter((p) => !expected.some((pattern) => pattern.test(p)));
      if (left.length) throw new Error("problems on the pages:\n  " + left.join("\n  "));
    },
  };
}

// Starts a server and a browser context; `body` gets {origin, context, page, problems}. Afterwards
// it fails when anything went wrong on the pages (watchContext), and stops both whatever happened.
export async function withPages(body, { permissions = [], expected = [] } = {}) {
  const server = await startServer();
  let context;
  try {
    context = await (await sharedBrowser()).newContext({
      viewport: { width: 1280, height: 800 },
      acceptDownloads: false,
    });
    if (permissions.length) {
      await context.grantPermissions(permissions, { origin: server.origin });
    }
    const watched = await watchContext(context, server.origin);
    const page = await context.newPage();
    await body({ origin: server.origin, context, page, problems: watched.problems });
    watched.finish(expected);
  } finally {
    await Promise.race([context?.close().catch(() => {}), new Promise((r) => setTimeout(r, 20_000).unref())]);
    await server.stop();
  }
}

export async function saveScreenshot(page, name) {
  const file = artifactPath(name);
  await mkdir(path.dirname(file), { recursive: true });
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// Every element of `selector` that is drawn but not wholly in view as the page stands, without
// scrolling anything: outside the window, or outside a box around it that clips (a scroll area
// shows only its own part). One line each.
export function outOfView(page, selector) {
  return page.evaluate((selector) => {
    const problems = [];
    for (const e of document.querySelectorAll(selector)) {
      if (e.getClientRects().length === 0 || getComputedStyle(e).visibility === "hidden") continue;
      const r = e.getBoundingClientRect();
      let [top, bottom, left, right] = [0, innerHeight, 0, innerWidth];
      for (let box = e.parentElement; box; box = box.parentElement) {
        const style = getComputedStyle(box);
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const b = box.getBoundingClientRect();
        top = Math.max(top, b.top + box.clientTop);
        left = Math.max(left, b.left + box.clientLeft);
        bottom = Math.min(bottom, b.top + box.clientTop + box.clientHeight);
        right = Math.min(right, b.left + box.clientLeft + box.clientWidth);
      }
      if (r.top < top - 0.5 || r.bottom > bottom + 0.5 || r.left < left - 0.5 || r.right > right + 0.5) {
        const what = e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + [...e.classList].map((c) => "." + c).join("");
        const label = (e.querySelector("strong")?.textContent ?? e.textContent).trim().slice(0, 40);
        problems.push(`${what} "${label}" is out of view (${Math.round(r.top)}–${Math.round(r.bottom)} of ${Math.round(top)}–${Math.round(bottom)})`);
      }
    }
    return problems;
  }, selector);
}

// What keeps a page from fitting its window, as read in the page: anything that scrolls sideways
// (the page, or a box whose overflow scrolls), text or a control cut off at the side of a box that
// clips (decoration hidden from assistive technology may reach past it), a scroll area that ends
// under `footer` (a selector), and a control of `controls` (a selector) that cannot be pressed
// where it is drawn, once its scroll area shows it: something else lies over its middle. With
// `unscrolled`, the controls must be shown as the page opens, without scrolling.
export function fitProblems(page, { controls = "button, input, a, summary", footer = null, scroller = null, unscrolled = false } = {}) {
  return page.evaluate(
    ({ controls, footer, scroller, unscrolled }) => {
      const problems = [];
      const name = (e) =>
        e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + [...e.classList].map((c) => "." + c).join("");
      const drawn = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
      const root = document.scrollingElement;
      if (root.scrollWidth > root.clientWidth) problems.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
      for (const box of document.querySelectorAll("body *")) {
        if (!drawn(box) || box.scrollWidth <= box.clientWidth || box.closest(".sr-only")) continue;
        const overflow = getComputedStyle(box).overflowX;
        if (overflow === "auto" || overflow === "scroll") {
          problems.push(`${name(box)} scrolls sideways (${box.scrollWidth} > ${box.clientWidth})`);
        } else if (overflow === "hidden" || overflow === "clip") {
          const left = box.getBoundingClientRect().left + box.clientLeft;
          const right = left + box.clientWidth;
          for (const inner of box.querySelectorAll("*")) {
            if (!drawn(inner) || inner.closest('[aria-hidden="true"], .sr-only')) continue;
            const r = inner.getBoundingClientRect();
            if (r.width > 0 && (r.right > right + 1 || r.left < left - 1)) problems.push(`${name(inner)} is cut off at the side of ${name(box)}`);
          }
        }
      }
      const bar = footer ? document.querySelector(footer) : null;
      const area = scroller ? document.querySelector(scroller) : null;
      if (bar && area && drawn(bar) && area.getBoundingClientRect().bottom > bar.getBoundingClientRect().top + 0.5) {
        problems.push(`${name(area)} scrolls on under ${name(bar)}`);
      }
      for (const control of document.querySelectorAll(controls)) {
        if (!drawn(control)) continue;
        const what = `${name(control)} "${control.textContent.trim() || control.getAttribute("aria-label") || control.type}"`;
        if (!unscrolled) control.scrollIntoView({ block: "nearest", inline: "nearest" });
        const r = control.getBoundingClientRect();
        if (unscrolled && (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth)) {
          problems.push(`${what} is not on screen as the page opens`);
          continue;
        }
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        const own = hit && (control.contains(hit) || control.closest("label")?.contains(hit));
        if (!own) problems.push(`${what} lies under ${hit ? name(hit) : "nothing"}`);
      }
      if (area) area.scrollTop = 0;
      root.scrollTop = 0;
      return problems;
    },
    { controls, footer, scroller, unscrolled },
  );
}
