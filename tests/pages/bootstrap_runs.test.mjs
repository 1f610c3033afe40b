// The setup page in headless Chromium through its download runs, install, repair and pause, with
// the window shell's real page API over a scripted native side.
import assert from "node:assert/strict";
import { test } from "node:test";

import {
  DOWNLOADING, NOT_ACTIVATED, Native, PAUSED, PAUSING, STOPPED, TWO, WAITING, open, press, ready,
  downloads, statusIs, view, withBridge,
} from "./bootstrap_kit.mjs";

test("after the licence box, one press downloads each file in order, confirms, installs once and restarts", async () => {
  await withBridge(async ({ origin, fresh }) => {
    const { page, bridge } = await fresh();
    const native = new Native(bridge, TWO);
    const events = [];
    bridge.on("download_component", async ({ id }) => {
      const got = await native.download(id);
      events.push(await view(page));
      return got;
    });
    await open(page, origin);
    assert.equal((await view(page)).status, ready("0 MiB"));
    // Unticked, the press only asks for the box; ticked, the same press runs.
    await press(page, { tick: false });
    assert.equal((await view(page)).status, "Please tick the box to accept the licence first.");
    assert.deepEqual(bridge.commands(), ["component_catalog"]);
    await press(page);
    await bridge.waitForCall("restart_into_runtime");
    await statusIs(page, "Pelmora is installed. Starting…");
    assert.deepEqual(bridge.commands(), [
      "component_catalog",
      "download_component",
      "download_component",
      "component_catalog",
      "install_runtime",
      "restart_into_runtime",
    ]);
    assert.deepEqual(bridge.calls.filter((c) => c.command === "download_component").map((c) => c.args),
                     [{ id: TWO[0].id }, { id: TWO[1].id }]);
    // While a file downloads the bar counts the earlier files and the received bytes.
    assert.deepEqual(events.map((e) => [e.status, e.bar, e.barText, e.main, e.pause]), [
      [DOWNLOADING, [100, 300], "33% · 0 MiB / 0 MiB", ["Downloading…", "disabled"], "enabled"],
      [DOWNLOADING, [300, 300], "100% · 0 MiB / 0 MiB", ["Downloading…", "disabled"], "enabled"],
    ]);
    assert.deepEqual(await view(page), {
      status: "Pelmora is installed. Starting…",
      main: ["Installing…", "disabled"],
      pause: "hidden",
      repair: "hidden",
      bar: [300, 300],
      barText: "100% · 0 MiB / 0 MiB",
    });
  });
});

test("a failed download keeps its bytes on the bar and the retry resumes that file", async () => {
  await withBridge(async ({ origin, fresh }) => {
    // The first file fails at 60 of 100 bytes (300 in all).
    {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, TWO);
      let first = true;
      bridge.on("download_component", async ({ id }) => {
        if (first) {
          first = false;
          return native.download(id, { upTo: 60 });
        }
        return native.download(id);
      });
      await open(page, origin);
      await press(page);
      await statusIs(page, STOPPED);
      const stopped = await view(page);
      assert.deepEqual(stopped, {
        status: STOPPED,
        main: ["Retry setup download", "enabled"],
        pause: "hidden",
        repair: "hidden",
        bar: [60, 300],
        barText: "20% · 0 MiB / 0 MiB",
      });
      // The retry asks for the first file again while the bar still stands at 60.
      let atRetry;
      bridge.on("download_component", async ({ id }) => {
        atRetry ??= await view(page);
        return native.download(id);
      });
      await press(page);
      await bridge.waitForCall("restart_into_runtime");
      assert.deepEqual(atRetry.bar, [60, 300]);
      assert.deepEqual(downloads(bridge),
                       [TWO[0].id, TWO[0].id, TWO[1].id]);
    }
    // The second file fails after the first succeeded: the retry fetches only the second.
    {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, TWO);
      let failures = 1;
      bridge.on("download_component", async ({ id }) => {
        if (id === TWO[1].id && failures-- > 0) return native.download(id, { upTo: 10 });
        return native.download(id);
      });
      await open(page, origin);
      await press(page);
      await statusIs(page, STOPPED);
      assert.deepEqual((await view(page)).bar, [110, 300]);
      await press(page);
      await bridge.waitForCall("restart_into_runtime");
      assert.deepEqual(downloads(bridge),
                       [TWO[0].id, TWO[1].id, TWO[1].id]);
    }
    // A full disk has its own words, for a download and for the install.
    {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, TWO);
      bridge.on("download_component", () => {
        throw "disk-full";
      });
      await open(page, origin);
      await press(page);
      const text = "There is not enough disk space. Free up space, then retry to resume.";
      await statusIs(page, text);
      assert.deepEqual((await view(page)).main, ["Retry setup download", "enabled"]);
      bridge.on("download_component", ({ id }) => native.download(id));
      bridge.on("install_runtime", () => {
        throw "disk-full";
      });
      await press(page);
      const full = NOT_ACTIVATED + "there is not enough disk space. Free up space, then finish setup.";
      await statusIs(page, full);
      assert.deepEqual((await view(page)).main, ["Finish setup", "enabled"]);
      assert.ok(!bridge.commands().includes("restart_into_runtime"));
    }
  });
});

