// Makes the memory guides' files under ui/guides/ from content.mjs: the two guide pages, the
// copy-prompt texts, the step pictures, the printable guides with their page previews and the
// three small illustrations. Run by hand after changing the guides (the outputs are committed, so
// the build never runs it):
//
//   bash tools/install-deps.sh && "$(bash tools/node.sh path)" tools/guide_art/make.mjs
//
// It renders with Debian's chromium (through playwright-core) in the fonts the pages use, and
// packs the pictures with ImageMagick's convert.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { PROMPT, PROVIDERS } from "./content.mjs";
import { guidePage, printableGuide, stepPicture, stepPicturePath } from "./pages.mjs";
import { ILLUSTRATIONS } from "./illustrations.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const GUIDES = path.join(ROOT, "ui", "guides");
const FONTS = path.join(ROOT, "node_modules", "@expo-google-fonts");

function fontUrl(file) {
  return "data:font/ttf;base64," + readFileSync(path.join(FONTS, file)).toString("base64");
}

function write(file, bytes) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

// Flat artwork packs well into a palette; -strip drops the time stamps, so runs are repeatable.
function packPng(png, resize) {
  const args = ["png:-", ...(resize ? ["-resize", resize] : []), "-strip", "+dither", "-colors", "128"];
  args.push("-define", "png:compression-level=9", "-define", "png:exclude-chunks=date,time", "PNG8:-");
  return execFileSync("convert", args, { input: png, maxBuffer: 64 << 20 });
}

// The document's dates become fixed ones of the same length, so the file only changes with its
// content.
function fixPdfDates(pdf) {
  const text = pdf.toString("latin1");
  const fixed = text.replace(/\(D:(\d{14})([^)]*)\)/g, (_, digits, rest) => `(D:20261021000000${rest})`);
  return Buffer.from(fixed, "latin1");
}

const fonts = {
  regular: fontUrl("chakra-petch/400Regular/ChakraPetch_400Regular.ttf"),
  semibold: fontUrl("chakra-petch/600SemiBold/ChakraPetch_600SemiBold.ttf"),
  mono: fontUrl("jetbrains-mono/400Regular/JetBrainsMono_400Regular.ttf"),
};

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
});
try {
  const cards = await browser.newPage({ viewport: { width: 496, height: 488 }, deviceScaleFactor: 1 });
  const rendered = new Map(); // picture HTML → packed PNG: identical steps give identical files
  const render = async (html) => {
    if (!rendered.has(html)) {
      await cards.setContent(html);
      await cards.evaluate(() => document.fonts.ready);
      rendered.set(html, packPng(await cards.screenshot({ type: "png" })));
    }
    return rendered.get(html);
  };

  for (const provider of PROVIDERS) {
    const folder = path.join(GUIDES, provider.id);
    write(path.join(folder, "index.html"), guidePage(provider));
    write(path.join(folder, "copy-prompt.txt"), PROMPT + "\n");

    const pictures = new Map();
    for (const [index, section] of provider.sections.entries()) {
      for (const step of section.steps) {
        const png = await render(stepPicture(step, fonts));
        const file = stepPicturePath(index, step);
        pictures.set(file, png);
        write(path.join(folder, file), png);
      }
    }
    const pictureData = (index, step) =>
      "data:image/png;base64," + pictures.get(stepPicturePath(index, step)).toString("base64");
    const documentHtml = printableGuide(provider, fonts, pictureData);

    const printer = await browser.newPage();
    await printer.setContent(documentHtml);
    await printer.evaluate(() => document.fonts.ready);
    const pdf = await printer.pdf({ format: "A4", printBackground: true, preferCSSPageSize: true });
    write(path.join(folder, `${provider.id}-memory-guide.pdf`), fixPdfDates(pdf));
    await printer.close();

    // Pictures of the five sheets at 893 × 1263 pixels (A4 at 108 dots per inch).
    const viewer = await browser.newPage({
      viewport: { width: 794, height: 1123 },
      deviceScaleFactor: 893 / 793.7,
    });
    await viewer.emulateMedia({ media: "print" });
    await viewer.setContent(documentHtml);
    await viewer.evaluate(() => document.fonts.ready);
    const sheets = await viewer.$$(".sheet");
    if (sheets.length !== 5) throw new Error(`${provider.id}: ${sheets.length} sheets, not 5`);
    for (const [i, sheet] of sheets.entries()) {
      const png = packPng(await sheet.screenshot({ type: "png" }), "893x1263!");
      write(path.join(folder, `preview-page-${i + 1}.png`), png);
    }
    await viewer.close();
  }

  for (const [name, svg] of Object.entries(ILLUSTRATIONS)) {
    write(path.join(GUIDES, "assets", name), svg);
  }
} finally {
  await browser.close();
}
