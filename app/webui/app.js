// The main page's script. The application owns every value: the page paints
// the state object it is given and calls the go* page functions for every
// action. The file is laid out as the shell (state, hooks, header, tabs,
// keyboard, toasts, the transfer bar and the helpers), then one delimited
// section per group of screens, then the boot call at the very end.
"use strict";

// ---------------------------------------------------------------------------
// Shell: page state
// ---------------------------------------------------------------------------

const SCRIPT_START = Date.now();

let STATE = {
  folders: [],
  devices: [],
  junk: [],
  status: {},
  activity: {},
  version: "",
  connect: { busy: false, error: "" },
  _beat: "",
};

let activeScreen = "home";

// The screens in tab order. Each screen's section fills its entry with
// render() (rebuilds it from STATE on every state render, shown or not),
// and where it wants them live() (the per-second refresh while it is shown)
// and enter() (run when its tab is entered).
const SCREEN_ORDER = ["home", "folders", "devices", "activity", "junk", "settings", "help"];
const SCREENS = {};
for (const name of SCREEN_ORDER) SCREENS[name] = {};

// Live samples fed by the per-second push: the sparkline ring and one
// activity ring per scope ("all" and each device id).
const SPARK_MAX = 64;
const ACT_MAX = 600;
const sparkRing = [];
const actRings = { all: [] };

function pushRing(ring, sample, max) {
  ring.push(sample);
  while (ring.length > max) ring.shift();
}

// ---------------------------------------------------------------------------
// Shell: formatting helpers
// ---------------------------------------------------------------------------

