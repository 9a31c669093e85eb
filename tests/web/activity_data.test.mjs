// The Activity screen's data steps, run in a bare V8 context over the main
// page's script (as helpers.test.mjs loads it): windowing, running sums, the
// visible part under zoom and pan, item buckets, downsampling, the axis
// maximum, the log's selection and count label, and the local day bounds.
// The local clock is Berlin's, so the days of the clock changes are tested.
//   node --test activity_data.test.mjs
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

process.env.TZ = "Europe/Berlin";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "..", "..", "app", "webui", "app.js"), "utf8");

function standIn() {
  const target = function () {};
  return new Proxy(target, {
    get: (_, key) => (key === Symbol.iterator ? [][Symbol.iterator].bind([]) : key === Symbol.toPrimitive ? () => "" : standIn()),
    set: () => true,
    apply: () => standIn(),
  });
}

const NAMES = ["actWindow", "actCumulative", "actVisible", "actBuckets", "actDownsample", "actAxisMax", "actLogEvents",
  "actCountLabel", "actZoomed", "actPanned", "actDayBounds", "actLocalDay", "actClock"];

function loadScript() {
  const ctx = { document: standIn(), setTimeout: () => 0, clearTimeout: () => {}, console };
  ctx.window = ctx;
  ctx.addEventListener = () => {};
  vm.createContext(ctx);
  vm.runInContext(source + "\n;globalThis.__act = { " + NAMES.join(", ") + " };", ctx);
  return ctx.__act;
}

const A = loadScript();
// Values made inside the script's context compare by shape, not prototype.
const plain = (v) => JSON.parse(JSON.stringify(v));

const NOW = 1_700_003_725_000;
// A full ring: 600 samples one second apart, the newest at NOW; "i" is the
// sample's index, so every point says where it came from.
const ring = (n = 600, stepMs = 1000) => Array.from({ length: n }, (_, k) => ({ t: NOW - (n - 1 - k) * stepMs, i: k, o: 0 }));

describe("windowing and running sums", () => {
  test("the range keeps the samples not older than it, by their time, whatever their spacing", () => {
    const cases = [
      // ring, range, how many remain, the oldest index kept
      [ring(), 60, 61, 539],
      [ring(), 300, 301, 299],
      [ring(), 900, 600, 0],
      [ring(), 0, 600, 0],
      // Five seconds apart: a minute holds 13 samples, not 60.
      [ring(600, 5000), 60, 13, 587],
      [[], 60, 0, undefined],
    ];
    for (const [r, range, count, oldest] of cases) {
      const got = A.actWindow(r, range, NOW);
      assert.equal(got.length, count, `range ${range}, ${r.length} samples`);
      assert.equal(got[0]?.i, oldest, `range ${range}`);
      assert.ok(got.every((s) => !range || NOW - s.t <= range * 1000));
    }
  });

  test("running sums multiply each rate by the seconds since the sample before, over uneven gaps", () => {
    const samples = [
      { t: 10_000, i: 100, o: 7 },   // the first adds nothing
      { t: 11_000, i: 100, o: 0 },   // 1 s
      { t: 14_000, i: 50, o: 10 },   // 3 s
      { t: 14_500, i: 200, o: 10 },  // 0.5 s
      { t: 74_500, i: 1, o: 0 },     // a minute's gap
    ];
    assert.deepEqual(plain(A.actCumulative(samples)), [
      { t: 10_000, i: 0, o: 0 },
      { t: 11_000, i: 100, o: 0 },
      { t: 14_000, i: 250, o: 30 },
      { t: 14_500, i: 350, o: 35 },
      { t: 74_500, i: 410, o: 35 },
    ]);
    assert.deepEqual(plain(A.actCumulative([])), []);
  });
});

