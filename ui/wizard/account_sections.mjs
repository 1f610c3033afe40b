// The always-on panel and the account sections of the finished and ready screens: the on-device
// model, the memory settings and the memory guides.

import {
  $,
  actionsEl,
  bodyEl,
  D,
  el,
  isDesktop,
  isObject,
  list,
  nonempty,
  redraw,
  S,
  shell,
  titleEl,
  txt,
} from "./page_state.mjs";
import { withoutResult } from "./view_model.mjs";
import { act, asPerson, call, callWhenFree, send, sendPassword } from "./signed_client.mjs";
import { lookAgain } from "./window_returns.mjs";
import { desktopRail, focusedAmong, para, renderSteps, row, setBoxes } from "./frame.mjs";

// For the memory settings section: asks once per open spell, on the next turn of the event loop.
export function askMemoryIfDue(v) {
  if (!isObject(v) || !isObject(v.lock) || v.lock.state !== "open" || S.memory !== undefined) return;
  S.memory = "asking";
  S.memorySpell = v.lock.since;
  setTimeout(() => callWhenFree("POST", "/api/memory", {}), 0);
}


const ALWAYS_ON_WORDS = new Map([
  ["on", "On"],
  ["off", "Off"],
  ["attention", "Needs you"],
  ["info", "Good to know"],
  ["checking", "Checking…"],
]);
const ALWAYS_ON_BUSY = "Pelmora is still working on your last request. Wait a moment, then press this again.";
const ALWAYS_ON_NO_PASSWORD = "Enter this account's password to turn on automatic sign-in.";
const ALWAYS_ON_CHECKING = "Checking this computer again.";

// What the person has typed into the password field, with the cursor, or null. It lives only in the
// field: a redraw hands it from the old field to the new one.
function typedPassword() {
  const field = $("auto-sign-in-password");
  return field ? { value: field.value, start: field.selectionStart, end: field.selectionEnd } : null;
}

export function forgetAlwaysOnResult() {
  S.alwaysOnNote = "";
  if (isObject(S.alwaysOn)) S.alwaysOn = withoutResult(S.alwaysOn);
  S.lastSig = "";
}

export function showAlwaysOn(open) {
  S.alwaysOnAsked = open;
  S.alwaysOnClosed = !open;
  forgetAlwaysOnResult();
  D.lastKey = null; // whatever shows next takes the focus to its title
  redraw();
}

// The always-on buttons of the finished, locked and removed screens (none, or one).
export function reopenAlwaysOn(v) {
  if (!isObject(v) || v.always_on_offered !== true) return [];
  if (isObject(S.alwaysOn)) {
    return [
      act("Keep Pelmora always on", () => {
        showAlwaysOn(true);
        lookAgain();
      }),
    ];
  }
  if (S.alwaysOnFailed) {
    return [
      act("Check always on again", () => {
        S.alwaysOn = undefined;
        S.alwaysOnFailed = false;
        S.alwaysOnAsked = true;
        S.alwaysOnClosed = false;
        S.lastSig = "";
        redraw();
      }),
    ];
  }
  return [];
}

function submitPassword(field) {
  if (S.busy) {
    // Refused rather than held: the typed password stays in its field, nowhere else.
    S.alwaysOnNote = ALWAYS_ON_BUSY;
    S.lastSig = "";
    redraw();
    return;
  }
  const password = field.value;
  field.value = "";
  if (password === "") {
    S.alwaysOnNote = ALWAYS_ON_NO_PASSWORD;
    S.lastSig = "";
    redraw();
    return;
  }
  forgetAlwaysOnResult();
  sendPassword(password);
}

const panelAction = (path, body) => () => {
  forgetAlwaysOnResult();
  return call("POST", path, body);
};

