// The Junk Yard, Settings and Help screens in Chromium, with the scrap
// preview, the demo-mode confirmation and the About box: the grid, its filter
// and search, the scrap gestures on the fake clock, the expiry labels, the
// toolbar switches, the settings form, the update check's button, hostile
// text, a thin state, and axe-core in both themes.
//   node --test junk_settings_help.test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { FIXTURE_STATE, HOSTILE, hostileState, launch, openPage, pageShape, writePages } from "./page.mjs";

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
// The page's fake clock starts at NOW (page.mjs), in Unix seconds; the
// tests look at the Junk Yard two seconds later, once the splash has gone.
const NOW = 1_700_003_725;
const AT = NOW + 2;
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Scraps in state order (newest first), one of each kind and transfer mark,
// with expiries on both sides of every label's boundary.
const ROWS = [
  { id: "j-text", kind: "text", origin: "This PC", preview: "hello world", expires: AT + 59 * 60 + 1 },
  { id: "j-img", kind: "image", origin: "Ana's MacBook", preview: "Image", thumb: PNG, expires: AT + 2 * 86400 + 3 * 3600, xfer: "sent" },
  { id: "j-files", kind: "files", origin: "Ana's MacBook", preview: "a.txt, b.txt", thumb: PNG, expires: 0, xfer: "sending" },
  { id: "j-shadow", kind: "files", origin: "Studio", preview: "big.iso", expires: AT - 1, xfer: "shadow" },
  { id: "j-kept", kind: "text", origin: "This PC", preview: "forever", expires: AT + 400 * 86400, xfer: "failed" },
  { id: "j-soon", kind: "text", origin: "This PC", preview: "soon", expires: AT + 5 * 3600 + 30 },
  { id: "j-far", kind: "image", origin: "Zed", preview: "Image", thumb: "https://example.invalid/x.png", expires: AT + 30 },
];
const JUNK = withState({ junk: ROWS });
const without = (state, id) => Object.assign(clone(state), { junk: state.junk.filter((r) => r.id !== id) });

// Opens the page, runs fn and checks the page threw and logged nothing.
async function withPage(opts, fn) {
  const page = await openPage(browser, pages, opts);
  const logged = [];
  page.on("console", (m) => { if (m.type() === "error") logged.push(m.text()); });
  try {
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
    assert.deepEqual(logged, [], "errors in the console");
  }
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const open = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains("show"), id);
const callsOf = async (page, name) => (await page.calls(name)).map((c) => c.args);
const toastShown = (page) => page.evaluate(() => {
  const t = document.getElementById("toast");
  return t.classList.contains("show") ? t.textContent : null;
});
const card = (id) => '#junk-grid .scrap[data-id="' + id + '"]';
const ids = (page) => page.evaluate(() => [...document.querySelectorAll("#junk-grid .scrap")].map((c) => c.dataset.id));

async function toJunk(page) {
  await page.clock.runFor(2000);
  await page.click("#tab-junk");
}