describe("downsampling and the axis", () => {
  test("\"All\" on a 540 px chart: 600 samples become a third of the plot width in points, and peaks survive", () => {
    const r = ring();
    r[301] = { t: r[301].t, i: 1_000_000, o: 0 };
    r[599] = { t: r[599].t, i: 599, o: 42 };
    // The line chart's plot on an element of unknown width: 540 − 60 − 10.
    const budget = Math.floor((540 - 60 - 10) / 3);
    const got = A.actDownsample(A.actWindow(r, 0, NOW), budget);
    assert.equal(got.length, 150);
    assert.ok(got.length <= budget);
    // Groups of four: the peak's group carries it, stamped at its middle point.
    assert.deepEqual(plain(got[75]), { t: r[302].t, i: 1_000_000, o: 0 });
    assert.deepEqual(plain(got[149]), { t: r[598].t, i: 599, o: 42 });
    assert.equal(Math.max(...got.map((p) => p.i)), 1_000_000);
    // A short last group is stamped at its own middle.
    const odd = A.actDownsample(ring(7), 3);
    assert.deepEqual(plain(odd).map((p) => [p.t, p.i]), [[ring(7)[1].t, 2], [ring(7)[4].t, 5], [ring(7)[6].t, 6]]);
    // Within the budget nothing changes.
    assert.equal(A.actDownsample(ring(10), 10).length, 10);
  });

  test("axis maximum: 1, 2, 5 or 10 times a power of ten, 1 for nothing", () => {
    const cases = [[0, 1], [-3, 1], [3, 5], [11, 20], [1, 1], [2, 2], [5, 5], [7, 10], [10, 10], [999, 1000],
      [1000, 1000], [1001, 2000], [0.3, 0.5], [1536.5, 2000], [99_999, 100_000], [NaN, 1]];
    for (const [v, want] of cases) assert.equal(A.actAxisMax(v), want, "axis of " + v);
  });
});

describe("zoom, pan and the visible part", () => {
  const under = (view, cursor) => view.pan + cursor / view.zoom;

  test("the wheel zooms about the cursor and keeps the data under it until an edge is reached", () => {
    let view = { zoom: 1, pan: 0 };
    for (const cursor of [0.3, 0.3, 0.9, 0.1]) {
      const before = under(view, cursor);
      const next = A.actZoomed(view, cursor, -120);
      assert.ok(Math.abs(next.zoom - view.zoom * 1.2) < 1e-9, "one step is 1.2");
      assert.ok(Math.abs(under(next, cursor) - before) < 1e-12, "the data under the cursor stays");
      view = next;
    }
    // Out again at the right edge: the pan is held inside the data.
    for (let k = 0; k < 3; k++) view = A.actZoomed(view, 1, 120);
    assert.ok(view.pan >= 0 && view.pan <= 1 - 1 / view.zoom + 1e-12);
    assert.ok(Math.abs(under(view, 1) - Math.min(1, under(view, 1))) < 1e-12);
  });

  test("the deepest zoom shows 4 % of the points and at least two; the widest is the whole window", () => {
    let view = { zoom: 1, pan: 0 };
    for (let k = 0; k < 40; k++) view = A.actZoomed(view, 0.5, -1);
    assert.equal(view.zoom, 25);
    assert.ok(Math.abs(view.pan - 0.48) < 1e-9);
    const shown = A.actVisible(ring(), view.zoom, view.pan);
    assert.ok(shown.length >= 24 && shown.length <= 25, "4 % of 600: " + shown.length);
    assert.ok(shown[0].i >= 287 && shown[shown.length - 1].i <= 312, "about the middle");
    assert.equal(A.actVisible(ring(10), view.zoom, view.pan).length, 2);
    assert.equal(A.actVisible(ring(10), view.zoom, 0.99).length, 2, "also at the end of the data");
    assert.equal(A.actVisible(ring(1), view.zoom, 0).length, 1);
    for (let k = 0; k < 40; k++) view = A.actZoomed(view, 0.2, 1);
    assert.deepEqual(plain(view), { zoom: 1, pan: 0 });
    assert.equal(A.actVisible(ring(), 1, 0).length, 600);
  });

  test("a drag to the right shows earlier data, held within the data", () => {
    const cases = [
      // start pan, zoom, dx, plot width, pan after
      [0.5, 4, 100, 400, 0.4375],
      [0.5, 4, -100, 400, 0.5625],
      [0.1, 4, 400, 400, 0],
      [0.7, 4, -400, 400, 0.75],
      [0, 1, 300, 400, 0],
    ];
    for (const [pan, zoom, dx, width, want] of cases) {
      assert.ok(Math.abs(A.actPanned(pan, zoom, dx, width) - want) < 1e-12, JSON.stringify([pan, zoom, dx]));
    }
  });
});

