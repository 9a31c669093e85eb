// Drives the assembled main page in Debian's Chromium (headless, through
// playwright-core; no browser of its own is downloaded). Every go* page
// function is a stub whose answer each test chooses: a fixture, a rejection,
// or a call that never answers; each call is recorded in window.__calls.
//   TARNEL_WRITE_PAGES  the write_pages tool (default: build/app/page/write_pages)
//   TARNEL_CHROMIUM     the browser (default: /usr/bin/chromium)
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");

export const FIXTURE_STATE = JSON.parse(readFileSync(join(here, "fixtures", "state.json"), "utf8"));

// The page functions that answer with a state object; the rest answer with
// an empty success unless a test says otherwise.
export const STATE_FUNCTIONS = [
  "goGetState", "goAddFolder", "goRemoveFolder", "goSetFolderRW", "goRotateCode", "goTogglePause",
  "goOpenPairing", "goDisconnect", "goForget", "goReconnect", "goConfirmPair", "goRejectPair",
  "goSetClipShare", "goSetClipPaused", "goSetClipOn", "goJunkDelete", "goJunkClear", "goSetSettings",
  "goConnectByAddr", "goConnectByCode", "goCheckUpdate",
];
export const OTHER_FUNCTIONS = [
  "goCopyCode", "goCopyText", "goJunkCopy", "goJunkOpen", "goJunkDetail", "goOpenURL", "goHide",
  "goSetStartup", "goDirectLink", "goShowAbout", "goInstallUpdate", "goActivityHistory", "goQuit",
  "goRestart", "goSetDemoMode", "goLegalInfo", "goLegalText", "goLegalOpen", "goLegalWithdraw",
];
// The agreement page's page functions (the gate window has no others).
export const GATE_FUNCTIONS = ["goLegalGate", "goLegalText", "goLegalOpen", "goLegalAccept", "goLegalDecline"];

// One written-out copy of the assembled pages per test file.
export function writePages() {
  const tool = process.env.TARNEL_WRITE_PAGES || join(repo, "build", "app", "page", "write_pages");
  const dir = mkdtempSync(join(tmpdir(), "tarnel-web-"));
  execFileSync(tool, [dir]);
  return {
    dir,
    index: join(dir, "index.html"),
    legal: join(dir, "legal.html"),
    // A variant of the main page written beside it (its text changed by fn).
    variant(name, fn) {
      const path = join(dir, name);
      writeFileSync(path, fn(readFileSync(join(dir, "index.html"), "utf8")));
      return path;
    },
    remove() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function launch() {
  const executablePath = process.env.TARNEL_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) throw new Error("no browser at " + executablePath);
  return chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-gpu"] });
}

// Installed before the page's own script: the stubs, the call log and the
// log of errors the page throws or leaves unhandled.
function installStubs({ names, stateNames, answers }) {
  window.__calls = [];
  window.__errors = [];
  window.addEventListener("error", (e) => window.__errors.push(String(e.message)));
  window.addEventListener("unhandledrejection", (e) => window.__errors.push("unhandled: " + String(e.reason)));
  // The pages never use a browser dialog.
  for (const name of ["alert", "confirm", "prompt"]) window[name] = () => window.__errors.push("browser dialog: " + name);
  // answers[name]: {answer: value} | {reject: text} | {never: true}
  window.__answers = answers;
  for (const name of names) {
    window[name] = (...args) => {
      window.__calls.push({ name, args });
      const a = window.__answers[name] || { answer: stateNames.includes(name) ? window.__answers.$state : null };
      if (a.never) return new Promise(() => {});
      if (a.reject !== undefined) return Promise.reject(new Error(a.reject));
      return Promise.resolve(a.answer === undefined ? null : JSON.parse(JSON.stringify(a.answer)));
    };
  }
}

// Opening a page in a new browser context starts a new renderer process,
// which costs far more than loading the page itself. So each browser keeps
// one page per locale and every opening on the fake clock reuses it: back to
// a blank document, its own stubs in place of the last opening's, the clock
// set again, the viewport, colour scheme and mouse as a fresh context has
// them, then the page loaded anew. A page on the real clock (the clock
// can't be taken off a context once installed) or one asked for while the
// kept one is in use gets a context of its own.
const kept = new WeakMap();

async function freshContext(browser, opts) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1000, height: 720 },
    colorScheme: opts.colorScheme || "light",
    ...(opts.locale ? { locale: opts.locale } : {}),
  });
  return { context, page: await context.newPage(), busy: true };
}

