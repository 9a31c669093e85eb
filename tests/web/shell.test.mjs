// The main page's shell in Chromium: boot and the splash, the render rule,
// the live push, the header and footer, the clipboard pill, tabs, the power
// menu, the keyboard, theme, toast, transfer bar, modal frame, hostile text
// and axe-core's accessibility rules in both themes.
//   node --test shell.test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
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

// Opens the page, runs fn and checks the page threw nothing along the way.
async function withPage(opts, fn) {
  const page = await openPage(browser, pages, opts);
  try {
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
  }
}

const splashState = (page) =>
  page.evaluate(() => {
    const s = document.getElementById("splash");
    return { fading: s.classList.contains("fading"), hidden: s.hidden, display: getComputedStyle(s).display };
  });
const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);

describe("boot and splash", () => {
  test("boot asks for the state once and renders it; the splash goes at 1.4 s and leaves the layout 400 ms later", async () => {
    await withPage({}, async (page) => {
      assert.equal((await page.calls("goGetState")).length, 1);
      assert.equal(await text(page, "#status-word"), "Connected");
      assert.equal(await text(page, "#foot-line"), "Connected to Ana's MacBook");
      assert.equal(await text(page, "#foot-version"), "v4.20.57");
      assert.equal(await text(page, "#splash-version"), "Version 4.20.57");
      assert.equal(await text(page, "#badge-folders"), "2");
      assert.equal(await text(page, "#badge-junk"), "0");
      assert.equal(await page.title(), "QX Tarnel");
      // The answer came at once, yet the splash waits for 1.4 s.
      await page.clock.runFor(1399);
      assert.deepEqual(await splashState(page), { fading: false, hidden: false, display: "flex" });
      await page.clock.runFor(1);
      assert.equal((await splashState(page)).fading, true);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("splash")).pointerEvents), "none");
      await page.clock.runFor(399);
      assert.equal((await splashState(page)).hidden, false);
      await page.clock.runFor(1);
      assert.deepEqual(await splashState(page), { fading: true, hidden: true, display: "none" });
    });
  });

  test("a boot call that fails hides the splash at 1.4 s and leaves the empty page; one that never answers waits for 6 s", async () => {
    await withPage({ answers: { goGetState: { reject: "no state" } } }, async (page) => {
      assert.equal(await text(page, "#status-word"), "Starting…");
      assert.equal(await text(page, "#foot-version"), "");
      assert.equal(await text(page, "#splash-version"), "");
      assert.equal(await page.isHidden("#clip-pill"), true);
      await page.clock.runFor(1400);
      assert.equal((await splashState(page)).fading, true);
    });
    await withPage({ answers: { goGetState: { never: true } } }, async (page) => {
      await page.clock.runFor(5999);
      assert.equal((await splashState(page)).fading, false);
      await page.clock.runFor(1);
      assert.equal((await splashState(page)).fading, true);
      await page.clock.runFor(400);
      assert.equal((await splashState(page)).hidden, true);
      // The first push fills the page after all.
      await page.evaluate((s) => window.qxOnState(s), FIXTURE_STATE);
      assert.equal(await text(page, "#status-word"), "Connected");
    });
  });

  // The style sheet's own fade runs on the real clock: the splash is fully
  // shown until 1.6 s after it appeared and invisible, unclickable, by 2 s,
  // whether the application never answers or the script never runs.
  test("the style sheet hides the splash by 2 s on its own, even without the script", async () => {
    const broken = pages.variant("broken.html", (html) => html.replace("<script>\n", "<script>\nthrow new Error('no script');\n"));
    const cases = [
      { name: "never answers", opts: { clock: false, answers: { goGetState: { never: true } } } },
      { name: "script fails", opts: { clock: false, path: broken } },
    ];
    await Promise.all(cases.map(async ({ name, opts }) => {
      const page = await openPage(browser, pages, opts);
      const seen = await page.evaluate(() => new Promise((resolve) => {
        const s = document.getElementById("splash");
        const anim = s.getAnimations().find((a) => a.animationName === "splash-out");
        const samples = [];
        const sample = () => {
          const cs = getComputedStyle(s);
          samples.push({ t: document.timeline.currentTime - anim.startTime, opacity: Number(cs.opacity) });
          if (anim.playState !== "finished") requestAnimationFrame(sample);
          else {
            const r = s.getBoundingClientRect();
            const top = document.elementFromPoint(r.width / 2, r.height / 2);
            const end = { opacity: cs.opacity, visibility: cs.visibility, pointer: cs.pointerEvents, covered: s.contains(top) };
            // A loaded machine may open the page after 1.4 s: the finished
            // fade is also read back at set points of its own time.
            const at = (t) => {
              anim.currentTime = t;
              return Number(getComputedStyle(s).opacity);
            };
            const seeked = { early: at(1000), fading: at(1800) };
            anim.finish();
            resolve({ timing: anim.effect.getComputedTiming(), samples, end, seeked });
          }
        };
        sample();
      }));
      await page.done();
      assert.equal(seen.timing.delay, 1600, name);
      assert.equal(seen.timing.duration, 400, name);
      assert.deepEqual(seen.end, { opacity: "0", visibility: "hidden", pointer: "none", covered: false }, name);
      const early = seen.samples.filter((x) => x.t < 1400);
      assert.ok(early.every((x) => x.opacity === 1), name + ": shown for the first 1.4 s");
      assert.equal(seen.seeked.early, 1, name + ": shown 1 s in");
      assert.ok(seen.seeked.fading > 0 && seen.seeked.fading < 1, name + ": fading 1.8 s in");
    }));
  });

  test("a push before the page's hooks exist is a no-op script, and an empty push keeps the state", async () => {
    await withPage({}, async (page) => {
      for (const arg of [undefined, null, {}]) {
        await page.evaluate((a) => window.qxOnState(a), arg);
        assert.equal(await text(page, "#status-word"), "Connected");
      }
    });
  });
});