function num(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function nowSeconds() {
  return Date.now() / 1000;
}

// Bytes as "1023 B", "1.5 KB", "10 KB"...
function human(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = num(bytes);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const text = i === 0 || v >= 10 ? String(Math.round(v)) : v.toFixed(1);
  return text + " " + units[i];
}

function rate(bytesPerSecond) {
  const v = num(bytesPerSecond);
  return v < 1 ? "0 B/s" : human(v) + "/s";
}

// The auto-disconnect deadline (Unix seconds) as "auto-off in 5m", or "".
function autoOffText(deadline, now = nowSeconds()) {
  const left = num(deadline) - now;
  if (!num(deadline) || left <= 0) return "";
  if (left < 3600) return "auto-off in " + Math.max(1, Math.round(left / 60)) + "m";
  if (left < 86400) return "auto-off in " + Math.floor(left / 3600) + "h";
  return "auto-off in " + Math.floor(left / 86400) + "d";
}

// The age of a heartbeat (Unix seconds) as "last handshake 5s ago".
function beatAgo(t, now = nowSeconds()) {
  if (!num(t)) return "no handshake yet";
  const age = Math.max(0, Math.floor(now - num(t)));
  let text;
  if (age < 60) text = age + "s";
  else if (age < 3600) text = Math.floor(age / 60) + "m";
  else if (age < 86400) text = Math.floor(age / 3600) + "h";
  else text = Math.floor(age / 86400) + "d";
  return "last handshake " + text + " ago";
}

// Text from the state only ever reaches markup through esc(), as element
// content or as an attribute value in double quotes.
function esc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// Writes an element's text only when it differs: an unchanged text is not
// laid out and drawn again.
function setText(el, text) {
  const t = String(text);
  if (el.textContent !== t) el.textContent = t;
}

function $(id) {
  return document.getElementById(id);
}

// ---------------------------------------------------------------------------
// Shell: icons (line icons in the current text colour)
// ---------------------------------------------------------------------------

const ICON_PATHS = {
  folder: '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z"/>',
  monitor: '<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/>',
  copy: '<rect x="8" y="8" width="12" height="12" rx="1.5"/><path d="M16 8V5.5A1.5 1.5 0 0 0 14.5 4h-9A1.5 1.5 0 0 0 4 5.5v9A1.5 1.5 0 0 0 5.5 16H8"/>',
  eye: '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  trash: '<path d="M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13M10 11v5M14 11v5"/>',
  open: '<path d="M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  text: '<path d="M5 6h14M5 10h14M5 14h10M5 18h7"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="1.5"/><circle cx="8.5" cy="9.5" r="1.5"/><path d="M21 16l-5-5-9 9"/>',
  files: '<path d="M8 3h7l4 4v10a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M15 3v4h4M4 7v13a1 1 0 0 0 1 1h10"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
};

// An icon's markup by name (a Junk Yard item's kind names its icon), 18 px
// unless a size is given; empty for an unknown name.
function icon(name, size = 18) {
  const paths = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : "";
  if (!paths) return "";
  const s = num(size) || 18;
  return '<svg class="icon" width="' + s + '" height="' + s + '" viewBox="0 0 24 24" fill="none"' +
    ' stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"' +
    ' aria-hidden="true">' + paths + "</svg>";
}

// ---------------------------------------------------------------------------
// Shell: calling page functions
// ---------------------------------------------------------------------------

// Calls a page function; a missing function or a synchronous throw becomes
// a rejected promise, so callers handle one kind of failure.
function call(name, ...args) {
  try {
    const fn = window[name];
    if (typeof fn !== "function") return Promise.reject(new Error(name + " is missing"));
    return Promise.resolve(fn(...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Waits for a page function's answer and renders it when it is a state. A
// rejection is passed on, for the callers that show it.
function refresh(promise) {
  return Promise.resolve(promise).then((answer) => {
    if (answer && typeof answer === "object" && Object.keys(answer).length > 0) qxOnState(answer);
    return answer;
  });
}

function ignore() {}

// ---------------------------------------------------------------------------
// Shell: hooks the application calls
// ---------------------------------------------------------------------------

function qxOnState(state) {
  if (state && typeof state === "object" && Object.keys(state).length > 0) {
    const beat = STATE._beat;
    STATE = state;
    STATE._beat = beat;
  }
  render();
}

function qxLive(live) {
  if (!live || typeof live !== "object") return;
  const t = Date.now();
  if (live.activity && typeof live.activity === "object") {
    STATE.activity = live.activity;
    const i = num(live.activity.rateIn);
    const o = num(live.activity.rateOut);
    pushRing(sparkRing, { i, o }, SPARK_MAX);
    pushRing(actRings.all, { t, i, o }, ACT_MAX);
  }
  if (Array.isArray(live.devRates)) {
    for (const d of live.devRates) {
      if (!d || typeof d.id !== "string") continue;
      const ring = Object.prototype.hasOwnProperty.call(actRings, d.id) ? actRings[d.id] : (actRings[d.id] = []);
      pushRing(ring, { t, i: num(d.rateIn), o: num(d.rateOut) }, ACT_MAX);
    }
  }
  if (live.status && typeof live.status === "object") STATE.status = live.status;
  if (live.beat !== undefined) STATE._beat = live.beat;
  renderStatus();
  const screen = SCREENS[activeScreen];
  if (screen && screen.live) screen.live();
}

function qxTransfer(p) {
  showTransfer(p || {});
}

function qxShowAbout() {
  openModal("about");
}

function qxToast(text) {
  toast(text);
}

window.qxOnState = qxOnState;
window.qxLive = qxLive;
window.qxTransfer = qxTransfer;
window.qxShowAbout = qxShowAbout;
window.qxToast = qxToast;

// ---------------------------------------------------------------------------
// Shell: rendering
// ---------------------------------------------------------------------------

// A field being typed in is never disturbed: while one has focus nothing is
// rendered, and the next push after the user leaves it renders.
function typingInField() {
  const el = document.activeElement;
  if (!el) return false;
  if (el.tagName === "TEXTAREA") return true;
  if (el.tagName !== "INPUT") return false;
  const type = (el.getAttribute("type") || "text").toLowerCase();
  return type !== "checkbox" && type !== "radio" && type !== "date";
}

function render() {
  if (typingInField()) return;
  applyTheme();
  renderStatus();
  for (const name of SCREEN_ORDER) {
    const screen = SCREENS[name];
    if (screen.render) screen.render();
  }
}

function applyTheme() {
  const s = STATE.settings;
  const appearance = s && typeof s.appearance === "string" && s.appearance ? s.appearance : "auto";
  document.documentElement.setAttribute("data-theme", appearance);
}

function toneClass(tone) {
  return tone === "ok" || tone === "err" ? tone : "warn";
}

function setTone(el, base, tone) {
  const cls = base + " " + toneClass(tone);
  if (el.className !== cls) el.className = cls;
}

// The clipboard state word: "on", "paused" or "off".
function clipWord() {
  const w = STATE.clipState;
  if (w === "on" || w === "paused" || w === "off") return w;
  return STATE.clipPaused === true ? "paused" : "on";
}

function renderStatus() {
  const status = STATE.status || {};
  setTone($("status-pill").querySelector(".dot"), "dot", status.tone);
  setTone($("status-pill"), "pill pill-status", status.tone);
  setText($("status-word"), status.word ? status.word : "Starting…");
  setTone($("foot-dot"), "dot", status.tone);
  setText($("foot-line"), status.line || "");

  $("demo-pill").hidden = STATE.demo !== true;

  const pill = $("clip-pill");
  const devices = Array.isArray(STATE.devices) ? STATE.devices : [];
  pill.hidden = devices.length === 0;
  const word = clipWord();
  setText(pill, "Clipboard sharing " + word);
  pill.className = "pill pill-clip " + (word === "on" ? "on" : "off");
  pill.title = word === "on" ? "Pause clipboard sharing" : "Turn clipboard sharing on";
  pill.setAttribute("aria-pressed", word === "on" ? "true" : "false");
  pill.disabled = false;

  const version = typeof STATE.version === "string" ? STATE.version : "";
  setText($("foot-version"), version ? "v" + version : "");
  const splashVersion = $("splash-version");
  if (splashVersion && version) setText(splashVersion, "Version " + version);
  setText($("badge-folders"), Array.isArray(STATE.folders) ? STATE.folders.length : 0);
  setText($("badge-junk"), Array.isArray(STATE.junk) ? STATE.junk.length : 0);
}

function onClipPill() {
  const pill = $("clip-pill");
  pill.disabled = true;
  refresh(call("goSetClipOn", clipWord() !== "on")).catch(ignore);
}

// ---------------------------------------------------------------------------
// Shell: tabs and the power menu
// ---------------------------------------------------------------------------

function showScreen(name) {
  if (!Object.prototype.hasOwnProperty.call(SCREENS, name)) return;
  // The screens share one scrolling body: a screen entered opens at its top,
  // not where the last one was left.
  if (name !== activeScreen) document.querySelector("main.body").scrollTop = 0;
  activeScreen = name;
  for (const n of SCREEN_ORDER) {
    const on = n === name;
    $("screen-" + n).hidden = !on;
    const tab = $("tab-" + n);
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", on ? "true" : "false");
  }
  const screen = SCREENS[name];
  if (screen.enter) screen.enter();
}

function powerMenuOpen() {
  return !$("power-menu").hidden;
}

function setPowerMenu(open) {
  $("power-menu").hidden = !open;
  $("power-btn").setAttribute("aria-expanded", open ? "true" : "false");
}

// ---------------------------------------------------------------------------
// Shell: modal boxes ("preview", "demo-confirm", "about")
// ---------------------------------------------------------------------------

function openModal(id) {
  const m = $(id);
  if (m) m.classList.add("show");
}

function closeModal(id) {
  const m = $(id);
  if (m) m.classList.remove("show");
}

function modalOpen(id) {
  const m = $(id);
  return !!m && m.classList.contains("show");
}

// ---------------------------------------------------------------------------
// Shell: toast and transfer bar
// ---------------------------------------------------------------------------

let toastTimer = 0;

function toast(text) {
  const el = $("toast");
  el.textContent = text === undefined || text === null ? "" : String(text);
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("show"), 1700);
}

let xferBar = null;
let xferTimer = 0;

function transferBar() {
  if (xferBar) return xferBar;
  const bar = document.createElement("div");
  bar.className = "xfer";
  bar.id = "xfer";
  bar.innerHTML =
    '<span class="xfer-dots"><span class="dot err"></span><span class="dot warn"></span><span class="dot ok"></span></span>' +
    '<span class="xfer-label"></span>' +
    '<span class="xfer-track"><span class="xfer-fill"></span></span>' +
    '<span class="xfer-pct"></span>';
  document.body.appendChild(bar);
  xferBar = bar;
  return bar;
}

function showTransfer(p) {
  const bar = transferBar();
  const done = p.done === true;
  const lit = !done ? "warn" : p.ok === true ? "ok" : "err";
  for (const d of bar.querySelectorAll(".xfer-dots .dot")) d.classList.toggle("lit", d.classList.contains(lit));
  const total = num(p.total);
  const frac = total > 0 ? Math.min(1, num(p.sent) / total) : 0;
  // A transfer that finished well fills the track, whatever its last counts.
  bar.querySelector(".xfer-fill").style.width = (done && p.ok === true ? 100 : frac * 100) + "%";
  const name = typeof p.name === "string" && p.name ? p.name : "a file";
  const tail = !done ? "…" : p.ok === true ? " — done" : " — failed";
  bar.querySelector(".xfer-label").textContent = (p.dir === "send" ? "Sending" : "Receiving") + " " + name + tail;
  bar.querySelector(".xfer-pct").textContent = done || total <= 0 ? "" : Math.round(frac * 100) + "%";
  bar.hidden = false;
  clearTimeout(xferTimer);
  if (done) xferTimer = setTimeout(() => { bar.hidden = true; }, 2500);
}

// ---------------------------------------------------------------------------
// Shell: blinking dots
// ---------------------------------------------------------------------------

// The warn dot blinks on a 1.4 s cycle and the Activity screen's moving dot
// on a 1.1 s one, each in two steps: lit, then dim for half the cycle. A
// timer per cycle flips its class on the root (the style sheet dims the dots
// under it), so the page is drawn again only when a dot changes, never in
// between, and while the page is hidden the timers stop.
const BLINKS = [["blink-warn", 1400], ["blink-moving", 1100]];
const blinkTimers = new Map();

function startBlinks() {
  for (const [cls, cycle] of BLINKS) {
    if (!blinkTimers.has(cls)) {
      blinkTimers.set(cls, setInterval(() => document.documentElement.classList.toggle(cls), cycle / 2));
    }
  }
}

function stopBlinks() {
  for (const [cls, timer] of blinkTimers) {
    clearInterval(timer);
    document.documentElement.classList.remove(cls);
  }
  blinkTimers.clear();
}

function onVisibility() {
  if (document.hidden) stopBlinks();
  else startBlinks();
}

// ---------------------------------------------------------------------------
// Shell: keyboard
// ---------------------------------------------------------------------------

function onKey(e) {
  if (e.key === "Escape") {
    if (powerMenuOpen()) setPowerMenu(false);
    else if (modalOpen("preview")) closeModal("preview");
    else if (modalOpen("about")) closeModal("about");
    else call("goHide").catch(ignore);
    return;
  }
  if (!e.ctrlKey || e.altKey || e.metaKey) return;
  const key = typeof e.key === "string" ? e.key.toLowerCase() : "";
  if (!e.shiftKey && key >= "1" && key <= "7" && key.length === 1) {
    e.preventDefault();
    showScreen(SCREEN_ORDER[Number(key) - 1]);
  } else if (key === "f" && !e.shiftKey) {
    e.preventDefault();
    showScreen("junk");
    const search = $("junk-search");
    if (search) search.focus();
  } else if (key === "c" && e.shiftKey) {
    e.preventDefault();
    call("goCopyCode").then(() => toast("Code copied — enter it on your Mac"), ignore);
  } else if (key === "n" && !e.shiftKey) {
    e.preventDefault();
    refresh(call("goRotateCode")).then(() => toast("New connecting code"), ignore);
  }
}

// ---------------------------------------------------------------------------
// Shell: splash and wiring
// ---------------------------------------------------------------------------

let splashHidden = false;

// Hides the splash once: not before 1.4 s after the script started, then a
// 0.35 s fade, and out of the layout 400 ms later.
function hideSplash() {
  if (splashHidden) return;
  splashHidden = true;
  const fade = () => {
    const s = $("splash");
    if (!s) return;
    s.classList.add("fading");
    setTimeout(() => { s.hidden = true; }, 400);
  };
  const wait = 1400 - (Date.now() - SCRIPT_START);
  if (wait > 0) setTimeout(fade, wait);
  else fade();
}

function wire() {
  for (const name of SCREEN_ORDER) $("tab-" + name).addEventListener("click", () => showScreen(name));
  $("clip-pill").addEventListener("click", onClipPill);
  $("power-btn").addEventListener("click", () => setPowerMenu(!powerMenuOpen()));
  $("power-restart").addEventListener("click", () => {
    setPowerMenu(false);
    call("goRestart").catch(ignore);
  });
  $("power-quit").addEventListener("click", () => {
    call("goQuit").catch(ignore);
  });
  document.addEventListener("click", (e) => {
    const inside = $("power-menu").contains(e.target) || $("power-btn").contains(e.target);
    if (powerMenuOpen() && !inside) setPowerMenu(false);
  });
  for (const m of document.querySelectorAll(".modal")) {
    m.addEventListener("click", (e) => {
      if (e.target === m) m.classList.remove("show");
    });
  }
  window.addEventListener("keydown", onKey);
  document.addEventListener("visibilitychange", onVisibility);
  onVisibility();
}

function boot() {
  wire();
  setTimeout(hideSplash, 6000);
  refresh(call("goGetState")).catch(ignore).then(hideSplash);
}

// ===========================================================================
// Home, Shared Folders and Devices screens
// ===========================================================================

// The connecting code typed into the connect card, in clean form. It lives
// outside the page's elements so that a render paints it back.
const CONNECTING_CODE_LEN = 12;
let pendingConnCode = "";
// The last field name stamp, so two renders in one millisecond still give
// the field a new name.
let connFieldStamp = 0;

function list(v) {
  return Array.isArray(v) ? v : [];
}

function plural(n, word) {
  return n + " " + word + (n === 1 ? "" : "s");
}

// A code as typed: upper case, letters and digits only, at most 12.
function cleanCode(text) {
  return String(text === undefined || text === null ? "" : text)
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "")
    .slice(0, CONNECTING_CODE_LEN);
}

// The clean form with a hyphen after every group of four that has more after it.
function displayCode(text) {
  const clean = cleanCode(text);
  const groups = [];
  for (let k = 0; k < clean.length; k += 4) groups.push(clean.slice(k, k + 4));
  return groups.join("-");
}

// Where the caret goes in a display form to follow `count` letters and
// digits: right after the last of them, past a hyphen that follows.
function caretAfter(display, count) {
  let pos = 0;
  let seen = 0;
  while (pos < display.length && seen < count) {
    if (/[A-Z0-9]/.test(display[pos])) seen++;
    pos++;
  }
  if (seen > 0 && display[pos] === "-") pos++;
  return pos;
}

// The status line while typing: empty, the characters still missing, or ready.
function codeProgress(clean) {
  const n = clean.length;
  if (n === 0) return "";
  if (n >= CONNECTING_CODE_LEN) return "Ready to connect.";
  const left = CONNECTING_CODE_LEN - n;
  return left + " more character" + (left === 1 ? "" : "s") + " to go.";
}

// The device the Home screen talks about: the first connected one, else the first.
function homeDevice(state) {
  const devices = list(state.devices);
  return devices.find((d) => d && d.connected === true) || devices[0] || null;
}

function deviceName(d) {
  return d && typeof d.name === "string" && d.name ? d.name : "your Mac";
}

// The live line: rates now, then the totals.
function liveLine(activity) {
  const a = activity && typeof activity === "object" ? activity : {};
  return "↓ " + rate(a.rateIn) + " · ↑ " + rate(a.rateOut) + "  now  ·  " +
    human(a.totalIn) + " received · " + human(a.totalOut) + " sent";
}

// The connection card's hint for a connected device.
function connectionHint(d, autoDisconnect, now = nowSeconds()) {
  return [
    d.overLAN === true ? "Local network" : "Internet",
    d.relayed === true ? "Relayed (slower)" : "Direct",
    typeof d.ip === "string" ? d.ip : "",
    typeof d.transport === "string" ? d.transport : "",
    beatAgo(d.lastBeat, now),
    autoOffText(autoDisconnect, now),
  ].filter((s) => s).join(" · ");
}

// Markup pieces. Every text from the state goes through esc().

function btn(label, act, opts = {}) {
  const cls = "btn" + (opts.primary ? " primary" : "") + (opts.small ? " small" : "") + (opts.cls ? " " + opts.cls : "");
  let attrs = ' type="button" class="' + cls + '" data-act="' + act + '"';
  if (opts.id !== undefined) attrs += ' data-id="' + esc(opts.id) + '"';
  if (opts.url !== undefined) attrs += ' data-url="' + esc(opts.url) + '"';
  if (opts.title) attrs += ' title="' + esc(opts.title) + '" aria-label="' + esc(opts.title) + '"';
  if (opts.elId) attrs += ' id="' + opts.elId + '"';
  if (opts.disabled) attrs += " disabled";
  return "<button" + attrs + ">" + label + "</button>";
}

function toggle(act, on, label, id, title) {
  let attrs = ' type="checkbox" role="switch" data-act="' + act + '"';
  if (id !== undefined) attrs += ' data-id="' + esc(id) + '"';
  if (title) attrs += ' title="' + esc(title) + '"';
  if (on) attrs += " checked";
  return '<label class="switch"' + (title ? ' title="' + esc(title) + '"' : "") + "><input" + attrs +
    ' aria-label="' + esc(label) + '"><span class="switch-track"></span></label>';
}

function tag(text, tone) {
  return '<span class="tag hfd-tag' + (tone ? " " + tone : "") + '">' + text + "</span>";
}

function cardHead(dot, title, right = "") {
  return '<div class="card-head">' + (dot ? '<span class="dot ' + dot + '"></span>' : "") +
    '<h2 class="card-title">' + title + "</h2>" + (right ? '<span class="spacer"></span>' + right : "") + "</div>";
}

function hint(text, cls = "") {
  return '<p class="hint' + (cls ? " " + cls : "") + '">' + text + "</p>";
}

function rows(pairs) {
  return '<dl class="rows">' + pairs.map(([k, v, cls]) =>
    '<div class="row"><dt>' + k + '</dt><dd' + (cls ? ' class="' + cls + '"' : "") + ">" + v + "</dd></div>").join("") + "</dl>";
}

function pauseButton(state) {
  const paused = !!(state.status && state.status.paused === true);
  return btn(paused ? "▶ Resume sharing" : "❚❚ Pause sharing", "pause", { primary: paused, cls: "pause-btn" });
}

function demoBanner() {
  return '<section class="card banner demo-banner">' +
    cardHead("warn", "Demo mode is on — safe to record") +
    hint("The devices, activity and scraps shown here are made up, and this device shows a made-up name and address. " +
      "Your real data is neither read nor changed.") +
    hint("<strong>The connecting code on screen is real.</strong> Anyone who reads it from a recording can try to pair; " +
      "turning demo mode off gives a new code at once.") +
    hint("Clipboard capture and sharing start switched off, and whatever you really copy stays real.") +
    '<div class="actions">' + btn("Turn off &amp; get a new code", "demo-off") + "</div></section>";
}

function updateBanner(state) {
  const u = state.update;
  const from = u.source === "mac" ? "Your Mac noticed a newer Tarnel." : "A newer Tarnel is available.";
  const version = typeof state.version === "string" ? state.version : "";
  const action = u.canInstall === true
    ? btn("Install &amp; restart", "install", { primary: true })
    : btn("Get the update", "get-update", { primary: true, url: typeof u.url === "string" ? u.url : "" });
  return '<section class="card banner accent update-banner">' +
    cardHead("ok", "Update available — " + esc(u.latest)) +
    hint(from + " You're on " + esc(version) + ".") +
    (u.notes ? hint(esc(u.notes), "notes") : "") +
    '<div class="actions">' + action + "</div></section>";
}

function pendingCards(state) {
  return list(state.pending).filter((p) => p && typeof p === "object").map((p) =>
    '<section class="card banner accent pending-card" data-pending="' + esc(p.id) + '">' +
    cardHead("warn", "Confirm this device — " + esc(p.name)) +
    hint("A device has just paired over the Internet. Before it can connect, check that this Tunnel Code " +
      "matches the one shown on that device’s screen.") +
    '<div class="bigcode">' + esc(p.confirm) + "</div>" +
    '<div class="actions">' + btn("Codes match — Confirm", "confirm", { primary: true, id: p.id }) +
    btn("They don’t match — Reject", "reject", { id: p.id }) + "</div></section>").join("");
}

// The connection card, a pure function of the state: connected, paused,
// open to connect, or not connected.
function connectionCard(state, now = nowSeconds()) {
  const status = state.status && typeof state.status === "object" ? state.status : {};
  const d = homeDevice(state);
  if (status.connected === true && d) {
    const paused = d.paused === true;
    const a = d;
    const tags = tag(d.overLAN === true ? "🖧 Local network" : "🌐 Internet") +
      tag(paused ? "● Paused" : "● Connected", paused ? "warn" : "ok");
    return '<section class="card conn-card" data-case="connected">' +
      cardHead(paused ? "warn" : "ok", (paused ? "Paused on " : "Connected to ") + esc(deviceName(d)), '<span class="tags">' + tags + "</span>") +
      hint(esc(connectionHint(d, state.autoDisconnect, now))) +
      rows([
        ["Security", "Direct &amp; end-to-end encrypted — no server"],
        ["Transferred", "↓ " + human(a.totalIn) + " received · ↑ " + human(a.totalOut) + " sent"],
      ]) +
      '<div class="actions end">' + pauseButton(state) + "</div></section>";
  }
  if (status.paused === true) {
    return '<section class="card conn-card" data-case="paused">' + cardHead("warn", "Sharing is paused") +
      hint("All sharing is stopped. Resume to let your Mac connect again.") +
      '<div class="actions end">' + pauseButton(state) + "</div></section>";
  }
  if (status.pairingOpen === true) {
    return '<section class="card conn-card code-card" data-case="pairing">' +
      hint("Enter this connecting code in Orvane on your Mac, on its Devices page.") +
      '<div class="code connect-code-shown">' + esc(state.code) + "</div>" +
      (state.demo === true ? hint("<strong>This code is real.</strong> It works until demo mode is turned off, " +
        "and anyone reading it off the recording can try to pair before then.", "warn-line") : "") +
      '<div class="actions center">' + btn("Copy code", "copy-code") + btn("New code", "new-code") +
      btn("Stop accepting", "stop-pairing") + pauseButton(state) + "</div></section>";
  }
  return '<section class="card conn-card" data-case="idle">' + cardHead("", "Not connected") +
    hint("Show your connecting code, then enter it on your Mac.") +
    '<div class="actions">' + btn("Open to Connect", "open-pairing", { primary: true }) + pauseButton(state) + "</div></section>";
}

function foldersCard(state) {
  const folders = list(state.folders);
  const names = folders.slice(0, 4).map((f) => esc(f && f.name)).join(", ");
  const more = folders.length > 4 ? " +" + (folders.length - 4) + " more" : "";
  return '<section class="card folders-card">' + cardHead("", plural(folders.length, "folder") + " shared",
    btn(icon("plus", 16) + "Add folder", "add-folder", { primary: folders.length === 0 })) +
    hint(folders.length ? names + more : "Add a folder to share with your Mac.") + "</section>";
}

const CLIP_HINTS = {
  on: "On — what you copy goes to your devices, and what they share arrives here.",
  paused: "Paused — nothing is sent or received. Your per-device choices are kept.",
  off: "Off — no device is chosen. Turn on to share what you copy with your devices.",
};
const CLIP_TAGS = { on: ["On", "ok"], paused: ["Paused", "warn"], off: ["Off", ""] };

function clipCard() {
  const word = clipWord();
  const [label, tone] = CLIP_TAGS[word];
  return '<section class="card clip-card">' +
    cardHead("", "Clipboard sharing", tag(label, tone) + toggle("clip-on", word === "on", "Clipboard sharing")) +
    hint(CLIP_HINTS[word]) + "</section>";
}

function activityCard(title, prefix) {
  return '<section class="card activity-card">' + cardHead("", title) +
    '<p class="live-line" id="' + prefix + '-live"></p>' +
    '<canvas class="spark" id="' + prefix + '-spark" height="70" aria-hidden="true"></canvas></section>';
}

function renderHome() {
  const s = STATE;
  let html = "";
  if (s.demo === true) html += demoBanner();
  if (s.update && typeof s.update === "object" && s.update.available === true) html += updateBanner(s);
  html += pendingCards(s);
  html += connectionCard(s);
  html += foldersCard(s);
  if (s.status && s.status.connected === true && homeDevice(s)) html += clipCard();
  html += activityCard("Activity", "home");
  $("screen-home").innerHTML = html;
  liveHome();
}

function liveHome() {
  const line = $("home-live");
  if (line) setText(line, liveLine(STATE.activity));
  const spark = $("home-spark");
  if (spark) drawSparkline(spark, 70);
}

function renderFolders() {
  const folders = list(STATE.folders).filter((f) => f && typeof f === "object");
  let body;
  if (!folders.length) {
    body = '<div class="empty">' + icon("folder", 28) + '<p class="empty-title">No folders shared yet.</p>' +
      hint("Add one below to share it with your Mac.") + "</div>";
  } else {
    body = '<ul class="folder-list">' + folders.map((f) =>
      '<li class="folder-row" data-folder="' + esc(f.id) + '">' + icon("folder") +
      '<div class="folder-text"><div class="folder-name">' + esc(f.name) + '</div><div class="folder-path mono">' +
      esc(f.path) + "</div></div>" + tag(f.rw === true ? "Read-write" : "Read-only", f.rw === true ? "ok" : "") +
      toggle("folder-rw", f.rw === true, "Allow your Mac to edit files in this folder", f.id, "Allow your Mac to edit files in this folder") +
      btn(icon("trash"), "remove-folder", { id: f.id, title: "Stop sharing this folder", cls: "icon-btn" }) +
      "</li>").join("") + "</ul>";
  }
  $("screen-folders").innerHTML = '<section class="card">' + body + "</section>" +
    '<div class="actions">' + btn("＋ Add folder…", "add-folder", { primary: true }) +
    btn("＋ Add folder (allow editing)", "add-folder-rw") + "</div>" +
    hint("Read-only folders can be browsed and copied from the Mac. “Allow editing” lets the Mac change files too. " +
      "Shared folders appear inside the Orvane drive on your Mac, in a folder named after this PC.", "foot-hint");
}

function deviceCard(d) {
  const on = d.connected === true;
  const paused = on && d.paused === true;
  const [headline, tagText, tone] = paused ? ["Paused on your Mac — link kept warm", "● Paused", "warn"]
    : on ? ["Connected", "● Connected", "ok"] : ["Not connected", "Offline", ""];
  const ip = typeof d.ip === "string" ? d.ip : "";
  const r = [["Where", esc((on ? (d.overLAN === true ? "Local network" : "Internet") : "Offline") + (ip ? " · " + ip : ""))]];
  if (on) r.push(["Path", d.relayed === true ? "Relayed (slower)" : "Direct"]);
  if (on && typeof d.transport === "string" && d.transport) r.push(["Connection", esc(d.transport)]);
  if (on) r.push(["Heartbeat", esc(beatAgo(d.lastBeat))]);
  if (typeof d.version === "string" && d.version) r.push(["App version", "Orvane " + esc(d.version)]);
  r.push(["Tunnel Code", typeof d.confirm === "string" && d.confirm ? esc(d.confirm) : "—", "mono"]);
  return '<section class="card device-card" data-device="' + esc(d.id) + '">' +
    '<div class="card-head">' + icon("monitor", 22) + '<div class="device-title"><h2 class="card-title">' + esc(deviceName(d)) +
    '</h2><div class="headline">' + headline + '</div></div><span class="spacer"></span>' + tag(tagText, tone) + "</div>" +
    rows(r) +
    '<div class="switch-row">' + toggle("clip-share", d.clipShare === true, "Share my clipboard with this Mac", d.id) +
    "<span>Share my clipboard with this Mac</span></div>" +
    '<div class="actions">' + (on ? btn("Disconnect", "disconnect", { id: d.id }) : btn("Reconnect", "reconnect", { primary: true })) +
    btn("Forget…", "forget", { id: d.id }) + "</div></section>";
}

function connectCard() {
  const c = STATE.connect && typeof STATE.connect === "object" ? STATE.connect : {};
  const busy = c.busy === true;
  const ready = pendingConnCode.length === CONNECTING_CODE_LEN;
  const status = busy ? "Connecting… this can take up to a minute."
    : typeof c.error === "string" && c.error ? c.error : ready ? "Ready to connect." : "";
  connFieldStamp = Math.max(Date.now(), connFieldStamp + 1);
  return '<section class="card connect-card">' + cardHead("", "Connect a device") +
    hint("Enter the connecting code shown in Orvane on your Mac (its Home screen), then Connect. This works even when " +
      "this device is on a mobile hotspot. It connects to Orvane, not to another Tarnel.") +
    '<div class="connect-row"><input id="connect-code" class="mono connect-field" type="text" name="qx-connect-code-' +
    connFieldStamp + '" value="' + esc(displayCode(pendingConnCode)) + '" placeholder="XXXX-XXXX-XXXX" autocomplete="off"' +
    ' autocapitalize="off" autocorrect="off" spellcheck="false" aria-label="Connecting code">' +
    btn(busy ? "Connecting…" : "Connect", "connect", { primary: true, elId: "connect-btn", disabled: busy || !ready }) + "</div>" +
    '<p class="hint connect-status" id="connect-status" role="status">' + esc(status) + "</p></section>";
}

function renderDevices() {
  const devices = list(STATE.devices).filter((d) => d && typeof d === "object");
  let html = pendingCards(STATE);
  if (!devices.length) {
    html += '<section class="card"><div class="empty">' + icon("monitor", 28) + '<p class="empty-title">No Mac paired yet.</p>' +
      hint("Open to Connect on Home and enter the code on your Mac, or enter your Mac’s code below.") + "</div></section>";
  } else {
    html += devices.map(deviceCard).join("");
    if (devices.some((d) => d.connected === true)) html += activityCard("Activity with this device", "dev");
  }
  html += connectCard();
  html += hint("The connection is direct and end-to-end encrypted: no server, no cloud. The Tunnel Code should match " +
    "the one on your Mac. Tarnel connects one device at a time.", "foot-hint");
  $("screen-devices").innerHTML = html;
  liveDevices();
}

function liveDevices() {
  const line = $("dev-live");
  if (line) setText(line, liveLine(STATE.activity));
  const spark = $("dev-spark");
  if (spark) drawSparkline(spark, 70);
}

// The small chart: the sparkline ring's rates, received filled in the
// accent colour and sent in the ok colour, over three quarter-height grid
// lines, scaled to the largest rate held.
// A canvas is drawn again only when what it shows changed: its size, its
// colours or its figures (the sparkline of a quiet link is the same picture
// second after second).
function drawSparkline(canvas, h) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 540;
  const css = getComputedStyle(canvas);
  const colour = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  const key = [w, h, ratio, colour("--border", ""), colour("--accent", ""), colour("--ok", ""),
    sparkRing.map((s) => num(s.i) + "/" + num(s.o)).join(",")].join(";");
  if (canvas.__drawn === key) return;
  canvas.__drawn = key;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  canvas.style.height = h + "px";
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.strokeStyle = colour("--border", "#E2E3E7");
  ctx.lineWidth = 1;
  for (const k of [1, 2, 3]) {
    const y = Math.round((h * k) / 4) + 0.5;
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(w, y);
    ctx.stroke();
  }
  if (sparkRing.length < 2) return;
  let max = 1;
  for (const s of sparkRing) max = Math.max(max, num(s.i), num(s.o));
  const x = (k) => (k / (SPARK_MAX - 1)) * w;
  const y = (v) => h - 6 - (num(v) / max) * (h - 16);
  const line = (key) => {
    ctx.beginPath();
    sparkRing.forEach((s, k) => (k ? ctx.lineTo(x(k), y(s[key])) : ctx.moveTo(x(k), y(s[key]))));
  };
  const accent = colour("--accent", "#0A84FF");
  line("i");
  ctx.lineTo(x(sparkRing.length - 1), h);
  ctx.lineTo(0, h);
  ctx.closePath();
  ctx.globalAlpha = 0.13;
  ctx.fillStyle = accent;
  ctx.fill();
  ctx.globalAlpha = 1;
  ctx.lineWidth = 1.6;
  ctx.lineJoin = "round";
  ctx.strokeStyle = accent;
  line("i");
  ctx.stroke();
  ctx.strokeStyle = colour("--ok", "#34C759");
  line("o");
  ctx.stroke();
}

// Actions. Each button and switch names its action in data-act; the ids it
// carries are the application's own, and anything else (the update's
// address) is read from the element as data.

function withToast(text) {
  return () => toast(text);
}

function onPause(el) {
  el.disabled = true;
  el.innerHTML = '<span class="spinner"></span>Working…';
  refresh(call("goTogglePause")).catch(ignore);
}

function connectNow() {
  const field = $("connect-code");
  const btnEl = $("connect-btn");
  const statusEl = $("connect-status");
  const typed = field && field.value ? field.value : pendingConnCode;
  const display = displayCode(typed);
  pendingConnCode = cleanCode(display);
  if (pendingConnCode.length < CONNECTING_CODE_LEN) {
    if (statusEl) statusEl.textContent = "Enter the full 12-character code shown on your Mac (XXXX-XXXX-XXXX).";
    return;
  }
  // The code is complete and sent: the field is left, so that the answer
  // and the pushes that follow render the outcome.
  if (field) {
    field.value = display;
    field.blur();
  }
  if (btnEl) {
    btnEl.disabled = true;
    btnEl.textContent = "Connecting…";
  }
  if (statusEl) statusEl.textContent = "Connecting… this can take up to a minute.";
  refresh(call("goConnectByCode", display)).catch((e) => {
    const b = $("connect-btn");
    const st = $("connect-status");
    if (st) st.textContent = e && e.message ? e.message : String(e);
    if (b) {
      b.textContent = "Connect";
      b.disabled = pendingConnCode.length !== CONNECTING_CODE_LEN;
    }
  });
}

function onConnectInput(field) {
  const value = field.value;
  const caret = field.selectionStart === null ? value.length : field.selectionStart;
  const before = (value.slice(0, caret).toUpperCase().match(/[A-Z0-9]/g) || []).length;
  const display = displayCode(value);
  if (display !== value) {
    field.value = display;
    const pos = caretAfter(display, before);
    field.setSelectionRange(pos, pos);
  }
  pendingConnCode = cleanCode(display);
  const b = $("connect-btn");
  const busy = !!(STATE.connect && STATE.connect.busy === true);
  if (b) b.disabled = busy || pendingConnCode.length !== CONNECTING_CODE_LEN;
  const st = $("connect-status");
  if (st) st.textContent = codeProgress(pendingConnCode);
}

const HFD_CLICKS = {
  "pause": onPause,
  "open-pairing": () => refresh(call("goOpenPairing", true)).catch(ignore),
  "stop-pairing": () => refresh(call("goOpenPairing", false)).catch(ignore),
  "copy-code": () => call("goCopyCode").then(withToast("Code copied — enter it on your Mac"), ignore),
  "new-code": () => refresh(call("goRotateCode")).then(withToast("New connecting code"), ignore),
  "add-folder": () => refresh(call("goAddFolder", false)).catch(ignore),
  "add-folder-rw": () => refresh(call("goAddFolder", true)).catch(ignore),
  "remove-folder": (el) => refresh(call("goRemoveFolder", el.dataset.id)).catch(ignore),
  "confirm": (el) => refresh(call("goConfirmPair", el.dataset.id)).then(withToast("Device confirmed"), ignore),
  "reject": (el) => refresh(call("goRejectPair", el.dataset.id)).then(withToast("Device rejected"), ignore),
  "disconnect": (el) => refresh(call("goDisconnect", el.dataset.id)).catch(ignore),
  "reconnect": () => refresh(call("goReconnect")).then(withToast("Reconnecting…"), ignore),
  "forget": (el) => refresh(call("goForget", el.dataset.id)).catch(ignore),
  "install": () => call("goInstallUpdate").catch(ignore),
  "get-update": (el) => call("goOpenURL", el.dataset.url || "").catch(ignore),
  "connect": connectNow,
  "demo-off": () => openDemoConfirm(false),
};

const HFD_CHANGES = {
  "clip-on": (el) => refresh(call("goSetClipOn", el.checked)).catch(ignore),
  "folder-rw": (el) => refresh(call("goSetFolderRW", el.dataset.id, el.checked)).catch(ignore),
  "clip-share": (el) => refresh(call("goSetClipShare", el.dataset.id, el.checked)).catch(ignore),
};

for (const id of ["screen-home", "screen-folders", "screen-devices"]) {
  const screen = $(id);
  screen.addEventListener("click", (e) => {
    const el = e.target.closest("button[data-act]");
    if (!el || el.disabled || !screen.contains(el)) return;
    const fn = HFD_CLICKS[el.dataset.act];
    if (fn) fn(el);
  });
  screen.addEventListener("change", (e) => {
    const el = e.target.closest("input[data-act]");
    const fn = el && HFD_CHANGES[el.dataset.act];
    if (fn) fn(el);
  });
}
$("screen-devices").addEventListener("input", (e) => {
  if (e.target.id === "connect-code") onConnectInput(e.target);
});
$("screen-devices").addEventListener("keydown", (e) => {
  if (e.target.id === "connect-code" && e.key === "Enter") {
    e.preventDefault();
    connectNow();
  }
});

SCREENS.home.render = renderHome;
SCREENS.home.live = liveHome;
SCREENS.home.enter = liveHome;
SCREENS.folders.render = renderFolders;
SCREENS.devices.render = renderDevices;
SCREENS.devices.live = liveDevices;
SCREENS.devices.enter = liveDevices;

// ===========================================================================
// Activity screen
// ===========================================================================

// The Activity screen: the live figures of one scope ("all" or a device id),
// three charts drawn from the scope's ring (or from the persisted samples of
// a picked day) and the activity log. The data steps are plain functions of
// their inputs; the drawing and the controls sit on top of them.

const ACT_RANGES = [[60, "1m"], [300, "5m"], [900, "15m"], [0, "All"]];
const ACT_LOG_MAX = 120;
const ACT_RX = "#0A84FF";
const ACT_TX = "#34C759";
const ACT_SCRAPS = "#AF52DE";
const ACT_FILES = "#FF9F0A";
const ACT_ZOOM_STEP = 1.2;
const ACT_MIN_FRACTION = 0.04;

let actRange = 60;
let actScope = "all";
let actDay = "";
let actDaySamples = [];
let actFetchSeq = 0;
// Shared by the charts: zoom (1 = the whole window), pan (the fraction of
// the data before the visible part), the hovered point of the throughput
// chart (an index into its drawn points, or null) and a drag in progress.
const actView = { zoom: 1, pan: 0, hover: null, drag: null };

function actResetView() {
  actView.zoom = 1;
  actView.pan = 0;
  actView.hover = null;
  actView.drag = null;
}

function actPad2(n) {
  return String(n).padStart(2, "0");
}

// Unix seconds as the local time of day, "HH:MM:SS".
function actClock(tSeconds) {
  const d = new Date(num(tSeconds) * 1000);
  return actPad2(d.getHours()) + ":" + actPad2(d.getMinutes()) + ":" + actPad2(d.getSeconds());
}

// Unix seconds as the local day, "YYYY-MM-DD", as a date field writes it.
function actLocalDay(tSeconds) {
  const d = new Date(num(tSeconds) * 1000);
  return String(d.getFullYear()).padStart(4, "0") + "-" + actPad2(d.getMonth() + 1) + "-" + actPad2(d.getDate());
}

// The first and last whole second of a local day ("YYYY-MM-DD"), or null
// for anything else. Built from the local clock's midnight and 23:59:59, so
// a day with a daylight-saving change has its true length.
function actDayBounds(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof day === "string" ? day : "");
  if (!m) return null;
  const y = Number(m[1]);
  const mo = Number(m[2]) - 1;
  const d = Number(m[3]);
  const from = new Date(y, mo, d, 0, 0, 0);
  const to = new Date(y, mo, d, 23, 59, 59);
  from.setFullYear(y);
  to.setFullYear(y);
  if (Number.isNaN(from.getTime())) return null;
  return [Math.floor(from.getTime() / 1000), Math.floor(to.getTime() / 1000)];
}

// The samples the charts show: the picked day's, or the ring's not older
// than the range (all of it for range 0). Times are page milliseconds.
function actWindow(ring, rangeSeconds, nowMs) {
  if (!Array.isArray(ring)) return [];
  if (!rangeSeconds) return ring.slice();
  const oldest = nowMs - rangeSeconds * 1000;
  return ring.filter((s) => s.t >= oldest);
}

// Running sums of the bytes moved: each sample adds its rate times the
// seconds since the one before (the first adds nothing).
function actCumulative(samples) {
  const out = [];
  let i = 0;
  let o = 0;
  for (let k = 0; k < samples.length; k++) {
    const s = samples[k];
    if (k > 0) {
      const dt = (s.t - samples[k - 1].t) / 1000;
      i += num(s.i) * dt;
      o += num(s.o) * dt;
    }
    out.push({ t: s.t, i, o });
  }
  return out;
}

// The part of the points the zoom and pan leave in view, never fewer than
// two (when there are two).
function actVisible(points, zoom, pan) {
  const n = points.length;
  if (n < 2 || !(zoom > 1)) return points.slice();
  let from = Math.max(0, Math.floor(pan * n));
  let to = Math.min(n, Math.ceil((pan + 1 / zoom) * n));
  if (to - from < 2) {
    to = Math.min(n, from + 2);
    from = Math.max(0, to - 2);
  }
  return points.slice(from, to);
}

function actInScope(ev, scope) {
  return scope === "all" || !ev.peer || ev.peer === scope;
}

// The received and sent events of the scope, of the picked day or within
// the range, counted into at most eleven buckets over their time span.
// Only buckets holding an event are returned, ordered by index.
function actBuckets(events, scope, day, rangeSeconds, nowSec) {
  const picked = (Array.isArray(events) ? events : []).filter((ev) => {
    if (!ev || (ev.kind !== "received" && ev.kind !== "sent") || !actInScope(ev, scope)) return false;
    if (day) return actLocalDay(ev.time) === day;
    return !rangeSeconds || num(ev.time) >= nowSec - rangeSeconds;
  });
  if (picked.length === 0) return [];
  let first = Infinity;
  let last = -Infinity;
  for (const ev of picked) {
    first = Math.min(first, num(ev.time));
    last = Math.max(last, num(ev.time));
  }
  const width = Math.max(Math.max(last - first, 1) / 10, 1);
  const byIndex = new Map();
  for (const ev of picked) {
    const index = Math.floor((num(ev.time) - first) / width);
    let b = byIndex.get(index);
    if (!b) byIndex.set(index, (b = { index, t: first + index * width, scraps: 0, files: 0 }));
    if (ev.category === "files") b.files += ev.fileCount === undefined ? 1 : num(ev.fileCount);
    else b.scraps += 1;
  }
  return [...byIndex.values()].sort((a, b) => a.index - b.index);
}

// At most budget points: groups of ceil(n / budget) consecutive points, each
// stamped with its middle point's time and carrying the group's largest in
// and out, so short peaks survive.
function actDownsample(points, budget) {
  const n = points.length;
  if (n <= budget) return points.slice();
  const size = Math.ceil(n / budget);
  const out = [];
  for (let k = 0; k < n; k += size) {
    const group = points.slice(k, k + size);
    let i = -Infinity;
    let o = -Infinity;
    for (const p of group) {
      i = Math.max(i, num(p.i));
      o = Math.max(o, num(p.o));
    }
    out.push({ t: group[Math.floor(group.length / 2)].t, i, o });
  }
  return out;
}

// A value rounded up to 1, 2, 5 or 10 times its power of ten; 1 for 0 or less.
function actAxisMax(v) {
  if (!(v > 0)) return 1;
  let p = Math.pow(10, Math.floor(Math.log10(v)));
  if (p * 10 <= v) p *= 10;
  if (p > v) p /= 10;
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// The log's events: the scope's, the picked day's, those matching the
// filter (text, name and time of day, in lower case), newest first.
function actLogEvents(events, scope, day, filter) {
  const needle = String(filter || "").trim().toLowerCase();
  return (Array.isArray(events) ? events : []).filter((ev) => {
    if (!ev || !actInScope(ev, scope)) return false;
    if (day && actLocalDay(ev.time) !== day) return false;
    if (!needle) return true;
    const hay = [ev.text, ev.name, actClock(ev.time)].map((x) => (x === undefined || x === null ? "" : String(x))).join(" ");
    return hay.toLowerCase().includes(needle);
  });
}

function actCountLabel(n) {
  if (n === 0) return "";
  return n + (n === 1 ? " event" : " events") + (n > ACT_LOG_MAX ? " · showing " + ACT_LOG_MAX : "");
}

// Zooming about the cursor (its fraction of the plot, 0 to 1): the data
// under the cursor stays under it. deltaY < 0 is a wheel turned away from
// the user and zooms in.
function actZoomed(view, cursor, deltaY) {
  const c = Math.min(1, Math.max(0, cursor));
  const shown = 1 / view.zoom;
  const under = view.pan + c * shown;
  const next = Math.min(1, Math.max(ACT_MIN_FRACTION, deltaY < 0 ? shown / ACT_ZOOM_STEP : shown * ACT_ZOOM_STEP));
  const pan = Math.min(1 - next, Math.max(0, under - c * next));
  return { zoom: 1 / next, pan };
}

// Panning by a drag of dx over a plot of the given width: to the right
// shows earlier data.
function actPanned(startPan, zoom, dx, plotWidth) {
  const shown = 1 / zoom;
  return Math.min(1 - shown, Math.max(0, startPan - (dx / plotWidth) * shown));
}

// --- the scope's figures -----------------------------------------------------

function actDevices() {
  return Array.isArray(STATE.devices) ? STATE.devices : [];
}

function actDevice(id) {
  return actDevices().find((d) => d && d.id === id) || null;
}

function actFigures() {
  if (actScope !== "all") {
    const d = actDevice(actScope) || {};
    return { rateIn: num(d.rateIn), rateOut: num(d.rateOut), totalIn: num(d.totalIn), totalOut: num(d.totalOut) };
  }
  const a = STATE.activity || {};
  return { rateIn: num(a.rateIn), rateOut: num(a.rateOut), totalIn: num(a.totalIn), totalOut: num(a.totalOut) };
}

// --- layout ----------------------------------------------------------------

function actBuild() {
  const root = $("screen-activity");
  if ($("act-scope")) return;
  const ranges = ACT_RANGES.map(([s, label]) =>
    '<button type="button" class="act-range" data-range="' + s + '" aria-pressed="false">' + label + "</button>").join("");
  root.innerHTML =
    '<div class="act">' +
    '<div class="act-toolbar">' +
    '<label class="act-field"><span>Show</span><select id="act-scope"></select></label>' +
    '<label class="act-field"><span>Date</span><input id="act-date" type="date"></label>' +
    '<button type="button" id="act-live" class="act-live" title="Back to live" hidden>Live</button>' +
    '<span class="spacer"></span>' +
    '<div class="act-seg" role="group" aria-label="Range">' + ranges + "</div>" +
    "</div>" +
    '<div class="card act-status" id="act-status">' +
    '<div class="act-status-head"><span id="act-dot" class="act-dot off"></span>' +
    '<div><div id="act-name" class="act-name"></div><div id="act-headline" class="act-headline"></div></div></div>' +
    '<div class="act-figures">' +
    '<div><div id="act-rin" class="act-fig"></div><div class="act-cap">receiving</div></div>' +
    '<div><div id="act-rout" class="act-fig"></div><div class="act-cap">sending</div></div>' +
    "</div>" +
    '<div id="act-life" class="act-life"></div>' +
    "</div>" +
    '<div class="card act-chart">' +
    '<div class="act-chart-head"><h3>Throughput</h3>' +
    '<span class="act-legend"><span class="act-key" style="background:' + ACT_RX + '"></span>Received' +
    '<span class="act-key" style="background:' + ACT_TX + '"></span>Sent</span>' +
    '<span class="spacer"></span><span id="act-tp-read" class="act-read"></span></div>' +
    '<canvas id="act-tp" class="act-canvas" data-h="150" style="height:150px"></canvas>' +
    '<div class="act-hint">Scroll to zoom · drag to pan when zoomed</div>' +
    "</div>" +
    '<div class="card act-chart">' +
    '<div class="act-chart-head"><h3>Total transferred</h3><span class="act-note">cumulative over this window</span>' +
    '<span class="spacer"></span><span id="act-cum-read" class="act-read"></span></div>' +
    '<canvas id="act-cum" class="act-canvas" data-h="138" style="height:138px"></canvas>' +
    "</div>" +
    '<div class="card act-chart">' +
    '<div class="act-chart-head"><h3>Items transferred</h3>' +
    '<span class="act-legend"><span class="act-key" style="background:' + ACT_SCRAPS + '"></span>Scraps' +
    '<span class="act-key" style="background:' + ACT_FILES + '"></span>Files</span>' +
    '<span class="spacer"></span><span id="act-items-read" class="act-read"></span></div>' +
    '<canvas id="act-items" class="act-canvas" data-h="130" style="height:130px"></canvas>' +
    "</div>" +
    '<div class="card act-logcard">' +
    '<div class="act-chart-head"><h3>Activity log</h3>' +
    '<input id="act-filter" class="act-filter" type="search" placeholder="Filter by name, file, time…" aria-label="Filter by name, file, time…">' +
    '<span class="spacer"></span><span id="act-count" class="act-read"></span></div>' +
    '<div id="act-log" class="act-log"></div>' +
    "</div>" +
    "</div>";
  actWire();
}

function actWire() {
  for (const b of document.querySelectorAll("#screen-activity .act-range")) {
    b.addEventListener("click", () => {
      actRange = Number(b.dataset.range);
      actResetView();
      actMarkRange();
      if (!actDay) actRender();
    });
  }
  $("act-scope").addEventListener("change", (e) => {
    actScope = e.target.value;
    actResetView();
    if (actDay) actFetch();
    else actRender();
  });
  $("act-date").addEventListener("change", (e) => {
    actDay = e.target.value || "";
    actDaySamples = [];
    actResetView();
    if (actDay) actFetch();
    else actRender();
  });
  $("act-live").addEventListener("click", () => {
    actDay = "";
    actDaySamples = [];
    actFetchSeq++;
    actResetView();
    $("act-date").value = "";
    actRender();
  });
  $("act-filter").addEventListener("input", actRenderLog);

  const tp = $("act-tp");
  // The hovered point: the one nearest the cursor along the plot, clamped
  // to the data.
  const hoverAt = (clientX) => {
    const plot = tp.__plot;
    if (actView.drag || !plot || plot.points.length === 0) return;
    const frac = (clientX - tp.getBoundingClientRect().left - plot.left) / plot.width;
    const n = plot.points.length;
    const index = Math.min(n - 1, Math.max(0, Math.round(frac * (n - 1))));
    if (index !== actView.hover) {
      actView.hover = index;
      actDrawCharts();
    }
  };
  tp.addEventListener("pointermove", (e) => hoverAt(e.clientX));
  tp.addEventListener("pointerleave", () => {
    if (actView.hover === null) return;
    actView.hover = null;
    actDrawCharts();
  });
  for (const canvas of [tp, $("act-cum")]) {
    canvas.addEventListener("wheel", (e) => {
      e.preventDefault();
      const plot = canvas.__plot;
      if (!plot) return;
      const cursor = (e.clientX - canvas.getBoundingClientRect().left - plot.left) / plot.width;
      const next = actZoomed(actView, cursor, e.deltaY);
      actView.zoom = next.zoom;
      actView.pan = next.pan;
      actDrawCharts();
      if (canvas === tp) hoverAt(e.clientX);
    }, { passive: false });
    canvas.addEventListener("pointerdown", (e) => {
      if (!(actView.zoom > 1) || !canvas.__plot) return;
      actView.drag = { x: e.clientX, pan: actView.pan, width: canvas.__plot.width };
      actView.hover = null;
      actDrawCharts();
    });
  }
  window.addEventListener("pointermove", (e) => {
    const drag = actView.drag;
    if (!drag) return;
    actView.pan = actPanned(drag.pan, actView.zoom, e.clientX - drag.x, drag.width);
    actDrawCharts();
  });
  window.addEventListener("pointerup", () => { actView.drag = null; });
}

function actMarkRange() {
  for (const b of document.querySelectorAll("#screen-activity .act-range")) {
    const on = Number(b.dataset.range) === actRange;
    b.classList.toggle("active", on);
    b.setAttribute("aria-pressed", on ? "true" : "false");
    b.disabled = !!actDay;
  }
}

// --- the fetch of a picked day ----------------------------------------------

function actFetch() {
  const bounds = actDayBounds(actDay);
  const seq = ++actFetchSeq;
  actDaySamples = [];
  actRender();
  if (!bounds) return Promise.resolve();
  return call("goActivityHistory", actScope, bounds[0], bounds[1])
    .then((answer) => (Array.isArray(answer) ? answer : []), () => [])
    .then((samples) => {
      // An answer overtaken by a later pick, or by "Live", is dropped.
      if (seq !== actFetchSeq) return;
      actDaySamples = samples
        .filter((s) => s && typeof s === "object")
        .map((s) => ({ t: num(s.t) * 1000, i: num(s.i), o: num(s.o) }));
      actRender();
    });
}

// --- rendering ---------------------------------------------------------------

function actRender() {
  actBuild();
  const select = $("act-scope");
  const devices = actDevices().filter((d) => d && typeof d.id === "string");
  if (actScope !== "all" && !devices.some((d) => d.id === actScope)) actScope = "all";
  select.innerHTML = '<option value="all">All devices</option>' + devices.map((d) =>
    '<option value="' + esc(d.id) + '">' + esc(d.name || d.id) + "</option>").join("");
  select.value = actScope;

  const date = $("act-date");
  const start = num(STATE.historyStart);
  if (start) date.min = actLocalDay(start);
  else date.removeAttribute("min");
  date.max = actLocalDay(nowSeconds());
  if (date.value !== actDay) date.value = actDay;
  $("act-live").hidden = !actDay;
  actMarkRange();

  actRenderCard();
  actDrawCharts();
  actRenderLog();
}

function actLive() {
  if (actDay || !$("act-scope")) return;
  actRenderFigures();
  actDrawCharts();
  actRenderLog();
}

function actRenderFigures() {
  const f = actFigures();
  setText($("act-rin"), rate(f.rateIn));
  setText($("act-rout"), rate(f.rateOut));
  $("act-dot").classList.toggle("moving", f.rateIn > 1024 || f.rateOut > 1024);
}

function actRenderCard() {
  const f = actFigures();
  let tone;
  let name;
  let headline;
  let version = "";
  if (actScope !== "all") {
    const d = actDevice(actScope) || {};
    name = d.name || d.id || "";
    if (d.connected === true) {
      tone = d.paused === true ? "warn" : "ok";
      headline = (d.paused === true ? "Paused — link warm" : "Connected") + " · " + beatAgo(d.lastBeat);
    } else {
      tone = "off";
      headline = "Offline";
    }
    version = typeof d.version === "string" ? d.version : "";
  } else {
    const n = actDevices().filter((d) => d && d.connected === true).length;
    tone = n > 0 ? "ok" : "off";
    name = "All devices";
    headline = n > 0 ? n + (n === 1 ? " device" : " devices") + " connected" : "No device connected";
    if (STATE._beat) headline += " · " + STATE._beat;
  }
  $("act-dot").className = "act-dot " + tone;
  $("act-name").textContent = name;
  $("act-headline").textContent = headline;
  const item = (value, caption) =>
    '<span class="act-life-item"><span class="act-life-value">' + esc(value) + '</span> <span class="act-cap">' + caption + "</span></span>";
  $("act-life").innerHTML = item(human(f.totalIn), "lifetime received") + item(human(f.totalOut), "lifetime sent") +
    (version ? item("v" + version, "app version") : "");
  actRenderFigures();
}

// --- charts -----------------------------------------------------------------

function actColour(token, fallback) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(token).trim();
  return v || fallback;
}

// Sizes a canvas to its element (540 px wide when unknown) at the display's
// pixel ratio and answers its context in CSS pixels.
function actSurface(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 540;
  const h = canvas.clientHeight || Number(canvas.dataset.h) || 150;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.font = "10px " + (getComputedStyle(document.body).fontFamily || "sans-serif");
  return { ctx, w, h };
}

// The five grid lines and their labels; a label that format() answers
// empty for is left out.
function actGrid(ctx, pad, w, h, max, format) {
  const plotW = Math.max(10, w - pad.left - pad.right);
  const plotH = h - pad.top - pad.bottom;
  ctx.strokeStyle = actColour("--border", "#E2E3E7");
  ctx.fillStyle = actColour("--text-3", "#9A9AA0");
  ctx.lineWidth = 1;
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  for (let k = 0; k <= 4; k++) {
    const y = pad.top + plotH - (plotH * k) / 4;
    ctx.beginPath();
    ctx.moveTo(pad.left, y);
    ctx.lineTo(pad.left + plotW, y);
    ctx.stroke();
    const label = format((max * k) / 4);
    if (label) ctx.fillText(label, pad.left - 6, y);
  }
  return { plotW, plotH };
}

function actMessage(ctx, pad, plotW, plotH, text) {
  ctx.fillStyle = actColour("--text-3", "#9A9AA0");
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, pad.left + plotW / 2, pad.top + plotH / 2);
}

