// The Home, Shared Folders and Devices screens in Chromium over the golden
// state and states derived from it: the cards each state gives, every action
// and the page function it calls, the connect card's field as a user types
// and pastes into it, the sparkline's pixels, the live line, hostile text and
// axe-core in both themes.
//   node --test home_screens.test.mjs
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

const MAC = FIXTURE_STATE.devices[0];
const OTHER = FIXTURE_STATE.devices[1];
const PENDING = FIXTURE_STATE.pending[0];
const status = (connected, pairingOpen, paused) => ({ ...FIXTURE_STATE.status, connected, pairingOpen, paused });

// Opens the page past its splash, runs fn and checks the page threw and
// logged nothing along the way.
async function withPage(opts, fn) {
  const page = await openPage(browser, pages, opts);
  const logged = [];
  page.on("console", (m) => { if (m.type() === "error") logged.push(m.text()); });
  try {
    await page.clock.runFor(2000);
    await fn(page);
  } finally {
    const errors = await page.done();
    assert.deepEqual(errors, [], "errors on the page");
    assert.deepEqual(logged, [], "console errors");
  }
}

const push = (page, s) => page.evaluate((x) => window.qxOnState(x), s);
const show = (page, name) => page.evaluate((n) => showScreen(n), name);
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const texts = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const calls = async (page, name) => (await page.calls(name)).map((c) => c.args);
const toastShown = (page) => page.evaluate(() => {
  const t = document.getElementById("toast");
  return t.classList.contains("show") ? t.textContent : "";
});
// The Home screen's cards, top to bottom, each as its first class after "card".
const homeCards = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#screen-home > section")].map((c) => [...c.classList].filter((k) => !["card", "banner", "accent"].includes(k))[0]));

