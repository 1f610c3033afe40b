// What the setup page tests share: the page's fixed texts, a scripted native side of the setup
// host on the desktop bridge stand-in, and readers of what the page shows.
import assert from "node:assert/strict";

import { DesktopBridge } from "./desktop_bridge.mjs";
import { withPages } from "./harness.mjs";

export const PAGE = "/bootstrap.html";
export const CHECKING = "Checking the approved Pelmora setup package…";
export const DOWNLOADING = "Downloading all required Pelmora files…";
export const BROWSER_LATER =
  "The web browser Pelmora works in (about 200 MB) downloads the first time you ask it to use the web.";
export const NOT_ACTIVATED =
  "All required files downloaded and verified. Verified downloads are not activated yet; ";
export const READY_TO_FINISH = NOT_ACTIVATED + "finish setup to install and health-check them.";
export const STOPPED =
  "Setup download stopped or failed verification. No unverified file was activated. Retry to resume.";
export const UNAVAILABLE = "Unverified setup files: native inventory unavailable. Repair may be required.";
export const WAITING = "The connection dropped. Pelmora keeps trying and will continue from where it stopped.";
export const PAUSED = "Setup download paused. Click Resume to continue from verified files.";
export const PAUSING = "Pausing after the current file finishes verification…";
export const ready = (size) => `Ready to download all required Pelmora files (${size}). ${BROWSER_LATER}`;

// The native side of a setup host: an inventory of files, each verified or not, and commands that
// download (with progress events), install and restart. Tests replace single commands.
export class Native {
  constructor(bridge, files) {
    this.bridge = bridge;
    this.files = files.map((f) => ({ verified: false, ...f }));
    bridge.on("component_catalog", () => this.inventory());
    bridge.on("download_component", (args) => this.download(args.id));
    bridge.on("install_runtime", () => ({ runtimeActive: true }));
    bridge.on("restart_into_runtime", () => null);
  }
  inventory() {
    return {
      allComplete: this.files.every((f) => f.verified),
      approved: true,
      components: this.files.map((f) => ({
        id: f.id,
        license: "Pelmora Runtime License",
        size: f.size,
        status: f.verified ? "verified-staged" : "not-installed",
        verified: f.verified,
      })),
    };
  }
  async download(id, { upTo } = {}) {
    const file = this.files.find((f) => f.id === id);
    await this.progress(id, 0, file.size);
    const end = upTo ?? file.size;
    for (let at = Math.min(64, end); ; at = Math.min(at + 64, end)) {
      await this.progress(id, at, file.size);
      if (at === end) break;
    }
    if (upTo !== undefined) throw "Download failed verification; retry from setup";
    file.verified = true;
    await this.progress(id, file.size, file.size);
    return "Verified download complete.";
  }
  progress(id, received, total) {
    return this.bridge.emit("pelmora:component-progress", { id, received, total });
  }
}

export function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const state = (b) => (b.hidden ? "hidden" : b.disabled ? "disabled" : "enabled");
    const bar = $("setup-progress");
    return {
      status: $("setup-status").textContent,
      main: [$("setup-install-all").textContent, $("setup-install-all").disabled ? "disabled" : "enabled"],
      pause: state($("setup-pause")),
      repair: state($("setup-repair")),
      bar: bar.hidden ? null : [bar.value, bar.max],
      barText: $("setup-progress-text").textContent,
    };
  });
}

// Loads the page and waits until it has judged the first inventory.
export async function open(page, origin) {
  await page.goto(origin + PAGE);
  await page.waitForFunction(
    (checking) => document.getElementById("setup-status").textContent !== checking,
    CHECKING,
  );
}

// The ids the page asked to download, in order.
export const downloads = (bridge) =>
  bridge.calls.filter((c) => c.command === "download_component").map((c) => c.args.id);

export const statusIs = (page, text) =>
  page.waitForFunction((t) => document.getElementById("setup-status").textContent === t, text);
export const statusStarts = (page, text) =>
  page.waitForFunction((t) => document.getElementById("setup-status").textContent.startsWith(t), text);

export async function press(page, { tick = true } = {}) {
  if (tick) await page.check("#setup-accept-licence");
  await page.click("#setup-install-all", { force: true });
}

// Each case on its own page with the bridge, in one browser.
export async function withBridge(body, options) {
  await withPages(async ({ origin, context }) => {
    const dialogs = [];
    const fresh = async () => {
      const page = await context.newPage();
      page.on("dialog", (d) => {
        dialogs.push(d.message());
        d.dismiss().catch(() => {});
      });
      return { page, bridge: await DesktopBridge.install(page) };
    };
    await body({ origin, fresh });
    assert.deepEqual(dialogs, [], "the page opened a dialog");
  }, options);
}

export const TWO = [
  { id: "runtime-darwin-arm64-001", size: 100 },
  { id: "runtime-darwin-arm64-002", size: 200 },
];