// Distinct indices round((n - 1) × k ÷ parts), k = 0..parts.
function actLabelIndices(n, parts) {
  const seen = [];
  for (let k = 0; k <= parts; k++) {
    const i = Math.round(((n - 1) * k) / parts);
    if (!seen.includes(i)) seen.push(i);
  }
  return seen;
}

// A time label centred under x, moved inwards where it would leave the canvas.
function actTimeLabel(ctx, text, x, w, h) {
  const half = ctx.measureText(text).width / 2;
  ctx.fillText(text, Math.min(w - half, Math.max(half, x)), h - 6);
}

function actLineChart(canvas, series, format, hover) {
  const pad = { left: 60, right: 10, top: 8, bottom: 20 };
  const { ctx, w, h } = actSurface(canvas);
  const budgetW = Math.max(10, w - pad.left - pad.right);
  const points = actDownsample(series, Math.max(2, Math.floor(budgetW / 3)));
  canvas.__plot = { points, left: pad.left, width: budgetW };
  let top = 0;
  for (const p of points) top = Math.max(top, p.i, p.o);
  const max = actAxisMax(top);
  // Bytes are whole: a line between two byte counts (a quarter of an axis of
  // 1, 2, 5 or 50 B) stays unlabelled rather than rounded to its neighbour.
  const { plotW, plotH } = actGrid(ctx, pad, w, h, max, (v) => (Number.isInteger(v) ? format(v) : ""));
  if (points.length < 2) {
    actMessage(ctx, pad, plotW, plotH, actDay ? "No data for this day" : "Waiting for traffic…");
    return points;
  }
  const n = points.length;
  const x = (k) => pad.left + (plotW * k) / (n - 1);
  const y = (v) => pad.top + plotH - (plotH * v) / max;
  ctx.fillStyle = actColour("--text-3", "#9A9AA0");
  ctx.textAlign = "center";
  ctx.textBaseline = "alphabetic";
  for (const k of actLabelIndices(n, 4)) actTimeLabel(ctx, actClock(points[k].t / 1000), x(k), w, h);

  ctx.lineWidth = 2;
  ctx.lineJoin = "round";
  ctx.beginPath();
  ctx.moveTo(x(0), y(points[0].i));
  for (let k = 1; k < n; k++) ctx.lineTo(x(k), y(points[k].i));
  ctx.lineTo(x(n - 1), pad.top + plotH);
  ctx.lineTo(x(0), pad.top + plotH);
  ctx.closePath();
  ctx.fillStyle = ACT_RX + "22";
  ctx.fill();
  for (const [key, colour] of [["o", ACT_TX], ["i", ACT_RX]]) {
    ctx.strokeStyle = colour;
    ctx.beginPath();
    ctx.moveTo(x(0), y(points[0][key]));
    for (let k = 1; k < n; k++) ctx.lineTo(x(k), y(points[k][key]));
    ctx.stroke();
  }
  if (hover !== null && hover !== undefined && hover < n) {
    const hx = x(hover);
    ctx.save();
    ctx.setLineDash([4, 3]);
    ctx.lineWidth = 1;
    ctx.strokeStyle = actColour("--text-3", "#9A9AA0");
    ctx.beginPath();
    ctx.moveTo(hx, pad.top);
    ctx.lineTo(hx, pad.top + plotH);
    ctx.stroke();
    ctx.restore();
    for (const [key, colour] of [["i", ACT_RX], ["o", ACT_TX]]) {
      ctx.fillStyle = colour;
      ctx.beginPath();
      ctx.arc(hx, y(points[hover][key]), 3.2, 0, Math.PI * 2);
      ctx.fill();
    }
  }
  return points;
}