describe("Junk Yard grid", () => {
  test("cards in state order: icon, origin, transfer dots, expiry label, picture or preview, shadow line and tooltips", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await toJunk(page);
      assert.deepEqual(await ids(page), ROWS.map((r) => r.id));
      const cards = await page.evaluate(() => [...document.querySelectorAll("#junk-grid .scrap")].map((c) => ({
        origin: c.querySelector(".scrap-origin").textContent,
        exp: c.querySelector(".scrap-exp").textContent,
        dots: c.querySelector(".scrap-dots") ? [...c.querySelectorAll(".xd")].map((d) => d.classList.contains("lit")) : null,
        dotsTip: c.querySelector(".scrap-dots")?.title ?? null,
        pic: !!c.querySelector("img.scrap-thumb"),
        body: c.querySelector(".scrap-text, .scrap-names")?.textContent ?? null,
        mono: !!c.querySelector(".scrap-text.mono, .scrap-names.mono"),
        shadow: c.querySelector(".scrap-shadow")?.textContent ?? null,
        tip: c.title,
        buttons: [...c.querySelectorAll(".scrap-actions button")].map((b) => b.getAttribute("aria-label")),
        icons: c.querySelectorAll(".scrap-top svg.icon").length,
      })));
      const tip = "Click to copy · double-click to preview · right-click to delete";
      const want = [
        { origin: "This PC", exp: "60m left", dots: null, pic: false, body: "hello world", mono: false, shadow: null, tip },
        { origin: "Ana's MacBook", exp: "2d left", dots: [false, false, true], pic: true, body: null, mono: false, shadow: null, tip },
        { origin: "Ana's MacBook", exp: "", dots: [false, true, false], pic: true, body: "a.txt, b.txt", mono: true, shadow: null, tip },
        { origin: "Studio", exp: "expired", dots: [true, false, false], pic: false, body: "big.iso", mono: true,
          shadow: "⬇ Large file — click to receive", tip: "Click to receive this large file" },
        { origin: "This PC", exp: "kept", dots: [true, false, false], pic: false, body: "forever", mono: false, shadow: null, tip },
        { origin: "This PC", exp: "5h left", dots: null, pic: false, body: "soon", mono: false, shadow: null, tip },
        // A picture that is not the application's own data URI is never loaded.
        { origin: "Zed", exp: "1m left", dots: null, pic: false, body: "Image", mono: true, shadow: null, tip },
      ];
      for (const [i, w] of want.entries()) {
        const got = cards[i];
        for (const k of Object.keys(w)) assert.deepEqual(got[k], w[k], ROWS[i].id + " " + k);
        assert.equal(got.dotsTip, w.dots ? "Tarnel transfer" : null, ROWS[i].id);
        assert.deepEqual(got.buttons, ["Copy", "Preview", "Delete"], ROWS[i].id);
        assert.equal(got.icons, 1, ROWS[i].id);
      }
      const layout = await page.evaluate(() => ({
        widths: [...document.querySelectorAll("#junk-grid .scrap")].map((c) => c.getBoundingClientRect().width),
        thumb: document.querySelector(".scrap-thumb").getBoundingClientRect().height,
        lit: getComputedStyle(document.querySelector('.scrap[data-id="j-img"] .xd-green')).backgroundColor,
        images: [...document.images].filter((im) => im.src.startsWith("https:")).length,
      }));
      assert.ok(layout.widths.every((w) => w >= 220), "cards at least 220 px: " + layout.widths);
      assert.equal(layout.thumb, 84);
      assert.equal(layout.lit, "rgb(52, 199, 89)");
      assert.equal(layout.images, 0);
    });
  });

  test("a push keeps the cards and pictures of unchanged scraps; the grid reads as a fresh page's would", async () => {
    const PNG2 = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVQI12P4P5/rPwAG8QKocoicCAAAAABJRU5ErkJggg==";
    const first = withState({ junk: [...ROWS, { id: "j-pic", kind: "image", origin: "Zed", preview: "Image", thumb: PNG, expires: 0 }] });
    // A new scrap at the top, one text and one file list changed (its
    // picture the same), one picture changed, one scrap gone.
    const rows = clone(first.junk).filter((r) => r.id !== "j-soon");
    rows.find((r) => r.id === "j-text").preview = "hello there";
    rows.find((r) => r.id === "j-files").preview = "a.txt, c.txt";
    rows.find((r) => r.id === "j-pic").thumb = PNG2;
    const second = withState({ junk: [{ id: "j-new", kind: "text", origin: "This PC", preview: "new", expires: 0 }, ...rows] });
    let fresh;
    await withPage({ state: second }, async (page) => {
      await toJunk(page);
      fresh = await page.evaluate(() => document.getElementById("junk-grid").innerHTML);
    });
    await withPage({ state: first }, async (page) => {
      await toJunk(page);
      const mark = () => page.evaluate(() => {
        window.__cards = {};
        window.__imgs = {};
        for (const c of document.querySelectorAll("#junk-grid .scrap")) {
          window.__cards[c.dataset.id] = c;
          window.__imgs[c.dataset.id] = c.querySelector("img.scrap-thumb");
        }
      });
      const kept = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#junk-grid .scrap")].map((c) => [
        c.dataset.id, { card: window.__cards[c.dataset.id] === c, img: !!window.__imgs[c.dataset.id] && window.__imgs[c.dataset.id] === c.querySelector("img.scrap-thumb") },
      ])));
      await mark();
      await page.evaluate((s) => window.qxOnState(s), second);
      assert.deepEqual(await ids(page), second.junk.map((r) => r.id));
      assert.deepEqual(await kept(), {
        "j-new": { card: false, img: false },
        "j-text": { card: false, img: false },
        "j-img": { card: true, img: true },
        "j-files": { card: false, img: true },
        "j-shadow": { card: true, img: false },
        "j-kept": { card: true, img: false },
        "j-far": { card: true, img: false },
        "j-pic": { card: false, img: false },
      });
      assert.equal(await page.evaluate(() => document.getElementById("junk-grid").innerHTML), fresh);
      // Cards a search hides come back as they were once it is cleared.
      await mark();
      await page.fill("#junk-search", "there");
      assert.deepEqual(await ids(page), ["j-text"]);
      await page.fill("#junk-search", "");
      assert.deepEqual(Object.values(await kept()).map((k) => k.card), second.junk.map(() => true));
      assert.equal(await page.evaluate(() => document.getElementById("junk-grid").innerHTML), fresh);
    });
  });

  test("the expiry labels are rewritten every second", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await toJunk(page);
      const exp = (id) => text(page, card(id) + " .scrap-exp");
      assert.equal(await exp("j-far"), "1m left");
      await page.clock.runFor(29_000);
      assert.equal(await exp("j-far"), "1m left");
      await page.clock.runFor(1000);
      assert.equal(await exp("j-far"), "expired");
      assert.equal(await exp("j-text"), "59m left");
      assert.equal(await exp("j-files"), "");
    });
  });

  test("source filter and search: the choices, case-blind matching, the two empty cards, and the choice kept while it exists", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await toJunk(page);
      assert.deepEqual(await texts(page, "#junk-source option"), ["All sources", "Ana's MacBook", "Studio", "This PC", "Zed"]);
      await page.selectOption("#junk-source", "This PC");
      assert.deepEqual(await ids(page), ["j-text", "j-kept", "j-soon"]);
      await page.fill("#junk-search", "  HELLO ");
      assert.deepEqual(await ids(page), ["j-text"]);
      // The search reads the origin too.
      await page.selectOption("#junk-source", "");
      await page.fill("#junk-search", "macbook");
      assert.deepEqual(await ids(page), ["j-img", "j-files"]);
      await page.fill("#junk-search", "nothing like it");
      assert.deepEqual(await ids(page), []);
      assert.equal(await text(page, "#junk-grid"), "No scraps match your search.");
      await page.fill("#junk-search", "");

      // A push that keeps the chosen source keeps the choice.
      await page.selectOption("#junk-source", "Studio");
      await page.evaluate((s) => window.qxOnState(s), without(JUNK, "j-text"));
      assert.equal(await page.inputValue("#junk-source"), "Studio");
      assert.deepEqual(await ids(page), ["j-shadow"]);
      // Deleting its last scrap returns the filter to all sources.
      await page.answer("goJunkDelete", { answer: without(without(JUNK, "j-text"), "j-shadow") });
      await page.click(card("j-shadow"), { button: "right" });
      assert.deepEqual(await callsOf(page, "goJunkDelete"), [["j-shadow"]]);
      assert.equal(await page.inputValue("#junk-source"), "");
      assert.deepEqual(await ids(page), ["j-img", "j-files", "j-kept", "j-soon", "j-far"]);

      await page.evaluate((s) => window.qxOnState(s), withState({ junk: [] }));
      assert.deepEqual(await texts(page, "#junk-grid .empty div"), ["Nothing here yet.", "Copy something on this PC, or share from your Mac."]);
      assert.deepEqual(await texts(page, "#junk-source option"), ["All sources"]);
    });
  });

  test("Ctrl+F focuses the search; a push while typing leaves the field, and the next one after it renders", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await page.clock.runFor(2000);
      await page.keyboard.press("Control+f");
      assert.equal(await page.evaluate(() => document.activeElement.id), "junk-search");
      await page.keyboard.type("forev");
      assert.deepEqual(await ids(page), ["j-kept"]);
      await page.evaluate((s) => window.qxOnState(s), without(JUNK, "j-kept"));
      assert.equal(await page.inputValue("#junk-search"), "forev");
      assert.deepEqual(await ids(page), ["j-kept"]);
      await page.evaluate(() => document.activeElement.blur());
      await page.evaluate((s) => window.qxOnState(s), without(JUNK, "j-kept"));
      assert.equal(await page.inputValue("#junk-search"), "forev");
      assert.equal(await text(page, "#junk-grid"), "No scraps match your search.");
    });
  });
});