describe("Home", () => {
  // One table over states: the cards, the connection card's headline, hint,
  // tags, dot and buttons, and whether the clipboard card is there.
  const homeCases = [
    {
      name: "connected",
      patch: {},
      cards: ["pending-card", "conn-card", "folders-card", "clip-card", "activity-card"],
      head: "Connected to Ana's MacBook",
      dot: "ok",
      hint: "Local network · Direct · 192.168.1.20 · tcp · last handshake 27s ago · auto-off in 30m",
      tags: ["🖧 Local network", "● Connected"],
      buttons: ["❚❚ Pause sharing"],
    },
    {
      name: "connected over a relay, the Mac paused its side, no handshake, no deadline",
      patch: {
        autoDisconnect: 0,
        devices: [{ ...OTHER }, { ...MAC, paused: true, overLAN: false, relayed: true, ip: "", transport: "", lastBeat: 0 }],
      },
      cards: ["pending-card", "conn-card", "folders-card", "clip-card", "activity-card"],
      head: "Paused on Ana's MacBook",
      dot: "warn",
      hint: "Internet · Relayed (slower) · no handshake yet",
      tags: ["🌐 Internet", "● Paused"],
      tagTone: "warn",
      buttons: ["❚❚ Pause sharing"],
    },
    {
      name: "sharing paused",
      patch: { status: status(false, true, true), pending: undefined },
      cards: ["conn-card", "folders-card", "activity-card"],
      head: "Sharing is paused",
      hint: "All sharing is stopped. Resume to let your Mac connect again.",
      buttons: ["▶ Resume sharing"],
      primary: ["▶ Resume sharing"],
    },
    {
      name: "open to connect",
      patch: { status: status(false, true, false) },
      cards: ["pending-card", "conn-card", "folders-card", "activity-card"],
      code: "abcd-efgh-jkmn",
      buttons: ["Copy code", "New code", "Stop accepting", "❚❚ Pause sharing"],
      real: false,
    },
    {
      name: "open to connect in demo mode, connected flag without a device",
      patch: { status: status(true, true, false), devices: [], demo: true, pending: undefined },
      cards: ["demo-banner", "conn-card", "folders-card", "activity-card"],
      code: "abcd-efgh-jkmn",
      buttons: ["Copy code", "New code", "Stop accepting", "❚❚ Pause sharing"],
      real: true,
    },
    {
      name: "not connected",
      patch: { status: status(false, false, false), update: { available: true, latest: "4.21.0" } },
      cards: ["update-banner", "pending-card", "conn-card", "folders-card", "activity-card"],
      head: "Not connected",
      hint: "Show your connecting code, then enter it on your Mac.",
      buttons: ["Open to Connect", "❚❚ Pause sharing"],
      primary: ["Open to Connect"],
    },
  ];

  test("the cards and the connection card over the states", async () => {
    await withPage({}, async (page) => {
      for (const c of homeCases) {
        const s = withState(c.patch);
        for (const k of Object.keys(c.patch)) if (c.patch[k] === undefined) delete s[k];
        await push(page, s);
        const r = await page.evaluate(() => {
          const card = document.querySelector("#screen-home .conn-card");
          const selectable = [...document.querySelectorAll("#screen-home *")]
            .filter((e) => e.children.length === 0 && e.textContent.trim() && getComputedStyle(e).userSelect !== "none")
            .map((e) => e.textContent);
          return {
            head: card.querySelector(".card-title")?.textContent ?? null,
            dot: card.querySelector(".card-head > .dot")?.classList[1] ?? null,
            hint: card.querySelector(".hint")?.textContent ?? null,
            tags: [...card.querySelectorAll(".tags .tag")].map((t) => t.textContent),
            tagTone: card.querySelector(".tags .tag:last-child")?.classList.contains("warn") ?? null,
            buttons: [...card.querySelectorAll("button")].map((b) => b.textContent),
            primary: [...card.querySelectorAll("button.primary")].map((b) => b.textContent),
            code: card.querySelector(".code")?.textContent ?? null,
            real: card.textContent.includes("This code is real."),
            rows: [...card.querySelectorAll(".row")].map((r) => r.textContent),
            selectable,
          };
        });
        assert.deepEqual(await homeCards(page), c.cards, c.name);
        assert.deepEqual(r.buttons, c.buttons, c.name);
        assert.deepEqual(r.primary, c.primary || [], c.name);
        if (c.code) {
          assert.equal(r.code, c.code, c.name);
          assert.equal(r.real, c.real, c.name);
          // The connecting code is the one text that can be selected.
          assert.deepEqual(r.selectable, [c.code], c.name);
        } else {
          assert.equal(r.head, c.head, c.name);
          assert.equal(r.hint, c.hint, c.name);
          assert.deepEqual(r.selectable, [], c.name);
        }
        if (c.tags) {
          assert.equal(r.dot, c.dot, c.name);
          assert.deepEqual(r.tags, c.tags, c.name);
          assert.equal(r.tagTone, c.tagTone === "warn", c.name);
          assert.deepEqual(r.rows, [
            "SecurityDirect & end-to-end encrypted — no server",
            "Transferred↓ 4.0 KB received · ↑ 512 B sent",
          ], c.name);
        }
      }
    });
  });

  test("the demo banner's texts, and the code card's warning only in demo mode", async () => {
    await withPage({ state: withState({ demo: true, status: status(false, true, false) }) }, async (page) => {
      assert.equal(await text(page, ".demo-banner .card-title"), "Demo mode is on — safe to record");
      assert.equal(await text(page, ".demo-banner strong"), "The connecting code on screen is real.");
      assert.deepEqual(await texts(page, ".demo-banner button"), ["Turn off & get a new code"]);
      assert.equal(await text(page, ".code-card strong"), "This code is real.");
      await page.click(".demo-banner button");
      assert.deepEqual(await page.calls(), [{ name: "goGetState", args: [] }]);
    });
  });

  const folderCases = [
    { folders: [], head: "0 folders shared", hint: "Add a folder to share with your Mac.", primary: true },
    { folders: ["Docs"], head: "1 folder shared", hint: "Docs", primary: false },
    { folders: ["a", "b", "c", "d"], head: "4 folders shared", hint: "a, b, c, d", primary: false },
    { folders: ["a", "b", "c", "d", "e", "f"], head: "6 folders shared", hint: "a, b, c, d +2 more", primary: false },
  ];
  test("the folders card counts, lists four names and the rest, and asks for a first folder", async () => {
    await withPage({}, async (page) => {
      for (const c of folderCases) {
        const folders = c.folders.map((name, k) => ({ id: "f" + k, name, path: "/p/" + name, rw: false }));
        await push(page, withState({ folders }));
        const what = c.folders.length + " folders";
        assert.equal(await text(page, ".folders-card .card-title"), c.head, what);
        assert.equal(await text(page, ".folders-card .hint"), c.hint, what);
        assert.equal(await text(page, ".folders-card button"), "Add folder", what);
        assert.equal(await page.evaluate(() => document.querySelector(".folders-card button").classList.contains("primary")), c.primary, what);
      }
      await page.click(".folders-card button");
      assert.deepEqual(await calls(page, "goAddFolder"), [[false]]);
    });
  });

  const clipCases = [
    { clipState: "on", tag: "On", checked: true, hint: "On — what you copy goes to your devices, and what they share arrives here.", asks: false },
    { clipState: "paused", tag: "Paused", checked: false, hint: "Paused — nothing is sent or received. Your per-device choices are kept.", asks: true },
    { clipState: "off", tag: "Off", checked: false, hint: "Off — no device is chosen. Turn on to share what you copy with your devices.", asks: true },
  ];
  test("the clipboard card: hint, tag and switch by state word; the switch asks for its new position", async () => {
    await withPage({}, async (page) => {
      for (const c of clipCases) {
        await push(page, withState({ clipState: c.clipState }));
        assert.equal(await text(page, ".clip-card .card-title"), "Clipboard sharing");
        assert.equal(await text(page, ".clip-card .hint"), c.hint, c.clipState);
        assert.equal(await text(page, ".clip-card .tag"), c.tag, c.clipState);
        assert.equal(await page.isChecked(".clip-card input"), c.checked, c.clipState);
        await page.click(".clip-card input");
        assert.deepEqual((await calls(page, "goSetClipOn")).at(-1), [c.asks], c.clipState);
      }
    });
  });

  test("the update banner: install when it can, else the address is handed over as data", async () => {
    // An address with quotes and an ampersand, to show it is never spliced
    // into script text or markup.
    const url = `https://example.test/get?a="1"&b='2'</script>`;
    const update = { available: true, latest: "4.21.0", notes: "Faster pairing.", url, source: "mac" };
    await withPage({ state: withState({ update }) }, async (page) => {
      assert.equal(await text(page, ".update-banner .card-title"), "Update available — 4.21.0");
      assert.deepEqual(await texts(page, ".update-banner .hint"), ["Your Mac noticed a newer Tarnel. You're on 4.20.57.", "Faster pairing."]);
      assert.equal(await text(page, ".update-banner button"), "Get the update");
      await page.click(".update-banner button");
      assert.deepEqual(await calls(page, "goOpenURL"), [[url]]);
      const inline = await page.evaluate(() => [...document.querySelectorAll("*")]
        .flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith("on")).map((a) => a.name + "=" + a.value)));
      assert.deepEqual(inline, []);

      await push(page, withState({ update: { available: true, latest: "4.21.0", canInstall: true, source: "web" }, version: "4.20.57" }));
      assert.deepEqual(await texts(page, ".update-banner .hint"), ["A newer Tarnel is available. You're on 4.20.57."]);
      assert.equal(await text(page, ".update-banner button"), "Install & restart");
      await page.click(".update-banner button");
      assert.equal((await page.calls("goInstallUpdate")).length, 1);
      assert.equal((await page.calls("goOpenURL")).length, 1);

      await push(page, withState({ update: { ...update, available: false } }));
      assert.equal(await page.$(".update-banner"), null);
    });
  });

  test("the connection card's buttons call their page functions and toast after the answer", async () => {
    const open = withState({ status: status(false, true, false) });
    await withPage({ state: open }, async (page) => {
      await page.click("text=Copy code");
      assert.equal((await page.calls("goCopyCode")).length, 1);
      assert.equal(await toastShown(page), "Code copied — enter it on your Mac");
      await page.click("text=New code");
      assert.equal((await page.calls("goRotateCode")).length, 1);
      assert.equal(await toastShown(page), "New connecting code");
      await page.click("text=Stop accepting");
      assert.deepEqual(await calls(page, "goOpenPairing"), [[false]]);
      await push(page, withState({ status: status(false, false, false) }));
      await page.click("text=Open to Connect");
      assert.deepEqual((await calls(page, "goOpenPairing")).at(-1), [true]);
    });
    await withPage({ state: open, answers: { goCopyCode: { reject: "no clipboard" }, goRotateCode: { never: true } } }, async (page) => {
      await page.click("text=Copy code");
      await page.click("text=New code");
      assert.equal(await toastShown(page), "");
    });
  });

  test("a code the clipboard refused toasts the program's text in place of copied", async () => {
    const open = withState({ status: status(false, true, false) });
    await withPage({ state: open, answers: { goCopyCode: { rejectText: "Couldn't put that on the clipboard" } } }, async (page) => {
      await page.click("text=Copy code");
      assert.equal(await toastShown(page), "Couldn't put that on the clipboard");
    });
  });

  test("the pause button turns into a spinner and Working… until the answer rebuilds it", async () => {
    const paused = withState({ status: status(false, false, true) });
    await withPage({ answers: { goTogglePause: { never: true } } }, async (page) => {
      await page.click(".pause-btn");
      assert.equal((await page.calls("goTogglePause")).length, 1);
      const r = await page.evaluate(() => {
        const b = document.querySelector(".pause-btn");
        return { disabled: b.disabled, text: b.textContent, spinner: !!b.querySelector(".spinner") };
      });
      assert.deepEqual(r, { disabled: true, text: "Working…", spinner: true });
      // A disabled button asks nothing more.
      await page.click(".pause-btn", { force: true });
      assert.equal((await page.calls("goTogglePause")).length, 1);
      await page.answer("goTogglePause", { answer: paused });
      await push(page, FIXTURE_STATE);
      await page.click(".pause-btn");
      assert.equal(await text(page, ".pause-btn"), "▶ Resume sharing");
      assert.equal(await page.isEnabled(".pause-btn"), true);
    });
  });
});

