// The agreement page, the legal reader and the Legal panel in Chromium, their
// page functions stubbed: the gate's wording, retries and failure, agreeing
// and quitting, the document rows, the reader and its Markdown, the panel and
// withdrawing, Escape and backdrop clicks over stacked modals, hostile text,
// axe-core in both themes, and screenshots of the gate and the panel
// (legal-gate-THEME.png and legal-panel-THEME.png in $TARNEL_SCREENSHOTS or
// the working folder).
//   node --test legal.test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { FIXTURE_STATE, GATE_FUNCTIONS, HOSTILE, launch, openPage, pageShape, writePages } from "./page.mjs";

const require = createRequire(import.meta.url);
const SHOTS = process.env.TARNEL_SCREENSHOTS || process.cwd();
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

// The program's document table as its page functions describe it.
const WEB = "https://legal.invalid/legal/";
const DOCS = [
  { key: "TERMS-OF-SERVICE", label: "Terms of Service", url: WEB + "terms#8-orvane-tarnel", version: "3.0.1", required: true, changed: false },
  { key: "PRIVACY-POLICY", label: "Privacy Policy", url: WEB + "privacy", version: "2.1.0", required: true, changed: false },
  { key: "DISCLAIMER", label: "Disclaimer", url: WEB + "disclaimer", version: "2.0.1", required: true, changed: false },
  { key: "THIRD-PARTY-NOTICES", label: "Third-party notices", url: WEB + "third-party", version: "2.0.0", required: false, changed: false },
];
// The docs with some marked changed: {KEY: previous version or ""}.
function docsChanged(marks = {}) {
  return DOCS.map((d) => {
    const out = clone(d);
    if (Object.prototype.hasOwnProperty.call(marks, d.key)) {
      out.changed = true;
      if (marks[d.key]) out.previous = marks[d.key];
    }
    return out;
  });
}
const gateInfo = (patch = {}) => ({ accepted: false, reason: "first", docs: clone(DOCS), appVersion: "4.20.57", appearance: "auto", ...patch });
const legalState = (patch = {}) => ({ accepted: true, basis: "tarnel", reason: "", acceptedAt: "2026-05-01T09:30:00Z", docs: clone(DOCS), ...patch });

const FIRST_LEAD = "QX Tarnel connects this computer directly to your other devices to share folders and your clipboard. " +
  "Please read and agree to the Terms of Service, the Privacy Policy and the Disclaimer first.";
const MISSING = "This document isn’t included in this copy of QX Tarnel. Use “Open on the web” to read it.";
const FAILED = "QX Tarnel couldn't load its Terms of Service, Privacy Policy and Disclaimer. Please quit and open QX Tarnel again.";

async function withPage(opts, fn) {
  const page = await openPage(browser, pages, opts);
  try {
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
  }
}

// The agreement page in its 680 x 640 window.
const gateOpts = (answers = {}, extra = {}) => ({
  path: pages.legal,
  functions: GATE_FUNCTIONS,
  viewport: { width: 680, height: 640 },
  answers: { goLegalGate: { answer: gateInfo() }, ...answers },
  ...extra,
});
// The main page with the Legal panel's functions answering.
const mainOpts = (answers = {}, extra = {}) => ({
  locale: "en-GB",
  answers: { goLegalInfo: { answer: legalState() }, goLegalText: { answer: "# Doc\n\nBody." }, ...answers },
  ...extra,
});

const text = (page, sel) => page.evaluate((s) => document.querySelector(s).textContent, sel);
const shown = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
}, sel);

// What the rows say: label, tag, version line and the buttons' data.
const rows = (page, sel) => page.$$eval(sel + " .lg-row", (list) => list.map((r) => ({
  label: r.querySelector(".lg-label").textContent,
  tag: r.querySelector(".lg-tag") ? r.querySelector(".lg-tag").textContent : null,
  version: r.querySelector(".lg-version").textContent,
  buttons: [...r.querySelectorAll("button")].map((b) => [b.textContent, b.dataset.lg, b.dataset.key, b.dataset.label ?? null]),
})));