describe("scrap gestures", () => {
  test("a click copies after 220 ms; two clicks further apart copy twice; a double-click previews and copies nothing", async () => {
    await withPage({ state: JUNK, answers: { goJunkDetail: { answer: { kind: "text", origin: "This PC", text: "hello world" } } } }, async (page) => {
      await toJunk(page);
      await page.click(card("j-text"));
      await page.clock.runFor(219);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), []);
      await page.clock.runFor(1);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-text"]]);
      assert.equal(await toastShown(page), "Copied — paste it anywhere");
      await page.clock.runFor(80);
      await page.click(card("j-text"));
      await page.clock.runFor(300);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-text"], ["j-text"]]);

      await page.dblclick(card("j-kept") + " .scrap-text");
      await page.clock.runFor(1000);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-text"], ["j-text"]]);
      assert.deepEqual(await callsOf(page, "goJunkDetail"), [["j-kept"]]);
      assert.equal(await open(page, "preview"), true);
    });
  });

  test("a right-click deletes at once with no menu; the buttons act at once and cancel a pending click; a shadow card is copied", async () => {
    await withPage({ state: JUNK, answers: { goJunkDetail: { answer: { kind: "image", origin: "Ana's MacBook", thumb: PNG } } } }, async (page) => {
      await toJunk(page);
      await page.answer("goJunkDelete", { answer: without(JUNK, "j-kept") });
      const menu = page.evaluate(() => new Promise((resolve) => {
        window.addEventListener("contextmenu", (e) => resolve(e.defaultPrevented), { once: true });
      }));
      await page.click(card("j-kept"), { button: "right" });
      assert.equal(await menu, true);
      assert.deepEqual(await callsOf(page, "goJunkDelete"), [["j-kept"]]);
      assert.equal(await toastShown(page), "Deleted");
      assert.equal(await page.$(card("j-kept")), null);

      // A click on the card, then its Copy button: one copy, at once.
      await page.click(card("j-img"));
      await page.click(card("j-img") + ' button[data-act="copy"]');
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-img"]]);
      await page.clock.runFor(1000);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-img"]]);

      await page.click(card("j-img") + ' button[data-act="preview"]');
      assert.deepEqual(await callsOf(page, "goJunkDetail"), [["j-img"]]);
      assert.equal(await open(page, "preview"), true);
      await page.keyboard.press("Escape");
      assert.equal(await open(page, "preview"), false);

      await page.answer("goJunkDelete", { answer: without(without(JUNK, "j-kept"), "j-img") });
      await page.click(card("j-img") + ' button[data-act="delete"]');
      await page.clock.runFor(1000);
      assert.deepEqual(await callsOf(page, "goJunkDelete"), [["j-kept"], ["j-img"]]);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-img"]]);

      await page.click(card("j-shadow"));
      await page.clock.runFor(220);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-img"], ["j-shadow"]]);
    });
  });

  test("a copy or delete the application rejects shows no toast and leaves the grid", async () => {
    await withPage({ state: JUNK, answers: { goJunkCopy: { reject: "gone" }, goJunkDelete: { reject: "gone" } } }, async (page) => {
      await toJunk(page);
      await page.click(card("j-text"));
      await page.clock.runFor(220);
      await page.click(card("j-text"), { button: "right" });
      assert.equal(await toastShown(page), null);
      assert.deepEqual(await ids(page), ROWS.map((r) => r.id));
    });
  });
});