export function renderAlwaysOn(v) {
  const record = S.alwaysOn;
  const sig = JSON.stringify(["always-on", record, S.alwaysOnNote, v.error ?? null, S.alwaysOnStale]);
  if (sig === S.lastSig) return;
  S.lastSig = sig;
  const typed = typedPassword();
  const before = focusedAmong([...bodyEl.querySelectorAll("button, input")]);

  const desktop = isDesktop(v);
  shell.dataset.flow = desktop ? "desktop-v1" : "legacy";
  if (desktop) {
    shell.dataset.step = v.step;
    desktopRail(v);
  } else {
    delete shell.dataset.step;
    renderSteps(v);
  }
  actionsEl.replaceChildren();
  titleEl.textContent = "Keep Pelmora always on";
  // This screen is long: its result goes under its controls, not into the boxes at the top.
  setBoxes("", "");

  const can = isObject(record.can) ? record.can : {};
  const stale = S.alwaysOnStale;
  const problem = S.alwaysOnNote || (record.ok === false ? txt(record.message) : "") || txt(v.error?.message);
  const said = problem || (record.ok === true ? txt(record.message) : "");
  const result = el(
    "p",
    {
      id: "always-on-result",
      class: problem ? "always-on-result always-on-result-bad" : "always-on-result",
      role: problem ? "alert" : "status",
      tabindex: "-1",
    },
    said,
  );

  const parts = [
    para("Pelmora keeps working for you only while this computer is on and signed in. Here is where that stands.", "description"),
    el(
      "ul",
      { class: "always-on-list" },
      list(record.items)
        .filter(isObject)
        .map((item) => {
          const state = stale ? "checking" : txt(item.state);
          return el(
            "li",
            { "data-state": state },
            el(
              "div",
              { class: "always-on-head" },
              el("strong", {}, txt(item.title)),
              el("span", { class: "always-on-state" }, ALWAYS_ON_WORDS.get(state) ?? ""),
            ),
            para(stale ? ALWAYS_ON_CHECKING : txt(item.text)),
          );
        }),
    ),
  ];
  if (can.turn_on === true && !stale) {
    const label = nonempty(record.turn_on_label) ? record.turn_on_label : "Turn on";
    parts.push(row(act(label, panelAction("/api/always-on/turn-on", {}), true)));
  }
  let field = null;
  if (can.auto_sign_in_on === true) {
    // The field has no name, so even a form sent without this script would carry no password.
    field = el("input", {
      type: "password",
      id: "auto-sign-in-password",
      autocomplete: "off",
      "data-k": "password",
      "aria-describedby": "always-on-result",
    });
    if (typed !== null) {
      field.value = typed.value;
    }
    const input = field;
    parts.push(
      el(
        "form",
        {
          class: "always-on-sign-in",
          onsubmit: (event) => {
            event.preventDefault();
            asPerson(() => submitPassword(input));
          },
        },
        el("h2", {}, "Sign in by itself after a restart"),
        para(txt(record.auto_sign_in_warning)),
        el("label", { for: "auto-sign-in-password" }, "This account's password"),
        field,
        row(el("button", { type: "submit", class: "", "data-k": "Turn on automatic sign-in" }, "Turn on automatic sign-in")),
      ),
    );
  }
  if (can.auto_sign_in_off === true && !stale) {
    parts.push(row(act("Turn off automatic sign-in", panelAction("/api/always-on/auto-sign-in", { enabled: false }))));
  }
  parts.push(result, el("div", { class: "step-actions" }, act("Continue", () => showAlwaysOn(false), can.turn_on !== true)));
  bodyEl.replaceChildren(...parts);

  const putCursor = () => {
    if (typed !== null && field.value === typed.value) field.setSelectionRange(typed.start, typed.end);
  };
  if (D.lastKey !== "always-on") {
    titleEl.focus();
  } else if (said !== "") {
    if (problem && field !== null) {
      // The field reads the result out through aria-describedby.
      field.focus();
      putCursor();
    } else {
      result.focus();
      result.scrollIntoView({ block: "nearest" });
    }
  } else if (before !== undefined) {
    const again = [...bodyEl.querySelectorAll("button, input")].find((c) => c.dataset.k === before);
    again?.focus();
    if (again === field && field !== null) putCursor();
  }
  D.lastKey = "always-on";
}


const LOCAL_OFFER =
  "For local answers, you can use the on-device model. It needs at least 16 GB of memory and uses this computer’s resources.";

// The on-device model: the choice before launch, or its state after. A computer below the model's
// memory floor is told so; nothing here promises answers from a model that cannot run.
export function localModelChoice(v) {
  const use = ["Use the on-device model", {}];
  let text;
  let choice;
  if (v.local_model_pending === true) {
    text = "The on-device model will be enabled when you launch.";
    choice = ["Do not enable the on-device model", { enabled: false }];
  } else if (v.local_model_pending === false) {
    [text, choice] = [LOCAL_OFFER, use];
  } else if (v.local_model_enabled === true) {
    const floor = v.ram_floor;
    text = isObject(floor)
      ? "On-device model enabled, but this computer has " +
        txt(floor.have) +
        " GB of memory and the model needs " +
        txt(floor.need) +
        " GB."
      : "On-device model enabled. It may take a few minutes to start.";
    choice = ["Turn off the on-device model", { enabled: false }];
  } else if (v.local_model_enabled === false) {
    [text, choice] = [LOCAL_OFFER, use];
  } else {
    return [];
  }
  const [label, body] = choice;
  return [el("div", { class: "local-model" }, para(text), row(act(label, send("POST", "/api/local/model", body))))];
}