describe("agreement page", () => {
  test("the frame: title, header, card, note, hidden error, Quit and I agree", async () => {
    await withPage(gateOpts(), async (page) => {
      assert.equal(await page.title(), "QX Tarnel");
      const r = await page.evaluate(() => ({
        alts: [...document.querySelectorAll("header .wordmark")].map((w) => w.alt),
        shownMarks: [...document.querySelectorAll("header .wordmark")].filter((w) => w.offsetWidth > 0).map((w) => w.className),
        tag: document.querySelector("header .tag").textContent,
        card: getComputedStyle(document.querySelector(".g-card")).maxWidth,
        cardWidth: document.querySelector(".g-card").getBoundingClientRect().width,
        title: getComputedStyle(document.getElementById("g-title")),
        lead: getComputedStyle(document.getElementById("g-lead")).fontSize,
        err: [document.getElementById("g-err").hidden, getComputedStyle(document.getElementById("g-err")).fontSize],
        note: document.querySelector(".g-note").textContent,
        buttons: [...document.querySelectorAll(".g-actions button")].map((b) => [b.id, b.textContent, b.disabled]),
      }));
      assert.deepEqual(r.alts, ["Orvane", "Orvane"]);
      assert.deepEqual(r.shownMarks, ["wordmark wordmark-light"]);
      assert.equal(r.tag, "Tarnel");
      assert.equal(r.card, "560px");
      assert.equal(r.cardWidth, 560);
      assert.equal(r.title.fontSize, "20px");
      assert.equal(r.title.fontWeight, "700");
      assert.equal(r.lead, "13px");
      assert.deepEqual(r.err, [true, "12.5px"]);
      assert.equal(r.note, "Nothing is shared and no connection is made until you agree.");
      assert.deepEqual(r.buttons, [["g-quit", "Quit", false], ["g-agree", "I agree", false]]);
      assert.equal((await page.calls("goLegalGate")).length, 1);
    });
  });

  // One page, its first question asked again with each answer.
  const wording = [
    { name: "first use", info: gateInfo(), title: "Before you start", lead: FIRST_LEAD },
    { name: "withdrawn", info: gateInfo({ reason: "withdrawn" }), title: "Before you start", lead: FIRST_LEAD },
    {
      name: "one changed", info: gateInfo({ reason: "changed", docs: docsChanged({ "PRIVACY-POLICY": "2.0.0" }) }),
      title: "We've updated our terms",
      lead: "The Privacy Policy has changed since you last agreed. Please read and agree to keep using QX Tarnel.",
    },
    {
      name: "terms and privacy", info: gateInfo({ reason: "changed", docs: docsChanged({ "TERMS-OF-SERVICE": "3.0.0", "PRIVACY-POLICY": "" }) }),
      title: "We've updated our terms",
      lead: "The Terms of Service and Privacy Policy have changed since you last agreed. Please read and agree to keep using QX Tarnel.",
    },
    { name: "changed, none marked", info: gateInfo({ reason: "changed" }), title: "Before you start", lead: FIRST_LEAD },
    // Marks count only with the reason "changed".
    { name: "marks without the reason", info: gateInfo({ reason: "first", docs: docsChanged({ DISCLAIMER: "1.0.0" }) }), title: "Before you start", lead: FIRST_LEAD },
  ];
  test("wording for first use, withdrawal and changed documents; the theme from appearance", async () => {
    await withPage(gateOpts(), async (page) => {
      for (const { name, info, title, lead } of wording) {
        await page.answer("goLegalGate", { answer: info });
        await page.evaluate(() => gateInit());
        assert.equal(await text(page, "#g-title"), title, name);
        assert.equal(await text(page, "#g-lead"), lead, name);
        assert.equal(await page.locator("#g-docs .lg-row").count(), 4, name);
      }
      for (const [appearance, want] of [["dark", "dark"], ["light", "light"], ["", "auto"], [undefined, "auto"]]) {
        const info = gateInfo({ appearance });
        if (appearance === undefined) delete info.appearance;
        await page.answer("goLegalGate", { answer: info });
        await page.evaluate(() => gateInit());
        assert.equal(await page.getAttribute("html", "data-theme"), want, String(appearance));
      }
    });
  });

  test("a failed first question is asked again 200 ms later, and only after the last call settled", async () => {
    await withPage(gateOpts({ goLegalGate: { reject: "not yet" } }), async (page) => {
      await page.clock.runFor(199);
      assert.equal((await page.calls("goLegalGate")).length, 1);
      // An empty answer counts as a failure too.
      await page.answer("goLegalGate", { answer: null });
      await page.clock.runFor(1);
      assert.equal((await page.calls("goLegalGate")).length, 2);
      await page.answer("goLegalGate", { answer: {} });
      await page.clock.runFor(200);
      assert.equal((await page.calls("goLegalGate")).length, 3);
      // A call that doesn't answer holds the next one back.
      await page.answer("goLegalGate", { never: true });
      await page.clock.runFor(200);
      assert.equal((await page.calls("goLegalGate")).length, 4);
      await page.clock.runFor(5000);
      assert.equal((await page.calls("goLegalGate")).length, 4);
      assert.equal(await page.locator("#g-docs .lg-row").count(), 0);
    });
    await withPage(gateOpts({ goLegalGate: { reject: "not yet" } }), async (page) => {
      await page.clock.runFor(400);
      await page.answer("goLegalGate", { answer: gateInfo({ appearance: "dark" }) });
      await page.clock.runFor(200);
      assert.equal((await page.calls("goLegalGate")).length, 4);
      assert.equal(await page.locator("#g-docs .lg-row").count(), 4);
      assert.equal(await page.getAttribute("html", "data-theme"), "dark");
      await page.clock.runFor(5000);
      assert.equal((await page.calls("goLegalGate")).length, 4, "no more questions once answered");
      assert.equal(await page.isHidden("#g-err"), true);
    });
  });

  test("page functions that never arrive: 50 tries, then the failure text, I agree disabled and Quit still working", async () => {
    // The gate's function missing altogether, as before the program binds it.
    const opts = gateOpts({}, { functions: GATE_FUNCTIONS.filter((n) => n !== "goLegalGate") });
    await withPage(opts, async (page) => {
      await page.evaluate(() => {
        window.__gateCalls = 0;
        window.__setGate = () => { window.goLegalGate = () => { window.__gateCalls++; return Promise.reject("still nothing"); }; };
      });
      await page.clock.runFor(200);
      await page.evaluate(() => window.__setGate());
      // Tries 3 to 49 answer with a rejection; the page still waits.
      await page.clock.runFor(200 * 47);
      assert.equal(await page.evaluate(() => window.__gateCalls), 47);
      assert.equal(await page.isHidden("#g-err"), true);
      assert.equal(await page.isEnabled("#g-agree"), true);
      await page.clock.runFor(200);
      assert.equal(await page.evaluate(() => window.__gateCalls), 48);
      assert.equal(await text(page, "#g-err"), FAILED);
      assert.equal(await page.isVisible("#g-err"), true);
      assert.equal(await text(page, "#g-lead"), "");
      assert.equal(await page.isDisabled("#g-agree"), true);
      await page.clock.runFor(10000);
      assert.equal(await page.evaluate(() => window.__gateCalls), 48, "the retries stop");
      await page.evaluate(() => document.getElementById("g-agree").click());
      assert.equal((await page.calls("goLegalAccept")).length, 0);
      await page.click("#g-quit");
      assert.equal((await page.calls("goLegalDecline")).length, 1);
    });
  });

  test("I agree: Starting… while asked; a refusal shows its text, or a fallback, and gives the button back", async () => {
    await withPage(gateOpts({ goLegalAccept: { never: true } }), async (page) => {
      const button = () => page.evaluate(() => [document.getElementById("g-agree").textContent, document.getElementById("g-agree").disabled]);
      await page.click("#g-agree");
      assert.deepEqual(await button(), ["Starting…", true]);
      await page.evaluate(() => document.getElementById("g-agree").click());
      assert.equal((await page.calls("goLegalAccept")).length, 1, "a second click while asking does nothing");
      // The refusals as the program sends them (a text) and as an Error.
      const refusals = [
        ["Couldn't save your answer on this computer. Check that your user folder isn't full or read-only, then try again.", "Couldn't save your answer on this computer. Check that your user folder isn't full or read-only, then try again."],
        ["", "Something went wrong. Please try again."],
        [{ error: "a required legal document is missing from this build" }, "a required legal document is missing from this build"],
        [{ error: "" }, "Something went wrong. Please try again."],
        [{ nothing: true }, "Something went wrong. Please try again."],
      ];
      for (const [why, shownText] of refusals) {
        await page.evaluate((w) => {
          window.goLegalAccept = () => {
            window.__calls.push({ name: "goLegalAccept", args: [] });
            if (typeof w === "string") return Promise.reject(w);
            if (w.nothing) return Promise.reject();
            return Promise.reject(new Error(w.error));
          };
        }, why);
        await page.evaluate(() => { document.getElementById("g-agree").disabled = false; });
        await page.click("#g-agree");
        assert.deepEqual(await button(), ["I agree", false], JSON.stringify(why));
        assert.equal(await text(page, "#g-err"), shownText, JSON.stringify(why));
        assert.equal(await page.isVisible("#g-err"), true);
      }
      // Agreeing again hides the last error while it asks.
      await page.evaluate(() => { window.goLegalAccept = () => new Promise(() => {}); });
      await page.click("#g-agree");
      assert.equal(await page.isHidden("#g-err"), true);
      assert.deepEqual(await button(), ["Starting…", true]);
    });
  });

  test("Quit asks the program to decline; a refusal is ignored", async () => {
    await withPage(gateOpts({ goLegalDecline: { reject: "no" } }), async (page) => {
      await page.click("#g-quit");
      await page.click("#g-quit");
      assert.equal((await page.calls("goLegalDecline")).length, 2);
      assert.equal(await page.isHidden("#g-err"), true);
    });
  });
});