test("the install must confirm the runtime is active; a failed install is retried alone", async () => {
  await withBridge(async ({ origin, fresh }) => {
    const { page, bridge } = await fresh();
    new Native(bridge, TWO.map((f) => ({ ...f, verified: true })));
    const answers = [{ runtimeActive: "yes" }, "Runtime installation refused", { runtimeActive: true }];
    bridge.on("install_runtime", () => {
      const answer = answers.shift();
      if (typeof answer === "string") throw answer;
      return answer;
    });
    await open(page, origin);
    const failed = NOT_ACTIVATED + "installation did not finish. Finish setup to try again.";
    for (let round = 1; round <= 2; round += 1) {
      await press(page);
      await bridge.waitForCall("install_runtime", round);
      await statusIs(page, failed);
      assert.deepEqual((await view(page)).main, ["Finish setup", "enabled"]);
      assert.ok((await view(page)).status.includes("not activated yet"));
    }
    await press(page);
    await bridge.waitForCall("restart_into_runtime");
    assert.deepEqual(bridge.commands(), ["component_catalog", "install_runtime", "install_runtime",
                                         "install_runtime", "restart_into_runtime"]);
  });
});

test("a download run whose fresh inventory disagrees installs nothing; repair restores it", async () => {
  await withBridge(async ({ origin, fresh }) => {
    // The native side reports a downloaded file unverified afterwards.
    {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, TWO);
      bridge.on("download_component", async ({ id }) => {
        await native.download(id);
        if (id === TWO[1].id) native.files[1].verified = false;
        return "Verified download complete.";
      });
      await open(page, origin);
      await press(page);
      const text = "Unverified setup files remain. Retry to re-download missing approved files.";
      await statusIs(page, text);
      assert.deepEqual((await view(page)).main, ["Retry setup download", "enabled"]);
      assert.ok(!bridge.commands().includes("install_runtime"));
    }
    // The inventory cannot be read after the downloads: repair is offered and downloading stops.
    {
      const { page, bridge } = await fresh();
      const native = new Native(bridge, TWO);
      let reads = 0;
      bridge.on("component_catalog", () => {
        reads += 1;
        if (reads >= 2 && reads <= 3) throw "Staged component integrity invalid";
        return native.inventory();
      });
      const repairs = [];
      bridge.on("repair_downloads", () => {
        repairs.push(1);
        native.files[1].verified = false;
        return { removed: 1, runtimeActive: false };
      });
      await open(page, origin);
      await press(page);
      await statusIs(page, "Unverified setup files require repair before another download can begin.");
      assert.deepEqual(await view(page), {
        status: "Unverified setup files require repair before another download can begin.",
        main: ["Retry setup download", "disabled"],
        pause: "hidden",
        repair: "enabled",
        bar: [0, 300], // a progress element refuses a maximum of 0 and keeps the one it had
        barText: "0% · 0 MiB / 0 MiB",
      });
      assert.ok(!bridge.commands().includes("install_runtime"));
      await page.click("#setup-repair");
      const repaired =
        "Approved downloads repaired (1 damaged files removed). Continue setup to download missing files.";
      await statusIs(page, repaired);
      const after = await view(page);
      assert.equal(after.repair, "hidden");
      assert.equal(after.main[1], "enabled");
      // The next press fetches only the file the repair removed.
      await press(page);
      await bridge.waitForCall("restart_into_runtime");
      assert.deepEqual(downloads(bridge),
                       [TWO[0].id, TWO[1].id, TWO[1].id]);
    }
    // A refused repair, and one whose answer breaks its rules, leave downloading disabled.
    for (const answer of ["refused", { removed: -1, runtimeActive: false }, { removed: 0, runtimeActive: true }]) {
      const { page, bridge } = await fresh();
      new Native(bridge, TWO);
      bridge.on("component_catalog", () => {
        throw "Staged component integrity invalid";
      });
      bridge.on("repair_downloads", () => {
        if (answer === "refused") throw "Approved download repair refused";
        return answer;
      });
      await open(page, origin);
      await page.click("#setup-repair");
      await statusIs(page, "Native download repair refused. No unverified file was activated.");
      const v = await view(page);
      assert.deepEqual([v.main[1], v.repair], ["disabled", "enabled"], JSON.stringify(answer));
    }
  });
});