describe("pending confirmations", () => {
  test("Home and Devices show the same card; confirm and reject call with the id and toast", async () => {
    await withPage({}, async (page) => {
      for (const screen of ["home", "devices"]) {
        await show(page, screen);
        const card = "#screen-" + screen + " .pending-card";
        assert.equal(await text(page, card + " .card-title"), "Confirm this device — Studio", screen);
        assert.equal(await text(page, card + " .bigcode"), "193845", screen);
        assert.deepEqual(await texts(page, card + " button"), ["Codes match — Confirm", "They don’t match — Reject"], screen);
        await page.click(card + " >> text=Codes match — Confirm");
        assert.deepEqual((await calls(page, "goConfirmPair")).at(-1), [PENDING.id], screen);
        assert.equal(await toastShown(page), "Device confirmed", screen);
        await page.click(card + " >> text=They don’t match — Reject");
        assert.deepEqual((await calls(page, "goRejectPair")).at(-1), [PENDING.id], screen);
        assert.equal(await toastShown(page), "Device rejected", screen);
      }
      // Two held pairings, two cards on each screen.
      await push(page, withState({ pending: [PENDING, { id: "QmOther", name: "Attic", confirm: "000111" }] }));
      assert.deepEqual(await texts(page, "#screen-devices .pending-card .bigcode"), ["193845", "000111"]);
      assert.deepEqual(await texts(page, "#screen-home .pending-card .bigcode"), ["193845", "000111"]);
    });
  });
});

