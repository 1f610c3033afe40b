// The setup page, the memory guides and the microphone indicator in the windows the shell gives
// them, and at the width where each page's narrow look begins, in headless Chromium: nothing
// scrolls sideways or is cut off at a side, and in the setup window, also at the width of its
// narrow look, the state the person must act on shows its controls as it is drawn, without
// scrolling.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Native, STOPPED, UNAVAILABLE, open, press, statusIs, withBridge } from "./bootstrap_kit.mjs";
import { fitProblems, outOfView, saveScreenshot, withPages } from "./harness.mjs";

const SETUP_WINDOW = { width: 850, height: 680 };
// Sizes the controls must be in view at (the setup window and its narrow look), and others the
// page is only drawn at: the shell's wizard and guide windows.
const SETUP_SIZES = [
  [SETUP_WINDOW, true],
  [{ width: 600, height: 680 }, true],
  [{ width: 840, height: 700 }, true],
  [{ width: 720, height: 560 }, false],
];
const SETUP_CONTROLS = "#setup-accept-licence, #setup-install-all, #setup-pause, #setup-repair";
// A catalog as large as a real one: the size texts and the bar text at their longest.
const LARGE = [
  { id: "runtime-darwin-arm64-001", size: 1_610_612_736 },
  { id: "runtime-darwin-arm64-002", size: 1_073_741_824 },
];

test("every state of the setup page shows its controls in the setup window without scrolling", async () => {
  await withBridge(async ({ origin, fresh }) => {
    const states = [
      ["ready", async () => {}],
      [
        "downloading",
        async (page, bridge, native) => {
          // The first file stays under way: the bar, its text and the pause button are up.
          bridge.on("download_component", async ({ id }) => {
            await native.progress(id, 512 * 1024 * 1024, LARGE[0].size);
            return new Promise(() => {});
          });
          await press(page);
          await page.waitForFunction(() => !document.getElementById("setup-pause").hidden && document.getElementById("setup-progress-text").textContent !== "");
        },
      ],
      [
        "stopped",
        async (page, bridge, native) => {
          bridge.on("download_component", ({ id }) => native.download(id, { upTo: 60 }));
          await press(page);
          await statusIs(page, STOPPED);
        },
      ],
      [
        "repair",
        async (page, bridge) => {
          bridge.on("component_catalog", () => {
            throw "inventory unreadable";
          });
          await page.reload();
          await statusIs(page, UNAVAILABLE);
        },
      ],
      [
        "finish",
        async (page, bridge, native) => {
          for (const file of native.files) file.verified = true;
          await page.reload();
          await page.waitForFunction(() => document.getElementById("setup-install-all").textContent === "Finish setup");
        },
      ],
    ];
    for (const [name, reach] of states) {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, LARGE);
      await page.setViewportSize(SETUP_WINDOW);
      await open(page, origin);
      await reach(page, bridge, native);
      // In the narrow look the buttons take the whole width and stack.
      for (const [size, shown] of SETUP_SIZES) {
        const at = `${name} at ${size.width} × ${size.height}`;
        await page.setViewportSize(size);
        await saveScreenshot(page, `setup-fit-${name}-${size.width}x${size.height}.png`);
        if (shown) assert.deepEqual(await outOfView(page, SETUP_CONTROLS), [], at);
        assert.deepEqual(await fitProblems(page, { controls: SETUP_CONTROLS, unscrolled: shown }), [], at);
      }
      await page.close();
    }
  });
});

test("the guides fit their 840 × 700 windows and their one-column look; the indicator fills its window", async () => {
  await withPages(async ({ origin, page }) => {
    for (const path of ["guides/index.html", "guides/chatgpt/index.html", "guides/claude/index.html"]) {
      for (const size of [{ width: 840, height: 700 }, { width: 620, height: 700 }]) {
        await page.setViewportSize(size);
        await page.goto(`${origin}/${path}`);
        assert.deepEqual(await fitProblems(page, { controls: "a" }), [], `${path} at ${size.width} px`);
      }
    }
    await page.setViewportSize({ width: 214, height: 48 });
    await page.goto(`${origin}/mic_indicator.html`);
    assert.deepEqual(await fitProblems(page, { controls: ":not(*)" }), []);
    const fills = await page.evaluate(() => {
      const root = document.scrollingElement;
      return [root.scrollWidth, root.scrollHeight];
    });
    assert.deepEqual(fills, [214, 48]);
  });
});