describe("document rows and the reader", () => {
  test("tags, version lines and buttons: Updated with and without a previous version, for your information, a document missing from the build", async () => {
    const docs = docsChanged({ "TERMS-OF-SERVICE": "3.0.0", "PRIVACY-POLICY": "" });
    docs[2].version = "";
    delete docs[2].previous;
    await withPage(gateOpts({ goLegalGate: { answer: gateInfo({ reason: "changed", docs }) } }), async (page) => {
      assert.deepEqual(await rows(page, "#g-docs"), [
        { label: "Terms of Service", tag: "Updated — you agreed to 3.0.0", version: "Version 3.0.1", buttons: [["Read", "read", "TERMS-OF-SERVICE", "Terms of Service"], ["Open on the web", "web", "TERMS-OF-SERVICE", null]] },
        { label: "Privacy Policy", tag: "Updated", version: "Version 2.1.0", buttons: [["Read", "read", "PRIVACY-POLICY", "Privacy Policy"], ["Open on the web", "web", "PRIVACY-POLICY", null]] },
        { label: "Disclaimer", tag: null, version: "Version ", buttons: [["Read", "read", "DISCLAIMER", "Disclaimer"], ["Open on the web", "web", "DISCLAIMER", null]] },
        { label: "Third-party notices", tag: "For your information", version: "Version 2.0.0", buttons: [["Read", "read", "THIRD-PARTY-NOTICES", "Third-party notices"], ["Open on the web", "web", "THIRD-PARTY-NOTICES", null]] },
      ]);
      // The page never names an address: the program gets the key.
      assert.equal(await page.evaluate(() => document.body.innerHTML.includes("legal.invalid")), false);
      const warn = await page.evaluate(() => getComputedStyle(document.querySelector(".lg-tag-updated")).backgroundColor);
      assert.equal(warn, "rgb(255, 159, 10)");
    });
  });

  test("the reader: Loading…, the text rendered, the missing-document hint for an empty text or a failure, Open on the web by key", async () => {
    await withPage(gateOpts({ goLegalText: { never: true }, goLegalOpen: { reject: "unknown document" } }), async (page) => {
      await page.click('#g-docs [data-key="PRIVACY-POLICY"][data-lg="read"]');
      assert.equal(await text(page, "#lg-reader-title"), "Privacy Policy");
      assert.equal(await text(page, "#lg-reader-body"), "Loading…");
      assert.deepEqual((await page.calls("goLegalText")).map((c) => c.args), [["PRIVACY-POLICY"]]);
      const box = await page.evaluate(() => {
        const b = document.querySelector("#lg-reader .box");
        const x = document.querySelector("#lg-reader .lg-x");
        const doc = getComputedStyle(document.getElementById("lg-reader-body"));
        return { max: getComputedStyle(b).maxWidth, maxH: getComputedStyle(b).maxHeight, x: [x.textContent, x.title], doc: [doc.fontSize, doc.lineHeight, doc.overflowY] };
      });
      assert.deepEqual(box, { max: "680px", maxH: Math.round(640 * 0.86 * 100) / 100 + "px", x: ["✕", "Close"], doc: ["13px", "20.15px", "auto"] });
      await page.click("#lg-reader-web");
      // Playwright finds the reader in the way and keeps trying until its
      // timeout; a second is long enough to tell.
      await page.click('#g-docs [data-key="DISCLAIMER"][data-lg="web"]', { timeout: 1000 }).catch(() => {});
      assert.deepEqual((await page.calls("goLegalOpen")).map((c) => c.args), [["PRIVACY-POLICY"]], "the reader covers the rows");
      await page.click("#lg-reader .lg-primary");
      assert.equal(await shown(page, "#lg-reader"), false);
      await page.click('#g-docs [data-key="DISCLAIMER"][data-lg="web"]');
      assert.deepEqual((await page.calls("goLegalOpen")).map((c) => c.args), [["PRIVACY-POLICY"], ["DISCLAIMER"]]);

      // A long text opens at its top, even after the last one was scrolled.
      const long = "# Long\n\n" + Array.from({ length: 200 }, (_, i) => "Line " + i + ".\n").join("\n");
      await page.answer("goLegalText", { answer: long });
      await page.click('#g-docs [data-key="TERMS-OF-SERVICE"][data-lg="read"]');
      assert.equal(await text(page, "#lg-reader-body h2"), "Long");
      await page.evaluate(() => { document.getElementById("lg-reader-body").scrollTop = 900; });
      assert.ok(await page.evaluate(() => document.getElementById("lg-reader-body").scrollTop) > 0);
      await page.keyboard.press("Escape");
      await page.click('#g-docs [data-key="PRIVACY-POLICY"][data-lg="read"]');
      assert.equal(await page.evaluate(() => document.getElementById("lg-reader-body").scrollTop), 0);
      const fits = await page.evaluate(() => document.querySelector("#lg-reader .box").getBoundingClientRect().bottom <= window.innerHeight);
      assert.equal(fits, true, "the box stays in the window; its document scrolls");
      await page.keyboard.press("Escape");

      for (const answer of [{ answer: "" }, { answer: null }, { reject: "no" }]) {
        await page.answer("goLegalText", answer);
        await page.click('#g-docs [data-key="DISCLAIMER"][data-lg="read"]');
        assert.equal(await text(page, "#lg-reader-body"), MISSING, JSON.stringify(answer));
        await page.click("#lg-reader .lg-x");
      }
      assert.equal(await page.locator("#lg-reader").count(), 1, "one reader, reused");
    });
  });

  test("an answer for an earlier opening of the reader is dropped", async () => {
    await withPage(gateOpts(), async (page) => {
      await page.evaluate(() => {
        window.__texts = {};
        window.goLegalText = (key) => new Promise((resolve) => { window.__texts[key] = resolve; });
      });
      await page.click('#g-docs [data-key="TERMS-OF-SERVICE"][data-lg="read"]');
      await page.keyboard.press("Escape");
      await page.click('#g-docs [data-key="PRIVACY-POLICY"][data-lg="read"]');
      await page.evaluate(() => window.__texts["PRIVACY-POLICY"]("Privacy text."));
      await page.evaluate(() => window.__texts["TERMS-OF-SERVICE"]("Terms text."));
      assert.equal(await text(page, "#lg-reader-body"), "Privacy text.");
      assert.equal(await text(page, "#lg-reader-title"), "Privacy Policy");
    });
  });
});

