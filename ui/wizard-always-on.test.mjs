// Unit test of how the wizard page seals the account password for automatic sign-in, run with
// `node --test`: Node's own AES-256-GCM opens it only with the key the wizard secret gives and only
// under the challenge it was sealed for. The panel is tested in a real browser (tests/pages/).
import assert from "node:assert/strict";
import { createDecipheriv, createHmac, randomBytes } from "node:crypto";
import { test } from "node:test";

const SECRET = randomBytes(32).toString("hex");
globalThis.__PELMORA_WIZARD_SECRET__ = SECRET; // as the wizard-secret script leaves it for the page
// Imported once the secret is there: the client reads it when its module starts.
const { sealPassword } = await import("./wizard/signed_client.mjs");

function open(sealed, challenge, secret = SECRET) {
  const key = createHmac("sha256", secret).update("pelmora-wizard-password-v1").digest();
  const data = Buffer.from(sealed.data, "hex");
  const decipher = createDecipheriv("aes-256-gcm", key, Buffer.from(sealed.iv, "hex"));
  decipher.setAAD(Buffer.from(challenge, "utf8"));
  decipher.setAuthTag(data.subarray(-16));
  return Buffer.concat([decipher.update(data.subarray(0, -16)), decipher.final()]).toString("utf8");
}

test("the sealed password opens under its challenge, with an IV of its own every time", async () => {
  for (const password of ["", "a", "correct horse ✓ battery", "x".repeat(1000)]) {
    const challenge = randomBytes(16).toString("hex");
    const sealed = await sealPassword(password, challenge);
    assert.deepEqual(Object.keys(sealed), ["iv", "data"]);
    assert.match(sealed.iv, /^[0-9a-f]{24}$/);
    assert.match(sealed.data, /^([0-9a-f]{2})*$/);
    assert.equal(sealed.data.length, 2 * (Buffer.byteLength(password) + 16));
    assert.equal(open(sealed, challenge), password);
    const again = await sealPassword(password, challenge);
    assert.notEqual(again.iv, sealed.iv);
  }
});

test("another challenge or another secret does not open it", async () => {
  const sealed = await sealPassword("hunter2", "challenge-1");
  assert.throws(() => open(sealed, "challenge-2"));
  assert.throws(() => open(sealed, "challenge-1", randomBytes(32).toString("hex")));
  const flipped = { ...sealed, data: (sealed.data[0] === "0" ? "1" : "0") + sealed.data.slice(1) };
  assert.throws(() => open(flipped, "challenge-1"));
});