describe("render rule and live push", () => {
  // A field of some kind, put into the Home screen, holds the focus while a
  // state arrives with another status word.
  const fields = [
    { html: '<input id="f" type="text">', typing: true },
    { html: '<input id="f">', typing: true },
    { html: '<input id="f" type="search">', typing: true },
    { html: '<input id="f" type="number">', typing: true },
    { html: '<textarea id="f"></textarea>', typing: true },
    { html: '<input id="f" type="checkbox">', typing: false },
    { html: '<input id="f" type="radio">', typing: false },
    { html: '<input id="f" type="date">', typing: false },
    { html: '<select id="f"><option>a</option></select>', typing: false },
  ];
  test("a push while a text field has focus leaves field and value alone; checkbox, radio and date render", async () => {
    await withPage({}, async (page) => {
      for (const { html, typing } of fields) {
        await page.evaluate((h) => {
          document.getElementById("screen-home").innerHTML = h;
          window.__homeRenders = 0;
          SCREENS.home.render = () => { window.__homeRenders++; };
        }, html);
        await page.focus("#f");
        if (typing) await page.keyboard.type("12");
        await page.evaluate((s) => window.qxOnState(s), withState({ status: { tone: "err", word: "Offline", line: "x" } }));
        const after = await page.evaluate(() => ({
          word: document.getElementById("status-word").textContent,
          renders: window.__homeRenders,
          focused: document.activeElement.id,
          value: document.getElementById("f").value,
        }));
        assert.equal(after.word, typing ? "Connected" : "Offline", html);
        assert.equal(after.renders, typing ? 0 : 1, html);
        assert.equal(after.focused, "f", html);
        if (typing) {
          assert.equal(after.value, "12", html);
          // Once the field is left, the next push renders.
          await page.evaluate(() => document.activeElement.blur());
          await page.evaluate((s) => window.qxOnState(s), withState({ status: { tone: "err", word: "Offline" } }));
          assert.equal(await text(page, "#status-word"), "Offline", html);
        }
        await page.evaluate((s) => window.qxOnState(s), FIXTURE_STATE);
      }
    });
  });

  test("every screen is rebuilt from the state in tab order, shown or not", async () => {
    await withPage({}, async (page) => {
      const order = await page.evaluate((s) => {
        const seen = [];
        for (const n of SCREEN_ORDER) SCREENS[n].render = () => seen.push(n);
        window.qxOnState(s);
        return seen;
      }, FIXTURE_STATE);
      assert.deepEqual(order, ["home", "folders", "devices", "activity", "junk", "settings", "help"]);
    });
  });

  test("a live push re-renders header and footer only, feeds the rings and refreshes the shown screen", async () => {
    await withPage({}, async (page) => {
      const r = await page.evaluate(() => {
        const log = [];
        for (const n of SCREEN_ORDER) {
          SCREENS[n].render = () => log.push("render " + n);
          SCREENS[n].live = () => log.push("live " + n);
        }
        document.getElementById("screen-home").innerHTML = '<input id="f" type="text">';
        document.getElementById("f").focus();
        window.qxLive({
          activity: { totalIn: 5, totalOut: 6, rateIn: 2048 },
          status: { tone: "err", word: "Offline", line: "Nobody here" },
          beat: "Last checked 1:02:03 PM · up 5s",
          devRates: [{ id: "dev-a", rateIn: 10, rateOut: 20 }, { id: "dev-b" }],
        });
        window.qxLive({ beat: "later" });
        return {
          log,
          word: document.getElementById("status-word").textContent,
          line: document.getElementById("foot-line").textContent,
          focused: document.activeElement.id,
          activity: STATE.activity,
          beat: STATE._beat,
          spark: sparkRing,
          all: actRings.all.map((x) => [x.i, x.o, typeof x.t]),
          devA: actRings["dev-a"].map((x) => [x.i, x.o]),
          devB: actRings["dev-b"].map((x) => [x.i, x.o]),
        };
      });
      assert.deepEqual(r.log, ["live home", "live home"]);
      assert.equal(r.word, "Offline");
      assert.equal(r.line, "Nobody here");
      assert.equal(r.focused, "f");
      assert.deepEqual(r.activity, { totalIn: 5, totalOut: 6, rateIn: 2048 });
      assert.equal(r.beat, "later");
      assert.deepEqual(r.spark, [{ i: 2048, o: 0 }]);
      assert.deepEqual(r.all, [[2048, 0, "number"]]);
      assert.deepEqual(r.devA, [[10, 20]]);
      assert.deepEqual(r.devB, [[0, 0]]);
      // A state push keeps the beat line of the last live push.
      await page.evaluate(() => document.activeElement.blur());
      await page.evaluate((s) => window.qxOnState(s), FIXTURE_STATE);
      assert.equal(await page.evaluate(() => STATE._beat), "later");
    });
  });

  test("the rings keep the newest 64 and 600 samples", async () => {
    await withPage({}, async (page) => {
      const r = await page.evaluate(() => {
        for (let k = 1; k <= 700; k++) window.qxLive({ activity: { rateIn: k, rateOut: 0 }, devRates: [{ id: "d", rateIn: k }] });
        return { spark: [sparkRing.length, sparkRing[0].i], all: [actRings.all.length, actRings.all[0].i], d: [actRings.d.length, actRings.d[0].i] };
      });
      assert.deepEqual(r, { spark: [64, 637], all: [600, 101], d: [600, 101] });
    });
  });
});