function actBarChart(canvas, buckets) {
  const pad = { left: 30, right: 10, top: 8, bottom: 20 };
  const { ctx, w, h } = actSurface(canvas);
  let top = 0;
  for (const b of buckets) top = Math.max(top, b.scraps + b.files);
  const max = Math.max(1, Math.ceil(top));
  // Counts are whole: a line between two of them stays unlabelled.
  const { plotW, plotH } = actGrid(ctx, pad, w, h, max, (v) => (Number.isInteger(v) ? String(v) : ""));
  if (buckets.length === 0) {
    actMessage(ctx, pad, plotW, plotH, "No transfers in this window yet.");
    return;
  }
  const slot = plotW / buckets.length;
  const barW = Math.max(3, Math.min(28, slot * 0.7));
  const base = pad.top + plotH;
  buckets.forEach((b, k) => {
    const cx = pad.left + slot * (k + 0.5);
    const hs = (plotH * b.scraps) / max;
    const hf = (plotH * b.files) / max;
    ctx.fillStyle = ACT_SCRAPS;
    ctx.fillRect(cx - barW / 2, base - hs, barW, hs);
    ctx.fillStyle = ACT_FILES;
    ctx.fillRect(cx - barW / 2, base - hs - hf, barW, hf);
  });
  ctx.fillStyle = actColour("--text-3", "#9A9AA0");
  ctx.textAlign = "center";
  ctx.textBaseline = "alphabetic";
  for (const k of actLabelIndices(buckets.length, 3)) actTimeLabel(ctx, actClock(buckets[k].t), pad.left + slot * (k + 0.5), w, h);
}

