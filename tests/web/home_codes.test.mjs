// The connect card's code handling and the Home screen's connection card,
// run in a bare V8 context over a stand-in DOM, as helpers.test.mjs runs the
// shell's helpers: the clean and display forms, where the caret goes, the
// count while typing, and the connection card as a function of the state.
//   node --test home_codes.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "..", "..", "app", "webui", "app.js"), "utf8");
const fixture = JSON.parse(readFileSync(join(here, "fixtures", "state.json"), "utf8"));

function standIn() {
  const target = function () {};
  return new Proxy(target, {
    get: (_, key) => (key === Symbol.iterator ? [][Symbol.iterator].bind([]) : key === Symbol.toPrimitive ? () => "" : standIn()),
    set: () => true,
    apply: () => standIn(),
  });
}

function loadScript() {
  const ctx = { document: standIn(), setTimeout: () => 0, clearTimeout: () => {}, console };
  ctx.window = ctx;
  ctx.addEventListener = () => {};
  vm.createContext(ctx);
  vm.runInContext(source + "\n;globalThis.__fns = { cleanCode, displayCode, caretAfter, codeProgress, connectionHint, connectionCard, homeDevice, liveLine };", ctx);
  return ctx.__fns;
}

const { cleanCode, displayCode, caretAfter, codeProgress, connectionHint, connectionCard, homeDevice, liveLine } = loadScript();

test("clean and display forms", () => {
  const cases = [
    ["", "", ""],
    [undefined, "", ""],
    [null, "", ""],
    ["abcd", "ABCD", "ABCD"],
    ["abcde", "ABCDE", "ABCD-E"],
    ["abcd-efgh", "ABCDEFGH", "ABCD-EFGH"],
    ["ab3d ef-gh9jk2mn", "AB3DEFGH9JK2", "AB3D-EFGH-9JK2"],
    ["  wxyz 12 34 abcd  ", "WXYZ1234ABCD", "WXYZ-1234-ABCD"],
    ["ÄBC–DÉF_g!h", "BCDFGH", "BCDF-GH"],
    ["----", "", ""],
    ["٣abc", "ABC", "ABC"],
  ];
  for (const [input, clean, display] of cases) {
    assert.equal(cleanCode(input), clean, String(input));
    assert.equal(displayCode(input), display, String(input));
    assert.equal(displayCode(display), display, "display form is stable: " + display);
  }
});

test("the caret follows the count of letters and digits, past a hyphen that follows", () => {
  const cases = [
    ["", 0, 0],
    ["ABCD-EF", 0, 0],
    ["ABCD-EF", 3, 3],
    ["ABCD-EF", 4, 5],
    ["ABCD-EF", 5, 6],
    ["ABCD", 4, 4],
    ["ABCD-EFGH-IJKL", 8, 10],
    ["ABCD-EFGH-IJKL", 12, 14],
    ["ABCD-EFGH-IJKL", 99, 14],
  ];
  for (const [display, count, want] of cases) assert.equal(caretAfter(display, count), want, display + " after " + count);
});

test("the count while typing", () => {
  const cases = [
    ["", ""],
    ["A", "11 more characters to go."],
    ["ABCDE", "7 more characters to go."],
    ["ABCDEFGHIJK", "1 more character to go."],
    ["ABCDEFGHIJKL", "Ready to connect."],
  ];
  for (const [clean, want] of cases) assert.equal(codeProgress(clean), want, clean);
});

test("the connection card: the device it names, its hint and its case, by state", () => {
  const now = 1_700_003_725;
  const mac = fixture.devices[0];
  const other = fixture.devices[1];
  assert.equal(homeDevice({ devices: [other, mac] }), mac, "the first connected device");
  assert.equal(homeDevice({ devices: [other, { ...mac, connected: false }] }), other, "else the first");
  assert.equal(homeDevice({ devices: null }), null);

  assert.equal(connectionHint(mac, fixture.autoDisconnect, now),
    "Local network · Direct · 192.168.1.20 · tcp · last handshake 25s ago · auto-off in 30m");
  assert.equal(connectionHint({ relayed: true, lastBeat: 0 }, 0, now), "Internet · Relayed (slower) · no handshake yet");

  const kase = (state) => /data-case="(\w+)"/.exec(connectionCard(state, now))[1];
  const status = (connected, pairingOpen, paused) => ({ connected, pairingOpen, paused });
  const cases = [
    [{ status: status(true, true, true), devices: [mac] }, "connected"],
    [{ status: status(true, true, true), devices: [] }, "paused"],
    [{ status: status(false, true, false), devices: [mac] }, "pairing"],
    [{ status: status(false, false, false), devices: [mac] }, "idle"],
    [{ status: null, devices: null }, "idle"],
    [{}, "idle"],
  ];
  for (const [state, want] of cases) assert.equal(kase(state), want, JSON.stringify(state.status));
  // The same state gives the same card.
  const s = { ...fixture };
  assert.equal(connectionCard(s, now), connectionCard(JSON.parse(JSON.stringify(s)), now));
});

test("the live line", () => {
  assert.equal(liveLine({ totalIn: 1536, totalOut: 10240, rateIn: 2048, rateOut: 0.5 }),
    "↓ 2.0 KB/s · ↑ 0 B/s  now  ·  1.5 KB received · 10 KB sent");
  assert.equal(liveLine(undefined), "↓ 0 B/s · ↑ 0 B/s  now  ·  0 B received · 0 B sent");
});
