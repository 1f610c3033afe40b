// Unit test of the review module's draft rule, run with `node --test`. The page behaviour around
// it is tested in a real browser (tests/pages/).
import assert from "node:assert/strict";
import { test } from "node:test";

import { profileDraft } from "./review.mjs";

const CHOOSE = "Choose ChatGPT or Claude and enter a profile.";
const TOO_LONG = "Enter a profile of at most 4096 UTF-8 bytes.";

test("accepted drafts are trimmed and counted in UTF-8 bytes", () => {
  const cases = [
    ["chatgpt", "  A current preference.  ", "A current preference.", 21],
    ["claude", "\n\tA current preference.\r\n", "A current preference.", 21],
    ["claude", "Line one\n\tLine two\r\nLine three", "Line one\n\tLine two\r\nLine three", 30],
    ["chatgpt", " " + "é".repeat(2048) + " ", "é".repeat(2048), 4096],
    ["chatgpt", "x".repeat(4096), "x".repeat(4096), 4096],
  ];
  for (const [provider, pasted, text, bytes] of cases) {
    assert.equal(Buffer.byteLength(text, "utf8"), bytes);
    assert.deepEqual(profileDraft(provider, pasted), { provider, text, bytes });
  }
});

test("refused drafts fail with one of the two fixed messages", () => {
  const cases = [
    ["other", "A preference.", CHOOSE],
    ["ChatGPT", "A preference.", CHOOSE],
    ["", "A preference.", CHOOSE],
    [undefined, "A preference.", CHOOSE],
    ["chatgpt", null, CHOOSE],
    ["claude", 42, CHOOSE],
    ["chatgpt", " ", TOO_LONG],
    ["chatgpt", "", TOO_LONG],
    ["chatgpt", " ".repeat(4097), TOO_LONG],
    ["chatgpt", "x".repeat(4097), TOO_LONG],
    ["claude", "é".repeat(2048) + "x", TOO_LONG],
    ["chatgpt", "a\u0000b", TOO_LONG],
    ["chatgpt", "a\u0008b", TOO_LONG],
    ["chatgpt", "a\u000Bb", TOO_LONG],
    ["chatgpt", "a\u000Cb", TOO_LONG],
    ["chatgpt", "a\u000Eb", TOO_LONG],
    ["chatgpt", "a\u001Fb", TOO_LONG],
  ];
  for (const [provider, pasted, message] of cases) {
    assert.throws(() => profileDraft(provider, pasted), { message }, `${provider} ${pasted}`);
  }
});
