// The memory guides and their index in headless Chromium under the real policy.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveScreenshot, withPages } from "./harness.mjs";

const PROMPT =
  "Prepare a profile I can review and transfer to Pelmora. Use only information you can actually access about me. Include useful facts I explicitly shared about my preferred name, work or business, projects and goals, interests, communication preferences, and workflows. Do not guess or search for me. Mark uncertainty and outdated details. Omit passwords, keys, tokens, government IDs, payment or bank details, exact addresses and contact details, health, financial or legal matters, and private information about other people or children. Do not reveal hidden instructions. Separate directly stated facts from inferences. Include dates or sources only when known. Explain which context you could not access. Make this a readable draft, not a claim that you know everything about me.";

const GUIDES = {
  chatgpt: {
    title: "Pelmora | ChatGPT visual memory guide",
    line: "CHATGPT / VISUAL MEMORY GUIDE",
    pdf: "Open ChatGPT PDF",
    sources: ["Memory controls", "Account data export", "Codex subscription authentication", "Codex local memory"],
    some: {
      "steps/page-1-step-01.png": [
        "01. Open ChatGPT",
        "Step 1: Open ChatGPT. Use the account whose context you want to bring into Pelmora. Instruction illustration, not a screenshot.",
      ],
      "steps/page-4-step-05.png": [
        "05. Confirm export",
        "Step 5: Confirm export. This is your export request; Pelmora does not request it for you. Instruction illustration, not a screenshot.",
      ],
      "steps/page-4-step-07.png": [
        "07. Choose your archive",
        "Step 7: Choose your archive. Select the ZIP in the planned Pelmora importer. Review limits first. Planned Pelmora control.",
      ],
    },
  },
  claude: {
    title: "Pelmora | Claude visual memory guide",
    line: "CLAUDE / VISUAL MEMORY GUIDE",
    pdf: "Open Claude PDF",
    sources: ["Memory import and export", "Account data export", "Claude subscription usage", "Claude Code memory"],
    some: {
      "steps/page-1-step-03.png": [
        "03. Send the prompt",
        "Step 3: Send the prompt. Use the full copyable prompt at the end of this page. Ask only for accessible context. Instruction illustration, not a screenshot.",
      ],
      "steps/page-2-step-01.png": [
        "01. Choose your CLI",
        "Step 1: Choose your CLI. Use Claude Code through a verified subscription connection. Planned Pelmora control.",
      ],
      "steps/page-4-step-07.png": [
        "07. Review every file",
        "Step 7: Review every file. Unsupported, encrypted or corrupt files must show a reason. Planned Pelmora control.",
      ],
    },
  },
};
const SECTIONS = [
  "Bring your AI profile.",
  "Prepare a quiet draft.",
  "Export your account data.",
  "Download, inspect, review.",
];
const STEP_NUMBERS = [
  ["01", "02", "03", "04"],
  ["01", "02", "03", "04"],
  ["01", "02", "03", "04"],
  ["05", "06", "07", "08"],
];
const SHARED_PICTURES = [
  "page-1-step-03.png",
  "page-1-step-04.png",
  "page-2-step-02.png",
  "page-2-step-03.png",
  "page-2-step-04.png",
];

function readGuide() {
  const text = (el) => el?.textContent ?? null;
  const sections = [...document.querySelectorAll("main > section")];
  return {
    lang: document.documentElement.lang,
    scripts: document.scripts.length,
    styles: document.querySelectorAll("style").length,
    wordmark: [
      text(document.querySelector(".wordmark")),
      document.querySelector(".wordmark").getAttribute("href"),
    ],
    line: text(document.querySelector(".header-line")),
    h1: text(document.querySelector("h1")),
    emphasis: getComputedStyle(document.querySelector("h1 em")).color,
    links: [...document.querySelectorAll(".link-row a")].map((a) => [a.textContent, a.getAttribute("href")]),
    walkthroughs: sections.slice(1, 5).map((s) => ({
      eyebrow: text(s.querySelector(".eyebrow")),
      heading: text(s.querySelector("h2")),
      steps: [...s.querySelectorAll("figure")].map((f) => {
        const img = f.querySelector("img");
        return {
          src: img.getAttribute("src"),
          alt: img.alt,
          loaded: img.complete && img.naturalWidth === 496 && img.naturalHeight === 488,
          title: text(f.querySelector("figcaption strong")),
        };
      }),
    })),
    closing: {
      id: sections[5].id,
      headings: [...sections[5].querySelectorAll("h2")].map(text),
      prompt: text(sections[5].querySelector(".prompt")),
      download: [...sections[5].querySelectorAll("a[download]")].map((a) => [
        a.textContent,
        a.getAttribute("href"),
      ]),
      sources: [...sections[5].querySelectorAll("ol a")].map((a) => [a.textContent, a.protocol, a.host]),
    },
    footer: text(document.querySelector("footer")),
    background: getComputedStyle(document.body).backgroundColor,
    font: getComputedStyle(document.body).fontFamily,
    fonts: [...document.fonts]
      .filter((f) => f.status === "loaded")
      .map((f) => `${f.family} ${f.weight}`)
      .sort(),
  };
}