describe("header and footer", () => {
  test("tones: ok and err as they are, anything else warn with a dot that blinks in two steps on a 1.4 s cycle", async () => {
    await withPage({}, async (page) => {
      for (const [tone, want] of [["ok", "ok"], ["err", "err"], ["warn", "warn"], ["busy", "warn"], ["", "warn"], [undefined, "warn"]]) {
        const status = { word: "W", line: "L" };
        if (tone !== undefined) status.tone = tone;
        const r = await page.evaluate((s) => {
          window.qxOnState(s);
          const dot = document.querySelector("#status-pill .dot");
          const foot = document.getElementById("foot-dot");
          return {
            pill: document.getElementById("status-pill").classList.contains(s.status.tone === "ok" || s.status.tone === "err" ? s.status.tone : "warn"),
            dot: [...dot.classList].filter((c) => c !== "dot"),
            foot: [...foot.classList].filter((c) => c !== "dot"),
            animation: getComputedStyle(foot).animationName,
          };
        }, withState({ status }));
        assert.equal(r.pill, true, String(tone));
        assert.deepEqual(r.dot, [want], String(tone));
        assert.deepEqual(r.foot, [want], String(tone));
        // Lit and dim for 700 ms each, nothing in between; no animation runs.
        assert.equal(r.animation, "none", String(tone));
        const blink = await blinkOf(page, "#foot-dot");
        if (want === "warn") {
          assert.deepEqual(blink.opacities, ["0.25", "1"], String(tone));
          assert.ok(blink.changes >= 3 && Math.abs(blink.half - 700) <= 25, JSON.stringify(blink));
        } else {
          assert.deepEqual(blink, { opacities: ["1"], changes: 0, half: 0 }, String(tone));
        }
      }
      // No word: "Starting…".
      await page.evaluate((s) => window.qxOnState(s), withState({ status: { tone: "ok" } }));
      assert.equal(await text(page, "#status-word"), "Starting…");
    });
  });

  test("while the page is hidden no dot blinks; shown again, the warn dot blinks", async () => {
    await withPage({ state: withState({ status: { tone: "warn", word: "Waiting", line: "L" } }) }, async (page) => {
      const setHidden = (hidden) => page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
      await setHidden(true);
      assert.deepEqual(await blinkOf(page, "#foot-dot"), { opacities: ["1"], changes: 0, half: 0 });
      await setHidden(false);
      const blink = await blinkOf(page, "#foot-dot");
      assert.ok(blink.changes >= 3 && Math.abs(blink.half - 700) <= 25, JSON.stringify(blink));
    });
  });

  test("the demo pill shows exactly when demo is true", async () => {
    await withPage({}, async (page) => {
      for (const [demo, shown] of [[true, true], [false, false], [undefined, false], ["true", false], [1, false]]) {
        const s = withState({});
        if (demo !== undefined) s.demo = demo;
        await page.evaluate((x) => window.qxOnState(x), s);
        assert.equal(await page.isVisible("#demo-pill"), shown, String(demo));
      }
      assert.equal(await text(page, "#demo-pill"), "Demo mode");
    });
  });

  const pillCases = [
    { patch: { devices: [] }, hidden: true },
    { patch: { clipState: "on" }, word: "on" },
    { patch: { clipState: "paused" }, word: "paused" },
    { patch: { clipState: "off", clipPaused: false }, word: "off" },
    { patch: { clipState: undefined, clipPaused: true }, word: "paused" },
    { patch: { clipState: undefined, clipPaused: false }, word: "on" },
    { patch: { clipState: "sleeping", clipPaused: true }, word: "paused" },
    { patch: { clipState: "ON", clipPaused: false }, word: "on" },
  ];
  test("the clipboard pill: hidden without devices, its word, colour, tooltip and pressed state", async () => {
    await withPage({}, async (page) => {
      for (const { patch, hidden, word } of pillCases) {
        const s = withState(patch);
        for (const k of Object.keys(patch)) if (patch[k] === undefined) delete s[k];
        await page.evaluate((x) => window.qxOnState(x), s);
        const r = await page.evaluate(() => {
          const p = document.getElementById("clip-pill");
          return { hidden: p.hidden, text: p.textContent, title: p.title, pressed: p.getAttribute("aria-pressed"), bg: getComputedStyle(p).backgroundColor };
        });
        const what = JSON.stringify(patch);
        if (hidden) {
          assert.equal(r.hidden, true, what);
          continue;
        }
        assert.equal(r.hidden, false, what);
        assert.equal(r.text, "Clipboard sharing " + word, what);
        assert.equal(r.title, word === "on" ? "Pause clipboard sharing" : "Turn clipboard sharing on", what);
        assert.equal(r.pressed, word === "on" ? "true" : "false", what);
        assert.equal(r.bg, word === "on" ? "rgb(52, 199, 89)" : "rgb(255, 59, 48)", what);
      }
    });
  });

  test("clicking the clipboard pill disables it and asks for the opposite of on; the answer renders and enables it", async () => {
    const paused = withState({ clipState: "paused" });
    await withPage({ state: paused, answers: { goSetClipOn: { never: true } } }, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#clip-pill");
      assert.deepEqual((await page.calls("goSetClipOn")).map((c) => c.args), [[true]]);
      assert.equal(await page.isDisabled("#clip-pill"), true);
      await page.answer("goSetClipOn", { answer: withState({ clipState: "on" }) });
      await page.evaluate(() => document.getElementById("clip-pill").click());
      assert.equal(await page.isDisabled("#clip-pill"), true, "a disabled pill ignores clicks");
      assert.equal((await page.calls("goSetClipOn")).length, 1);
      // The next render enables it; clicking now answers with the on state.
      await page.evaluate((s) => window.qxOnState(s), paused);
      await page.click("#clip-pill");
      assert.equal(await text(page, "#clip-pill"), "Clipboard sharing on");
      assert.equal(await page.isDisabled("#clip-pill"), false);
      await page.answer("goSetClipOn", { reject: "no" });
      await page.click("#clip-pill");
      assert.deepEqual((await page.calls("goSetClipOn")).map((c) => c.args), [[true], [true], [false]]);
      // A rejection leaves the page as it was: still on, still disabled.
      assert.equal(await text(page, "#clip-pill"), "Clipboard sharing on");
    });
  });
});

