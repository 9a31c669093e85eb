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
  el.className = base + " " + toneClass(tone);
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
  $("status-word").textContent = status.word ? status.word : "Starting…";
  setTone($("foot-dot"), "dot", status.tone);
  $("foot-line").textContent = status.line || "";

  $("demo-pill").hidden = STATE.demo !== true;

  const pill = $("clip-pill");
  const devices = Array.isArray(STATE.devices) ? STATE.devices : [];
  pill.hidden = devices.length === 0;
  const word = clipWord();
  pill.textContent = "Clipboard sharing " + word;
  pill.className = "pill pill-clip " + (word === "on" ? "on" : "off");
  pill.title = word === "on" ? "Pause clipboard sharing" : "Turn clipboard sharing on";
  pill.setAttribute("aria-pressed", word === "on" ? "true" : "false");
  pill.disabled = false;

  const version = typeof STATE.version === "string" ? STATE.version : "";
  $("foot-version").textContent = version ? "v" + version : "";
  const splashVersion = $("splash-version");
  if (splashVersion && version) splashVersion.textContent = "Version " + version;
  $("badge-folders").textContent = String(Array.isArray(STATE.folders) ? STATE.folders.length : 0);
  $("badge-junk").textContent = String(Array.isArray(STATE.junk) ? STATE.junk.length : 0);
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
  bar.querySelector(".xfer-fill").style.width = frac * 100 + "%";
  const name = typeof p.name === "string" && p.name ? p.name : "a file";
  const tail = !done ? "…" : p.ok === true ? " — done" : " — failed";
  bar.querySelector(".xfer-label").textContent = (p.dir === "send" ? "Sending" : "Receiving") + " " + name + tail;
  bar.querySelector(".xfer-pct").textContent = done || total <= 0 ? "" : Math.round(frac * 100) + "%";
  bar.hidden = false;
  clearTimeout(xferTimer);
  if (done) xferTimer = setTimeout(() => { bar.hidden = true; }, 2500);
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
}

function boot() {
  wire();
  setTimeout(hideSplash, 6000);
  refresh(call("goGetState")).catch(ignore).then(hideSplash);
}

// ===========================================================================
// Home, Shared Folders and Devices screens
// ===========================================================================

// ===========================================================================
// Activity screen
// ===========================================================================

// ===========================================================================
// Junk Yard, Settings and Help screens
// ===========================================================================

// ===========================================================================
// Boot (last, once every section above has registered its screens)
// ===========================================================================

boot();