describe("Junk Yard toolbar", () => {
  test("each switch sends every settings key it was shown with, only its own flipped, and shows the answer", async () => {
    const answered = withState({ junk: ROWS, settings: { ...FIXTURE_STATE.settings, captureOff: true, shareOff: true } });
    await withPage({ state: JUNK, answers: { goSetSettings: { answer: answered } } }, async (page) => {
      await toJunk(page);
      const labels = () => texts(page, ".junk-bar .switch-label");
      assert.deepEqual(await labels(), ["Capturing", "Sharing"]);
      assert.equal(await page.getAttribute("#junk-capture >> xpath=..", "title"),
        "Clipboard capturing. When off, nothing you copy is saved to the Junk Yard.");
      assert.equal(await page.getAttribute("#junk-share >> xpath=..", "title"),
        "Clipboard sharing. When off, nothing you copy is sent to any connected device, regardless of each device's switch.");
      await page.click(".junk-bar .switch:has(#junk-capture)");
      assert.deepEqual(await callsOf(page, "goSetSettings"), [[{ ...FIXTURE_STATE.settings, captureOff: true }]]);
      assert.deepEqual(await labels(), ["Capture off", "Share off"]);
      assert.equal(await page.isChecked("#junk-capture"), false);
      // The answer's settings are the next switch's base.
      await page.click(".junk-bar .switch:has(#junk-share)");
      assert.deepEqual((await callsOf(page, "goSetSettings"))[1], [{ ...answered.settings, shareOff: false }]);
    });
  });

  test("a rejected switch goes back to the state; Clear all asks the application and renders its answer", async () => {
    await withPage({ state: JUNK, answers: { goSetSettings: { reject: "no" }, goJunkClear: { answer: withState({ junk: [] }) } } }, async (page) => {
      await toJunk(page);
      await page.click(".junk-bar .switch:has(#junk-share)");
      assert.equal((await callsOf(page, "goSetSettings")).length, 1);
      assert.equal(await page.isChecked("#junk-share"), true);
      assert.equal(await text(page, "#junk-share-label"), "Sharing");
      await page.click("#junk-clear");
      assert.deepEqual(await callsOf(page, "goJunkClear"), [[]]);
      assert.equal(await text(page, "#junk-grid .empty-title"), "Nothing here yet.");
      assert.equal(await text(page, "#badge-junk"), "0");
    });
  });
});

describe("scrap preview", () => {
  const cases = [
    { name: "text", detail: { kind: "text", origin: "This PC", text: "line one\nline two " + "x".repeat(300), preview: "line one" },
      title: "Text · from This PC", block: "line one\nline two " + "x".repeat(300), openBtn: false },
    { name: "text without text", detail: { kind: "text", origin: "", text: "", preview: "the preview" },
      title: "Text · from device", block: "the preview", openBtn: false },
    { name: "image", detail: { kind: "image", origin: "Ana's MacBook", thumb: PNG, path: "/x" },
      title: "Image · from Ana's MacBook", image: true, openBtn: true },
    { name: "image without picture", detail: { kind: "image", origin: "Ana's MacBook", preview: "Image" },
      title: "Image · from Ana's MacBook", block: "Image", openBtn: true },
    { name: "files", detail: { kind: "files", origin: "Studio", files: [{ name: "photos", dir: true, size: 0 }, { name: "a.txt", dir: false, size: 1536 }] },
      title: "Files · from Studio", count: "2 items", entries: [["photos", "Folder"], ["a.txt", "1.5 KB"]], openBtn: true },
    { name: "one file", detail: { kind: "files", origin: "Studio", files: [{ name: "b.bin", size: 10 }] },
      title: "Files · from Studio", count: "1 item", entries: [["b.bin", "10 B"]], openBtn: true },
    { name: "another kind", detail: { kind: "note", origin: "Zed", text: "t" }, title: "Scrap · from Zed", block: "t", openBtn: false },
  ];

  test("title, body and the Open button by kind", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await toJunk(page);
      for (const c of cases) {
        await page.answer("goJunkDetail", { answer: c.detail });
        await page.click(card("j-text") + ' button[data-act="preview"]');
        const got = await page.evaluate(() => {
          const b = document.getElementById("preview-body");
          const pre = b.querySelector("pre");
          return {
            shown: document.getElementById("preview").classList.contains("show"),
            title: document.getElementById("preview-title").textContent,
            block: pre ? pre.textContent : undefined,
            wraps: pre ? getComputedStyle(pre).whiteSpace + " " + getComputedStyle(pre).maxHeight : undefined,
            image: b.querySelector("img.preview-image") ? getComputedStyle(b.querySelector("img")).maxHeight : undefined,
            count: b.querySelector(".preview-count")?.textContent,
            entries: b.querySelector("li") ? [...b.querySelectorAll("li")].map((li) =>
              [li.querySelector(".preview-name").textContent, li.querySelector(".preview-size").textContent]) : undefined,
            openBtn: !document.getElementById("preview-open").hidden,
          };
        });
        assert.equal(got.shown, true, c.name);
        assert.equal(got.title, c.title, c.name);
        assert.equal(got.block, c.block, c.name);
        if (c.block !== undefined) assert.equal(got.wraps, "pre-wrap 360px", c.name);
        assert.equal(got.image, c.image ? "320px" : undefined, c.name);
        assert.equal(got.count, c.count, c.name);
        assert.deepEqual(got.entries, c.entries, c.name);
        assert.equal(got.openBtn, c.openBtn, c.name);
        await page.click("#preview-close");
        assert.equal(await open(page, "preview"), false, c.name);
      }
    });
  });

  test("nothing opens on a failed detail or one without a kind", async () => {
    await withPage({ state: JUNK }, async (page) => {
      await toJunk(page);
      for (const a of [{ reject: "no" }, { answer: { kind: "" } }, { answer: {} }, { answer: null }]) {
        await page.answer("goJunkDetail", a);
        await page.dblclick(card("j-text"));
        assert.equal(await open(page, "preview"), false, JSON.stringify(a));
      }
    });
  });

  test("its buttons: Copy copies and closes, Open stays open, Delete deletes without a toast and closes; the backdrop closes", async () => {
    const detail = { kind: "files", origin: "Studio", files: [{ name: "a", size: 1 }] };
    await withPage({ state: JUNK, answers: { goJunkDetail: { answer: detail } } }, async (page) => {
      await toJunk(page);
      const preview = async () => {
        await page.click(card("j-files") + ' button[data-act="preview"]');
        assert.equal(await open(page, "preview"), true);
      };
      await preview();
      await page.click("#preview-open");
      assert.deepEqual(await callsOf(page, "goJunkOpen"), [["j-files"]]);
      assert.equal(await open(page, "preview"), true);
      await page.click("#preview-copy");
      assert.equal(await open(page, "preview"), false);
      assert.deepEqual(await callsOf(page, "goJunkCopy"), [["j-files"]]);
      assert.equal(await toastShown(page), "Copied — paste it anywhere");
      await page.clock.runFor(2000);

      await preview();
      await page.answer("goJunkDelete", { answer: without(JUNK, "j-files") });
      await page.click("#preview-delete");
      assert.equal(await open(page, "preview"), false);
      assert.deepEqual(await callsOf(page, "goJunkDelete"), [["j-files"]]);
      assert.equal(await toastShown(page), null);
      assert.equal(await page.$(card("j-files")), null);

      await page.click(card("j-img") + ' button[data-act="preview"]');
      await page.mouse.click(5, 5);
      assert.equal(await open(page, "preview"), false);
      assert.equal(await page.getAttribute("#preview .box", "role"), "dialog");
      assert.equal(await page.evaluate(() => document.getElementById(
        document.querySelector("#preview .box").getAttribute("aria-labelledby")).textContent), "Files · from Studio");
    });
  });
});