// Whether a chart shows something new: its size, the theme's colours, the
// day or live view and parts (its points, the hover). A chart is drawn again
// only then, so a quiet second leaves the bar chart as it is.
function actChanged(canvas, parts) {
  const key = [canvas.clientWidth, canvas.clientHeight, window.devicePixelRatio || 1, actColour("--border", ""),
    actColour("--text-3", ""), actDay, ...parts].join(";");
  if (canvas.__drawn === key) return false;
  canvas.__drawn = key;
  return true;
}

function actLineKey(points) {
  return points.map((p) => p.t + "/" + p.i + "/" + p.o).join(",");
}

function actDrawCharts() {
  if (!$("act-tp")) return;
  const now = Date.now();
  const windowed = actDay ? actDaySamples : actWindow(actRings[actScope] || [], actRange, now);
  const visible = actVisible(windowed, actView.zoom, actView.pan);
  const cumulative = actVisible(actCumulative(windowed), actView.zoom, actView.pan);

  const tp = $("act-tp");
  const drawn = actChanged(tp, [actView.hover, actLineKey(visible)]) || !tp.__plot
    ? actLineChart(tp, visible, rate, actView.hover) : tp.__plot.points;
  if (actView.hover !== null && actView.hover >= drawn.length) actView.hover = drawn.length ? drawn.length - 1 : null;
  const hovered = actView.hover === null ? null : drawn[actView.hover];
  if (hovered) {
    setText($("act-tp-read"), "↓ " + rate(hovered.i) + " · ↑ " + rate(hovered.o) + " · " +
      Math.round((now - hovered.t) / 1000) + "s ago");
  } else {
    const f = actFigures();
    setText($("act-tp-read"), "now ↓ " + rate(f.rateIn) + " · ↑ " + rate(f.rateOut));
  }

  const cumCanvas = $("act-cum");
  const cum = actChanged(cumCanvas, [actLineKey(cumulative)]) || !cumCanvas.__plot
    ? actLineChart(cumCanvas, cumulative, human, null) : cumCanvas.__plot.points;
  const last = cum.length ? cum[cum.length - 1] : null;
  setText($("act-cum-read"), last ? "↓ " + human(last.i) + " · ↑ " + human(last.o) : "");

  const buckets = actBuckets(STATE.events, actScope, actDay, actRange, now / 1000);
  const items = $("act-items");
  if (actChanged(items, [buckets.map((b) => b.t + "/" + b.scraps + "/" + b.files).join(",")])) actBarChart(items, buckets);
  let scraps = 0;
  let files = 0;
  for (const b of buckets) {
    scraps += b.scraps;
    files += b.files;
  }
  setText($("act-items-read"), scraps + " scraps · " + files + " files");
}