async function keptPage(browser, opts) {
  let slots = kept.get(browser);
  if (!slots) kept.set(browser, (slots = new Map()));
  const key = opts.locale || "";
  let slot = slots.get(key);
  if (slot && (slot.busy || slot.page.isClosed())) {
    if (slot.busy) return null;
    slot = undefined;
  }
  if (!slot) {
    slot = await freshContext(browser, opts);
    // What a test adds to the page for itself goes with its opening.
    slot.added = [];
    for (const name of ["exposeFunction", "exposeBinding", "addInitScript"]) {
      const add = slot.page[name].bind(slot.page);
      slot.page[name] = async (...args) => {
        const d = await add(...args);
        slot.added.push(d);
        return d;
      };
    }
    slots.set(key, slot);
    return slot;
  }
  slot.busy = true;
  const { page } = slot;
  page.removeAllListeners("console");
  page.removeAllListeners("pageerror");
  await page.goto("about:blank");
  await page.setViewportSize(opts.viewport || { width: 1000, height: 720 });
  await page.emulateMedia({ media: null, colorScheme: opts.colorScheme || "light" });
  await page.mouse.move(-1, -1);
  return slot;
}

// Opens the main page. opts.state is what the state functions answer (the
// golden state by default); opts.answers overrides single functions;
// opts.clock (default true) starts the page on a paused fake clock, moved on
// with page.clock.runFor; opts.path loads another page file, opts.functions
// names the page functions it has (the main page's by default); opts.viewport
// and opts.locale set the browser's.
export async function openPage(browser, pages, opts = {}) {
  const reuse = opts.clock !== false;
  const slot = (reuse && (await keptPage(browser, opts))) || (await freshContext(browser, opts));
  const { context, page } = slot;
  const own = !reuse || slot !== kept.get(browser)?.get(opts.locale || "");
  if (opts.clock !== false) {
    // The fake clock runs from install until paused, so it starts a minute
    // early: pausing at the page's time never lands in the clock's past,
    // however slowly a busy machine gets from one call to the next.
    await page.clock.install({ time: 1_700_003_725_000 - 60_000 });
    await page.clock.pauseAt(1_700_003_725_000);
  }
  const answers = { $state: opts.state === undefined ? FIXTURE_STATE : opts.state, ...(opts.answers || {}) };
  const names = opts.functions || [...STATE_FUNCTIONS, ...OTHER_FUNCTIONS];
  await page.addInitScript(installStubs, { names, stateNames: STATE_FUNCTIONS, answers });
  await page.goto(pathToFileURL(opts.path || pages.index).href);
  // The boot call's answer arrives in promise callbacks, before the load
  // event that goto waits for; no timer is involved.
  page.calls = (name) => page.evaluate((n) => window.__calls.filter((c) => !n || c.name === n), name);
  page.errors = () => page.evaluate(() => window.__errors);
  page.answer = (name, a) => page.evaluate(([n, v]) => { window.__answers[n] = v; }, [name, a]);
  page.done = async () => {
    const errors = await page.errors();
    if (own) {
      await context.close();
    } else {
      for (const d of slot.added.splice(0)) await d.dispose();
      slot.busy = false;
    }
    return errors;
  };
  return page;
}

// Markup, quotes and "&" that must show as text wherever the state's texts
// appear; if its image were ever parsed, its handler would set __xss.
export const HOSTILE = `<img src=x onerror="window.__xss=1">"q" 'q' & &amp; <qx-bad>b</qx-bad>`;

// The state with every text value (names, notes, previews, origins, event
// texts, file names, status words...) replaced by HOSTILE; ids and the
// theme keep theirs, so the page's own lookups and handlers still work.
// With a harmless text in place of HOSTILE it gives the same page shape
// (a screen may show a row only for a non-empty text), to compare with.
export function hostileState(state = FIXTURE_STATE, text = HOSTILE) {
  const keep = new Set(["id", "peer", "appearance", "kind", "category", "dir", "clipState"]);
  const walk = (v, key) => {
    if (typeof v === "string") return keep.has(key) ? v : text;
    if (Array.isArray(v)) return v.map((x) => walk(x, key));
    if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x, k)]));
    return v;
  };
  return walk(state, "");
}

// What the page holds after a render: its element count, and whether any
// hostile markup became an element or ran.
export function pageShape(page) {
  return page.evaluate(() => ({
    elements: document.body.getElementsByTagName("*").length,
    strayImages: document.querySelectorAll('img[src="x"], qx-bad').length,
    ran: window.__xss === 1,
  }));
}

// How the element sel matches blinks, followed on the fake clock for 3 s in
// 50 ms steps: the opacities it showed, how often it changed and the mean
// time between its changes (0 when it changed less than twice).
export async function blinkOf(page, sel) {
  const opacity = () => page.evaluate((s) => getComputedStyle(document.querySelector(s)).opacity, sel);
  const seen = [[0, await opacity()]];
  for (let t = 50; t <= 3000; t += 50) {
    await page.clock.runFor(50);
    const o = await opacity();
    if (o !== seen[seen.length - 1][1]) seen.push([t, o]);
  }
  const changes = seen.slice(1);
  const half = changes.length < 2 ? 0 : (changes[changes.length - 1][0] - changes[0][0]) / (changes.length - 1);
  return { opacities: [...new Set(seen.map((x) => x[1]))].sort(), changes: changes.length, half: Math.round(half) };
}