describe("tabs, power menu and modal boxes", () => {
  test("a tab click shows its screen alone, marks the tab and runs the screen's entry hook", async () => {
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.evaluate(() => { SCREENS.activity.enter = () => { window.__entered = (window.__entered || 0) + 1; }; });
      const names = ["Home", "Shared Folders", "Devices", "Activity", "Junk Yard", "Settings", "Help"];
      assert.deepEqual(await page.$$eval(".tab", (t) => t.map((x) => x.firstChild.textContent.trim())), names);
      for (const id of ["folders", "activity", "home"]) {
        await page.click("#tab-" + id);
        const r = await page.evaluate(() => ({
          shown: [...document.querySelectorAll(".screen")].filter((s) => !s.hidden).map((s) => s.id),
          active: [...document.querySelectorAll(".tab.active")].map((t) => t.id),
          selected: [...document.querySelectorAll('.tab[aria-selected="true"]')].map((t) => t.id),
          color: getComputedStyle(document.querySelector(".tab.active")).borderBottomColor,
        }));
        assert.deepEqual(r.shown, ["screen-" + id]);
        assert.deepEqual(r.active, ["tab-" + id]);
        assert.deepEqual(r.selected, ["tab-" + id]);
        assert.equal(r.color, "rgb(10, 132, 255)");
      }
      assert.equal(await page.evaluate(() => window.__entered), 1);
    });
  });

  test("each screen opens at its top, by a click or a shortcut, whatever was scrolled before", async () => {
    await withPage({ viewport: { width: 800, height: 360 } }, async (page) => {
      await page.clock.runFor(2000);
      const scrolled = () => page.evaluate(() => document.querySelector("main.body").scrollTop);
      const scroll = () => page.evaluate(() => { document.querySelector("main.body").scrollTop = 10_000; });
      await page.click("#tab-settings");
      await scroll();
      assert.ok((await scrolled()) > 100, "Settings scrolls");
      await page.click("#tab-devices");
      assert.equal(await scrolled(), 0, "Devices after Settings");
      await scroll();
      assert.ok((await scrolled()) > 0, "Devices scrolls");
      await page.keyboard.press("Control+6");
      assert.equal(await scrolled(), 0, "Ctrl+6 after Devices");
    });
  });

  test("the power menu: toggles, closes on an outside click, Restart closes it, rejections are ignored", async () => {
    await withPage({ answers: { goRestart: { reject: "no" }, goQuit: { reject: "no" } } }, async (page) => {
      await page.clock.runFor(2000);
      assert.equal(await page.getAttribute("#power-btn", "title"), "Restart or Quit");
      await page.click("#power-btn");
      assert.equal(await page.isVisible("#power-menu"), true);
      await page.click("#power-btn");
      assert.equal(await page.isVisible("#power-menu"), false);
      await page.click("#power-btn");
      await page.click("#foot-line");
      assert.equal(await page.isVisible("#power-menu"), false);
      await page.click("#power-btn");
      assert.deepEqual(await page.$$eval("#power-menu button", (b) => b.map((x) => x.textContent)), ["Restart", "Quit"]);
      await page.click("#power-restart");
      assert.equal(await page.isVisible("#power-menu"), false);
      await page.click("#power-btn");
      await page.click("#power-quit");
      assert.equal((await page.calls("goRestart")).length, 1);
      assert.equal((await page.calls("goQuit")).length, 1);
    });
  });

  test("modal boxes open by gaining show; a backdrop click closes, a click in the box does not; qxShowAbout opens About", async () => {
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.evaluate(() => window.qxShowAbout());
      assert.equal(await page.isVisible("#about .box"), true);
      await page.click("#about .box");
      assert.equal(await page.isVisible("#about"), true);
      await page.mouse.click(5, 5);
      assert.equal(await page.isVisible("#about"), false);
      const widths = await page.evaluate(() => ["about", "preview", "demo-confirm"].map((id) => {
        openModal(id);
        const w = getComputedStyle(document.querySelector("#" + id + " .box")).maxWidth;
        closeModal(id);
        return w;
      }));
      assert.deepEqual(widths, ["420px", "520px", "420px"]);
    });
  });
});