describe("Shared Folders", () => {
  test("rows, the read-write switch and the trash button; the empty list; the two add buttons", async () => {
    await withPage({}, async (page) => {
      await show(page, "folders");
      const rows = await page.evaluate(() => [...document.querySelectorAll(".folder-row")].map((r) => ({
        name: r.querySelector(".folder-name").textContent,
        path: r.querySelector(".folder-path").textContent,
        tag: r.querySelector(".tag").textContent,
        on: r.querySelector("input").checked,
        tip: r.querySelector(".switch").title,
        trash: r.querySelector("button").title,
        cut: getComputedStyle(r.querySelector(".folder-path")).textOverflow,
      })));
      const tips = { tip: "Allow your Mac to edit files in this folder", trash: "Stop sharing this folder", cut: "ellipsis" };
      assert.deepEqual(rows, [
        { name: 'Docs "2024"', path: "/home/ana/Docs", tag: "Read-write", on: true, ...tips },
        { name: "Photos", path: "/home/ana/Photos", tag: "Read-only", on: false, ...tips },
      ]);
      await page.click('[data-folder="folder-2"] input');
      await page.click('[data-folder="folder-1"] input');
      assert.deepEqual(await calls(page, "goSetFolderRW"), [["folder-2", true], ["folder-1", false]]);
      await page.click('[data-folder="folder-1"] button');
      assert.deepEqual(await calls(page, "goRemoveFolder"), [["folder-1"]]);
      await page.click("text=＋ Add folder…");
      await page.click("text=＋ Add folder (allow editing)");
      assert.deepEqual(await calls(page, "goAddFolder"), [[false], [true]]);
      assert.equal(await page.evaluate(() => document.querySelector("#screen-folders .actions .btn").classList.contains("primary")), true);

      await push(page, withState({ folders: [] }));
      assert.deepEqual(await texts(page, "#screen-folders .empty p"), ["No folders shared yet.", "Add one below to share it with your Mac."]);
      assert.equal(await page.$$eval(".folder-row", (r) => r.length), 0);
    });
  });
});