describe("Markdown", () => {
  const cases = [
    ["# One\n## Two\n### Three\n#### Four\n###### Six", "<h2>One</h2>\n<h3>Two</h3>\n<h4>Three</h4>\n<h4>Four</h4>\n<h4>Six</h4>"],
    ["#NoBlank", "<p>#NoBlank</p>"],
    ["one line\r\nnext line   \n\nnew para", "<p>one line next line</p>\n<p>new para</p>"],
    ["- a\n* b\n1. c\n2) d\n- e", "<ul><li>a</li><li>b</li></ul>\n<ol><li>c</li><li>d</li></ol>\n<ul><li>e</li></ul>"],
    ["text\n- item\nafter", "<p>text</p>\n<ul><li>item</li></ul>\n<p>after</p>"],
    ["> quoted\n>also", "<blockquote>quoted</blockquote>\n<blockquote>also</blockquote>"],
    ["| A | B |\n|---|:-:|\n| 1 | 2 |\nnext", '<table class="lg-table"><tr><td>A</td><td>B</td></tr><tr><td>1</td><td>2</td></tr></table>\n<p>next</p>'],
    ["para\n| x |\n\n| y |", '<p>para</p>\n<table class="lg-table"><tr><td>x</td></tr></table>\n<table class="lg-table"><tr><td>y</td></tr></table>'],
    ["* * *", "<ul><li>* *</li></ul>"],
    ["---", "<hr>"],
    ["***", "<hr>"],
    ["-----\n*****", "<hr>\n<hr>"],
    ["2*3*4 and *it* and (*x*) and * not*", "<p>2*3*4 and <em>it</em> and (<em>x</em>) and * not*</p>"],
    ["**bold** and `code **not bold** *not it*`", "<p><strong>bold</strong> and <code>code **not bold** *not it*</code></p>"],
    ["see [the site](https://example.invalid/x) now", "<p>see the site now</p>"],
    ["<https://example.invalid/a?b=1&c=2> and <mailto:a@b.invalid> and <a@b.invalid>", "<p>https://example.invalid/a?b=1&amp;c=2 and mailto:a@b.invalid and a@b.invalid</p>"],
    ['<script>window.__xss = 1</script>', "<p>&lt;script&gt;window.__xss = 1&lt;/script&gt;</p>"],
    ['<img src=x onerror="window.__xss=1">', "<p>&lt;img src=x onerror=&quot;window.__xss=1&quot;&gt;</p>"],
    ["# Title *it*\n- **b** [l](u)", "<h2>Title <em>it</em></h2>\n<ul><li><strong>b</strong> l</li></ul>"],
  ];
  test("block and inline rules", async () => {
    await withPage(gateOpts(), async (page) => {
      const got = await page.evaluate((list) => list.map(([src]) => lgMarkdown(src)), cases);
      got.forEach((html, i) => assert.equal(html, cases[i][1], JSON.stringify(cases[i][0])));
    });
  });

  test("rendered in the reader, a link is its label and a click on it does nothing; markup stays text", async () => {
    const doc = "# Terms\n\nRead [our site](https://example.invalid/) first.\n\n<script>window.__xss = 1</script>\n\n<img src=x onerror=\"window.__xss=1\">";
    await withPage(gateOpts({ goLegalText: { answer: doc } }), async (page) => {
      await page.click('#g-docs [data-key="TERMS-OF-SERVICE"][data-lg="read"]');
      const r = await page.evaluate(() => ({
        links: document.querySelectorAll("#lg-reader-body a").length,
        scripts: document.querySelectorAll("#lg-reader-body script, #lg-reader-body img").length,
        text: document.getElementById("lg-reader-body").textContent,
      }));
      assert.deepEqual(r, { links: 0, scripts: 0, text: "Terms\nRead our site first.\n<script>window.__xss = 1</script>\n<img src=x onerror=\"window.__xss=1\">" });
      await page.getByText("our site").click();
      assert.equal(page.url().startsWith("file:"), true);
      assert.equal((await page.calls("goLegalOpen")).length, 0);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
    });
  });
});

