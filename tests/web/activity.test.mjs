// The Activity screen in Chromium over the golden state and variants of it:
// a picked day and its fetch, the per-second refresh, the status card of
// each scope, the wheel, drag and hover on the canvas charts, the activity
// log, hostile text, axe-core and a screenshot in both themes. What the
// charts write is read back by recording the canvas's fillText calls.
//   node --test activity.test.mjs
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { FIXTURE_STATE, HOSTILE, blinkOf, hostileState, launch, openPage, pageShape, writePages } from "./page.mjs";

const require = createRequire(import.meta.url);
let browser;
let pages;

before(async () => {
  pages = writePages();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  pages?.remove();
});

const clone = (v) => JSON.parse(JSON.stringify(v));
const withState = (patch) => Object.assign(clone(FIXTURE_STATE), patch);
const NOW = 1_700_003_725; // the fake clock's start, Unix seconds
const ANA = FIXTURE_STATE.devices[0].id;
const OTHER = FIXTURE_STATE.devices[1].id;

// Opens the page on the Activity tab with the canvas text recorder in place,
// runs fn and checks the page threw nothing.
async function withActivity(opts, fn) {
  const page = await openPage(browser, pages, opts);
  try {
    await page.clock.runFor(2000);
    await page.evaluate(() => {
      // Per canvas, the texts of its latest drawing (a full clear starts one).
      window.__drawn = {};
      window.__draws = 0;
      const fill = CanvasRenderingContext2D.prototype.fillText;
      const clear = CanvasRenderingContext2D.prototype.clearRect;
      CanvasRenderingContext2D.prototype.clearRect = function (x, y, ...rest) {
        if (x === 0 && y === 0) { window.__drawn[this.canvas.id] = []; window.__draws++; }
        return clear.call(this, x, y, ...rest);
      };
      CanvasRenderingContext2D.prototype.fillText = function (t, x, y, ...rest) {
        (window.__drawn[this.canvas.id] ||= []).push({ t: String(t), x, y, style: this.fillStyle, font: this.font });
        return fill.call(this, t, x, y, ...rest);
      };
    });
    await page.click("#tab-activity");
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
  }
}

const texts = (page, id) => page.evaluate((i) => (window.__drawn[i] || []).map((x) => x.t), id);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const live = (page, l) => page.evaluate((x) => window.qxLive(x), l);
const push = (page, s) => page.evaluate((x) => window.qxOnState(x), s);
// A live push a second after the previous one.
async function tick(page, l) {
  await page.clock.runFor(1000);
  await live(page, l);
}
const logRows = (page) => page.evaluate(() => [...document.querySelectorAll("#act-log .act-row")].map((r) => ({
  sym: r.querySelector(".act-sym").textContent,
  colour: getComputedStyle(r.querySelector(".act-sym")).color,
  text: r.querySelector(".act-text").textContent,
  who: r.querySelector(".act-who")?.textContent ?? null,
  time: r.querySelector(".act-time").textContent,
})));

// Two days before the clock's day: an item received from no peer, a pause
// and a connection of the second device; the golden state's events stay
// on today.
const OLD = NOW - 2 * 86400;
const dayState = () => {
  const s = clone(FIXTURE_STATE);
  s.events = [...s.events,
    { time: OLD + 60, kind: "paused", peer: "", name: "", text: "Paused sharing — data out stopped, link kept warm" },
    { time: OLD + 30, kind: "connected", peer: OTHER, name: "Bo", text: "Connected" },
    { time: OLD, kind: "received", peer: "", name: "Bo", text: "Received old.txt", category: "files" },
  ];
  s.historyStart = OLD - 3600;
  return s;
};