describe("item buckets", () => {
  const T = 1_700_003_000;
  const ev = (time, kind, extra = {}) => ({ time, kind, peer: "", name: "", text: kind, ...extra });

  test("one event is one bucket; files add their count, 1 when it is missing; other kinds are not items", () => {
    assert.deepEqual(plain(A.actBuckets([ev(T, "sent", { category: "text" })], "all", "", 0, T)),
      [{ index: 0, t: T, scraps: 1, files: 0 }]);
    const events = [
      ev(T, "received", { category: "files" }),
      ev(T, "sent", { category: "files", fileCount: 3 }),
      ev(T, "sent", { category: "image" }),
      ev(T, "sent"),
      ev(T, "connected"), ev(T, "paused"), ev(T, "resumed"), ev(T, "disconnected"),
    ];
    assert.deepEqual(plain(A.actBuckets(events, "all", "", 0, T)), [{ index: 0, t: T, scraps: 2, files: 4 }]);
    assert.deepEqual(plain(A.actBuckets([ev(T, "connected")], "all", "", 0, T)), []);
  });

  test("the span is cut into tenths of at least a second; only buckets holding events are kept", () => {
    const events = [ev(T + 100, "sent"), ev(T + 5, "sent"), ev(T, "sent"), ev(T + 3, "received")];
    assert.deepEqual(plain(A.actBuckets(events, "all", "", 0, T + 100)), [
      { index: 0, t: T, scraps: 3, files: 0 },
      { index: 10, t: T + 100, scraps: 1, files: 0 },
    ]);
    // A span of 4 s: one-second buckets, not tenths of a second.
    assert.deepEqual(plain(A.actBuckets([ev(T, "sent"), ev(T + 4, "sent")], "all", "", 0, T)).map((b) => [b.index, b.t]),
      [[0, T], [4, T + 4]]);
  });

  test("scope, range and day pick the events; events without a peer belong to every scope", () => {
    const berlinNoon = Date.UTC(2023, 10, 14, 11, 0, 0) / 1000; // 12:00 in Berlin
    const events = [
      ev(berlinNoon, "sent", { peer: "dev-a" }),
      ev(berlinNoon - 30, "received", { peer: "dev-b" }),
      ev(berlinNoon - 90, "sent"),
      ev(berlinNoon - 13 * 3600, "sent"), // 23:00 the day before
    ];
    const count = (scope, day, range) => A.actBuckets(events, scope, day, range, berlinNoon).reduce((n, b) => n + b.scraps, 0);
    const cases = [
      ["all", "", 0, 4], ["all", "", 60, 2], ["all", "", 300, 3],
      ["dev-a", "", 0, 3], ["dev-b", "", 60, 1], ["dev-c", "", 0, 2],
      ["all", "2023-11-14", 60, 3], ["all", "2023-11-13", 0, 1], ["dev-a", "2023-11-13", 0, 1], ["all", "2023-11-12", 0, 0],
    ];
    for (const [scope, day, range, want] of cases) assert.equal(count(scope, day, range), want, JSON.stringify([scope, day, range]));
  });
});