describe("Settings", () => {
  const shown = (page) => page.evaluate(() => {
    const v = (id) => document.getElementById(id);
    return {
      capture: v("set-capture").checked, share: v("set-share").checked, images: v("set-images").checked,
      ttl: v("set-ttl").selectedOptions[0]?.textContent, startup: v("set-startup").checked, open: v("set-open").checked,
      local: v("set-local").checked, auto: v("set-auto").checked, keep: v("set-keep").selectedOptions[0]?.textContent,
      hotkey: v("set-hotkey").selectedOptions[0]?.textContent, theme: v("set-theme").selectedOptions[0]?.textContent,
      demo: v("set-demo").checked,
    };
  });

  test("only the body scrolls: the page stays within the window on Settings and the Junk Yard, at the window's size", async () => {
    await withPage({ state: JUNK, viewport: { width: 780, height: 800 } }, async (page) => {
      await page.clock.runFor(2000);
      for (const tab of ["#tab-settings", "#tab-junk"]) {
        await page.click(tab);
        const sizes = await page.evaluate(() => {
          const el = document.scrollingElement, body = document.querySelector(".body");
          return { page: el.scrollHeight, window: el.clientHeight, body: body.scrollHeight > body.clientHeight };
        });
        assert.equal(sizes.page, sizes.window, tab + ": the page is as tall as the window");
        if (tab === "#tab-settings") assert.ok(sizes.body, "Settings overflows the body, which scrolls");
      }
    });
  });

  test("the sections, rows and choices, and every control shown from the state", async () => {
    const s0 = FIXTURE_STATE.settings;
    const states = [
      [FIXTURE_STATE, { capture: true, share: true, images: true, ttl: "1 day", startup: true, open: false, local: false, auto: true,
        keep: "30 minutes", hotkey: "Ctrl+Alt+V", theme: "Match Windows", demo: false }],
      [withState({ startup: false, demo: true, settings: { ...s0, captureOff: true, shareOff: true, imagesOff: true, ttlHours: 0,
        openOnLaunch: true, localOnly: true, autoDetectOff: true, keepConnectedMin: 0, hotkey: "Ctrl+Shift+B", appearance: "dark" } }),
      { capture: false, share: false, images: false, ttl: "1 day", startup: false, open: true, local: true, auto: false,
        keep: "Always", hotkey: "Ctrl + Shift + B", theme: "Dark", demo: true }],
      [withState({ settings: { ttlHours: 168, keepConnectedMin: 10080, hotkey: "", appearance: "light" } }),
        { capture: true, share: true, images: true, ttl: "1 week", startup: true, open: false, local: false, auto: true,
          keep: "1 week", hotkey: "None", theme: "Light", demo: false }],
      [withState({ settings: undefined }), { capture: true, share: true, images: true, ttl: "1 day", startup: true, open: false,
        local: false, auto: true, keep: "Always", hotkey: "None", theme: "Match Windows", demo: false }],
    ];
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#tab-settings");
      assert.deepEqual(await texts(page, "#screen-settings .card-title"),
        ["Clipboard & Junk Yard", "Window & startup", "Appearance", "Legal", "Recording"]);
      assert.deepEqual(await texts(page, "#screen-settings .set-name"), ["Capture what I copy", "Share my clipboard", "Include images",
        "Keep scraps for", "Start with Windows", "Open to Connect on launch", "Use local network only", "Find each other automatically",
        "Keep connected for", "Show / hide hotkey", "Theme", "Terms, privacy and notices", "Demo mode"]);
      assert.equal(await text(page, "#set-legal-desc"), "Read what you agreed to, or withdraw your agreement.");
      assert.equal(await text(page, "#set-legal"), "View");
      assert.deepEqual(await texts(page, "#set-ttl option"), ["1 hour", "6 hours", "1 day", "3 days", "1 week"]);
      assert.deepEqual(await texts(page, "#set-keep option"), ["15 minutes", "30 minutes", "1 hour", "2 hours", "4 hours", "8 hours",
        "1 day", "1 week", "Always"]);
      // The fixture's hotkey is none of the choices: it is kept as one of its own.
      assert.deepEqual(await texts(page, "#set-hotkey option"), ["None", "Ctrl + Shift + S", "Ctrl + Shift + B", "Ctrl + Alt + S",
        "Ctrl + Alt + B", "Ctrl+Alt+V"]);
      assert.deepEqual(await texts(page, "#set-theme option"), ["Match Windows", "Light", "Dark"]);
      assert.match(await text(page, "#screen-settings .hint"), /Ctrl\+1–7 .*Ctrl\+F .*Ctrl\+Shift\+C .*Ctrl\+N .*Esc /);
      for (const [s, want] of states) {
        await page.evaluate((x) => window.qxOnState(x), s);
        assert.deepEqual(await shown(page), want, JSON.stringify(s.settings));
      }
      // The demo row tells what the switch would do.
      assert.match(await text(page, "#set-demo-desc"), /recording help videos/);
      await page.evaluate((x) => window.qxOnState(x), withState({ demo: true }));
      assert.match(await text(page, "#set-demo-desc"), /made-up devices/);
      assert.equal(await text(page, "#set-demo-desc strong"), "The connecting code on screen is still real");
    });
  });

  test("a change sends exactly the ten keys, never onTopOff: Always as 0, None as empty, a kept hotkey as it was; the answer renders", async () => {
    const keys = ["captureOff", "shareOff", "imagesOff", "ttlHours", "openOnLaunch", "localOnly", "autoDetectOff", "keepConnectedMin",
      "hotkey", "appearance"];
    const base = withState({ settings: { ...FIXTURE_STATE.settings, onTopOff: true } });
    await withPage({ state: base }, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#tab-settings");
      const steps = [
        [() => page.selectOption("#set-keep", { label: "Always" }), { keepConnectedMin: 0 }],
        [() => page.click("#screen-settings .switch:has(#set-images)"), { imagesOff: true }],
        [() => page.selectOption("#set-ttl", { label: "3 days" }), { ttlHours: 72 }],
        [() => page.click("#screen-settings .switch:has(#set-auto)"), { autoDetectOff: true }],
        [() => page.click("#screen-settings .switch:has(#set-local)"), { localOnly: true }],
        [() => page.selectOption("#set-hotkey", { label: "Ctrl + Alt + B" }), { hotkey: "Ctrl+Alt+B" }],
        [() => page.selectOption("#set-hotkey", { label: "None" }), { hotkey: "" }],
        [() => page.selectOption("#set-theme", { label: "Dark" }), { appearance: "dark" }],
      ];
      // Each answer is the state the application would store, so the next
      // change starts from it.
      let settings = { ...FIXTURE_STATE.settings };
      delete settings.onTopOff;
      settings.hotkey = "Ctrl+Alt+V";
      for (const [act, change] of steps) {
        settings = { ...settings, ...change };
        await page.answer("goSetSettings", { answer: withState({ settings: { ...settings, onTopOff: true } }) });
        await act();
        const sent = (await callsOf(page, "goSetSettings")).at(-1)[0];
        assert.deepEqual(Object.keys(sent), keys, JSON.stringify(change));
        assert.deepEqual(sent, settings, JSON.stringify(change));
      }
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
      // The first change kept the hotkey that is none of the choices.
      assert.equal((await callsOf(page, "goSetSettings"))[0][0].hotkey, "Ctrl+Alt+V");
      assert.deepEqual(await callsOf(page, "goSetStartup"), []);
    });
  });

  test("start with Windows calls its own function and renders nothing; a rejection puts the switch back; View opens the Legal panel", async () => {
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#tab-settings");
      await page.click("#screen-settings .switch:has(#set-startup)");
      assert.deepEqual(await callsOf(page, "goSetStartup"), [[false]]);
      assert.deepEqual(await callsOf(page, "goSetSettings"), []);
      assert.equal(await page.isChecked("#set-startup"), false);
      await page.answer("goSetStartup", { reject: "registry says no" });
      await page.click("#screen-settings .switch:has(#set-startup)");
      assert.deepEqual(await callsOf(page, "goSetStartup"), [[false], [true]]);
      assert.equal(await page.isChecked("#set-startup"), true);
      // View opens the Legal panel.
      await page.click("#set-legal");
      assert.equal(await open(page, "lg-panel"), true);
    });
  });
});