// --- the log -------------------------------------------------------------------

const ACT_SYMBOLS = {
  received: ["↓", "accent"],
  sent: ["↑", "ok"],
  connected: ["●", "ok"],
  disconnected: ["○", "warn"],
  paused: ["❚❚", "warn"],
  resumed: ["▶", "accent"],
};

function actRenderLog() {
  const list = $("act-log");
  if (!list) return;
  const filter = $("act-filter").value;
  const events = actLogEvents(STATE.events, actScope, actDay, filter);
  setText($("act-count"), actCountLabel(events.length));
  // The rows are written only when they changed (a quiet second changes none).
  const write = (html) => {
    if (list.__html !== html) list.innerHTML = list.__html = html;
  };
  if (events.length === 0) {
    write('<div class="act-empty">' +
      (filter.trim() ? "No matching events." : "No activity yet. Transfers, connections, and pauses appear here.") + "</div>");
    return;
  }
  write(events.slice(0, ACT_LOG_MAX).map((ev) => {
    const own = Object.prototype.hasOwnProperty.call(ACT_SYMBOLS, ev.kind) ? ACT_SYMBOLS[ev.kind] : ["·", "plain"];
    const who = ev.name && ev.peer ? '<span class="act-who"> — ' + esc(ev.name) + "</span>" : "";
    return '<div class="act-row"><span class="act-sym ' + own[1] + '" aria-hidden="true">' + own[0] + "</span>" +
      '<span class="act-text">' + esc(ev.text) + who + "</span>" +
      '<span class="act-time">' + actClock(ev.time) + "</span></div>";
  }).join(""));
}

SCREENS.activity.render = actRender;
SCREENS.activity.live = actLive;
SCREENS.activity.enter = actRender;

// ===========================================================================
// Junk Yard, Settings and Help screens
// ===========================================================================

// The vendor's host, written in by the build (the embedded copy of this file
// holds the configured host in place of the marker).
const VENDOR_HOST = "@TARNEL_VENDOR_HOST@";
const VENDOR_SITE = "https://" + VENDOR_HOST + "/";
const VENDOR_MAIL = "support" + "@" + VENDOR_HOST;

// The Legal panel, once its script defines it.
function openLegal() {
  if (typeof window.qxShowLegal === "function") window.qxShowLegal();
}

function openAddress(address) {
  call("goOpenURL", address).catch(ignore);
}

function settingsNow() {
  return STATE.settings && typeof STATE.settings === "object" ? STATE.settings : {};
}

// A switch: a checkbox drawn as a sliding toggle, with an optional label.
function switchHTML(id, label, extra = "") {
  return '<label class="switch"' + extra + '><input type="checkbox" role="switch" id="' + id + '">' +
    '<span class="switch-track" aria-hidden="true"></span>' +
    (label ? '<span class="switch-label" id="' + id + '-label">' + label + "</span>" : "") + "</label>";
}

// Fills a <select> with [value, label] choices. A stored value that is not
// among them gets a choice of its own, so saving another control never
// replaces it behind the user's back.
function fillChoices(select, choices, value, keptLabel) {
  const v = String(value);
  const all = choices.slice();
  if (!all.some(([c]) => c === v)) all.push([v, keptLabel(v)]);
  select.innerHTML = all.map(([c, l]) => '<option value="' + esc(c) + '">' + esc(l) + "</option>").join("");
  select.value = v;
}

// ---------------------------------------------------------------------------
// Junk Yard
// ---------------------------------------------------------------------------

let junkSource = "";
let junkClickTimer = 0;
let previewId = "";

const JUNK_CAPTURE_TIP = "Clipboard capturing. When off, nothing you copy is saved to the Junk Yard.";
const JUNK_SHARE_TIP = "Clipboard sharing. When off, nothing you copy is sent to any connected device, regardless of each device's switch.";

function junkRows() {
  return Array.isArray(STATE.junk) ? STATE.junk.filter((r) => r && typeof r === "object") : [];
}

function str(v) {
  return typeof v === "string" ? v : "";
}

// The expiry label of a scrap expiring at `expires` (Unix seconds).
function expiryText(expires, now = nowSeconds()) {
  const at = num(expires);
  if (!at) return "";
  const left = at - now;
  if (left <= 0) return "expired";
  if (left > 365 * 86400) return "kept";
  if (left < 3600) return Math.ceil(left / 60) + "m left";
  if (left < 86400) return Math.floor(left / 3600) + "h left";
  return Math.floor(left / 86400) + "d left";
}

// The rows shown for a source ("" for any) and a search text.
function junkMatches(rows, source, search) {
  const q = String(search || "").trim().toLowerCase();
  return rows.filter((r) => {
    if (source && str(r.origin) !== source) return false;
    if (!q) return true;
    return str(r.preview).toLowerCase().includes(q) || str(r.origin).toLowerCase().includes(q);
  });
}

// Only the pictures the application makes (data URIs) are shown; nothing is
// ever fetched for a thumbnail.
function thumbSrc(v) {
  return typeof v === "string" && v.startsWith("data:image/") ? v : "";
}

function buildJunk() {
  const screen = $("screen-junk");
  screen.innerHTML =
    '<div class="junk-bar">' +
    '<input id="junk-search" class="field" type="search" placeholder="Search scraps…" aria-label="Search scraps">' +
    '<select id="junk-source" class="field" aria-label="Source"></select>' +
    switchHTML("junk-capture", "Capturing", ' title="' + esc(JUNK_CAPTURE_TIP) + '"') +
    '<span class="junk-sep" aria-hidden="true"></span>' +
    switchHTML("junk-share", "Sharing", ' title="' + esc(JUNK_SHARE_TIP) + '"') +
    '<span class="spacer"></span>' +
    '<button id="junk-clear" class="btn btn-small btn-danger" type="button">Clear all</button>' +
    "</div>" +
    '<div id="junk-grid"></div>' +
    '<p class="hint">Click a scrap to copy it, double-click to preview it, right-click to delete it. ' +
    "Everything you copy on this PC lands here, together with what your Mac shares. " +
    "With “Share my clipboard” on, what you copy also reaches your Mac’s Junk Yard. " +
    "Scraps expire on their own.</p>";
  $("junk-search").addEventListener("input", renderJunkGrid);
  $("junk-source").addEventListener("change", (e) => {
    junkSource = e.target.value;
    renderJunkGrid();
  });
  $("junk-capture").addEventListener("change", (e) => flipSetting("captureOff", !e.target.checked));
  $("junk-share").addEventListener("change", (e) => flipSetting("shareOff", !e.target.checked));
  $("junk-clear").addEventListener("click", () => refresh(call("goJunkClear")).catch(ignore));

  const grid = $("junk-grid");
  grid.addEventListener("click", onScrapClick);
  grid.addEventListener("dblclick", onScrapDblClick);
  grid.addEventListener("contextmenu", onScrapContext);
}