describe("Devices", () => {
  const deviceCases = [
    {
      name: "connected",
      device: MAC,
      head: ["Connected", "● Connected"],
      rows: [["Where", "Local network · 192.168.1.20"], ["Path", "Direct"], ["Connection", "tcp"],
        ["Heartbeat", "last handshake 27s ago"], ["App version", "Orvane 4.20.1"], ["Tunnel Code", "482913"]],
      buttons: ["Disconnect", "Forget…"],
    },
    {
      name: "paused by the Mac, relayed, unknown version and transport",
      device: { ...MAC, paused: true, relayed: true, overLAN: false, version: "", transport: "", ip: "203.0.113.9" },
      head: ["Paused on your Mac — link kept warm", "● Paused"],
      rows: [["Where", "Internet · 203.0.113.9"], ["Path", "Relayed (slower)"], ["Heartbeat", "last handshake 27s ago"],
        ["Tunnel Code", "482913"]],
      buttons: ["Disconnect", "Forget…"],
    },
    {
      name: "offline with an address, empty confirm",
      device: { ...MAC, connected: false, paused: true, confirm: "", ip: "10.0.0.2" },
      head: ["Not connected", "Offline"],
      rows: [["Where", "Offline · 10.0.0.2"], ["App version", "Orvane 4.20.1"], ["Tunnel Code", "—"]],
      buttons: ["Reconnect", "Forget…"],
    },
  ];
  test("each device's headline, tag, rows and buttons", async () => {
    await withPage({}, async (page) => {
      await show(page, "devices");
      for (const c of deviceCases) {
        await push(page, withState({ devices: [c.device] }));
        const r = await page.evaluate(() => {
          const card = document.querySelector(".device-card");
          return {
            name: card.querySelector(".card-title").textContent,
            head: [card.querySelector(".headline").textContent, card.querySelector(".card-head .tag").textContent],
            rows: [...card.querySelectorAll(".row")].map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent]),
            buttons: [...card.querySelectorAll("button")].map((b) => b.textContent),
            primary: [...card.querySelectorAll("button.primary")].map((b) => b.textContent),
            mono: getComputedStyle(card.querySelector(".row:last-child dd")).fontFamily,
            activity: !!document.querySelector("#screen-devices .activity-card"),
          };
        });
        assert.equal(r.name, "Ana's MacBook", c.name);
        assert.deepEqual(r.head, c.head, c.name);
        assert.deepEqual(r.rows, c.rows, c.name);
        assert.deepEqual(r.buttons, c.buttons, c.name);
        assert.deepEqual(r.primary, c.device.connected ? [] : ["Reconnect"], c.name);
        assert.match(r.mono, /Cascadia Code/, c.name);
        assert.equal(r.activity, c.device.connected === true, c.name);
      }
    });
  });

  test("the switch, Disconnect, Reconnect and Forget… call with the device's id", async () => {
    await withPage({}, async (page) => {
      await show(page, "devices");
      const mac = `[data-device="${MAC.id}"]`;
      const other = `[data-device="${OTHER.id}"]`;
      await page.click(mac + " .switch-row input");
      await page.click(other + " .switch-row input");
      assert.deepEqual(await calls(page, "goSetClipShare"), [[MAC.id, false], [OTHER.id, true]]);
      await page.click(mac + " >> text=Disconnect");
      assert.deepEqual(await calls(page, "goDisconnect"), [[MAC.id]]);
      await page.click(other + " >> text=Reconnect");
      assert.deepEqual(await calls(page, "goReconnect"), [[]]);
      assert.equal(await toastShown(page), "Reconnecting…");
      await page.click(other + " >> text=Forget…");
      assert.deepEqual(await calls(page, "goForget"), [[OTHER.id]]);
      assert.deepEqual(await texts(page, ".device-card .card-title"), ["Ana's MacBook", "your Mac"]);
    });
  });

  test("with no devices: the empty card, then the connect card and the hint", async () => {
    await withPage({ state: withState({ devices: [], pending: undefined }) }, async (page) => {
      await show(page, "devices");
      const kinds = await page.evaluate(() => [...document.getElementById("screen-devices").children].map((c) => c.className));
      assert.deepEqual(kinds, ["card", "card connect-card", "hint foot-hint"]);
      assert.equal(await text(page, "#screen-devices .empty-title"), "No Mac paired yet.");
      assert.equal(await text(page, ".connect-card .card-title"), "Connect a device");
    });
  });
});