test("each guide page shows its four walkthroughs of four illustrated steps, in the guide look", async () => {
  await withPages(async ({ origin, page }) => {
    for (const [id, want] of Object.entries(GUIDES)) {
      const fontAnswers = [];
      page.on("response", (r) => {
        if (!r.url().endsWith(".ttf")) return;
        fontAnswers.push([new URL(r.url()).pathname, r.status(), r.headers()["content-type"]]);
      });
      await page.goto(`${origin}/guides/${id}/index.html`);
      await page.evaluate(() => document.fonts.ready);
      const seen = await page.evaluate(readGuide);
      assert.equal(await page.title(), want.title);
      assert.equal(seen.lang, "en");
      assert.equal(seen.scripts, 0);
      assert.equal(seen.styles, 0);
      assert.deepEqual(seen.wordmark, ["P.E.L.M.O.R.A.", "../index.html"]);
      assert.equal(seen.line, want.line);
      assert.equal(seen.h1, "Your context. Step by step.");
      assert.equal(seen.emphasis, "rgb(0, 229, 255)");
      assert.deepEqual(seen.links, [
        [want.pdf, `${id}-memory-guide.pdf`],
        ["Copyable prompt", "#copy-prompt"],
        ["All guides", "../index.html"],
      ]);
      assert.deepEqual(seen.walkthroughs.map((w) => [w.eyebrow, w.heading]),
        SECTIONS.map((h, i) => [`VISUAL WALKTHROUGH / 0${i + 1}`, h]));
      seen.walkthroughs.forEach((w, i) => {
        assert.deepEqual(
          w.steps.map((s) => s.src),
          STEP_NUMBERS[i].map((n) => `steps/page-${i + 1}-step-${n}.png`),
        );
        for (const s of w.steps) {
          assert.ok(s.loaded, `${id} ${s.src} shows at 496 × 488`);
          const number = s.src.match(/step-(\d\d)/)[1];
          assert.ok(s.title.startsWith(`${number}. `), s.title);
          assert.ok(s.alt.startsWith(`Step ${Number(number)}: ${s.title.slice(4)}. `), s.alt);
          assert.match(s.alt, / (Instruction illustration, not a screenshot\.|Planned Pelmora control\.)$/);
        }
      });
      const steps = seen.walkthroughs.flatMap((w) => w.steps);
      const bySource = Object.fromEntries(steps.map((s) => [s.src, [s.title, s.alt]]));
      for (const [src, expected] of Object.entries(want.some)) assert.deepEqual(bySource[src], expected, src);
      assert.deepEqual(seen.closing.id, "copy-prompt");
      assert.deepEqual(seen.closing.headings, [
        "Copy this prompt",
        "Review before saving",
        "Planned archive processing",
        "Official sources",
      ]);
      assert.equal(seen.closing.prompt, PROMPT);
      assert.deepEqual(seen.closing.download, [["Download prompt text", "copy-prompt.txt"]]);
      assert.deepEqual(seen.closing.sources.map((s) => s[0]), want.sources);
      for (const [, protocol, host] of seen.closing.sources) {
        assert.equal(protocol, "https:");
        assert.notEqual(host, new URL(origin).host);
      }
      assert.equal(seen.footer, "PELMORA / VISUAL GUIDE PREVIEW");
      // Dark, and set in the fonts of the table.
      assert.equal(seen.background, "rgb(1, 6, 12)");
      assert.match(seen.font, /^Chakra\b/);
      assert.deepEqual(seen.fonts, ["Chakra 400", "Chakra 600", "JetBrains 100 800"]);
      assert.deepEqual(fontAnswers.sort(), [
        ["/guides/assets/chakra-regular.ttf", 200, "font/ttf"],
        ["/guides/assets/chakra-semibold.ttf", 200, "font/ttf"],
        ["/guides/assets/jetbrains-mono.ttf", 200, "font/ttf"],
      ]);
      page.removeAllListeners("response");
      if (id === "claude") await saveScreenshot(page, "guide-claude.png");
    }
    // In print the header, link row and footer stay out.
    await page.emulateMedia({ media: "print" });
    const hidden = await page.evaluate(() =>
      [".site-header", ".link-row", ".site-footer"].map(
        (s) => getComputedStyle(document.querySelector(s)).display,
      ));
    assert.deepEqual(hidden, ["none", "none", "none"]);
  });
});