describe("demo-mode confirmation", () => {
  test("turning on: the switch goes back at once; Cancel, ✕ and the backdrop close it, Escape does not; the button switches", async () => {
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#tab-settings");
      const ask = async () => {
        await page.click("#screen-settings .switch:has(#set-demo)");
        assert.equal(await page.isChecked("#set-demo"), false);
        assert.equal(await open(page, "demo-confirm"), true);
      };
      await ask();
      assert.equal(await text(page, "#demo-title"), "Turn on demo mode?");
      assert.equal(await text(page, "#demo-go"), "Turn on & restart");
      assert.match(await text(page, "#demo-text strong"), /real/);
      await page.keyboard.press("Escape");
      assert.equal(await open(page, "demo-confirm"), true);
      await page.click("#demo-cancel");
      assert.equal(await open(page, "demo-confirm"), false);
      assert.equal(await page.isChecked("#set-demo"), false);
      await ask();
      await page.click("#demo-close");
      assert.equal(await open(page, "demo-confirm"), false);
      await ask();
      await page.mouse.click(5, 5);
      assert.equal(await open(page, "demo-confirm"), false);
      assert.deepEqual(await callsOf(page, "goSetDemoMode"), []);
      await ask();
      await page.click("#demo-go");
      assert.equal(await open(page, "demo-confirm"), false);
      assert.deepEqual(await callsOf(page, "goSetDemoMode"), [[true]]);
      assert.equal(await page.getAttribute("#demo-confirm .box", "role"), "dialog");
    });
  });

  test("turning off, from the switch or Home's demo banner, asks with the new-code wording and switches off", async () => {
    await withPage({ state: withState({ demo: true }) }, async (page) => {
      await page.clock.runFor(2000);
      await page.click('#screen-home button[data-act="demo-off"]');
      assert.equal(await open(page, "demo-confirm"), true);
      assert.equal(await text(page, "#demo-title"), "Turn off demo mode?");
      await page.click("#demo-cancel");
      await page.click("#tab-settings");
      await page.click("#screen-settings .switch:has(#set-demo)");
      assert.equal(await page.isChecked("#set-demo"), true);
      assert.equal(await text(page, "#demo-title"), "Turn off demo mode?");
      assert.equal(await text(page, "#demo-go"), "Turn off, get a new code & restart");
      await page.click("#demo-go");
      assert.deepEqual(await callsOf(page, "goSetDemoMode"), [[false]]);
    });
  });
});