describe("the connect field", () => {
  const field = "#connect-code";
  const state = (page) => page.evaluate(() => {
    const f = document.getElementById("connect-code");
    const b = document.getElementById("connect-btn");
    return {
      value: f.value,
      caret: f.selectionStart,
      enabled: !b.disabled,
      label: b.textContent,
      status: document.getElementById("connect-status").textContent,
    };
  });

  test("typed and pasted codes are cleaned, grouped and counted; the caret follows the letters and digits", async () => {
    await withPage({}, async (page) => {
      await show(page, "devices");
      const attrs = await page.evaluate(() => {
        const f = document.getElementById("connect-code");
        return ["placeholder", "autocomplete", "autocapitalize", "autocorrect", "spellcheck"].map((a) => f.getAttribute(a))
          .concat(getComputedStyle(f).maxWidth);
      });
      assert.deepEqual(attrs, ["XXXX-XXXX-XXXX", "off", "off", "off", "false", "220px"]);
      const empty = await state(page);
      assert.deepEqual([empty.value, empty.enabled, empty.label, empty.status], ["", false, "Connect", ""]);

      // Fourteen letters and digits in lower case, with a blank and a hyphen.
      await page.click(field);
      await page.keyboard.type("ab3d ef-gh9jk2mn");
      assert.deepEqual(await state(page), { value: "AB3D-EFGH-9JK2", caret: 14, enabled: true, label: "Connect", status: "Ready to connect." });

      // Pasted at once, with blanks around and between.
      await page.fill(field, "");
      await page.keyboard.insertText("  wxyz 12 34 abcd  ");
      assert.deepEqual(await state(page), { value: "WXYZ-1234-ABCD", caret: 14, enabled: true, label: "Connect", status: "Ready to connect." });

      // The count while typing, and the caret when typing or deleting inside
      // the code moves the hyphens.
      const steps = [
        { keys: ["Control+a", "Backspace"], value: "", caret: 0, status: "" },
        { type: "abcde", value: "ABCD-E", caret: 6, status: "7 more characters to go." },
        { keys: ["Backspace"], value: "ABCD", caret: 4, status: "8 more characters to go." },
        { type: "efghijk", value: "ABCD-EFGH-IJK", caret: 13, status: "1 more character to go." },
        { caretAt: 2, type: "z", value: "ABZC-DEFG-HIJK", caret: 3, status: "Ready to connect." },
        { type: "y", value: "ABZY-CDEF-GHIJ", caret: 5, status: "Ready to connect." },
        { caretAt: 7, keys: ["Backspace"], value: "ABZY-CEFG-HIJ", caret: 6, status: "1 more character to go." },
        { caretAt: 5, keys: ["Backspace"], value: "ABZY-CEFG-HIJ", caret: 5, status: "1 more character to go." },
      ];
      for (const s of steps) {
        if (s.caretAt !== undefined) await page.evaluate((p) => document.getElementById("connect-code").setSelectionRange(p, p), s.caretAt);
        for (const k of s.keys || []) await page.keyboard.press(k);
        if (s.type) await page.keyboard.type(s.type);
        const r = await state(page);
        const what = JSON.stringify(s);
        assert.equal(r.value, s.value, what);
        assert.equal(r.caret, s.caret, what);
        assert.equal(r.status, s.status, what);
        assert.equal(r.enabled, s.status === "Ready to connect.", what);
      }
    });
  });

  test("a push while the field has focus changes nothing; after a click the repaint keeps the code and takes the button from busy", async () => {
    const busy = withState({ connect: { busy: true } });
    await withPage({ answers: { goConnectByCode: { answer: busy } } }, async (page) => {
      await show(page, "devices");
      const name = () => page.getAttribute(field, "name");
      const first = await name();
      await push(page, FIXTURE_STATE);
      const second = await name();
      assert.match(first, /^qx-connect-code-\d+$/);
      assert.notEqual(first, second, "a new field name at every render");

      await page.click(field);
      await page.keyboard.type("abcdefgh");
      await push(page, withState({ connect: { busy: false, error: "late error" }, devices: [] }));
      assert.equal(await name(), second, "no render while typing");
      assert.deepEqual(await state(page), { value: "ABCD-EFGH", caret: 9, enabled: false, label: "Connect", status: "4 more characters to go." });
      assert.equal(await page.$$eval(".device-card", (c) => c.length), 2);

      await page.keyboard.type("jkmn");
      await page.click("#connect-btn");
      assert.deepEqual(await calls(page, "goConnectByCode"), [["ABCD-EFGH-JKMN"]]);
      // The answer rendered: a new field with the same code, busy.
      assert.notEqual(await name(), second);
      const repainted = await state(page);
      assert.deepEqual([repainted.value, repainted.enabled, repainted.label, repainted.status],
        ["ABCD-EFGH-JKMN", false, "Connecting…", "Connecting… this can take up to a minute."]);
      // The later push with the outcome.
      await push(page, withState({ connect: { busy: false, error: "no Mac answered that code" } }));
      const done = await state(page);
      assert.deepEqual([done.value, done.enabled, done.label, done.status], ["ABCD-EFGH-JKMN", true, "Connect", "no Mac answered that code"]);
      await push(page, withState({ connect: { busy: false } }));
      assert.equal((await state(page)).status, "Ready to connect.");
      await push(page, withState({ connect: { busy: true } }));
      assert.equal(await page.isEnabled("#connect-btn"), false);
    });
  });

  test("Enter connects; a short code asks for the full one; a rejected call shows its text and enables Connect", async () => {
    await withPage({ answers: { goConnectByCode: { reject: "the connect job is gone" } } }, async (page) => {
      await show(page, "devices");
      await page.click(field);
      await page.keyboard.type("abcde");
      await page.keyboard.press("Enter");
      assert.equal((await page.calls("goConnectByCode")).length, 0);
      assert.equal((await state(page)).status, "Enter the full 12-character code shown on your Mac (XXXX-XXXX-XXXX).");
      await page.keyboard.type("fghjkmn");
      await page.keyboard.press("Enter");
      assert.deepEqual(await calls(page, "goConnectByCode"), [["ABCD-EFGH-JKMN"]]);
      // The field is left once the code is sent, so the outcome renders.
      assert.notEqual(await page.evaluate(() => document.activeElement?.id), "connect-code");
      await push(page, withState({ devices: [MAC], connect: { busy: false, error: "the connect job is gone" } }));
      assert.equal(await page.$$eval(".device-card", (c) => c.length), 1);
      const r = await state(page);
      assert.deepEqual([r.value, r.enabled, r.label, r.status], ["ABCD-EFGH-JKMN", true, "Connect", "the connect job is gone"]);
      // The field emptied by a render in between: the kept code is used.
      await page.evaluate(() => { document.activeElement.blur(); document.getElementById("connect-code").value = ""; });
      await page.click("#connect-btn");
      assert.deepEqual((await calls(page, "goConnectByCode")).at(-1), ["ABCD-EFGH-JKMN"]);
    });
  });
});