describe("Legal panel", () => {
  const panel = (page) => page.evaluate(() => ({
    open: document.getElementById("lg-panel").classList.contains("show"),
    title: document.getElementById("lg-panel-title").textContent,
    status: document.getElementById("lg-panel-status").textContent,
    rows: document.querySelectorAll("#lg-panel-docs .lg-row").length,
    ask: !document.getElementById("lg-withdraw-ask").hidden,
    button: !document.getElementById("lg-withdraw-btn").hidden,
  }));

  test("opens with the date agreed and the rows; a later failure empties the status and keeps the rows", async () => {
    await withPage(mainOpts(), async (page) => {
      await page.clock.runFor(2000);
      assert.equal(await page.evaluate(() => typeof window.qxShowLegal), "function");
      await page.evaluate(() => window.qxShowLegal());
      assert.deepEqual(await panel(page), { open: true, title: "Legal", status: "You agreed to these on 1 May 2026.", rows: 4, ask: false, button: true });
      assert.equal((await page.calls("goLegalInfo")).length, 1);
      const look = await page.evaluate(() => ({
        box: getComputedStyle(document.querySelector("#lg-panel .box")).maxWidth,
        x: [document.querySelector("#lg-panel .lg-x").textContent, document.querySelector("#lg-panel .lg-x").title],
        foot: [...document.querySelectorAll("#lg-panel .lg-foot button")].map((b) => b.textContent),
      }));
      assert.deepEqual(look, { box: "560px", x: ["✕", "Close"], foot: ["Withdraw my agreement…", "Done"] });
      await page.click("#lg-panel .lg-primary");
      assert.equal((await panel(page)).open, false);

      // Every opening asks again.
      for (const [answer, status, rowCount] of [
        [{ answer: legalState({ acceptedAt: "not a time", docs: DOCS.slice(0, 2) }) }, "", 2],
        [{ answer: legalState({ acceptedAt: undefined }) }, "", 4],
        [{ answer: legalState({ acceptedAt: "2025-12-31T23:59:59Z" }) }, "You agreed to these on 31 December 2025.", 4],
        [{ reject: "no" }, "", 4],
        [{ answer: null }, "", 4],
      ]) {
        await page.answer("goLegalInfo", answer);
        await page.evaluate(() => window.qxShowLegal());
        const p = await panel(page);
        assert.equal(p.status, status, JSON.stringify(answer));
        assert.equal(p.rows, rowCount, JSON.stringify(answer));
        await page.keyboard.press("Escape");
      }
      assert.equal((await page.calls("goLegalInfo")).length, 6);
      assert.equal(await page.locator("#lg-panel").count(), 1, "one panel, reused");
    });
  });

  test("withdrawing: the question, Cancel, a refusal told by the toast with its text or a fallback", async () => {
    await withPage(mainOpts({ goLegalWithdraw: { never: true } }), async (page) => {
      await page.clock.runFor(2000);
      await page.evaluate(() => window.qxShowLegal());
      await page.click("#lg-withdraw-btn");
      let p = await panel(page);
      assert.deepEqual([p.ask, p.button], [true, false]);
      assert.equal(await text(page, "#lg-withdraw-ask p"), "QX Tarnel will disconnect from your devices and quit. Your folders, settings and " +
        "paired devices stay on this computer. Next time you open it, it will ask you to agree again before it connects to anything.");
      assert.deepEqual(await page.$$eval("#lg-withdraw-ask button", (b) => b.map((x) => x.textContent)), ["Cancel", "Withdraw and quit"]);
      await page.getByRole("button", { name: "Cancel" }).click();
      p = await panel(page);
      assert.deepEqual([p.ask, p.button], [false, true]);
      assert.equal((await page.calls("goLegalWithdraw")).length, 0);

      // Each opening starts without the question.
      await page.click("#lg-withdraw-btn");
      await page.keyboard.press("Escape");
      await page.evaluate(() => window.qxShowLegal());
      p = await panel(page);
      assert.deepEqual([p.ask, p.button], [false, true]);

      await page.click("#lg-withdraw-btn");
      await page.getByRole("button", { name: "Withdraw and quit" }).click();
      assert.equal((await page.calls("goLegalWithdraw")).length, 1);
      assert.equal(await page.isDisabled("#lg-withdraw-go"), true, "one withdrawal at a time");

      for (const [why, toastText] of [
        ["Couldn't save that on this computer. Please try again.", "Couldn't save that on this computer. Please try again."],
        ["", "Couldn't save that."],
        [{ error: "" }, "Couldn't save that."],
      ]) {
        await page.evaluate((w) => {
          window.goLegalWithdraw = () => {
            window.__calls.push({ name: "goLegalWithdraw", args: [] });
            return Promise.reject(typeof w === "string" ? w : new Error(w.error));
          };
          document.getElementById("lg-withdraw-go").disabled = false;
        }, why);
        await page.getByRole("button", { name: "Withdraw and quit" }).click();
        assert.equal(await text(page, "#toast"), toastText, JSON.stringify(why));
        assert.equal(await page.evaluate(() => document.getElementById("toast").classList.contains("show")), true);
        p = await panel(page);
        assert.deepEqual([p.open, p.ask], [true, true], "back to asking");
        assert.equal(await page.isEnabled("#lg-withdraw-go"), true);
      }
    });
  });

  test("Escape closes the reader over the panel, then the panel, and only the third reaches the page", async () => {
    await withPage(mainOpts(), async (page) => {
      await page.clock.runFor(2000);
      await page.evaluate(() => {
        window.__seen = 0;
        window.addEventListener("keydown", (e) => { if (e.key === "Escape") window.__seen++; });
      });
      await page.evaluate(() => window.qxShowLegal());
      await page.click('#lg-panel-docs [data-key="DISCLAIMER"][data-lg="read"]');
      const state = () => page.evaluate(() => ({
        reader: document.getElementById("lg-reader").classList.contains("show"),
        panel: document.getElementById("lg-panel").classList.contains("show"),
        seen: window.__seen,
      }));
      // The reader is drawn over the panel.
      assert.equal(await page.evaluate(() => document.getElementById("lg-reader").contains(document.elementFromPoint(500, 360))), true);
      assert.deepEqual(await state(), { reader: true, panel: true, seen: 0 });
      await page.keyboard.press("Escape");
      assert.deepEqual(await state(), { reader: false, panel: true, seen: 0 });
      assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "DISCLAIMER", "focus back on the row's Read");
      await page.keyboard.press("Escape");
      assert.deepEqual(await state(), { reader: false, panel: false, seen: 0 });
      assert.equal((await page.calls("goHide")).length, 0);
      await page.keyboard.press("Escape");
      assert.deepEqual(await state(), { reader: false, panel: false, seen: 1 });
      assert.equal((await page.calls("goHide")).length, 1);
    });
  });

  test("a backdrop click closes only its own modal; a click inside a box closes nothing", async () => {
    await withPage(mainOpts(), async (page) => {
      await page.clock.runFor(2000);
      const open = () => page.evaluate(() => ["lg-reader", "lg-panel"].filter((id) => document.getElementById(id)?.classList.contains("show")));
      await page.evaluate(() => window.qxShowLegal());
      await page.click('#lg-panel-docs [data-key="TERMS-OF-SERVICE"][data-lg="read"]');
      await page.click("#lg-reader-body");
      assert.deepEqual(await open(), ["lg-reader", "lg-panel"]);
      await page.mouse.click(5, 5);
      assert.deepEqual(await open(), ["lg-panel"]);
      await page.click("#lg-panel-status");
      assert.deepEqual(await open(), ["lg-panel"]);
      await page.mouse.click(5, 5);
      assert.deepEqual(await open(), []);
      assert.equal((await page.calls("goHide")).length, 0);
    });
  });
});

