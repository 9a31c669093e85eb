// How often the main page is drawn while nothing happens, in Chromium on the
// real clock: the compositor's frames (its "DrawFrame" trace events) counted
// over a stretch of seconds, with the application's live push arriving each
// second with the same figures, as on an idle link.
//   node --test frames.test.mjs
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { FIXTURE_STATE, launch, openPage, writePages } from "./page.mjs";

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

// The frames the compositor drew over ms milliseconds.
async function framesOver(page, ms) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["disabled-by-default-devtools.timeline.frame"] },
    transferMode: "ReportEvents",
  });
  await page.waitForTimeout(ms);
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  return events.filter((e) => e.name === "DrawFrame").length;
}

// Opens the page on the real clock with state and, once the splash has gone,
// shows the screen named, the live push arriving each second.
async function withIdlePage(state, screen, fn) {
  const page = await openPage(browser, pages, { state, clock: false });
  try {
    await page.waitForFunction(() => document.getElementById("splash").hidden);
    await page.click("#tab-" + screen);
    await page.evaluate(() => {
      const live = { activity: clone(STATE.activity), status: clone(STATE.status), beat: "Last checked 1:02:03 PM" };
      function clone(v) { return JSON.parse(JSON.stringify(v || {})); }
      setInterval(() => window.qxLive(clone(live)), 1000);
    });
    await page.waitForTimeout(1200);
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
  }
}

describe("frames drawn while idle", () => {
  test("an amber status with the demo pill: the blinking dots are drawn when they change, at most 2 frames a second", async (t) => {
    const state = clone(FIXTURE_STATE);
    state.status = { ...state.status, tone: "warn", word: "Waiting", line: "Ready to connect — enter the code on your Mac" };
    state.demo = true;
    await withIdlePage(state, "home", async (page) => {
      const frames = await framesOver(page, 10_000);
      t.diagnostic(frames + " frames in 10 s");
      // The 1.4 s blink changes 14 times in 10 s; fewer than half of those
      // would mean the count missed the dots' own frames.
      assert.ok(frames >= 7 && frames <= 20, frames + " frames in 10 s");
    });
  });
});