describe("a picked day", () => {
  test("a day without samples writes \"No data for this day\" on both line charts; the log lists that day's events", async () => {
    await withActivity({ state: dayState(), answers: { goActivityHistory: { answer: [] } } }, async (page) => {
      const day = await page.evaluate((t) => actLocalDay(t), OLD);
      const bounds = await page.evaluate((d) => {
        const [y, m, dd] = d.split("-").map(Number);
        return [new Date(y, m - 1, dd, 0, 0, 0).getTime() / 1000, new Date(y, m - 1, dd, 23, 59, 59).getTime() / 1000];
      }, day);
      // The field is bounded from the history's first day to today.
      assert.equal(await page.getAttribute("#act-date", "min"), await page.evaluate((t) => actLocalDay(t), OLD - 3600));
      assert.equal(await page.getAttribute("#act-date", "max"), await page.evaluate((t) => actLocalDay(t), NOW));
      assert.equal(await page.isHidden("#act-live"), true);

      await page.fill("#act-date", day);
      assert.deepEqual((await page.calls("goActivityHistory")).map((c) => c.args), [["all", ...bounds]]);
      // An empty axis runs from 0 to 1 B: its quarter lines are left unlabelled.
      assert.deepEqual(await texts(page, "act-tp"), ["0 B/s", "1 B/s", "No data for this day"]);
      assert.deepEqual(await texts(page, "act-cum"), ["0 B", "1 B", "No data for this day"]);
      assert.equal(await text(page, "#act-cum-read"), "");
      assert.deepEqual((await logRows(page)).map((r) => r.text), ["Paused sharing — data out stopped, link kept warm", "Connected — Bo", "Received old.txt"]);
      assert.equal(await text(page, "#act-count"), "3 events");
      assert.equal(await text(page, "#act-items-read"), "0 scraps · 1 files");
      // "Live" shows; the range buttons are disabled and dimmed.
      assert.equal(await page.isVisible("#act-live"), true);
      assert.equal(await page.getAttribute("#act-live", "title"), "Back to live");
      const ranges = await page.evaluate(() => [...document.querySelectorAll(".act-range")].map((b) => [b.textContent, b.disabled, getComputedStyle(b).opacity]));
      assert.deepEqual(ranges, [["1m", true, "0.4"], ["5m", true, "0.4"], ["15m", true, "0.4"], ["All", true, "0.4"]]);

      // Another scope fetches the day again, for that scope; a rejection is no samples.
      await page.answer("goActivityHistory", { reject: "not now" });
      await page.selectOption("#act-scope", OTHER);
      assert.deepEqual((await page.calls("goActivityHistory")).map((c) => c.args[0]), ["all", OTHER]);
      assert.equal((await texts(page, "act-tp")).at(-1), "No data for this day");
      assert.deepEqual((await logRows(page)).map((r) => r.text), ["Paused sharing — data out stopped, link kept warm", "Connected — Bo", "Received old.txt"]);

      // Samples in seconds are drawn at their times, and summed over real seconds.
      await page.answer("goActivityHistory", { answer: [{ t: OLD, i: 100, o: 5 }, { t: OLD + 30, i: 300, o: 10 }, { t: OLD + 60, i: 0, o: 0 }] });
      await page.selectOption("#act-scope", "all");
      const clocks = await page.evaluate((ts) => ts.map((t) => actClock(t)), [OLD, OLD + 30, OLD + 60]);
      const tp = await texts(page, "act-tp");
      assert.ok(!tp.includes("No data for this day"));
      // A peak of 300 B/s: an axis of 500 B/s with whole quarters, each labelled.
      assert.deepEqual(tp.slice(0, 5), ["0 B/s", "125 B/s", "250 B/s", "375 B/s", "500 B/s"]);
      for (const c of clocks) assert.ok(tp.includes(c), c + " under the throughput chart");
      assert.equal(await text(page, "#act-cum-read"), "↓ 8.8 KB · ↑ 300 B");

      // "Live" empties the field and goes back to the ring.
      await page.click("#act-live");
      assert.equal(await page.inputValue("#act-date"), "");
      assert.equal(await page.isHidden("#act-live"), true);
      assert.equal(await page.isDisabled(".act-range"), false);
      assert.equal((await texts(page, "act-tp")).at(-1), "Waiting for traffic…");
      assert.equal(await text(page, "#act-count"), "6 events");
    });
  });

  test("an answer overtaken by a later pick or by \"Live\" is dropped", async () => {
    await withActivity({ state: dayState(), answers: { goActivityHistory: { never: true } } }, async (page) => {
      const day = await page.evaluate((t) => actLocalDay(t), OLD);
      await page.evaluate(() => {
        window.__pending = [];
        window.goActivityHistory = (...args) => new Promise((resolve) => window.__pending.push({ args, resolve }));
      });
      await page.fill("#act-date", day);
      await page.click("#act-live");
      await page.evaluate((t) => window.__pending[0].resolve([{ t, i: 5, o: 5 }, { t: t + 1, i: 5, o: 5 }]), OLD);
      assert.equal(await page.evaluate(() => actDaySamples.length), 0);
      assert.equal((await texts(page, "act-tp")).at(-1), "Waiting for traffic…");
    });
  });
});