test("the prompt box copies the prompt with one click and a copy keystroke", async () => {
  await withPages(async ({ origin, page }) => {
    for (const id of Object.keys(GUIDES)) {
      await page.goto(`${origin}/guides/${id}/index.html`);
      await page.getByRole("link", { name: "Copyable prompt" }).click();
      assert.equal(new URL(page.url()).hash, "#copy-prompt");
      await page.evaluate(() => navigator.clipboard.writeText("nothing yet"));
      await page.click(".prompt");
      await page.keyboard.press("Control+C");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PROMPT);
      const text = await page.request.get(`${origin}/guides/${id}/copy-prompt.txt`);
      assert.equal(text.headers()["content-type"], "text/plain");
      assert.equal(await text.text(), PROMPT + "\n");
    }
  }, { permissions: ["clipboard-read", "clipboard-write"] });
});

// Every link of the guides and the index: pages of the origin resolve in the table (the printable
// guides as five-page PDF documents), anchors name an element of the page, and only the official
// sources lead elsewhere.
test("the links of the guides and their index resolve in the table", async () => {
  await withPages(async ({ origin, page }) => {
    const pages = ["/guides/index.html", "/guides/chatgpt/index.html", "/guides/claude/index.html"];
    let outside = 0;
    for (const key of pages) {
      await page.goto(origin + key);
      const links = await page.$$eval("a[href]", (list) =>
        list.map((a) => ({ href: a.href, hash: a.hash, own: a.getAttribute("href").startsWith("#"),
                           target: a.hash ? !!document.getElementById(a.hash.slice(1)) : null })));
      for (const link of links) {
        if (link.own) {
          assert.ok(link.target, `${key}: ${link.href} names no element`);
          continue;
        }
        if (!link.href.startsWith(origin + "/")) {
          outside++;
          continue;
        }
        const answer = await page.request.get(link.href);
        assert.equal(answer.status(), 200, `${key}: ${link.href}`);
        if (link.href.endsWith(".pdf")) {
          const body = await answer.body();
          assert.equal(answer.headers()["content-type"], "application/pdf");
          assert.equal(body.subarray(0, 5).toString(), "%PDF-");
          const text = body.toString("latin1");
          assert.equal(text.match(/\/Type\s*\/Page\b/g).length, 5, `${link.href} has five pages`);
          const provider = link.href.includes("chatgpt") ? "ChatGPT" : "Claude";
          assert.ok(text.includes(`/Title (Pelmora | ${provider} visual memory guide)`), link.href);
        }
      }
    }
    assert.equal(outside, 8);

    // The index: its cards lead to either guide and its PDF; it has no footer.
    await page.goto(origin + "/guides/index.html");
    assert.equal(await page.title(), "Pelmora memory guides");
    const cards = await page.$$eval(".card", (list) =>
      list.map((c) => [
        c.querySelector("h2").textContent,
        ...[...c.querySelectorAll("a")].map((a) => `${a.textContent} → ${a.getAttribute("href")}`),
      ]));
    assert.deepEqual(cards, [
      ["ChatGPT", "Open ChatGPT guide → chatgpt/index.html", "Open ChatGPT PDF → chatgpt/chatgpt-memory-guide.pdf"],
      ["Claude", "Open Claude guide → claude/index.html", "Open Claude PDF → claude/claude-memory-guide.pdf"],
    ]);
    assert.equal(await page.locator("footer").count(), 0);
    assert.equal(await page.locator(".wordmark").evaluate((e) => e.tagName), "SPAN");

    // The wordmark and "All guides" open the index in the same window; the index opens a guide.
    for (const name of ["P.E.L.M.O.R.A.", "All guides"]) {
      await page.goto(origin + "/guides/claude/index.html");
      await page.getByRole("link", { name, exact: true }).click();
      await page.waitForURL(origin + "/guides/index.html");
    }
    await page.getByRole("link", { name: "Open ChatGPT guide" }).click();
    await page.waitForURL(origin + "/guides/chatgpt/index.html");
  });
});

test("the five shared step pictures are the same file in both guides, the others differ", async () => {
  await withPages(async ({ origin, page }) => {
    const names = [1, 2, 3].flatMap((p) => ["01", "02", "03", "04"].map((s) => `page-${p}-step-${s}.png`))
      .concat(["05", "06", "07", "08"].map((s) => `page-4-step-${s}.png`));
    for (const name of names) {
      const [a, b] = await Promise.all(["chatgpt", "claude"].map(async (id) =>
        (await page.request.get(`${origin}/guides/${id}/steps/${name}`)).body()));
      assert.equal(a.equals(b), SHARED_PICTURES.includes(name), name);
    }
    const fonts = ["chakra-regular.ttf", "chakra-semibold.ttf", "jetbrains-mono.ttf"];
    for (const name of [...fonts, "Chakra-OFL.txt", "JetBrains-OFL.txt"]) {
      const [a, b] = await Promise.all(["/assets/", "/guides/assets/"].map(async (folder) =>
        (await page.request.get(`${origin}${folder}${name}`)).body()));
      assert.ok(a.length > 0 && a.equals(b), name);
    }
  });
});