test("pause stops the walk after the current file; events only count for the active file", async () => {
  await withBridge(async ({ origin, fresh }) => {
    const { page, bridge } = await fresh();
    const native = new Native(bridge, TWO);
    let finish;
    const held = new Promise((resolve) => (finish = resolve));
    bridge.on("download_component", async ({ id }) => {
      await native.progress(id, 0, 100);
      await held;
      return native.download(id);
    });
    await open(page, origin);
    await press(page);
    await bridge.waitForCall("download_component");
    await statusIs(page, DOWNLOADING);
    const [first, second] = TWO.map((f) => f.id);

    // Events the page must not use: another id, a wrong total, more received than the total.
    await bridge.emit("pelmora:component-progress", { id: second, received: 50, total: 200 });
    await bridge.emit("pelmora:component-progress", { id: first, received: 50, total: 300 });
    await bridge.emit("pelmora:component-progress", { id: first, received: 150, total: 100 });
    await bridge.emit("pelmora:component-progress", { id: first, received: 1.5, total: 100 });
    await bridge.emit("pelmora:component-waiting", { id: second });
    assert.deepEqual((await view(page)).bar, [0, 300]);
    assert.equal((await view(page)).status, DOWNLOADING);

    // Waiting for the active file is said; the next accepted progress takes the text back.
    await bridge.emit("pelmora:component-waiting", { id: first });
    assert.equal((await view(page)).status, WAITING);
    await bridge.emit("pelmora:component-progress", { id: first, received: 40, total: 100 });
    assert.deepEqual([(await view(page)).status, (await view(page)).bar], [DOWNLOADING, [40, 300]]);

    // Pausing: progress still moves the bar but not the text; waiting changes nothing.
    await page.click("#setup-pause");
    assert.deepEqual([(await view(page)).status, (await view(page)).pause], [PAUSING, "disabled"]);
    await bridge.emit("pelmora:component-progress", { id: first, received: 70, total: 100 });
    await bridge.emit("pelmora:component-waiting", { id: first });
    assert.deepEqual([(await view(page)).status, (await view(page)).bar], [PAUSING, [70, 300]]);

    finish();
    await statusIs(page, PAUSED);
    assert.deepEqual(await view(page), {
      status: PAUSED,
      main: ["Resume setup download", "enabled"],
      pause: "hidden",
      repair: "hidden",
      bar: [100, 300],
      barText: "33% · 0 MiB / 0 MiB",
    });
    // After the run nothing moves the bar or the text.
    await bridge.emit("pelmora:component-progress", { id: second, received: 100, total: 200 });
    await bridge.emit("pelmora:component-waiting", { id: second });
    assert.deepEqual([(await view(page)).status, (await view(page)).bar], [PAUSED, [100, 300]]);

    // Resume fetches only the second.
    await press(page);
    await bridge.waitForCall("restart_into_runtime");
    assert.deepEqual(downloads(bridge),
                     [first, second]);
    assert.ok(!bridge.commands().some((c) => c.startsWith("memory_")));
  });
});