// The toolbar switches send the whole settings object they were shown from,
// with only their own key changed.
function flipSetting(key, value) {
  const s = Object.assign({}, settingsNow());
  s[key] = value;
  refresh(call("goSetSettings", s)).catch(() => renderJunk());
}

function renderJunk() {
  if (!$("junk-grid")) buildJunk();
  const rows = junkRows();
  const origins = [...new Set(rows.map((r) => str(r.origin)).filter((o) => o))].sort();
  if (!origins.includes(junkSource)) junkSource = "";
  const source = $("junk-source");
  source.innerHTML = '<option value="">All sources</option>' +
    origins.map((o) => '<option value="' + esc(o) + '">' + esc(o) + "</option>").join("");
  source.value = junkSource;

  const s = settingsNow();
  const capture = s.captureOff !== true;
  const share = s.shareOff !== true;
  $("junk-capture").checked = capture;
  $("junk-capture-label").textContent = capture ? "Capturing" : "Capture off";
  $("junk-share").checked = share;
  $("junk-share-label").textContent = share ? "Sharing" : "Share off";
  renderJunkGrid();
}

function scrapDots(xfer) {
  const lit = (on) => (on ? " lit" : "");
  return '<span class="scrap-dots" title="Tarnel transfer">' +
    '<span class="xd xd-red' + lit(xfer === "failed" || xfer === "shadow") + '"></span>' +
    '<span class="xd xd-yellow' + lit(xfer === "sending") + '"></span>' +
    '<span class="xd xd-green' + lit(xfer === "sent") + '"></span></span>';
}

function scrapCard(r) {
  const kind = str(r.kind);
  const xfer = str(r.xfer);
  const shadow = xfer === "shadow";
  const tip = shadow ? "Click to receive this large file" : "Click to copy · double-click to preview · right-click to delete";
  const pic = thumbSrc(r.thumb);
  const mono = kind === "text" ? "" : " mono";
  let body;
  if (pic) {
    // The picture's address is set on the element afterwards (renderJunkGrid),
    // never parsed as markup: thumbnails are large.
    body = '<img class="scrap-thumb" alt="" decoding="async" loading="lazy">' +
      (kind === "files" ? '<div class="scrap-names mono">' + esc(r.preview) + "</div>" : "");
  } else {
    body = '<div class="scrap-text' + mono + '">' + esc(r.preview) + "</div>";
  }
  const id = esc(r.id);
  return '<div class="scrap" data-id="' + id + '" title="' + esc(tip) + '">' +
    '<div class="scrap-top">' + (icon(kind, 16) || icon("text", 16)) +
    '<span class="scrap-origin">' + esc(r.origin) + "</span>" +
    (xfer ? scrapDots(xfer) : "") +
    '<span class="scrap-exp" data-expires="' + esc(num(r.expires)) + '"></span></div>' +
    '<div class="scrap-body">' + body + "</div>" +
    (shadow ? '<div class="scrap-shadow">⬇ Large file — click to receive</div>' : "") +
    '<div class="scrap-actions">' +
    '<button class="icon-btn" type="button" data-act="copy" title="Copy" aria-label="Copy">' + icon("copy", 16) + "</button>" +
    '<button class="icon-btn" type="button" data-act="preview" title="Preview" aria-label="Preview">' + icon("eye", 16) + "</button>" +
    '<button class="icon-btn icon-btn-danger" type="button" data-act="delete" title="Delete" aria-label="Delete">' + icon("trash", 16) + "</button>" +
    "</div></div>";
}

// The cards as last made, by scrap id: each with the markup it was made from,
// its picture and its image element. A render keeps a card whose markup and
// picture are both unchanged, and a card made anew keeps the image element of
// a picture that is the same, so no picture is decoded again.
let junkCards = new Map();

// The card for row r: the kept one, or one made from its markup (its image
// element kept when the picture is unchanged; a new one otherwise gets its
// address set on the element, never parsed as markup: thumbnails are large).
function junkCard(r, was) {
  const html = scrapCard(r);
  const pic = thumbSrc(r.thumb);
  if (was && was.html === html && was.pic === pic) {
    // The new push's text in place of the old: the old state's pictures
    // are not held on to, and the next render of this state compares at once.
    was.pic = pic;
    return was;
  }
  const tpl = document.createElement("template");
  tpl.innerHTML = html;
  const el = tpl.content.firstElementChild;
  let img = el.querySelector(".scrap-thumb");
  if (img) {
    if (was && was.img && was.pic === pic) {
      img.replaceWith(was.img);
      img = was.img;
    } else {
      img.src = pic;
    }
  }
  return { html, pic, el, img };
}

function renderJunkGrid() {
  const grid = $("junk-grid");
  const rows = junkRows();
  const shown = junkMatches(rows, junkSource, $("junk-search").value);
  if (rows.length === 0 || shown.length === 0) {
    if (rows.length === 0) junkCards = new Map();
    grid.className = "";
    grid.innerHTML = rows.length === 0
      ? '<div class="card empty"><div class="empty-title">Nothing here yet.</div>' +
        '<div class="empty-text">Copy something on this PC, or share from your Mac.</div></div>'
      : '<div class="card empty"><div class="empty-title">No scraps match your search.</div></div>';
    return;
  }
  grid.className = "scrap-grid";
  // The cards of rows a search hides are kept for when it is cleared.
  const old = junkCards;
  const next = new Map();
  const seen = new Map();
  const keyOf = (r) => {
    const id = str(r.id);
    const n = seen.get(id) || 0;
    seen.set(id, n + 1);
    return id + "\u0000" + n;
  };
  const shownSet = new Set(shown);
  const els = [];
  for (const r of rows) {
    const key = keyOf(r);
    if (!shownSet.has(r)) {
      if (old.has(key)) next.set(key, old.get(key));
      continue;
    }
    const card = junkCard(r, old.get(key));
    next.set(key, card);
    els.push(card.el);
    setText(card.el.querySelector(".scrap-exp"), expiryText(r.expires));
  }
  junkCards = next;
  // In place: the grid's children become els in order, kept cards moved
  // rather than made again, the rest removed.
  let at = grid.firstChild;
  for (const el of els) {
    if (el === at) at = at.nextSibling;
    else grid.insertBefore(el, at);
  }
  while (at) {
    const n = at.nextSibling;
    at.remove();
    at = n;
  }
}

// Rewrites every expiry label, once a second.
function tickExpiry() {
  const now = nowSeconds();
  for (const el of document.querySelectorAll("#junk-grid .scrap-exp")) {
    setText(el, expiryText(Number(el.getAttribute("data-expires")), now));
  }
  setTimeout(tickExpiry, 1000);
}

function cancelScrapClick() {
  clearTimeout(junkClickTimer);
  junkClickTimer = 0;
}

function copyScrap(id) {
  call("goJunkCopy", id).then(() => toast("Copied — paste it anywhere"), ignore);
}

function deleteScrap(id, say) {
  refresh(call("goJunkDelete", id)).then(() => { if (say) toast("Deleted"); }, ignore);
}

function scrapOf(e) {
  const card = e.target instanceof Element ? e.target.closest(".scrap") : null;
  return card ? card.getAttribute("data-id") : null;
}

function onScrapClick(e) {
  const id = scrapOf(e);
  if (id === null) return;
  const button = e.target.closest("button[data-act]");
  if (button) {
    cancelScrapClick();
    const act = button.getAttribute("data-act");
    if (act === "copy") copyScrap(id);
    else if (act === "preview") openPreview(id);
    else if (act === "delete") deleteScrap(id, true);
    return;
  }
  cancelScrapClick();
  junkClickTimer = setTimeout(() => {
    junkClickTimer = 0;
    copyScrap(id);
  }, 220);
}

function onScrapDblClick(e) {
  const id = scrapOf(e);
  if (id === null || e.target.closest("button[data-act]")) return;
  cancelScrapClick();
  openPreview(id);
}

function onScrapContext(e) {
  const id = scrapOf(e);
  if (id === null) return;
  e.preventDefault();
  cancelScrapClick();
  deleteScrap(id, true);
}

// ---------------------------------------------------------------------------
// Scrap preview
// ---------------------------------------------------------------------------

const KIND_TITLES = { text: "Text", image: "Image", files: "Files" };

function buildPreview() {
  const box = $("preview").querySelector(".box");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "preview-title");
  box.innerHTML =
    '<div class="box-head"><h2 id="preview-title" class="box-title"></h2>' +
    '<button id="preview-close" class="close-btn" type="button" aria-label="Close">✕</button></div>' +
    '<div id="preview-body" class="preview-body"></div>' +
    '<div class="box-buttons">' +
    '<button id="preview-delete" class="btn btn-danger" type="button">Delete</button>' +
    '<span class="spacer"></span>' +
    '<button id="preview-open" class="btn" type="button">Open in Explorer</button>' +
    '<button id="preview-copy" class="btn btn-primary" type="button">Copy</button></div>';
  $("preview-close").addEventListener("click", () => closeModal("preview"));
  $("preview-copy").addEventListener("click", () => {
    closeModal("preview");
    copyScrap(previewId);
  });
  $("preview-open").addEventListener("click", () => call("goJunkOpen", previewId).catch(ignore));
  $("preview-delete").addEventListener("click", () => {
    closeModal("preview");
    deleteScrap(previewId, false);
  });
}

function previewBody(d) {
  const kind = str(d.kind);
  const pic = thumbSrc(d.thumb);
  if (kind === "image" && pic) return '<img class="preview-image" src="' + esc(pic) + '" alt="">';
  if (kind === "files") {
    const files = Array.isArray(d.files) ? d.files.filter((f) => f && typeof f === "object") : [];
    return '<div class="preview-count">' + files.length + (files.length === 1 ? " item" : " items") + "</div>" +
      '<ul class="preview-files">' + files.map((f) =>
        "<li>" + icon(f.dir === true ? "folder" : "files", 16) +
        '<span class="preview-name">' + esc(f.name) + "</span>" +
        '<span class="preview-size">' + esc(f.dir === true ? "Folder" : human(f.size)) + "</span></li>").join("") +
      "</ul>";
  }
  return '<pre class="preview-text">' + esc(str(d.text) || str(d.preview)) + "</pre>";
}

