// The WebView2 window's page-function bridge in Debian's Chromium, over a stub
// of window.chrome.webview that records what the page posts: calls in flight
// settle by their id in any order, an error's text arrives exactly, the
// bootstrap added again for a function bound later leaves the calls in flight
// alone, and an answer for a settled or unknown call does nothing.
//   TARNEL_WRITE_BRIDGE  the write_bridge tool (default: build/app/platform/write_bridge)
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launch } from "./page.mjs";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const tool = process.env.TARNEL_WRITE_BRIDGE || join(repo, "build", "app", "platform", "write_bridge");
const bridge = JSON.parse(execFileSync(tool, { encoding: "utf8" }));

let browser, page;
before(async () => {
  browser = await launch();
  page = await browser.newPage();
  // The stub channel first, then what the window adds at document creation.
  await page.addInitScript(
    "window.__posted = []; window.chrome = {webview: {postMessage: (s) => window.__posted.push(s)}};");
  await page.addInitScript(bridge.start);
  // A navigation, so the init scripts run before the page, as at document creation.
  await page.goto("data:text/html,<!doctype html><title>bridge</title>");
});
after(async () => {
  await browser?.close();
});

// Starts the calls and keeps their settlements in window.__settled by id.
async function start(calls) {
  await page.evaluate((calls) => {
    window.__settled = {};
    for (const [name, args] of calls) {
      const p = window[name](...args);
      const id = window.__posted.length;  // the call's id is its position
      p.then((v) => { window.__settled[id] = { ok: true, v }; },
             (e) => { window.__settled[id] = { ok: false, e }; });
    }
  }, calls);
}

const settled = () => page.evaluate(() => window.__settled);
const answer = (id) => page.evaluate(bridge.answers[id]);

test("calls are posted as JSON texts and settle by id in any order", async () => {
  await start([["goA", [1, "x", null]], ["goB", []], ["goA", [{ k: [true] }]]]);
  const posted = (await page.evaluate(() => window.__posted)).map((s) => {
    assert.equal(typeof s, "string", "each call is posted as a string");
    return JSON.parse(s);
  });
  assert.deepEqual(posted, [
    { id: 1, name: "goA", args: [1, "x", null] },
    { id: 2, name: "goB", args: [] },
    { id: 3, name: "goA", args: [{ k: [true] }] },
  ]);

  // The bootstrap again, as a later bind adds it: nothing in flight is lost.
  await page.evaluate(bridge.later);
  assert.equal(await page.evaluate(() => typeof window.goC), "function");

  await answer("3");
  assert.deepEqual(await settled(), { 3: { ok: true, v: "bad \uFFFD \u2028 \u2029 end" } });
  await answer("1");
  await answer("2");
  assert.deepEqual(await settled(), {
    1: { ok: true, v: { n: 1, s: "café" } },
    2: { ok: false, e: 'no such peer: "x"\n\t</script>' },
    3: { ok: true, v: "bad \uFFFD \u2028 \u2029 end" },
  });

  // A second answer for a settled call changes nothing.
  await answer("2");
  assert.deepEqual((await settled())[2], { ok: false, e: 'no such peer: "x"\n\t</script>' });
});

test("the page can't replace the bridge", async () => {
  const same = await page.evaluate(() => {
    const before = window.__tarnel;
    try { window.__tarnel = { answer() {} }; } catch (e) { /* strict mode throws */ }
    try { window.__tarnel.answer = () => {}; } catch (e) { /* frozen */ }
    return window.__tarnel === before && Object.isFrozen(window.__tarnel);
  });
  assert.equal(same, true);
});