describe("keyboard", () => {
  // The page's own handling and whether the browser's was suppressed, seen by
  // a listener that runs after the page's.
  async function press(page, key) {
    await page.evaluate(() => {
      if (window.__keyWatch) return;
      window.__keyWatch = true;
      window.addEventListener("keydown", (e) => { window.__prevented = e.defaultPrevented; });
    });
    await page.keyboard.press(key);
    return page.evaluate(() => window.__prevented);
  }

  test("Escape closes the power menu, then the preview, then About, then hides the window; never the demo box", async () => {
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#power-btn");
      await page.evaluate(() => { openModal("demo-confirm"); openModal("about"); openModal("preview"); });
      const open = () => page.evaluate(() => ({
        menu: !document.getElementById("power-menu").hidden,
        preview: modalOpen("preview"),
        about: modalOpen("about"),
        demo: modalOpen("demo-confirm"),
      }));
      const steps = [
        { menu: false, preview: true, about: true, demo: true },
        { menu: false, preview: false, about: true, demo: true },
        { menu: false, preview: false, about: false, demo: true },
      ];
      for (const want of steps) {
        await press(page, "Escape");
        assert.deepEqual(await open(), want);
        assert.equal((await page.calls("goHide")).length, 0);
      }
      await press(page, "Escape");
      assert.equal((await page.calls("goHide")).length, 1);
      assert.equal((await open()).demo, true);
    });
  });

  test("Ctrl+1…7 and Ctrl+F switch screens, Ctrl+Shift+C copies the code, Ctrl+N makes a new one, all suppressing the browser", async () => {
    const rotated = withState({ code: "wxyz-wxyz-wxyz", status: { tone: "ok", word: "Rotated" } });
    await withPage({ answers: { goRotateCode: { answer: rotated } } }, async (page) => {
      await page.clock.runFor(2000);
      const shown = () => page.evaluate(() => activeScreen);
      const order = ["home", "folders", "devices", "activity", "junk", "settings", "help"];
      for (const [k, name] of [7, 1, 2, 3, 4, 5, 6].map((k) => [k, order[k - 1]])) {
        assert.equal(await press(page, "Control+" + k), true, "Ctrl+" + k);
        assert.equal(await shown(), name, "Ctrl+" + k);
      }
      // Ctrl+F: the Junk Yard, its search field focused; the letter in either case.
      await page.evaluate(() => { document.getElementById("screen-junk").innerHTML = '<input id="junk-search" type="search">'; });
      for (const key of ["Control+f", "Control+F"]) {
        await page.evaluate(() => { showScreen("home"); document.activeElement.blur(); });
        assert.equal(await press(page, key), true, key);
        assert.equal(await shown(), "junk", key);
        assert.equal(await page.evaluate(() => document.activeElement.id), "junk-search", key);
      }
      await page.evaluate(() => document.activeElement.blur());

      assert.equal(await press(page, "Control+Shift+C"), true);
      assert.equal((await page.calls("goCopyCode")).length, 1);
      assert.equal(await text(page, "#toast"), "Code copied — enter it on your Mac");
      assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("show")), true);

      assert.equal(await press(page, "Control+n"), true);
      assert.equal((await page.calls("goRotateCode")).length, 1);
      assert.equal(await text(page, "#status-word"), "Rotated");
      assert.equal(await text(page, "#toast"), "New connecting code");

      // Keys the page has no use for keep the browser's handling.
      for (const key of ["Control+c", "Control+8", "Control+0", "Control+a", "Shift+N", "f"]) {
        assert.equal(await press(page, key), false, key);
      }
      // With Caps Lock the letters come as capitals without Shift.
      const caps = await page.evaluate(() => {
        const ev = new KeyboardEvent("keydown", { key: "N", ctrlKey: true, cancelable: true });
        window.dispatchEvent(ev);
        return ev.defaultPrevented;
      });
      assert.equal(caps, true);
      assert.equal((await page.calls("goRotateCode")).length, 2);
      assert.equal((await page.calls("goHide")).length, 0);
    });
  });

  test("failing or silent copy and rotate calls show no toast", async () => {
    await withPage({ answers: { goCopyCode: { reject: "no" }, goRotateCode: { never: true } } }, async (page) => {
      await page.clock.runFor(2000);
      await page.keyboard.press("Control+Shift+C");
      await page.keyboard.press("Control+n");
      assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("show")), false);
      assert.equal(await text(page, "#toast"), "");
    });
  });
});