describe("the log's selection", () => {
  const evs = [
    { time: Date.UTC(2023, 10, 14, 22, 15, 25) / 1000, kind: "received", peer: "", name: "Ana's MacBook", text: "Received a.txt, b.txt" },
    { time: Date.UTC(2023, 10, 14, 21, 0, 0) / 1000, kind: "connected", peer: "dev-a", name: "Ana's MacBook", text: "Connected" },
    { time: Date.UTC(2023, 10, 14, 20, 59, 0) / 1000, kind: "connected", peer: "dev-b", name: "Bo's Mac", text: "Connected" },
    { time: Date.UTC(2023, 10, 13, 9, 0, 0) / 1000, kind: "paused", peer: "", name: "", text: "Paused sharing — data out stopped, link kept warm" },
  ];
  test("scope, day and filter (text, name and local time, trimmed, any case)", () => {
    const texts = (scope, day, filter) => A.actLogEvents(evs, scope, day, filter).map((e) => e.peer + ":" + e.text);
    const cases = [
      ["all", "", "", [":Received a.txt, b.txt", "dev-a:Connected", "dev-b:Connected", ":Paused sharing — data out stopped, link kept warm"]],
      ["dev-a", "", "", [":Received a.txt, b.txt", "dev-a:Connected", ":Paused sharing — data out stopped, link kept warm"]],
      ["all", "2023-11-14", "", [":Received a.txt, b.txt", "dev-a:Connected", "dev-b:Connected"]],
      ["all", "2023-11-13", "", [":Paused sharing — data out stopped, link kept warm"]],
      ["all", "", "  B.TXT ", [":Received a.txt, b.txt"]],
      ["all", "", "bo's", ["dev-b:Connected"]],
      // Local time in Berlin, one hour ahead of the stamps.
      ["all", "", "23:15:25", [":Received a.txt, b.txt"]],
      ["all", "", "22:0", ["dev-a:Connected"]],
      ["dev-b", "", "macbook", [":Received a.txt, b.txt"]],
      ["all", "", "nothing like it", []],
    ];
    for (const [scope, day, filter, want] of cases) assert.deepEqual(texts(scope, day, filter), want, JSON.stringify([scope, day, filter]));
  });

  test("the count label, and more than 120 matches say that 120 are shown", () => {
    const cases = [[0, ""], [1, "1 event"], [2, "2 events"], [120, "120 events"], [121, "121 events · showing 120"], [5000, "5000 events · showing 120"]];
    for (const [n, want] of cases) assert.equal(A.actCountLabel(n), want);
    const many = Array.from({ length: 130 }, (_, k) => ({ time: 1_700_000_000 - k, kind: "sent", peer: "", name: "", text: "Sent " + k }));
    const picked = A.actLogEvents(many, "all", "", "sent");
    assert.equal(A.actCountLabel(picked.length), "130 events · showing 120");
  });
});

describe("local days", () => {
  test("a day runs from its local midnight to 23:59:59, with its true length across the clock changes", () => {
    const cases = [
      ["2023-11-14", Date.UTC(2023, 10, 13, 23, 0, 0) / 1000, 86_399],
      ["2024-03-31", Date.UTC(2024, 2, 30, 23, 0, 0) / 1000, 82_799],
      ["2024-10-27", Date.UTC(2024, 9, 26, 22, 0, 0) / 1000, 89_999],
      ["2024-07-01", Date.UTC(2024, 5, 30, 22, 0, 0) / 1000, 86_399],
    ];
    for (const [day, from, length] of cases) {
      assert.deepEqual(plain(A.actDayBounds(day)), [from, from + length], day);
      assert.equal(A.actLocalDay(from), day);
      assert.equal(A.actLocalDay(from + length), day);
      assert.equal(A.actClock(from + length), "23:59:59");
    }
    for (const bad of ["", "2023-1-4", "yesterday", undefined]) assert.equal(A.actDayBounds(bad), null, String(bad));
  });
});