describe("hostile text", () => {
  // Labels, versions and previous versions holding "<", quotes and "&".
  const evilDocs = DOCS.map((d) => ({ ...d, label: HOSTILE + d.label, version: HOSTILE, changed: true, previous: '1"<b>' }));
  test("in the gate's rows, the panel's rows and the reader's title, as text", async () => {
    await withPage(gateOpts({ goLegalGate: { answer: gateInfo({ reason: "changed", docs: evilDocs }) } }), async (page) => {
      const shape = await pageShape(page);
      assert.equal(shape.ran, false);
      assert.equal(shape.strayImages, 0);
      const r = await rows(page, "#g-docs");
      assert.equal(r.length, 4);
      assert.equal(r[0].label, HOSTILE + "Terms of Service");
      assert.equal(r[0].version, "Version " + HOSTILE);
      assert.equal(r[0].tag, 'Updated — you agreed to 1"<b>');
      assert.equal(r[0].buttons[0][3], HOSTILE + "Terms of Service");
      assert.equal(await text(page, "#g-lead"), "The " + evilDocs.map((d) => d.label).join(" and ") +
        " have changed since you last agreed. Please read and agree to keep using QX Tarnel.");
      await page.click('#g-docs [data-key="DISCLAIMER"][data-lg="read"]');
      assert.equal(await text(page, "#lg-reader-title"), HOSTILE + "Disclaimer");
      assert.equal((await pageShape(page)).strayImages, 0);
    });
    await withPage(mainOpts({ goLegalInfo: { answer: legalState({ docs: evilDocs, acceptedAt: HOSTILE }) } }), async (page) => {
      await page.clock.runFor(2000);
      await page.evaluate(() => window.qxShowLegal());
      const r = await rows(page, "#lg-panel-docs");
      assert.equal(r[3].label, HOSTILE + "Third-party notices");
      assert.equal(await text(page, "#lg-panel-status"), "");
      const shape = await pageShape(page);
      assert.equal(shape.ran, false);
      assert.equal(shape.strayImages, 0);
    });
  });
});

