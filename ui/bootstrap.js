// The setup page: reads the native inventory of approved runtime files, waits for the licence to
// be accepted and the main button to be pressed, downloads every approved file one at a time,
// asks the native side again whether all of them are staged and verified, installs the runtime
// and restarts the program into it. Every file identity, address, size and digest lives on the
// native side: the page sends nothing but an id that the native inventory itself listed.
'use strict';

(() => {
  const MAX_COUNT = Number.MAX_SAFE_INTEGER; // 2^53 - 1
  const MIB = 1048576;

  const DOWNLOADING = 'Downloading all required Pelmora files…';
  const BROWSER_LATER =
    'The web browser Pelmora works in (about 200 MB) downloads the first time you ask it to use the web.';
  const NOT_ACTIVATED =
    'All required files downloaded and verified. Verified downloads are not activated yet; ';
  const INVENTORY_UNAVAILABLE =
    'Unverified setup files: native inventory unavailable. Repair may be required.';

  // The desktop bridge: the window shell's page API, put into the page before its scripts run.
  const api = window.__PELMORA__;
  const bridge = api && typeof api.invoke === 'function' ? api : null;

  let approvedFiles = []; // [{id, size}] of the last accepted inventory
  let activeId = null;
  let currentReceived = 0;
  let completedBytes = 0;
  let completedIds = new Set();
  let totalBytes = 0;
  let busy = false;
  let pauseRequested = false;
  let readyToInstall = false;

  let statusLine, bar, barText, licenceBox, mainButton, pauseButton, repairButton;

  const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
  const isObject = (value) => value !== null && typeof value === 'object';

  function say(text) {
    statusLine.textContent = text;
  }

  function bytes(value) {
    if (!isCount(value)) return 'Size unavailable';
    return Math.round(value / MIB) + ' MiB'; // halves up
  }

  function updateProgress() {
    const amount = Math.min(totalBytes, completedBytes + currentReceived);
    bar.hidden = false;
    bar.max = totalBytes;
    bar.value = amount;
    // Whole percent, rounded down, exactly.
    const percent = totalBytes === 0 ? 0 : Number((BigInt(amount) * 100n) / BigInt(totalBytes));
    barText.textContent = percent + '% · ' + bytes(amount) + ' / ' + bytes(totalBytes);
  }

  function refused(text, repair) {
    repairButton.hidden = !repair;
    repairButton.disabled = !repair;
    approvedFiles = [];
    totalBytes = 0;
    mainButton.disabled = true;
    say(text);
    bar.hidden = true;
  }

  function sumOfCompleted() {
    let sum = 0;
    for (const file of approvedFiles) {
      if (completedIds.has(file.id)) sum += file.size;
    }
    return sum;
  }

  // Judges an inventory answer; accepts it or refuses with its text.
  function acceptInventory(answer) {
    const components = isObject(answer) ? answer.components : undefined;
    if (
      !isObject(answer) ||
      answer.approved !== true ||
      !Array.isArray(components) ||
      components.length < 1 ||
      components.length > 64
    ) {
      refused('No approved setup package is published for this device. Download is disabled.');
      return;
    }
    const files = [];
    const seen = new Set();
    const verified = new Set();
    let total = 0;
    for (let i = 0; i < components.length; i += 1) {
      const entry = components[i];
      const valid =
        isObject(entry) &&
        typeof entry.id === 'string' &&
        /^[A-Za-z0-9-]{1,64}$/.test(entry.id) &&
        !seen.has(entry.id) &&
        Number.isSafeInteger(entry.size) &&
        entry.size >= 1 &&
        typeof entry.verified === 'boolean';
      if (!valid) {
        refused('Approved setup package metadata is invalid. Download is disabled.');
        return;
      }
      seen.add(entry.id);
      total += entry.size;
      if (total > MAX_COUNT) {
        refused('Approved setup package size is invalid. Download is disabled.');
        return;
      }
      files.push({ id: entry.id, size: entry.size });
      if (entry.verified) verified.add(entry.id);
    }
    const allComplete = answer.allComplete;
    if (typeof allComplete !== 'boolean' || (allComplete && verified.size !== files.length)) {
      refused('Unverified setup files: trusted inventory response invalid.');
      return;
    }

    repairButton.hidden = true;
    repairButton.disabled = false;
    approvedFiles = files;
    totalBytes = total;
    completedIds = verified;
    completedBytes = sumOfCompleted();
    currentReceived = 0;
    if (completedBytes > 0) updateProgress();
    readyToInstall = allComplete;

    if (readyToInstall) {
      say(NOT_ACTIVATED + 'finish setup to install and health-check them.');
      mainButton.textContent = 'Finish setup';
    } else {
      say('Ready to download all required Pelmora files (' + bytes(total) + '). ' + BROWSER_LATER);
      mainButton.textContent =
        completedIds.size > 0 ? 'Resume setup download' : 'Download & set up Pelmora';
    }
    mainButton.disabled = false;
  }

  async function refreshCatalog() {
    if (!bridge) {
      refused('No approved setup package: secure desktop bridge unavailable.');
      return;
    }
    let answer;
    try {
      answer = await bridge.invoke('component_catalog');
    } catch {
      refused(INVENTORY_UNAVAILABLE, true);
      return;
    }
    try {
      acceptInventory(answer);
    } catch {
      refused(INVENTORY_UNAVAILABLE, true);
    }
  }

  // A fresh native confirmation that every approved file is staged and verified. Never changes
  // the display.
  async function verifyAllStaged() {
    try {
      const answer = await bridge.invoke('component_catalog');
      if (!isObject(answer) || answer.allComplete !== true || answer.approved !== true) return false;
      const components = answer.components;
      if (!Array.isArray(components) || components.length !== approvedFiles.length) return false;
      const byId = new Map();
      for (const entry of components) {
        if (!isObject(entry) || typeof entry.id !== 'string' || byId.has(entry.id)) return false;
        byId.set(entry.id, entry);
      }
      return approvedFiles.every((file) => {
        const entry = byId.get(file.id);
        return entry !== undefined && entry.size === file.size && entry.verified === true;
      });
    } catch {
      return false;
    }
  }

  async function installRuntime() {
    busy = true;
    readyToInstall = true;
    mainButton.disabled = true;
    mainButton.textContent = 'Installing…';
    pauseButton.hidden = true;
    say('Installing Pelmora and checking it works. This can take a few minutes…');
    try {
      const answer = await bridge.invoke('install_runtime');
      if (!isObject(answer) || answer.runtimeActive !== true) throw new Error('not activated');
      say('Pelmora is installed. Starting…');
      await bridge.invoke('restart_into_runtime');
    } catch (error) {
      say(
        NOT_ACTIVATED +
          (error === 'disk-full'
            ? 'there is not enough disk space. Free up space, then finish setup.'
            : 'installation did not finish. Finish setup to try again.'),
      );
      mainButton.textContent = 'Finish setup';
      mainButton.disabled = false;
    } finally {
      busy = false;
    }
  }

  async function startSetup() {
    if (!bridge || busy) return;
    if (!licenceBox.checked) {
      say('Please tick the box to accept the licence first.');
      return;
    }
    if (readyToInstall) {
      await installRuntime();
      return;
    }
    if (approvedFiles.length === 0 || totalBytes === 0) return;

    busy = true;
    pauseRequested = false;
    mainButton.disabled = true;
    mainButton.textContent = 'Downloading…';
    pauseButton.hidden = false;
    pauseButton.disabled = false;
    completedBytes = sumOfCompleted();
    updateProgress(); // keeps currentReceived of an earlier attempt: the native side resumes it
    say(DOWNLOADING);
    try {
      try {
        for (const file of approvedFiles) {
          if (pauseRequested) break;
          if (completedIds.has(file.id)) continue;
          activeId = file.id;
          await bridge.invoke('download_component', { id: file.id });
          completedIds.add(file.id);
          completedBytes += file.size;
          activeId = null;
          currentReceived = 0;
          updateProgress();
        }
      } catch (error) {
        // A late event of the failed download must not move anything.
        activeId = null;
        const kept = currentReceived;
        await refreshCatalog();
        currentReceived = kept;
        if (error === 'disk-full' && approvedFiles.length > 0) {
          say('There is not enough disk space. Free up space, then retry to resume.');
        } else if (approvedFiles.length > 0) {
          say(
            'Setup download stopped or failed verification. No unverified file was activated. Retry to resume.',
          );
        } else {
          say('Unverified setup files require integrity repair before retry.');
        }
        mainButton.textContent = 'Retry setup download';
        mainButton.disabled = approvedFiles.length === 0;
        return;
      }

      if (!pauseRequested && approvedFiles.every((file) => completedIds.has(file.id))) {
        if (await verifyAllStaged()) {
          await installRuntime();
          return;
        }
        await refreshCatalog();
        say(
          approvedFiles.length > 0
            ? 'Unverified setup files remain. Retry to re-download missing approved files.'
            : 'Unverified setup files require repair before another download can begin.',
        );
        mainButton.textContent = 'Retry setup download';
        mainButton.disabled = approvedFiles.length === 0;
      } else {
        say('Setup download paused. Click Resume to continue from verified files.');
        mainButton.textContent = 'Resume setup download';
        mainButton.disabled = false;
      }
    } finally {
      activeId = null;
      busy = false;
      pauseButton.hidden = true;
      updateProgress();
    }
  }

  async function repairDownloads() {
    if (!bridge || busy || repairButton.hidden) return;
    busy = true;
    repairButton.disabled = true;
    try {
      const answer = await bridge.invoke('repair_downloads');
      if (isObject(answer) && isCount(answer.removed) && answer.runtimeActive === false) {
        await refreshCatalog();
        if (approvedFiles.length > 0) {
          say(
            'Approved downloads repaired (' +
              answer.removed +
              ' damaged files removed). Continue setup to download missing files.',
          );
          return;
        }
      }
    } catch {
      // Refused below, as an unexpected answer is.
    } finally {
      busy = false;
    }
    say('Native download repair refused. No unverified file was activated.');
    mainButton.disabled = true;
    repairButton.hidden = false;
    repairButton.disabled = false;
  }

  function onProgress(event) {
    const payload = isObject(event) ? event.payload : undefined;
    if (!busy || activeId === null || !isObject(payload) || payload.id !== activeId) return;
    const { received, total } = payload;
    if (!isCount(received) || !isCount(total) || total < 1 || received > total) return;
    const file = approvedFiles.find((f) => f.id === activeId);
    if (file === undefined || total !== file.size) return;
    currentReceived = received;
    if (!pauseRequested) say(DOWNLOADING);
    updateProgress();
  }

  function onWaiting(event) {
    const payload = isObject(event) ? event.payload : undefined;
    if (!busy || pauseRequested || activeId === null || !isObject(payload)) return;
    if (payload.id !== activeId) return;
    say('The connection dropped. Pelmora keeps trying and will continue from where it stopped.');
  }

  function subscribe(name, handler) {
    try {
      Promise.resolve(bridge.event.listen(name, handler)).catch(() => {});
    } catch {
      // Without events the bar moves once per finished file.
    }
  }

  function load() {
    statusLine = document.getElementById('setup-status');
    bar = document.getElementById('setup-progress');
    barText = document.getElementById('setup-progress-text');
    licenceBox = document.getElementById('setup-accept-licence');
    mainButton = document.getElementById('setup-install-all');
    pauseButton = document.getElementById('setup-pause');
    repairButton = document.getElementById('setup-repair');

    mainButton.addEventListener('click', () => {
      startSetup();
    });
    repairButton.addEventListener('click', () => {
      repairDownloads();
    });
    pauseButton.addEventListener('click', () => {
      pauseRequested = true;
      pauseButton.disabled = true;
      say('Pausing after the current file finishes verification…');
    });
    if (bridge && isObject(bridge.event) && typeof bridge.event.listen === 'function') {
      subscribe('pelmora:component-progress', onProgress);
      subscribe('pelmora:component-waiting', onWaiting);
    }
    refreshCatalog();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', load);
  } else {
    load();
  }
})();