describe("sparkline and live line", () => {
  // The sparkline's pixels: which device-pixel rows hold the grid's colour,
  // and which columns hold the received line's colour, opaque.
  const read = (page, id) => page.evaluate((cid) => {
    const c = document.getElementById(cid);
    const { data, width, height } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const near = (k, rgb) => data[k + 3] > 200 && Math.abs(data[k] - rgb[0]) < 12 && Math.abs(data[k + 1] - rgb[1]) < 12 && Math.abs(data[k + 2] - rgb[2]) < 12;
    const gridRows = new Set();
    const accentCols = new Set();
    let other = 0;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const k = (y * width + x) * 4;
        if (data[k + 3] === 0) continue;
        if (near(k, [0xE2, 0xE3, 0xE7])) gridRows.add(y);
        else if (near(k, [0x0A, 0x84, 0xFF])) accentCols.add(x);
        else other++;
      }
    }
    return { width, height, css: c.clientWidth, gridRows: [...gridRows].sort((a, b) => a - b), accentCols: [...accentCols].sort((a, b) => a - b), other };
  }, id);
  const feed = (page, n) => page.evaluate((count) => {
    for (let k = 0; k < count; k++) window.qxLive({ activity: { totalIn: 0, totalOut: 0, rateIn: 1000 + 10 * k, rateOut: 100 } });
  }, n);

  test("fewer than two samples draw only the grid; the line reaches the right edge once 64 are held", async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => Object.defineProperty(window, "devicePixelRatio", { get: () => 2 }));
      await feed(page, 1);
      const one = await read(page, "home-spark");
      assert.equal(one.width, one.css * 2, "drawn at the display's pixel ratio");
      assert.equal(one.height, 140);
      // Three grid lines at the quarter heights, two device pixels each.
      assert.deepEqual(one.gridRows, [36, 37, 70, 71, 106, 107]);
      assert.deepEqual([one.accentCols, one.other], [[], 0]);

      await feed(page, 62);
      const short = await read(page, "home-spark");
      const lastShort = short.accentCols.at(-1);
      assert.ok(lastShort < short.width - 8 && lastShort > short.width * 0.95, "63 samples stop short: " + lastShort);
      await feed(page, 1);
      const full = await read(page, "home-spark");
      assert.ok(full.accentCols.at(-1) >= full.width - 2, "64 samples reach the edge: " + full.accentCols.at(-1));
      assert.ok(full.accentCols[0] <= 1);
      await feed(page, 20);
      const over = await read(page, "home-spark");
      assert.ok(over.accentCols.at(-1) >= over.width - 2 && over.accentCols[0] <= 1, "the ring stays at 64");
    });
  });

  test("the live line is rewritten by a live push while Home or Devices is shown, not while another screen is", async () => {
    await withPage({}, async (page) => {
      const line = (id) => text(page, "#" + id);
      assert.equal(await line("home-live"), "↓ 0 B/s · ↑ 0 B/s  now  ·  1000 B received · 2.0 KB sent");
      const live = (a) => page.evaluate((x) => window.qxLive({ activity: x }), a);
      await live({ totalIn: 1536, totalOut: 10240, rateIn: 2048, rateOut: 0.5 });
      assert.equal(await line("home-live"), "↓ 2.0 KB/s · ↑ 0 B/s  now  ·  1.5 KB received · 10 KB sent");
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("home-live")).whiteSpace), "pre-wrap");

      await show(page, "settings");
      const before = await page.evaluate(() => document.getElementById("home-spark").width);
      await live({ totalIn: 0, totalOut: 0, rateIn: 5, rateOut: 5 });
      assert.equal(await line("home-live"), "↓ 2.0 KB/s · ↑ 0 B/s  now  ·  1.5 KB received · 10 KB sent");
      assert.equal(await page.evaluate(() => document.getElementById("home-spark").width), before);

      await show(page, "devices");
      await live({ totalIn: 1, totalOut: 2, rateIn: 3, rateOut: 4 });
      assert.equal(await line("dev-live"), "↓ 3 B/s · ↑ 4 B/s  now  ·  1 B received · 2 B sent");
      assert.equal(await line("home-live"), "↓ 2.0 KB/s · ↑ 0 B/s  now  ·  1.5 KB received · 10 KB sent");
      const spark = await read(page, "dev-spark");
      assert.ok(spark.accentCols.length > 0, "the Devices sparkline drawn");
    });
  });
});