describe("looks", () => {
  const axe = require.resolve("axe-core/axe.min.js");
  async function axeBad(page) {
    // axe-core waits on timers of its own.
    await page.clock.resume();
    await page.addScriptTag({ path: axe });
    const found = await page.evaluate(() => axe.run(document, { resultTypes: ["violations"] }));
    return found.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; "));
  }

  test("axe-core finds nothing serious on the gate (with its error line) or the panel over the main page, in both themes; screenshots", async () => {
    for (const theme of ["light", "dark"]) {
      const info = gateInfo({ reason: "changed", appearance: theme, docs: docsChanged({ "TERMS-OF-SERVICE": "3.0.0" }) });
      await withPage(gateOpts({ goLegalGate: { answer: info }, goLegalAccept: { reject: "Couldn't save your answer on this computer." } }), async (page) => {
        await page.screenshot({ path: join(SHOTS, "legal-gate-" + theme + ".png") });
        await page.click("#g-agree");
        await page.waitForSelector("#g-err:not([hidden])");
        assert.deepEqual(await axeBad(page), [], "gate " + theme);
      });
      await withPage(gateOpts({ goLegalGate: { answer: gateInfo({ appearance: theme }) }, goLegalText: { answer: "# Terms\n\nSome **text** with `code`.\n\n> A quote\n\n- item\n\n| a | b |\n|---|---|\n| 1 | 2 |" } }), async (page) => {
        await page.click('#g-docs [data-key="TERMS-OF-SERVICE"][data-lg="read"]');
        await page.waitForSelector("#lg-reader-body h2");
        assert.deepEqual(await axeBad(page), [], "reader " + theme);
      });
      const s = clone(FIXTURE_STATE);
      s.settings = { ...s.settings, appearance: theme };
      await withPage(mainOpts({}, { state: s }), async (page) => {
        await page.clock.runFor(2000);
        await page.evaluate(() => window.qxShowLegal());
        await page.click("#lg-withdraw-btn");
        await page.screenshot({ path: join(SHOTS, "legal-panel-" + theme + ".png") });
        assert.deepEqual(await axeBad(page), [], "panel " + theme);
      });
    }
  });
});