describe("the per-second refresh", () => {
  test("it does nothing with a day picked, and without one redraws while an open scope list stays as it is", async () => {
    await withActivity({ answers: { goActivityHistory: { answer: [] } } }, async (page) => {
      await page.focus("#act-scope");
      await page.evaluate(() => {
        for (const o of document.querySelectorAll("#act-scope option")) o.__mark = true;
      });
      const draws = await page.evaluate(() => window.__draws);
      for (let k = 1; k <= 3; k++) await tick(page, { activity: { rateIn: 5000 * k, rateOut: 10, totalIn: 7, totalOut: 8 }, devRates: [{ id: ANA, rateIn: 1, rateOut: 2 }] });
      const r = await page.evaluate(() => ({
        marked: [...document.querySelectorAll("#act-scope option")].map((o) => o.__mark === true),
        focused: document.activeElement.id,
        draws: window.__draws,
      }));
      assert.deepEqual(r.marked, [true, true, true]);
      assert.equal(r.focused, "act-scope");
      // The two line charts take each second's sample; the bar chart's
      // buckets stay the same, so it is not drawn again.
      assert.equal(r.draws - draws, 6, "the line charts each second");
      assert.equal(await text(page, "#act-rin"), "15 KB/s");
      assert.equal(await text(page, "#act-tp-read"), "now ↓ 15 KB/s · ↑ 10 B/s");
      assert.notEqual((await texts(page, "act-tp")).at(-1), "Waiting for traffic…");

      await page.fill("#act-date", await page.evaluate((t) => actLocalDay(t), NOW));
      const before = await page.evaluate(() => ({ draws: window.__draws, rin: document.getElementById("act-rin").textContent }));
      await page.evaluate(() => { window.__firstRow = document.querySelector("#act-log .act-row"); });
      await tick(page, { activity: { rateIn: 99999, rateOut: 0 }, devRates: null });
      const after = await page.evaluate(() => ({
        draws: window.__draws,
        same: window.__firstRow === document.querySelector("#act-log .act-row"),
        rin: document.getElementById("act-rin").textContent,
      }));
      assert.equal(after.draws, before.draws);
      assert.equal(after.same, true);
      assert.equal(after.rin, before.rin);
    });
  });
});