describe("hostile and missing data", () => {
  test("hostile texts on the three screens show as text: no element added, no script run", async () => {
    const base = withState({
      demo: true,
      status: status(false, true, false),
      update: { available: true, latest: "x", notes: "x", url: "x", source: "x" },
    });
    const visit = async (page, s) => {
      for (const screen of ["home", "folders", "devices"]) await show(page, screen);
      await page.evaluate((l) => window.qxLive(l), { activity: s.activity });
      return pageShape(page);
    };
    const plain = hostileState(base, "plain");
    let normal;
    await withPage({ state: plain }, async (page) => { normal = await visit(page, plain); });
    const evil = hostileState(base);
    await withPage({ state: evil }, async (page) => {
      const shape = await visit(page, evil);
      assert.equal(shape.ran, false);
      assert.equal(shape.strayImages, 0);
      assert.equal(shape.elements, normal.elements);
      assert.equal(await text(page, ".code-card .code"), HOSTILE);
      assert.equal(await text(page, ".update-banner .card-title"), "Update available — " + HOSTILE);
      assert.equal(await text(page, ".update-banner .notes"), HOSTILE);
      assert.equal(await text(page, "#screen-home .pending-card .card-title"), "Confirm this device — " + HOSTILE);
      assert.deepEqual((await texts(page, ".folder-name")).slice(0, 1), [HOSTILE]);
      assert.equal(await text(page, ".device-card .card-title"), HOSTILE);
      assert.equal(await text(page, '.device-card .row:last-child dd'), HOSTILE);
      await show(page, "home");
      await page.click(".update-banner button");
      assert.deepEqual(await calls(page, "goOpenURL"), [[HOSTILE]]);
      // A connect error with markup.
      await push(page, { ...evil, connect: { busy: false, error: HOSTILE } });
      assert.equal(await text(page, "#connect-status"), HOSTILE);
      assert.equal((await pageShape(page)).strayImages, 0);
    });
  });

  test("states without update, pending, devices or any list render with no error", async () => {
    const bare = withState({});
    for (const k of ["update", "pending", "devices", "folders", "connect", "activity"]) delete bare[k];
    const states = [
      bare,
      { version: "1.0" },
      { status: { connected: true }, devices: [{ id: "x" }], folders: [{ id: "f" }], update: { available: true }, pending: [{ id: "p" }] },
      { devices: null, folders: "nope", pending: {}, update: null, connect: null, status: null, activity: null },
    ];
    await withPage({}, async (page) => {
      for (const s of states) {
        await push(page, s);
        for (const screen of ["home", "folders", "devices"]) await show(page, screen);
        await page.evaluate(() => window.qxLive({ activity: {} }));
        assert.equal(await page.$$eval("#screen-home .conn-card", (c) => c.length), 1, JSON.stringify(s));
        assert.equal(await page.$$eval("#screen-devices .connect-card", (c) => c.length), 1, JSON.stringify(s));
      }
    });
  });
});

describe("accessibility", () => {
  test("axe-core finds nothing serious or critical on the three screens in either theme", async () => {
    const axe = require.resolve("axe-core/axe.min.js");
    const variants = [
      withState({ demo: true, status: status(false, true, false), update: { available: true, latest: "4.21.0", url: "https://example.test" } }),
      withState({ folders: [] }),
    ];
    for (const appearance of ["light", "dark"]) {
      for (const v of variants) {
        const s = { ...v, settings: { ...FIXTURE_STATE.settings, appearance } };
        await withPage({ state: s }, async (page) => {
          await page.clock.resume();
          await page.addScriptTag({ path: axe });
          for (const screen of ["home", "folders", "devices"]) {
            await show(page, screen);
            const found = await page.evaluate((id) => axe.run(document.getElementById(id), { resultTypes: ["violations"] }), "screen-" + screen);
            const bad = found.violations.filter((x) => x.impact === "serious" || x.impact === "critical")
              .map((x) => x.id + ": " + x.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; "));
            assert.deepEqual(bad, [], appearance + " " + screen);
          }
        });
      }
    }
  });
});