describe("theme", () => {
  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const wordmark = (page) => page.evaluate(() => [...document.querySelectorAll(".wordmark")].filter((w) => w.offsetWidth > 0).map((w) => w.className));
  const LIGHT = "rgb(236, 236, 238)";
  const DARK = "rgb(28, 28, 30)";

  test("auto follows the system's colour scheme live; dark and light keep theirs", async () => {
    await withPage({}, async (page) => {
      for (const [appearance, attr, wantLight, wantDark] of [
        ["auto", "auto", LIGHT, DARK],
        [undefined, "auto", LIGHT, DARK],
        ["", "auto", LIGHT, DARK],
        ["system", "system", LIGHT, DARK],
        ["dark", "dark", DARK, DARK],
        ["light", "light", LIGHT, LIGHT],
      ]) {
        const s = withState({});
        s.settings = { ...s.settings, appearance };
        if (appearance === undefined) delete s.settings.appearance;
        await page.emulateMedia({ colorScheme: "light" });
        await page.evaluate((x) => window.qxOnState(x), s);
        assert.equal(await page.getAttribute("html", "data-theme"), attr);
        assert.equal(await background(page), wantLight, appearance + " under light");
        assert.deepEqual(await wordmark(page), [wantLight === LIGHT ? "wordmark wordmark-light" : "wordmark wordmark-dark"]);
        // The system switches while the page is shown, with no push.
        await page.emulateMedia({ colorScheme: "dark" });
        assert.equal(await background(page), wantDark, appearance + " under dark");
        assert.deepEqual(await wordmark(page), [wantDark === LIGHT ? "wordmark wordmark-light" : "wordmark wordmark-dark"]);
        await page.emulateMedia({ colorScheme: "light" });
        assert.equal(await background(page), wantLight, appearance + " back under light");
      }
    });
  });

  test("hidden wins over any display rule, and only the code can be selected", async () => {
    await withPage({}, async (page) => {
      const r = await page.evaluate(() => {
        const home = document.getElementById("screen-home");
        home.innerHTML = '<div class="modal show" id="m" hidden></div><span class="code" id="c">abcd</span><span id="t">text</span>';
        return {
          modal: getComputedStyle(document.getElementById("m")).display,
          code: getComputedStyle(document.getElementById("c")).userSelect,
          text: getComputedStyle(document.getElementById("t")).userSelect,
          font: getComputedStyle(document.body).fontFamily,
          mono: getComputedStyle(document.getElementById("c")).fontFamily,
          size: getComputedStyle(document.body).fontSize,
        };
      });
      assert.equal(r.modal, "none");
      assert.equal(r.code, "text");
      assert.equal(r.text, "none");
      assert.match(r.font, /^"Segoe UI Variable Text", "Segoe UI Variable", "Segoe UI", system-ui/);
      assert.match(r.mono, /^"Cascadia Code", "Cascadia Mono", Consolas, monospace$/);
      assert.equal(r.size, "13px");
    });
  });
});

