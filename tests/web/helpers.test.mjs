// The main page script's formatting helpers, run in a bare V8 context: the
// script is evaluated as the page would evaluate it, over a stand-in DOM
// that accepts every call, and its functions are read off the context.
//   node --test helpers.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "..", "..", "app", "webui", "app.js"), "utf8");

// A stand-in for every DOM object: any property is another stand-in, and
// calling one answers a stand-in too.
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
  // The script's top-level declarations are read back through one extra line.
  vm.runInContext(source + "\n;globalThis.__helpers = { human, rate, autoOffText, beatAgo, esc, icon };", ctx);
  return ctx.__helpers;
}

const { human, rate, autoOffText, beatAgo, esc, icon } = loadScript();

test("human: bytes, the unit steps and their rounding", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1023.4, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10240, "10 KB"],
    [10 * 1024 + 600, "11 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 ** 3, "5.3 GB"],
    [3 * 1024 ** 4, "3.0 TB"],
    // No unit above TB: the number keeps growing.
    [2048 * 1024 ** 4, "2048 TB"],
    [undefined, "0 B"],
    [null, "0 B"],
    ["1536", "0 B"],
    [NaN, "0 B"],
  ];
  for (const [v, want] of cases) assert.equal(human(v), want, "human(" + String(v) + ")");
});

test("rate: below one byte a second reads 0 B/s, else the byte form per second", () => {
  const cases = [
    [0, "0 B/s"],
    [0.99, "0 B/s"],
    [-5, "0 B/s"],
    [undefined, "0 B/s"],
    [1, "1 B/s"],
    [1536.5, "1.5 KB/s"],
  ];
  for (const [v, want] of cases) assert.equal(rate(v), want, "rate(" + String(v) + ")");
});

test("autoOffText: minutes rounded and at least one, whole hours, whole days, empty when none or past", () => {
  const now = 1_700_000_000;
  const cases = [
    [0, ""],
    [undefined, ""],
    [now, ""],
    [now - 60, ""],
    [now + 1, "auto-off in 1m"],
    [now + 30, "auto-off in 1m"],
    [now + 89, "auto-off in 1m"],
    [now + 91, "auto-off in 2m"],
    [now + 3599, "auto-off in 60m"],
    [now + 3600, "auto-off in 1h"],
    [now + 90 * 60, "auto-off in 1h"],
    [now + 86399, "auto-off in 23h"],
    [now + 86400, "auto-off in 1d"],
    [now + 3 * 86400 + 5, "auto-off in 3d"],
  ];
  for (const [deadline, want] of cases) {
    assert.equal(autoOffText(deadline, now), want, "deadline now" + (deadline ? "+" + (deadline - now) : " 0"));
  }
  // Without a given time it reads the clock.
  assert.equal(autoOffText(Math.floor(Date.now() / 1000) + 1800), "auto-off in 30m");
});

test("beatAgo: no heartbeat, then seconds, minutes, hours and days, never negative", () => {
  const now = 1_700_000_000;
  const cases = [
    [0, "no handshake yet"],
    [undefined, "no handshake yet"],
    [now, "last handshake 0s ago"],
    [now + 30, "last handshake 0s ago"],
    [now - 59.5, "last handshake 59s ago"],
    [now - 60, "last handshake 1m ago"],
    [now - 3599, "last handshake 59m ago"],
    [now - 3600, "last handshake 1h ago"],
    [now - 86399, "last handshake 23h ago"],
    [now - 2 * 86400, "last handshake 2d ago"],
  ];
  for (const [t, want] of cases) assert.equal(beatAgo(t, now), want, "beat at now" + (t ? t - now : " 0"));
});

test("esc: the four markup characters become references, missing values empty text", () => {
  assert.equal(esc('<img src=x onerror="alert(1)"> & \'q\''),
    "&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; 'q'");
  // An existing reference is escaped again, not trusted.
  assert.equal(esc("&amp;"), "&amp;amp;");
  assert.equal(esc(undefined), "");
  assert.equal(esc(null), "");
  assert.equal(esc(0), "0");
  assert.equal(esc(false), "false");
});

test("icon: each of the ten names draws in the text colour at 18 px unless sized; others draw nothing", () => {
  for (const name of ["folder", "monitor", "copy", "eye", "trash", "open", "text", "image", "files", "plus"]) {
    const svg = icon(name);
    assert.match(svg, /^<svg [^>]*width="18" height="18"[^>]*stroke="currentColor"/, name);
    assert.match(svg, /<\/svg>$/, name);
  }
  assert.match(icon("copy", 14), /width="14" height="14"/);
  for (const name of ["", "toString", "__proto__", "constructor", "unknown"]) assert.equal(icon(name), "", name);
});