function openPreview(id) {
  call("goJunkDetail", id).then((d) => {
    if (!d || typeof d !== "object" || typeof d.kind !== "string" || !d.kind) return;
    previewId = id;
    const kind = d.kind;
    $("preview-title").textContent = (KIND_TITLES[kind] || "Scrap") + " · from " + (str(d.origin) || "device");
    $("preview-body").innerHTML = previewBody(d);
    $("preview-open").hidden = kind !== "files" && kind !== "image";
    openModal("preview");
    $("preview-copy").focus();
  }, ignore);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

const TTL_CHOICES = [["1", "1 hour"], ["6", "6 hours"], ["24", "1 day"], ["72", "3 days"], ["168", "1 week"]];
const KEEP_CHOICES = [["15", "15 minutes"], ["30", "30 minutes"], ["60", "1 hour"], ["120", "2 hours"],
  ["240", "4 hours"], ["480", "8 hours"], ["1440", "1 day"], ["10080", "1 week"], ["0", "Always"]];
const HOTKEY_CHOICES = [["", "None"], ["Ctrl+Shift+S", "Ctrl + Shift + S"], ["Ctrl+Shift+B", "Ctrl + Shift + B"],
  ["Ctrl+Alt+S", "Ctrl + Alt + S"], ["Ctrl+Alt+B", "Ctrl + Alt + B"]];
const THEME_CHOICES = [["auto", "Match Windows"], ["light", "Light"], ["dark", "Dark"]];

function settingRow(name, desc, control, id) {
  return '<div class="set-row"><div class="set-text"><div class="set-name" id="' + id + '-name">' + name + "</div>" +
    '<div class="set-desc" id="' + id + '-desc">' + desc + "</div></div>" +
    '<div class="set-control">' + control + "</div></div>";
}

function settingSwitch(id, name, desc) {
  const control = '<label class="switch"><input type="checkbox" role="switch" id="' + id + '" aria-labelledby="' + id +
    '-name" aria-describedby="' + id + '-desc"><span class="switch-track" aria-hidden="true"></span></label>';
  return settingRow(name, desc, control, id);
}

function settingChoice(id, name, desc) {
  const control = '<select class="field" id="' + id + '" aria-labelledby="' + id + '-name" aria-describedby="' + id + '-desc"></select>';
  return settingRow(name, desc, control, id);
}

function settingsCard(title, rows) {
  return '<section class="card set-card"><h2 class="card-title">' + title + "</h2>" + rows + "</section>";
}

const DEMO_ON_DESC = "Tarnel is running on made-up devices, activity and scraps under a made-up device name. " +
  "Your real data is neither read nor changed. <strong>The connecting code on screen is still real</strong>; " +
  "switching demo mode off gives you a new one at once. Switching restarts QX Tarnel.";
const DEMO_OFF_DESC = "For recording help videos: switches to a separate set of made-up devices, activity and scraps, " +
  "and hides this device’s name, address and folder paths. Your real data stays untouched. Switching restarts QX Tarnel.";

function buildSettings() {
  $("screen-settings").innerHTML =
    settingsCard("Clipboard &amp; Junk Yard",
      settingSwitch("set-capture", "Capture what I copy", "Save what you copy on this PC to the Junk Yard.") +
      settingSwitch("set-share", "Share my clipboard", "Send what you copy to connected devices whose clipboard switch is on.") +
      settingSwitch("set-images", "Include images", "Capture and share pictures as well as text and files.") +
      settingChoice("set-ttl", "Keep scraps for", "Scraps older than this are removed on their own.")) +
    settingsCard("Window &amp; startup",
      settingSwitch("set-startup", "Start with Windows", "Start QX Tarnel in the tray when you sign in.") +
      settingSwitch("set-open", "Open to Connect on launch", "Accept a new device with the connecting code as soon as QX Tarnel starts.") +
      settingSwitch("set-local", "Use local network only", "Connect only over this network, never through a relay. Takes effect after restarting Tarnel.") +
      settingSwitch("set-auto", "Find each other automatically",
        "A discovery server exchanges addresses only; your files stay peer-to-peer and end-to-end encrypted.") +
      settingChoice("set-keep", "Keep connected for", "Disconnect on its own after this long.") +
      settingChoice("set-hotkey", "Show / hide hotkey", "Shows or hides this window from anywhere.")) +
    settingsCard("Appearance", settingChoice("set-theme", "Theme", "Light, dark, or the same as Windows.")) +
    settingsCard("Legal", settingRow("Terms, privacy and notices", "Read what you agreed to, or withdraw your agreement.",
      '<button id="set-legal" class="btn" type="button" aria-describedby="set-legal-desc">View</button>', "set-legal")) +
    settingsCard("Recording", settingSwitch("set-demo", "Demo mode", "")) +
    '<p class="hint">Shortcuts: Ctrl+1–7 switch tabs · Ctrl+F search the Junk Yard · Ctrl+Shift+C copy the connecting code · ' +
    "Ctrl+N new code · Esc hide to the tray</p>";
  for (const id of ["set-capture", "set-share", "set-images", "set-ttl", "set-open", "set-local", "set-auto",
    "set-keep", "set-hotkey", "set-theme"]) {
    $(id).addEventListener("change", saveSettings);
  }
  $("set-startup").addEventListener("change", (e) => {
    call("goSetStartup", e.target.checked).catch(() => { e.target.checked = STATE.startup === true; });
  });
  $("set-demo").addEventListener("change", (e) => {
    const want = e.target.checked;
    e.target.checked = STATE.demo === true;
    openDemoConfirm(want);
  });
  $("set-legal").addEventListener("click", openLegal);
}

function whole(v) {
  const n = parseInt(v, 10);
  return Number.isFinite(n) ? n : 0;
}

// The form's ten keys, read from the controls.
function settingsForm() {
  return {
    captureOff: !$("set-capture").checked,
    shareOff: !$("set-share").checked,
    imagesOff: !$("set-images").checked,
    ttlHours: whole($("set-ttl").value),
    openOnLaunch: $("set-open").checked,
    localOnly: $("set-local").checked,
    autoDetectOff: !$("set-auto").checked,
    keepConnectedMin: whole($("set-keep").value),
    hotkey: $("set-hotkey").value.trim(),
    appearance: $("set-theme").value,
  };
}

function saveSettings() {
  refresh(call("goSetSettings", settingsForm())).catch(() => renderSettings());
}

function renderSettings() {
  if (!$("set-demo-desc")) buildSettings();
  const s = settingsNow();
  $("set-capture").checked = s.captureOff !== true;
  $("set-share").checked = s.shareOff !== true;
  $("set-images").checked = s.imagesOff !== true;
  fillChoices($("set-ttl"), TTL_CHOICES, num(s.ttlHours) || 24, (v) => v + " hours");
  $("set-startup").checked = STATE.startup === true;
  $("set-open").checked = s.openOnLaunch === true;
  $("set-local").checked = s.localOnly === true;
  $("set-auto").checked = s.autoDetectOff !== true;
  fillChoices($("set-keep"), KEEP_CHOICES, num(s.keepConnectedMin), (v) => v + " minutes");
  fillChoices($("set-hotkey"), HOTKEY_CHOICES, str(s.hotkey), (v) => v);
  const theme = THEME_CHOICES.some(([c]) => c === s.appearance) ? s.appearance : "auto";
  fillChoices($("set-theme"), THEME_CHOICES, theme, (v) => v);
  const demo = STATE.demo === true;
  $("set-demo").checked = demo;
  $("set-demo-desc").innerHTML = demo ? DEMO_ON_DESC : DEMO_OFF_DESC;
}

// ---------------------------------------------------------------------------
// Demo-mode confirmation (from the Settings switch and Home's demo banner)
// ---------------------------------------------------------------------------

let demoWanted = false;

function buildDemoConfirm() {
  const box = $("demo-confirm").querySelector(".box");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "demo-title");
  box.innerHTML =
    '<div class="box-head"><h2 id="demo-title" class="box-title"></h2>' +
    '<button id="demo-close" class="close-btn" type="button" aria-label="Close">✕</button></div>' +
    '<p id="demo-text" class="box-text"></p>' +
    '<div class="box-buttons"><span class="spacer"></span>' +
    '<button id="demo-cancel" class="btn" type="button">Cancel</button>' +
    '<button id="demo-go" class="btn btn-primary" type="button"></button></div>';
  $("demo-close").addEventListener("click", () => closeModal("demo-confirm"));
  $("demo-cancel").addEventListener("click", () => closeModal("demo-confirm"));
  $("demo-go").addEventListener("click", () => {
    closeModal("demo-confirm");
    call("goSetDemoMode", demoWanted).catch(ignore);
  });
}

// Asks before demo mode is switched on (on true) or off; only the confirming
// button switches it, and the application restarts.
function openDemoConfirm(on) {
  if (!$("demo-go")) buildDemoConfirm();
  demoWanted = on === true;
  if (demoWanted) {
    $("demo-title").textContent = "Turn on demo mode?";
    $("demo-text").innerHTML = "QX Tarnel will restart showing made-up devices, activity and scraps under a made-up " +
      "device name and address. Your real data stays as it is and is neither read nor changed. Paired devices and " +
      "shared folders are not visible while demo mode is on, and come back unchanged when you turn it off. " +
      "<strong>The connecting code shown will be real: treat a filmed code as published. Turning demo mode off " +
      "replaces it.</strong>";
    $("demo-go").textContent = "Turn on & restart";
  } else {
    $("demo-title").textContent = "Turn off demo mode?";
    $("demo-text").innerHTML = "This device gets a new connecting code at once, so any code shown while recording " +
      "stops working. Devices already paired are not affected: the code only gates new pairings. QX Tarnel restarts " +
      "with your real devices, folders, activity and scraps.";
    $("demo-go").textContent = "Turn off, get a new code & restart";
  }
  openModal("demo-confirm");
  $("demo-cancel").focus();
}

// ---------------------------------------------------------------------------
// Help and the About box
// ---------------------------------------------------------------------------

let checkTimer = 0;

const HELP_QUESTIONS = [
  ["How do I connect to my Mac?",
    "Open Orvane on your Mac, go to its Devices page and type the connecting code shown on Home."],
  ["Where do my shared folders appear?",
    "Inside the Orvane drive on your Mac, in a folder named after this PC. The Mac application’s drive must be switched on to mount it."],
  ["Is this secure?",
    "Yes. The connection is direct and end-to-end encrypted between this PC and your Mac. No file ever passes through a server or the cloud."],
  ["It can’t find my Mac.",
    "Make sure both devices are on the same network, and that QX Tarnel is allowed through Windows Firewall on private networks."],
  ["Does it keep running?",
    "Yes. It lives in the notification area: closing or minimising the window keeps it sharing. Right-click the tray icon for its options."],
];

const CHECK_LABEL = "Check for updates";

function buildHelp() {
  $("screen-help").innerHTML =
    '<section class="card help-card">' + HELP_QUESTIONS.map(([q, a]) =>
      '<div class="help-item"><h2 class="help-q">' + esc(q) + '</h2><p class="help-a">' + esc(a) + "</p></div>").join("") +
    "</section>" +
    '<div class="help-buttons">' +
    '<button id="help-check" class="btn" type="button">' + CHECK_LABEL + "</button>" +
    '<button id="help-restart" class="btn" type="button">Restart</button>' +
    '<button id="help-quit" class="btn btn-danger" type="button">Quit</button>' +
    '<span class="spacer"></span>' +
    '<button id="help-site" class="btn btn-link" type="button">' + esc(VENDOR_HOST) + "</button>" +
    '<button id="help-legal" class="btn" type="button">Legal</button>' +
    '<button id="help-about" class="btn" type="button">About</button></div>';
  $("help-check").addEventListener("click", checkForUpdates);
  $("help-restart").addEventListener("click", () => call("goRestart").catch(ignore));
  $("help-quit").addEventListener("click", () => call("goQuit").catch(ignore));
  $("help-site").addEventListener("click", () => openAddress(VENDOR_SITE));
  $("help-legal").addEventListener("click", openLegal);
  $("help-about").addEventListener("click", openAbout);
}

// The button shows "Checking…" for 2,500 ms whatever the answer; whether an
// update exists arrives later with the state.
function checkForUpdates() {
  const b = $("help-check");
  if (b.disabled) return;
  b.disabled = true;
  b.innerHTML = '<span class="spinner spinner-ink" aria-hidden="true"></span> Checking…';
  clearTimeout(checkTimer);
  checkTimer = setTimeout(() => {
    b.textContent = CHECK_LABEL;
    b.disabled = false;
  }, 2500);
  refresh(call("goCheckUpdate")).catch(ignore);
}

function buildAbout() {
  const box = $("about").querySelector(".box");
  box.classList.add("about-box");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  box.setAttribute("aria-labelledby", "about-title");
  const link = (id, text) => '<button id="' + id + '" class="link" type="button">' + esc(text) + "</button>";
  box.insertAdjacentHTML("beforeend",
    '<h2 id="about-title" class="about-title">QX Tarnel</h2>' +
    '<div id="about-version" class="about-version"></div>' +
    '<p class="about-tagline">Shares folders from this PC to your Mac over a direct, end-to-end-encrypted connection. ' +
    "No server, no cloud.</p>" +
    '<hr class="about-rule">' +
    '<dl class="about-rows">' +
    "<dt>Made by</dt><dd>The QX Tarnel project</dd>" +
    "<dt>Web site</dt><dd>" + link("about-site", VENDOR_HOST) + "</dd>" +
    "<dt>Support</dt><dd>" + link("about-mail", VENDOR_MAIL) + "</dd>" +
    "<dt>Legal</dt><dd>" + link("about-legal", "Terms, privacy and notices") + "</dd>" +
    "<dt>Requires</dt><dd>Orvane on macOS 13 or later</dd>" +
    "</dl>" +
    '<p class="about-notice">© The QX Tarnel project · ' + esc(VENDOR_HOST) + "</p>" +
    '<button id="about-close" class="btn about-close" type="button">Close</button>');
  $("about-site").addEventListener("click", () => openAddress(VENDOR_SITE));
  $("about-mail").addEventListener("click", () => openAddress("mailto:" + VENDOR_MAIL));
  $("about-legal").addEventListener("click", () => {
    closeModal("about");
    openLegal();
  });
  $("about-close").addEventListener("click", () => closeModal("about"));
}

function writeAboutVersion() {
  $("about-version").textContent = "Version " + (typeof STATE.version === "string" ? STATE.version : "");
}

function openAbout() {
  writeAboutVersion();
  openModal("about");
  $("about-close").focus();
}

function renderHelp() {
  if (!$("help-check")) buildHelp();
  writeAboutVersion();
}

// The boxes and the three screens are built at once, so the hooks and the
// shortcuts (Ctrl+F's search field) find them before the first state.
buildPreview();
buildDemoConfirm();
buildAbout();
renderJunk();
renderSettings();
renderHelp();
window.qxShowAbout = openAbout;
setTimeout(tickExpiry, 1000);

SCREENS.junk.render = renderJunk;
SCREENS.settings.render = renderSettings;
SCREENS.help.render = renderHelp;

// ===========================================================================
// Boot (last, once every section above has registered its screens)
// ===========================================================================

boot();