describe("toast and transfer bar", () => {
  test("a second toast replaces the first and the toast goes 1,700 ms after the last call", async () => {
    await withPage({}, async (page) => {
      const shown = () => page.evaluate(() => [document.getElementById("toast").textContent, document.getElementById("toast").classList.contains("show")]);
      await page.evaluate(() => window.qxToast("first"));
      await page.clock.runFor(1000);
      await page.evaluate(() => window.qxToast("second"));
      await page.clock.runFor(1699);
      assert.deepEqual(await shown(), ["second", true]);
      await page.clock.runFor(1);
      assert.deepEqual((await shown())[1], false);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("toast")).bottom), "56px");
    });
  });

  const bar = (page) => page.evaluate(() => {
    const b = document.getElementById("xfer");
    return {
      shown: !b.hidden,
      lit: [...b.querySelectorAll(".dot.lit")].map((d) => [...d.classList].find((c) => c !== "dot" && c !== "lit")),
      litColour: getComputedStyle(b.querySelector(".dot.lit")).backgroundColor,
      label: b.querySelector(".xfer-label").textContent,
      pct: b.querySelector(".xfer-pct").textContent,
      fill: b.querySelector(".xfer-fill").style.width,
      // The share of the track the fill really covers on screen.
      drawn: b.querySelector(".xfer-fill").getBoundingClientRect().width / b.querySelector(".xfer-track").getBoundingClientRect().width,
      count: document.querySelectorAll(".xfer").length,
    };
  });
  const steps = [
    [{ dir: "send", name: "a.txt", sent: 0, total: 0, done: false }, { lit: ["warn"], label: "Sending a.txt…", pct: "", fill: "0%" }],
    [{ dir: "send", name: "a.txt", sent: 50, total: 200, done: false }, { lit: ["warn"], label: "Sending a.txt…", pct: "25%", fill: "25%" }],
    [{ dir: "send", name: "a.txt", sent: 999, total: 200, done: false }, { lit: ["warn"], label: "Sending a.txt…", pct: "100%", fill: "100%" }],
    [{ dir: "recv", name: "", sent: 1, total: 3, done: false }, { lit: ["warn"], label: "Receiving a file…", pct: "33%", fill: "33.3333%" }],
    [{ dir: "recv", sent: 5, total: -1, done: false }, { lit: ["warn"], label: "Receiving a file…", pct: "", fill: "0%" }],
    [{ dir: "send", name: "b.png", sent: 10, total: 10, done: true, ok: true }, { lit: ["ok"], label: "Sending b.png — done", pct: "", fill: "100%" }],
    // Finished well: a full track, whatever the last counts said.
    [{ dir: "send", name: "an image", sent: 0, total: 0, done: true, ok: true }, { lit: ["ok"], label: "Sending an image — done", pct: "", fill: "100%" }],
    [{ dir: "recv", name: "c", sent: 3, total: 10, done: true, ok: true }, { lit: ["ok"], label: "Receiving c — done", pct: "", fill: "100%" }],
    [{ dir: "send", name: "b.png", sent: 5, total: 10, done: true, ok: false }, { lit: ["err"], label: "Sending b.png — failed", pct: "", fill: "50%" }],
  ];
  test("the transfer bar: lit dot, label, fraction and percentage", async () => {
    await withPage({}, async (page) => {
      const colours = { warn: "rgb(255, 159, 10)", ok: "rgb(52, 199, 89)", err: "rgb(255, 59, 48)" };
      for (const [p, want] of steps) {
        await page.evaluate((x) => window.qxTransfer(x), p);
        const r = await bar(page);
        const what = JSON.stringify(p);
        assert.equal(r.count, 1, what);
        assert.equal(r.shown, true, what);
        assert.deepEqual(r.lit, want.lit, what);
        assert.equal(r.litColour, colours[want.lit[0]], what);
        assert.equal(r.label, want.label, what);
        assert.equal(r.pct, want.pct, what);
        assert.match(r.fill, new RegExp("^" + want.fill.replace(".", "\\.")), what);
        assert.ok(Math.abs(r.drawn - parseFloat(want.fill) / 100) < 0.01, what + ": drawn " + r.drawn);
      }
    });
  });

  test("the transfer bar floats above the footer, whose text stays in view, at any window size", async () => {
    for (const viewport of [{ width: 1000, height: 720 }, { width: 420, height: 360 }]) {
      await withPage({ viewport }, async (page) => {
        await page.clock.runFor(2000);
        await page.evaluate(() => window.qxTransfer({ dir: "send", name: "a long file name.zip", sent: 5, total: 10, done: false }));
        const r = await page.evaluate(() => {
          const bar = document.getElementById("xfer").getBoundingClientRect();
          const foot = document.querySelector(".foot").getBoundingClientRect();
          const line = document.getElementById("foot-line").getBoundingClientRect();
          const version = document.getElementById("foot-version").getBoundingClientRect();
          const at = (r) => document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.id;
          return { barBottom: bar.bottom, footTop: foot.top, footBottom: foot.bottom, line: at(line), version: at(version) };
        });
        const what = JSON.stringify(viewport) + " " + JSON.stringify(r);
        assert.ok(r.barBottom <= r.footTop, what);
        assert.equal(r.footBottom, viewport.height, what);
        assert.deepEqual([r.line, r.version], ["foot-line", "foot-version"], what);
      });
    }
  });

  test("a done transfer hides the bar 2,500 ms later, and new progress cancels the pending hide", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => window.qxTransfer({ dir: "send", name: "a", sent: 1, total: 1, done: true, ok: true }));
      await page.clock.runFor(2000);
      await page.evaluate(() => window.qxTransfer({ dir: "send", name: "b", sent: 1, total: 4, done: false }));
      await page.clock.runFor(5000);
      assert.equal((await bar(page)).shown, true);
      await page.evaluate(() => window.qxTransfer({ dir: "send", name: "b", sent: 4, total: 4, done: true, ok: true }));
      await page.clock.runFor(2499);
      assert.equal((await bar(page)).shown, true);
      await page.clock.runFor(1);
      assert.equal((await bar(page)).shown, false);
    });
  });
});