describe("status card", () => {
  const card = (page) => page.evaluate(() => ({
    dot: document.getElementById("act-dot").className,
    name: document.getElementById("act-name").textContent,
    headline: document.getElementById("act-headline").textContent,
    rin: document.getElementById("act-rin").textContent,
    rout: document.getElementById("act-rout").textContent,
    life: document.getElementById("act-life").textContent,
  }));

  test("\"all\": connected devices counted, the beat line, the lifetime row", async () => {
    const dev = (connected) => ({ ...FIXTURE_STATE.devices[0], connected });
    const cases = [
      [[dev(true)], "1 device connected · Last checked 1:02:03 PM · up 5s", "act-dot ok"],
      [[dev(true), { ...dev(true), id: "b" }], "2 devices connected · Last checked 1:02:03 PM · up 5s", "act-dot ok"],
      [[dev(false)], "No device connected · Last checked 1:02:03 PM · up 5s", "act-dot off"],
      [[], "No device connected · Last checked 1:02:03 PM · up 5s", "act-dot off"],
    ];
    await withActivity({}, async (page) => {
      assert.deepEqual(await card(page), {
        dot: "act-dot ok", name: "All devices", headline: "1 device connected",
        rin: "0 B/s", rout: "0 B/s", life: "1000 B lifetime received2.0 KB lifetime sent",
      });
      const moving = { beat: "Last checked 1:02:03 PM · up 5s", activity: { totalIn: 1536, totalOut: 0, rateIn: 1025, rateOut: 0 } };
      await live(page, moving);
      for (const [devices, headline, dot] of cases) {
        await push(page, withState({ devices }));
        await live(page, moving);
        const c = await card(page);
        assert.equal(c.headline, headline);
        assert.equal(c.dot, dot + " moving");
        // The lifetime row is the state's; the live push moves the figures only.
        assert.equal(c.life, "1000 B lifetime received2.0 KB lifetime sent");
        assert.equal(c.rin, "1.0 KB/s");
      }
      // Moving: lit and dim for 550 ms each, in two steps.
      const blink = await blinkOf(page, "#act-dot");
      assert.deepEqual(blink.opacities, ["0.25", "1"]);
      assert.ok(blink.changes >= 4 && Math.abs(blink.half - 550) <= 25, JSON.stringify(blink));
      await live(page, { activity: { rateIn: 1024, rateOut: 1024 } });
      assert.equal((await card(page)).dot, "act-dot off", "1,024 B/s is not moving");
      assert.deepEqual(await blinkOf(page, "#act-dot"), { opacities: ["1"], changes: 0, half: 0 });
    });
  });

  test("a device: connected, paused or offline; a device that disconnects keeps its ring, which stops growing", async () => {
    await withActivity({}, async (page) => {
      await page.selectOption("#act-scope", ANA);
      assert.deepEqual(await card(page), {
        dot: "act-dot ok moving", name: "Ana's MacBook", headline: "Connected · last handshake 27s ago",
        rin: "1.5 KB/s", rout: "12 B/s", life: "4.0 KB lifetime received512 B lifetime sentv4.20.1 app version",
      });
      for (let k = 0; k < 3; k++) await tick(page, { activity: { rateIn: 1, rateOut: 1 }, devRates: [{ id: ANA, rateIn: 500 + k, rateOut: 9 }] });
      const points = () => page.evaluate(() => document.getElementById("act-tp").__plot.points.length);
      assert.equal(await points(), 3);

      const paused = withState({});
      paused.devices[0].paused = true;
      await push(page, paused);
      assert.equal((await card(page)).headline, "Paused — link warm · last handshake 30s ago");
      assert.equal((await card(page)).dot, "act-dot warn moving");

      const gone = withState({});
      Object.assign(gone.devices[0], { connected: false, rateIn: 0, rateOut: 0 });
      await push(page, gone);
      for (let k = 0; k < 3; k++) await tick(page, { activity: { rateIn: 1, rateOut: 1 }, devRates: null });
      const c = await card(page);
      assert.equal(c.headline, "Offline");
      assert.equal(c.dot, "act-dot off");
      assert.equal(await page.evaluate((id) => actRings[id].length, ANA), 3);
      assert.equal(await points(), 3);
      assert.equal(await page.inputValue("#act-scope"), ANA, "the scope is kept while the device exists");

      // Forgotten: the scope falls back to all devices. A device without a
      // name is listed by its id.
      await push(page, withState({ devices: [FIXTURE_STATE.devices[1]] }));
      assert.equal(await page.inputValue("#act-scope"), "all");
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#act-scope option")].map((o) => [o.value, o.textContent])),
        [["all", "All devices"], [OTHER, OTHER]]);
    });
  });
});