// The account's memory choices, in drawing order: preference key, element id, label.
export const MEMORY_FIELDS = [
  ["shortTerm", "short-term", "Short-term conversation context"],
  ["longTerm", "long-term", "Long-term searchable project memory"],
  ["autoRead", "auto-read", "Automatic read of Pelmora-owned memory"],
  ["autoWrite", "auto-write", "Automatic write of Pelmora-owned memory"],
  ["nightlyLearning", "nightly-learning", "Nightly memory review: on by default, turn off to opt out"],
  ["obsidian", "obsidian", "Built-in Obsidian-compatible local vault"],
  ["graphify", "graphify", "Built-in local Graphify knowledge graph"],
];

// The same two rules the setup host's memory preferences keep, in the person's words.
export function memoryProblem(p) {
  if (!p.longTerm && (p.nightlyLearning || p.obsidian || p.graphify)) {
    return "Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.";
  }
  if (p.nightlyLearning && (!p.autoRead || !p.autoWrite)) {
    return "Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.";
  }
  return null;
}

// The record of the boxes as they stand, keys in the record's order; null without the boxes.
function memoryFromBoxes() {
  const preferences = { schemaVersion: 1 };
  for (const [key, id] of MEMORY_FIELDS) {
    const box = $("memory-" + id);
    if (!(box instanceof HTMLInputElement)) return null;
    preferences[key] = box.checked;
  }
  return preferences;
}

function saveMemory() {
  const preferences = memoryFromBoxes();
  if (preferences === null) return;
  const problem = memoryProblem(preferences);
  if (problem !== null) {
    // Said until the next drawing; nothing is sent.
    const note = $("memory-note");
    if (note) note.textContent = problem;
    return;
  }
  return call("POST", "/api/memory/save", { preferences });
}

export function memorySettings(v) {
  if (!isObject(v.lock) || v.lock.state !== "open") return [];
  if (S.memory === undefined) askMemoryIfDue(v);
  if (S.memory === undefined || S.memory === "asking") return [];
  const section = (...children) =>
    el("section", { class: "memory-settings", "aria-label": "Memory and learning" }, el("h2", {}, "Memory & learning"), ...children);
  if (!isObject(S.memory)) {
    return [section(para("Pelmora couldn't open your memory settings right now. Nothing was changed."))];
  }
  const record = S.memory;
  // Boxes the person changed but has not saved keep their ticks while the record and its open
  // spell stay the same.
  const shown = JSON.stringify([S.memorySpell ?? null, record]);
  if (D.memoryDraft?.record !== shown) D.memoryDraft = null;
  const choices = MEMORY_FIELDS.map(([key, id, label]) => {
    const box = el("input", {
      type: "checkbox",
      id: "memory-" + id,
      "data-k": "memory-" + id,
      onchange: () => {
        const preferences = memoryFromBoxes();
        if (preferences !== null) D.memoryDraft = { record: shown, preferences };
      },
    });
    box.checked = D.memoryDraft !== null ? D.memoryDraft.preferences[key] : record.preferences[key] === true;
    return el("label", { class: "choice" }, box, " ", label);
  });
  const note =
    S.memoryNote ||
    (record.configured === true ? "These are your saved memory preferences for this account." : "Nothing is stored until you press Save.");
  return [
    section(
      para(
        "Choose what Pelmora remembers for this account. Saving only stores your choices: it starts nothing and uploads nothing.",
      ),
      el("div", { class: "memory-choices" }, choices),
      row(act("Save memory preferences", saveMemory)),
      el("p", { id: "memory-note", class: "memory-note", role: "status" }, note),
    ),
  ];
}

// Links on the app origin; the shell refuses the new window and opens its own guide window.
export function memoryGuideLinks() {
  const link = (label, href) => el("a", { href, target: "_blank", rel: "noopener" }, label);
  return [
    el(
      "section",
      { class: "memory-guides", "aria-label": "Optional memory import guides" },
      el("h2", {}, "Bring your context, when you choose"),
      para(
        "Ask ChatGPT or Claude for a profile based on context it can access, review the response, and copy only what you want to keep. Signing in here does not import either account’s memories.",
      ),
      el(
        "div",
        { class: "memory-guide-links" },
        link("Open ChatGPT memory guide", "guides/chatgpt/index.html"),
        link("Open Claude memory guide", "guides/claude/index.html"),
      ),
      para(
        "The guides also illustrate a future opt-in CLI draft and archive import. Those Pelmora import controls are not available in this setup build. Opening a guide does not start a CLI, select an archive, or save memory.",
        "small",
      ),
    ),
  ];
}

// The always-on buttons as a row, or nothing.
export function reopenRow(v) {
  const buttons = reopenAlwaysOn(v);
  return buttons.length ? [row(...buttons)] : [];
}