describe("hostile text", () => {
  test("texts from the state holding markup, quotes and & show as text: no element is added, no script runs", async () => {
    const evil = hostileState();
    let normal;
    await withPage({ state: hostileState(FIXTURE_STATE, "plain") }, async (page) => { normal = await pageShape(page); });
    await withPage({ state: evil }, async (page) => {
      await page.evaluate((l) => window.qxLive(l), { status: evil.status, beat: HOSTILE, activity: evil.activity });
      await page.evaluate((p) => window.qxTransfer(p), { dir: "send", name: HOSTILE, sent: 1, total: 2, done: false });
      await page.evaluate((t) => window.qxToast(t), HOSTILE);
      await page.evaluate((p) => window.qxTransfer(p), { dir: "send", name: HOSTILE, sent: 1, total: 2, done: false });
      const shape = await pageShape(page);
      assert.equal(shape.ran, false);
      assert.equal(shape.strayImages, 0);
      // The transfer bar (made on first use) is the only element added.
      assert.equal(shape.elements, normal.elements + 9);
      assert.equal(await text(page, "#status-word"), HOSTILE);
      assert.equal(await text(page, "#foot-line"), HOSTILE);
      assert.equal(await text(page, "#foot-version"), "v" + HOSTILE);
      assert.equal(await text(page, "#toast"), HOSTILE);
      assert.equal(await text(page, ".xfer-label"), "Sending " + HOSTILE + "…");
    });
  });
});

describe("accessibility", () => {
  test("axe-core finds nothing serious or critical on the shell in either theme", async () => {
    const axe = require.resolve("axe-core/axe.min.js");
    for (const appearance of ["light", "dark"]) {
      const s = withState({ demo: true, settings: { ...FIXTURE_STATE.settings, appearance } });
      await withPage({ state: s }, async (page) => {
        await page.clock.runFor(2000);
        await page.clock.resume();
        await page.evaluate(() => { openModal("about"); closeModal("about"); window.qxToast("Code copied — enter it on your Mac"); });
        // Checked once faded in: half-way through its fade the toast's text
        // is as faint as its fill, whatever its colours.
        await page.waitForFunction(() => getComputedStyle(document.getElementById("toast")).opacity === "1");
        await page.evaluate((p) => window.qxTransfer(p), { dir: "send", name: "a.txt", sent: 1, total: 2, done: false });
        await page.click("#power-btn");
        await page.addScriptTag({ path: axe });
        const found = await page.evaluate(() => axe.run(document, { resultTypes: ["violations"] }));
        const bad = found.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; "));
        assert.deepEqual(bad, [], appearance);
      });
    }
  });
});