describe("wheel, drag and hover", () => {
  // A full ring of the last ten minutes; each sample's rate in is its index.
  const fill = (page) => page.evaluate(() => {
    const now = Date.now();
    actRings.all.length = 0;
    for (let k = 0; k < 600; k++) actRings.all.push({ t: now - (599 - k) * 1000, i: k, o: 600 - k });
    document.querySelector('.act-range[data-range="0"]').click();
  });
  const geometry = (page, id) => page.evaluate((i) => {
    const c = document.getElementById(i);
    const r = c.getBoundingClientRect();
    return { left: r.left + c.__plot.left, width: c.__plot.width, y: r.top + r.height / 2 };
  }, id);
  // The sample under a plot fraction of the throughput chart.
  const under = (page, frac) => page.evaluate((f) => {
    const p = document.getElementById("act-tp").__plot.points;
    return p[Math.round(f * (p.length - 1))].t;
  }, frac);
  const view = (page) => page.evaluate(() => ({ zoom: actView.zoom, pan: actView.pan, hover: actView.hover }));

  test("the wheel zooms about the cursor on both line charts, keeping the data under it, and the page does not scroll", async () => {
    await withActivity({}, async (page) => {
      await fill(page);
      for (const id of ["act-tp", "act-cum"]) {
        const g = await geometry(page, id);
        // Scroll the body so the chart is in view, then remember where it is.
        await page.evaluate((i) => document.getElementById(i).scrollIntoView({ block: "center" }), id);
        const g2 = await geometry(page, id);
        const scrolled = await page.evaluate(() => document.querySelector("main.body").scrollTop);
        const frac = 0.3;
        const x = g2.left + g2.width * frac;
        await page.mouse.move(x, g2.y);
        const before = await under(page, frac);
        for (let k = 0; k < 6; k++) await page.mouse.wheel(0, -100);
        const v = await view(page);
        assert.ok(Math.abs(v.zoom - 1.2 ** 6) < 1e-9, id + ": six steps in");
        const after = await under(page, frac);
        // Downsampled points are a few seconds wide; the left edge would be 100 s off.
        assert.ok(Math.abs(after - before) <= 4000, `${id}: ${(after - before) / 1000} s`);
        assert.equal(await page.evaluate(() => document.querySelector("main.body").scrollTop), scrolled, id + ": the page did not scroll");
        for (let k = 0; k < 20; k++) await page.mouse.wheel(0, 100);
        const out = await view(page);
        assert.deepEqual([out.zoom, out.pan], [1, 0], id + ": out to the whole window");
        assert.ok(g.width > 10);
      }
    });
  });

  test("a drag pans only when zoomed, to the right for earlier data; releasing anywhere ends it", async () => {
    await withActivity({}, async (page) => {
      await fill(page);
      await page.evaluate(() => document.getElementById("act-tp").scrollIntoView({ block: "center" }));
      const g = await geometry(page, "act-tp");
      const first = () => page.evaluate(() => document.getElementById("act-tp").__plot.points[0].t);
      const start = await first();
      await page.mouse.move(g.left + g.width * 0.5, g.y);
      await page.mouse.down();
      await page.mouse.move(g.left + g.width * 0.9, g.y, { steps: 4 });
      await page.mouse.up();
      assert.equal((await view(page)).pan, 0, "not zoomed: no pan");
      assert.equal(await first(), start);

      for (let k = 0; k < 8; k++) await page.mouse.wheel(0, -100);
      await page.mouse.move(g.left + g.width * 0.5, g.y);
      const zoomed = await view(page);
      const shown = 1 / zoomed.zoom;
      await page.mouse.down();
      await page.mouse.move(g.left + g.width * 0.6, g.y, { steps: 4 });
      const right = await view(page);
      // Within a pixel's share of the plot: the mouse moves in whole pixels.
      const px = shown / g.width;
      assert.ok(Math.abs(right.pan - (zoomed.pan - 0.1 * shown)) < px, "a tenth of the plot to the right");
      assert.equal(right.hover, null, "no hover while dragging");
      await page.mouse.move(g.left + g.width * 0.3, g.y, { steps: 4 });
      assert.ok(Math.abs((await view(page)).pan - (zoomed.pan + 0.2 * shown)) < px, "back and a fifth to the left");
      // Released outside the chart: later moves do not pan.
      await page.mouse.move(5, 5);
      await page.mouse.up();
      const released = (await view(page)).pan;
      await page.mouse.move(g.left + g.width * 0.5, g.y, { steps: 4 });
      assert.equal((await view(page)).pan, released);
      // Far to the right: held at the start of the data.
      for (let k = 0; k < 5; k++) {
        await page.mouse.move(g.left, g.y);
        await page.mouse.down();
        await page.mouse.move(g.left + g.width, g.y, { steps: 2 });
        await page.mouse.up();
      }
      assert.equal((await view(page)).pan, 0);

      // A range change resets the view.
      await page.click('.act-range[data-range="300"]');
      assert.deepEqual(await view(page), { zoom: 1, pan: 0, hover: null });
    });
  });

  test("hover on the throughput chart reads the point out and draws its marker; leaving clears it", async () => {
    await withActivity({}, async (page) => {
      await fill(page);
      await page.evaluate(() => document.getElementById("act-tp").scrollIntoView({ block: "center" }));
      const g = await geometry(page, "act-tp");
      assert.equal(await text(page, "#act-tp-read"), "now ↓ 0 B/s · ↑ 0 B/s");
      const dots = [];
      await page.exposeFunction("__arc", (r) => dots.push(r));
      await page.evaluate(() => {
        const arc = CanvasRenderingContext2D.prototype.arc;
        CanvasRenderingContext2D.prototype.arc = function (x, y, r, ...rest) {
          if (this.canvas.id === "act-tp") window.__arc(r);
          return arc.call(this, x, y, r, ...rest);
        };
      });
      await page.mouse.move(g.left + g.width, g.y);
      const p = await page.evaluate(() => {
        const pts = document.getElementById("act-tp").__plot.points;
        const last = pts[pts.length - 1];
        return { index: actView.hover, last: pts.length - 1, point: last, age: Math.round((Date.now() - last.t) / 1000) };
      });
      assert.equal(p.index, p.last);
      assert.equal(await text(page, "#act-tp-read"), `↓ ${p.point.i} B/s · ↑ ${p.point.o} B/s · ${p.age}s ago`);
      assert.deepEqual(dots.slice(-2), [3.2, 3.2]);
      // Left of the plot: clamped to the first point.
      await page.mouse.move(g.left - 40, g.y);
      assert.equal((await view(page)).hover, 0);
      assert.match(await text(page, "#act-tp-read"), /^↓ \d+ B\/s · ↑ \d+ B\/s · 59\ds ago$/);
      await page.mouse.move(g.left + 10, g.y - 400);
      assert.equal((await view(page)).hover, null);
      assert.equal(await text(page, "#act-tp-read"), "now ↓ 0 B/s · ↑ 0 B/s");
      // The cumulative chart takes no hover.
      const c = await geometry(page, "act-cum");
      await page.mouse.move(c.left + c.width / 2, c.y);
      assert.equal((await view(page)).hover, null);
    });
  });
});

