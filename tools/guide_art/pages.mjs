// The HTML of the guide pages (written into ui/guides/) and of the pictures and printable
// documents the generator renders.
import { CLOSING, KIND_LINE, KIND_SUFFIX, OPENING, PROMPT } from "./content.mjs";

export function escapeHtml(text) {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

// A detail with its one optional link "[text](#anchor)": as HTML, and as plain text.
function detailHtml(detail) {
  return escapeHtml(detail).replace(/\[([^\]]+)\]\((#[^)]+)\)/g, '<a href="$2">$1</a>');
}
export function detailText(detail) {
  return detail.replace(/\[([^\]]+)\]\((#[^)]+)\)/g, "$1");
}

export function stepPicturePath(sectionIndex, step) {
  return `steps/page-${sectionIndex + 1}-step-${step.number}.png`;
}

export function stepAlt(step) {
  const number = String(Number(step.number));
  return `Step ${number}: ${step.title}. ${detailText(step.detail)} ${KIND_SUFFIX[step.kind]}`;
}

export function guidePage(provider) {
  const out = [];
  const w = (line) => out.push(line);
  w("<!DOCTYPE html>");
  w('<html lang="en">');
  w("<head>");
  w('<meta charset="utf-8">');
  w('<meta name="viewport" content="width=device-width, initial-scale=1">');
  w('<meta name="color-scheme" content="dark">');
  w(`<title>${escapeHtml(provider.title)}</title>`);
  w('<link rel="stylesheet" href="../assets/guide.css">');
  w("</head>");
  w("<body>");
  w('<header class="site-header">');
  w('<a class="wordmark" href="../index.html">P.E.L.M.O.R.A.</a>');
  w(`<span class="header-line">${provider.line}</span>`);
  w("</header>");
  w("<main>");
  w("<section>");
  w(`<p class="eyebrow">${OPENING.eyebrow}</p>`);
  w(`<h1>${OPENING.heading[0]} <em>${OPENING.heading[1]}</em></h1>`);
  w(`<p class="lead">${escapeHtml(OPENING.lead)}</p>`);
  w('<nav class="link-row" aria-label="Guide links">');
  w(`<a href="${provider.id}-memory-guide.pdf">Open ${provider.name} PDF</a>`);
  w('<a href="#copy-prompt">Copyable prompt</a>');
  w('<a href="../index.html">All guides</a>');
  w("</nav>");
  w(`<aside class="note">${escapeHtml(OPENING.note)}</aside>`);
  w("</section>");
  provider.sections.forEach((section, index) => {
    w("<section>");
    w(`<p class="eyebrow">VISUAL WALKTHROUGH / 0${index + 1}</p>`);
    w(`<h2>${escapeHtml(section.heading)}</h2>`);
    w('<div class="steps">');
    for (const step of section.steps) {
      w('<figure class="step">');
      w(`<img src="${stepPicturePath(index, step)}" width="496" height="488" alt="${escapeHtml(stepAlt(step))}">`);
      w(`<figcaption><strong>${step.number}. ${escapeHtml(step.title)}</strong><span>${detailHtml(step.detail)}</span></figcaption>`);
      w("</figure>");
    }
    w("</div>");
    w("</section>");
  });
  w('<section id="copy-prompt">');
  w("<h2>Copy this prompt</h2>");
  w(`<p class="prompt">${escapeHtml(PROMPT)}</p>`);
  w('<p><a href="copy-prompt.txt" download>Download prompt text</a></p>');
  w("<h2>Review before saving</h2>");
  w(`<p>${escapeHtml(CLOSING.review)}</p>`);
  w(`<aside class="note">${escapeHtml(CLOSING.note)}</aside>`);
  w("<h2>Planned archive processing</h2>");
  w(`<p>${escapeHtml(CLOSING.archive)}</p>`);
  w(`<p>${escapeHtml(provider.exportNote)}</p>`);
  w("<h2>Official sources</h2>");
  w("<ol>");
  for (const [text, href] of provider.sources) w(`<li><a href="${href}">${escapeHtml(text)}</a></li>`);
  w("</ol>");
  w(`<p>${escapeHtml(CLOSING.verified)}</p>`);
  w("</section>");
  w("</main>");
  w(`<footer class="site-footer">${CLOSING.footer}</footer>`);
  w("</body>");
  w("</html>");
  return out.join("\n") + "\n";
}

// ---- pictures ---------------------------------------------------------------------------------

const COLOURS = {
  background: "#01060c",
  surface: "#06111b",
  accent: "#00e5ff",
  text: "#eaf9ff",
  muted: "#9cb3c3",
  rule: "#173646",
};

function fontFaces(fonts) {
  return `
@font-face { font-family: Chakra; src: url(${fonts.regular}); font-weight: 400; }
@font-face { font-family: Chakra; src: url(${fonts.semibold}); font-weight: 600; }
@font-face { font-family: JetBrains; src: url(${fonts.mono}); font-weight: 100 800; }`;
}

const ARROW = `<svg class="arrow" viewBox="0 0 84 24" width="84" height="24" aria-hidden="true"><path d="M80 12H8M18 3 7 12l11 9" fill="none" stroke="${COLOURS.accent}" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>`;

function control(label, target, extraClass = "") {
  const mark = label === target;
  const classes = ["control", extraClass, mark ? "target" : ""].filter(Boolean).join(" ");
  return `<div class="${classes}">${escapeHtml(label)}${mark ? ARROW : ""}</div>`;
}

function panelBody(panel) {
  switch (panel.view) {
    case "menu":
      return panel.rows.map((row) => control(row, panel.target, "row")).join("");
    case "chat": {
      const parts = [];
      if (panel.reply) {
        parts.push('<div class="bubble mine"><i style="width:70%"></i></div>');
        parts.push('<div class="bubble"><i></i><i></i><i style="width:64%"></i></div>');
        parts.push(control("Copy", panel.target, "button small"));
      } else {
        parts.push('<div class="bubble"><i></i><i style="width:58%"></i></div>');
        parts.push(`<div class="composer">${escapeHtml(panel.message)}</div>`);
        parts.push(control("Send", panel.target, "button"));
      }
      return parts.join("");
    }
    case "dialog": {
      const parts = [`<div class="question">${escapeHtml(panel.text)}</div>`];
      if (panel.progress) parts.push('<div class="progress"><i></i></div>');
      for (const b of panel.buttons) parts.push(control(b, panel.target, "button"));
      return parts.join("");
    }
    case "files": {
      const rows = panel.rows.map(
        ([name, state]) =>
          `<div class="file"><span>${escapeHtml(name)}</span><em class="state">${escapeHtml(state)}</em></div>`,
      );
      return rows.join("") + control(panel.button, panel.target, "button");
    }
    default:
      throw new Error(`unknown panel view ${panel.view}`);
  }
}

export function stepPicture(step, fonts) {
  const c = COLOURS;
  const planned = step.kind === "planned";
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>${fontFaces(fonts)}
html, body { margin: 0; width: 496px; height: 488px; overflow: hidden; background: ${c.background}; }
.card { position: absolute; inset: 10px; box-sizing: border-box; padding: 18px 20px 16px; display: flex; flex-direction: column; gap: 12px; border: 1px solid ${c.rule}; background: ${c.surface}; font-family: Chakra; color: ${c.text}; }
.head { display: flex; align-items: center; gap: 14px; }
.number { flex: none; width: 46px; height: 46px; display: grid; place-items: center; box-sizing: border-box; border: 2px solid ${c.accent}; background: rgba(0, 229, 255, 0.08); color: ${c.accent}; font: 700 18px JetBrains; }
.title { font-size: 23px; font-weight: 600; line-height: 1.15; }
.kind { display: flex; align-items: center; gap: 8px; color: ${c.muted}; font: 500 11px JetBrains; letter-spacing: 0.13em; }
.kind b { width: 10px; height: 10px; box-sizing: border-box; border: 2px ${planned ? "dashed" : "solid"} ${c.accent}; }
.panel { position: relative; flex: 1; border: 1px ${planned ? "dashed" : "solid"} ${planned ? "#2f7d8c" : c.rule}; border-radius: 10px; background: #0a1824; overflow: hidden; }
.bar { height: 30px; display: flex; align-items: center; gap: 6px; padding: 0 12px; border-bottom: 1px solid ${c.rule}; color: ${c.muted}; font: 11px JetBrains; letter-spacing: 0.06em; }
.bar i { width: 7px; height: 7px; border-radius: 50%; background: #23465a; }
.bar span { margin-left: 6px; }
.body { width: 66%; padding: 14px 16px; display: flex; flex-direction: column; align-items: flex-start; gap: 8px; }
.control { position: relative; box-sizing: border-box; font-size: 14px; color: #c5dbe6; }
.row { width: 100%; height: 30px; display: flex; align-items: center; padding: 0 12px; border-radius: 6px; background: #0f2230; }
.button { padding: 6px 14px; border: 1px solid #2a5366; border-radius: 6px; background: #0f2230; font-weight: 600; }
.button.small { padding: 3px 12px; font-size: 13px; }
.target { color: ${c.text}; background: #0f2d3a; outline: 2px solid ${c.accent}; outline-offset: 3px; }
.arrow { position: absolute; left: calc(100% + 12px); top: 50%; transform: translateY(-50%); }
.bubble { box-sizing: border-box; width: 100%; display: flex; flex-direction: column; gap: 6px; padding: 10px 12px; border-radius: 8px; background: #0f2230; }
.bubble.mine { width: 80%; align-self: flex-end; background: #123041; }
.bubble i { height: 7px; width: 100%; border-radius: 4px; background: #2a4a5c; }
.composer { box-sizing: border-box; width: 100%; padding: 8px 12px; border: 1px solid #2a5366; border-radius: 8px; color: ${c.text}; font-size: 13px; }
.question { font-size: 14px; line-height: 1.4; color: ${c.text}; }
.progress { width: 100%; height: 8px; border-radius: 4px; background: #0f2230; }
.progress i { display: block; width: 45%; height: 100%; border-radius: 4px; background: ${c.accent}; opacity: 0.7; }
.file { box-sizing: border-box; width: 100%; display: flex; justify-content: space-between; gap: 8px; padding: 5px 10px; border-radius: 6px; background: #0f2230; font-size: 13px; color: #c5dbe6; }
.state { color: ${c.accent}; font: normal 11px JetBrains; }
.detail { margin: 0; color: ${c.muted}; font-size: 15px; line-height: 1.45; }
</style></head><body><div class="card">
<div class="head"><div class="number">${step.number}</div><div class="title">${escapeHtml(step.title)}</div></div>
<div class="kind"><b></b>${KIND_LINE[step.kind]}</div>
<div class="panel"><div class="bar"><i></i><i></i><i></i><span>${escapeHtml(step.panel.app)}</span></div><div class="body">${panelBody(step.panel)}</div></div>
<p class="detail">${escapeHtml(detailText(step.detail))}</p>
</div></body></html>`;
}

// The printable guide: five A4 sheets, the four walkthroughs and the closing notes.
export function printableGuide(provider, fonts, pictureData) {
  const c = COLOURS;
  const sheets = provider.sections.map((section, index) => {
    const steps = section.steps
      .map(
        (step) => `<figure><img src="${pictureData(index, step)}" alt="${escapeHtml(stepAlt(step))}">
<figcaption><strong>${step.number}. ${escapeHtml(step.title)}</strong><span>${escapeHtml(detailText(step.detail))}</span></figcaption></figure>`,
      )
      .join("\n");
    const opening =
      index === 0
        ? `<h1>${OPENING.heading[0]} <em>${OPENING.heading[1]}</em></h1><p class="lead">${escapeHtml(OPENING.lead)}</p>`
        : "";
    return `<div class="sheet">${sheetHead(provider, index + 1)}${opening}
<p class="eyebrow">VISUAL WALKTHROUGH / 0${index + 1}</p><h2>${escapeHtml(section.heading)}</h2>
<div class="steps">${steps}</div></div>`;
  });
  const sources = provider.sources
    .map(([text, href]) => `<li>${escapeHtml(text)}<br><span class="url">${escapeHtml(href)}</span></li>`)
    .join("");
  sheets.push(`<div class="sheet">${sheetHead(provider, 5)}
<p class="eyebrow">COPY PROMPT / NOTES</p><h2>Copy this prompt</h2>
<p class="prompt">${escapeHtml(PROMPT)}</p>
<h3>Review before saving</h3><p>${escapeHtml(CLOSING.review)}</p>
<p class="note">${escapeHtml(CLOSING.note)}</p>
<h3>Planned archive processing</h3><p>${escapeHtml(CLOSING.archive)}</p>
<p>${escapeHtml(provider.exportNote)}</p>
<h3>Official sources</h3><ol>${sources}</ol>
<p class="small">${escapeHtml(CLOSING.verified)}</p></div>`);
  return `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(provider.title)}</title><style>${fontFaces(fonts)}
@page { size: A4; margin: 0; }
html, body { margin: 0; background: ${c.background}; }
body { color: ${c.text}; font-family: Chakra; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
.sheet { box-sizing: border-box; width: 210mm; height: 297mm; padding: 12mm 14mm; overflow: hidden; background: ${c.background}; break-after: page; }
.sheet:last-child { break-after: auto; }
.sheet-head { display: flex; justify-content: space-between; padding-bottom: 3mm; margin-bottom: 6mm; border-bottom: 1px solid ${c.rule}; color: ${c.muted}; font: 8pt JetBrains; letter-spacing: 0.1em; }
.sheet-head b { color: ${c.accent}; font-family: Chakra; font-weight: 600; letter-spacing: 0.14em; }
h1 { margin: 0 0 3mm; font-size: 24pt; line-height: 1.08; letter-spacing: -0.5px; }
h1 em { color: ${c.accent}; font-style: normal; }
.lead { margin: 0 0 6mm; color: ${c.muted}; font-size: 10.5pt; line-height: 1.45; }
.eyebrow { margin: 0 0 1.5mm; color: ${c.accent}; font: 8pt JetBrains; letter-spacing: 0.13em; }
h2 { margin: 0 0 5mm; font-size: 18pt; font-weight: 600; }
h3 { margin: 5mm 0 1.5mm; font-size: 12pt; font-weight: 600; }
.steps { display: grid; grid-template-columns: 1fr 1fr; gap: 5mm 6mm; }
figure { margin: 0; }
figure img { display: block; width: 100%; border: 1px solid ${c.rule}; }
figcaption strong { display: block; margin-top: 2mm; color: ${c.accent}; font-size: 10.5pt; font-weight: 600; }
figcaption span { display: block; color: ${c.muted}; font-size: 9pt; line-height: 1.4; }
p, li { color: ${c.muted}; font-size: 10pt; line-height: 1.5; }
p { margin: 0 0 2mm; }
.prompt { padding: 5mm; border: 1px solid ${c.rule}; background: ${c.surface}; color: ${c.text}; font-size: 10.5pt; }
.note { padding: 3mm 5mm; border: 1px solid ${c.rule}; border-left: 2px solid ${c.accent}; background: ${c.surface}; }
ol { margin: 0; padding-left: 6mm; }
li { margin-bottom: 1.5mm; }
.url { color: ${c.accent}; font: 8pt JetBrains; }
.small { margin-top: 4mm; font-size: 8.5pt; }
</style></head><body>
${sheets.join("\n")}
</body></html>`;
}

function sheetHead(provider, number) {
  return `<div class="sheet-head"><b>P.E.L.M.O.R.A.</b><span>${provider.line} · ${number} / 5</span></div>`;
}