describe("Help and About", () => {
  test("the questions, and the update check's button: Checking… for 2,500 ms whatever the answer", async () => {
    const answers = [{ answer: withState({ update: { available: true, latest: "9.9.9" } }) }, { reject: "offline" }, { never: true }];
    for (const a of answers) {
      await withPage({ answers: { goCheckUpdate: a } }, async (page) => {
        await page.clock.runFor(2000);
        await page.click("#tab-help");
        assert.deepEqual(await texts(page, "#screen-help .help-q"), ["How do I connect to my Mac?", "Where do my shared folders appear?",
          "Is this secure?", "It can’t find my Mac.", "Does it keep running?"]);
        assert.equal(await text(page, "#screen-help .help-item:nth-child(3) .help-a"),
          "Yes. The connection is direct and end-to-end encrypted between this PC and your Mac. No file ever passes through a server or the cloud.");
        await page.click("#help-check");
        const button = () => page.evaluate(() => {
          const b = document.getElementById("help-check");
          return [b.textContent.trim(), b.disabled, !!b.querySelector(".spinner")];
        });
        assert.deepEqual(await button(), ["Checking…", true, true], JSON.stringify(a));
        // A push meanwhile, or another click, changes nothing.
        await page.evaluate((s) => window.qxOnState(s), FIXTURE_STATE);
        await page.click("#help-check", { force: true });
        await page.clock.runFor(2499);
        assert.deepEqual(await button(), ["Checking…", true, true], JSON.stringify(a));
        await page.clock.runFor(1);
        assert.deepEqual(await button(), ["Check for updates", false, false], JSON.stringify(a));
        assert.equal((await callsOf(page, "goCheckUpdate")).length, 1, JSON.stringify(a));
      });
    }
  });

  test("Restart, Quit, the vendor's site, Legal and About; the About box's rows, Legal link and Close", async () => {
    const host = process.env.TARNEL_VENDOR_HOST;
    await withPage({}, async (page) => {
      await page.clock.runFor(2000);
      await page.click("#tab-help");
      await page.click("#help-restart");
      await page.click("#help-quit");
      assert.equal((await callsOf(page, "goRestart")).length, 1);
      assert.equal((await callsOf(page, "goQuit")).length, 1);
      const site = await text(page, "#help-site");
      // The build wrote a host name in place of its marker.
      assert.match(site, /^[a-z0-9.-]+\.[a-z]+$/);
      if (host) assert.equal(site, host);
      await page.click("#help-site");
      assert.deepEqual(await callsOf(page, "goOpenURL"), [["https://" + site + "/"]]);
      await page.evaluate(() => { window.__legal = 0; window.qxShowLegal = () => { window.__legal++; }; });
      await page.click("#help-legal");
      assert.equal(await page.evaluate(() => window.__legal), 1);

      await page.click("#help-about");
      assert.equal(await open(page, "about"), true);
      assert.equal(await text(page, "#about-title"), "QX Tarnel");
      assert.equal(await text(page, "#about-version"), "Version 4.20.57");
      const about = await page.evaluate(() => ({
        rows: [...document.querySelectorAll("#about dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
        mark: document.querySelector("#about .about-mark").getBoundingClientRect().width,
        logo: document.querySelector("#about .about-mark").src.startsWith("data:image/png;base64,"),
      }));
      assert.deepEqual(about.rows.map((r) => r[0]), ["Made by", "Web site", "Support", "Legal", "Requires"]);
      assert.deepEqual(about.rows.slice(3), [["Legal", "Terms, privacy and notices"], ["Requires", "Orvane on macOS 13 or later"]]);
      assert.equal(about.mark, 72);
      assert.equal(about.logo, true);
      await page.click("#about-site");
      await page.click("#about-mail");
      assert.deepEqual((await callsOf(page, "goOpenURL")).slice(1), [["https://" + site + "/"], ["mailto:support@" + site]]);
      await page.click("#about-legal");
      assert.equal(await open(page, "about"), false);
      assert.equal(await page.evaluate(() => window.__legal), 2);

      // The hook opens it with the version of the latest state.
      await page.evaluate((s) => window.qxOnState(s), withState({ version: "5.0.1" }));
      await page.evaluate(() => window.qxShowAbout());
      assert.equal(await text(page, "#about-version"), "Version 5.0.1");
      await page.click("#about-close");
      assert.equal(await open(page, "about"), false);
      await page.evaluate(() => window.qxShowAbout());
      await page.keyboard.press("Escape");
      assert.equal(await open(page, "about"), false);
      assert.deepEqual(await callsOf(page, "goHide"), []);
    });
  });
});

describe("hostile text and thin states", () => {
  test("scrap, preview and settings texts holding markup show as text: no element is added, no script runs", async () => {
    const detail = (t) => ({ kind: "files", origin: t, text: t, preview: t, files: [{ name: t, dir: false, size: 3 }, { name: t, dir: true }] });
    const shapes = {};
    // The transfer marks and pictures are the application's own values.
    const evil = hostileState(JUNK);
    evil.junk.forEach((r, i) => Object.assign(r, { thumb: ROWS[i].thumb, xfer: ROWS[i].xfer }));
    for (const [name, state, t] of [["plain", JUNK, "plain"], ["hostile", evil, HOSTILE]]) {
      await withPage({ state, answers: { goJunkDetail: { answer: detail(t) } } }, async (page) => {
        await toJunk(page);
        await page.click(card("j-files") + ' button[data-act="preview"]');
        shapes[name] = await pageShape(page);
        // The other screens tell their own texts apart; these count alone.
        shapes[name].elements = await page.evaluate(() =>
          ["screen-junk", "screen-settings", "screen-help", "preview", "demo-confirm", "about"]
            .reduce((n, id) => n + document.getElementById(id).getElementsByTagName("*").length, 0));
        if (name === "hostile") {
          assert.deepEqual(new Set(await texts(page, "#junk-grid .scrap-origin")), new Set([HOSTILE]));
          assert.deepEqual(await texts(page, "#junk-source option"), ["All sources", HOSTILE]);
          assert.equal(await text(page, "#preview-title"), "Files · from " + HOSTILE);
          assert.deepEqual(await texts(page, "#preview .preview-name"), [HOSTILE, HOSTILE]);
          assert.equal(await text(page, "#about-version"), "Version " + HOSTILE);
          assert.equal(await page.evaluate(() => document.getElementById("set-hotkey").value), HOSTILE);
          // A search for the hostile text finds it as text.
          await page.keyboard.press("Escape");
          await page.fill("#junk-search", "<qx-bad>");
          assert.equal((await ids(page)).length, ROWS.length);
        }
      });
    }
    assert.equal(shapes.hostile.ran, false);
    assert.equal(shapes.hostile.strayImages, 0);
    // Every origin is the same hostile text, so the filter has three choices fewer.
    assert.equal(shapes.hostile.elements, shapes.plain.elements - 3);
  });

  test("a state without update, pending, devices, settings or junk renders every screen and box", async () => {
    const thin = clone(FIXTURE_STATE);
    for (const k of ["update", "pending", "devices", "settings", "junk", "startup", "version"]) delete thin[k];
    await withPage({ state: thin, answers: { goJunkDetail: { answer: { kind: "text" } } } }, async (page) => {
      await page.clock.runFor(2000);
      for (const tab of ["home", "folders", "devices", "activity", "junk", "settings", "help"]) await page.click("#tab-" + tab);
      assert.equal(await text(page, "#junk-grid .empty-title"), "Nothing here yet.");
      await page.evaluate(() => window.qxShowAbout());
      assert.equal(await text(page, "#about-version"), "Version ");
      await page.click("#about-close");
      await page.evaluate((s) => window.qxOnState(s), Object.assign(clone(thin), { junk: [{ id: "x" }] }));
      await page.click("#tab-junk");
      await page.dblclick(card("x"));
      assert.equal(await text(page, "#preview-title"), "Text · from device");
      await page.clock.runFor(3000);
    });
  });
});

describe("accessibility", () => {
  test("axe-core finds nothing serious or critical on these screens and boxes in either theme", async () => {
    const axe = require.resolve("axe-core/axe.min.js");
    const detail = { kind: "files", origin: "Studio", files: [{ name: "photos", dir: true }, { name: "a.txt", size: 1536 }] };
    for (const appearance of ["light", "dark"]) {
      const s = withState({ junk: ROWS, settings: { ...FIXTURE_STATE.settings, appearance } });
      await withPage({ state: s, answers: { goJunkDetail: { answer: detail } } }, async (page) => {
        await page.clock.runFor(2000);
        // axe-core waits on timers of its own.
        await page.clock.resume();
        await page.addScriptTag({ path: axe });
        const check = async (what) => {
          const found = await page.evaluate(() => axe.run(document, { resultTypes: ["violations"] }));
          const bad = found.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; "));
          assert.deepEqual(bad, [], appearance + " " + what);
        };
        for (const tab of ["junk", "settings", "help"]) {
          await page.click("#tab-" + tab);
          await check(tab);
        }
        await page.click("#help-check");
        await check("checking");
        await page.click("#tab-junk");
        await page.click(card("j-img") + ' button[data-act="preview"]');
        await check("preview");
        await page.keyboard.press("Escape");
        await page.evaluate(() => openDemoConfirm(true));
        await check("demo confirmation");
        await page.click("#demo-cancel");
        await page.evaluate(() => window.qxShowAbout());
        await check("about");
      });
    }
  });
});