describe("activity log", () => {
  const symbolState = () => withState({
    events: [
      { time: NOW, kind: "received", peer: "", name: "Ana's MacBook", text: "Received a.txt" },
      { time: NOW - 1, kind: "sent", peer: "", name: "", text: "Sent “hello”" },
      { time: NOW - 2, kind: "connected", peer: ANA, name: "Ana's MacBook", text: "Connected" },
      { time: NOW - 3, kind: "disconnected", peer: ANA, name: "", text: "Disconnected" },
      { time: NOW - 4, kind: "paused", peer: "", name: "", text: "Paused clipboard sharing — nothing is sent or accepted until you resume" },
      { time: NOW - 5, kind: "resumed", peer: "", name: "", text: "Resumed clipboard sharing" },
      { time: NOW - 6, kind: "restarted", peer: "", name: "", text: "Something else" },
    ],
  });

  test("symbols and colours by kind, the name only with a peer, the local time at the right", async () => {
    await withActivity({ state: symbolState() }, async (page) => {
      const accent = "rgb(10, 132, 255)";
      const ok = "rgb(52, 199, 89)";
      const warn = "rgb(255, 159, 10)";
      const rows = await logRows(page);
      const clocks = await page.evaluate((n) => [0, 1, 2, 3, 4, 5, 6].map((k) => actClock(n - k)), NOW);
      assert.deepEqual(rows.map((r) => [r.sym, r.colour, r.text, r.who, r.time]), [
        ["↓", accent, "Received a.txt", null, clocks[0]],
        ["↑", ok, "Sent “hello”", null, clocks[1]],
        ["●", ok, "Connected — Ana's MacBook", " — Ana's MacBook", clocks[2]],
        ["○", warn, "Disconnected", null, clocks[3]],
        ["❚❚", warn, "Paused clipboard sharing — nothing is sent or accepted until you resume", null, clocks[4]],
        ["▶", accent, "Resumed clipboard sharing", null, clocks[5]],
        ["·", "rgb(154, 154, 160)", "Something else", null, clocks[6]],
      ]);
      assert.equal(await text(page, "#act-count"), "7 events");
    });
  });

  test("the filter re-renders on every keystroke; more than 120 matches show 120; the two empty texts", async () => {
    const many = withState({
      events: Array.from({ length: 130 }, (_, k) => ({ time: NOW - k, kind: "sent", peer: "", name: k % 2 ? "Bo" : "Ana", text: "Sent item " + k })),
    });
    await withActivity({ state: many }, async (page) => {
      assert.equal((await logRows(page)).length, 120);
      assert.equal(await text(page, "#act-count"), "130 events · showing 120");
      await page.focus("#act-filter");
      const seen = [];
      for (const ch of "item 12") {
        await page.keyboard.type(ch);
        seen.push(await text(page, "#act-count"));
      }
      assert.deepEqual(seen, ["130 events · showing 120", "130 events · showing 120", "130 events · showing 120",
        "130 events · showing 120", "130 events · showing 120", "41 events", "11 events"]);
      // A push while typing leaves the field alone; the live refresh keeps the filter.
      await tick(page, { activity: { rateIn: 1, rateOut: 1 } });
      assert.equal(await text(page, "#act-count"), "11 events");
      await page.keyboard.type("x");
      assert.equal(await text(page, "#act-count"), "");
      assert.equal(await text(page, "#act-log"), "No matching events.");
      await page.fill("#act-filter", "");
      await page.evaluate(() => document.activeElement.blur());
      await push(page, withState({ events: [] }));
      assert.equal(await text(page, "#act-log"), "No activity yet. Transfers, connections, and pauses appear here.");
      assert.equal(await text(page, "#act-count"), "");
      assert.equal((await texts(page, "act-items")).at(-1), "No transfers in this window yet.");
      assert.equal(await text(page, "#act-items-read"), "0 scraps · 0 files");
    });
  });
});

