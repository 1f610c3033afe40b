// Unit test of the wizard page's rule for its update popup, run with `node --test`: which views
// offer an update and which finish one. The popup itself is tested in a real browser
// (tests/pages/).
import assert from "node:assert/strict";
import { test } from "node:test";

// The page's module, imported outside a page (it draws and sends nothing there).
import { offersUpdate, updating } from "./wizard/view_checks.mjs";

test("an offer needs offer true and a version text; finishing needs resuming true or an approved text", () => {
  const cases = [
    // view, offered, finishing
    [{ update: { offer: true, version: "2.5.0" } }, true, false],
    [{ update: { offer: true, version: "" } }, true, false],
    [{ update: { offer: true } }, false, false],
    [{ update: { offer: true, version: 2 } }, false, false],
    [{ update: { offer: "true", version: "2.5.0" } }, false, false],
    [{ update: { offer: false, version: "2.5.0" } }, false, false],
    [{ update: { approved: "2.5.0" } }, false, true],
    [{ update: { approved: null } }, false, false],
    [{ update: { approved: 2 } }, false, false],
    [{ update: { offer: true, version: "2.6.0", approved: "2.5.0" } }, true, true],
    [{ resuming: true }, false, true],
    [{ resuming: "true" }, false, false],
    [{ resuming: false, update: { offer: false } }, false, false],
    [{ update: null }, false, false],
    [{ update: ["offer", true] }, false, false],
    [{}, false, false],
  ];
  for (const [view, offered, finishing] of cases) {
    assert.equal(offersUpdate(view), offered, JSON.stringify(view));
    assert.equal(updating(view), finishing, JSON.stringify(view));
  }
});