describe("hostile text, accessibility and both themes", () => {
  test("event texts and names holding markup show as text in the log and the scope choice", async () => {
    const evil = hostileState();
    evil.events.push({ time: NOW, kind: "connected", peer: ANA, name: HOSTILE, text: HOSTILE });
    await withActivity({ state: evil }, async (page) => {
      await page.selectOption("#act-scope", ANA);
      await live(page, { activity: evil.activity, beat: HOSTILE });
      const shape = await pageShape(page);
      assert.equal(shape.ran, false);
      assert.equal(shape.strayImages, 0);
      const rows = await logRows(page);
      assert.ok(rows.length >= 4);
      for (const r of rows) assert.ok(r.text.startsWith(HOSTILE), r.text);
      assert.equal(rows.find((r) => r.who)?.who, " — " + HOSTILE);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#act-scope option")].map((o) => o.textContent)),
        ["All devices", HOSTILE, HOSTILE]);
      assert.equal(await text(page, "#act-name"), HOSTILE);
      assert.ok((await text(page, "#act-life")).includes("v" + HOSTILE));
      await page.selectOption("#act-scope", "all");
      assert.equal(await text(page, "#act-headline"), "1 device connected · " + HOSTILE);
    });
  });

  test("axe-core finds nothing serious on the screen in either theme; the grid labels take the theme's colour; screenshots", async () => {
    const axe = require.resolve("axe-core/axe.min.js");
    const shots = process.env.TARNEL_WEB_SHOTS || join(tmpdir(), "tarnel-web-shots");
    mkdirSync(shots, { recursive: true });
    const tertiary = { light: "#9a9aa0", dark: "#8e8e93" };
    for (const appearance of ["light", "dark"]) {
      const s = dayState();
      s.settings = { ...s.settings, appearance };
      await withActivity({ state: s }, async (page) => {
        await page.setViewportSize({ width: 1000, height: 1500 });
        for (let k = 0; k < 90; k++) {
          await tick(page, { activity: { rateIn: 3000 + 2000 * Math.sin(k / 6), rateOut: k % 20 === 0 ? 9000 : 700, totalIn: 5e6, totalOut: 1e6 }, beat: "Last checked 1:02:03 PM · up 5s" });
        }
        await page.click('.act-range[data-range="300"]');
        await page.evaluate(() => { STATE.events.unshift({ time: Date.now() / 1000 - 20, kind: "sent", peer: "", name: "", text: "Sent “x”", category: "text" }); actRender(); });
        const g = await page.evaluate(() => {
          const c = document.getElementById("act-tp");
          const r = c.getBoundingClientRect();
          return { x: r.left + c.__plot.left + c.__plot.width * 0.6, y: r.top + r.height / 2 };
        });
        await page.mouse.move(g.x, g.y);
        const labels = await page.evaluate(() => window.__drawn["act-cum"].map((x) => [x.style, x.font]));
        for (const [style, font] of labels) {
          assert.equal(style, tertiary[appearance]);
          assert.match(font, /^10px /);
        }
        await page.screenshot({ path: join(shots, `activity-${appearance}.png`) });
        await page.clock.resume();
        await page.addScriptTag({ path: axe });
        const found = await page.evaluate(() => axe.run(document.getElementById("screen-activity"), { resultTypes: ["violations"] }));
        const bad = found.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; "));
        assert.deepEqual(bad, [], appearance);
      });
    }
  });
});
