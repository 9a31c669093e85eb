// The legal reader, the document rows and the Legal panel, shared by the main
// page and the agreement page. The documents are always named to the program
// by their key; the page never builds or opens a web address itself. Every
// question is an in-page modal; no browser dialog is used.
"use strict";

// Calls a page function; a missing function or a synchronous throw becomes a
// rejected promise, so callers handle one kind of failure.
function lgCall(name, ...args) {
  try {
    const fn = window[name];
    if (typeof fn !== "function") return Promise.reject(new Error(name + " is missing"));
    return Promise.resolve(fn(...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The text a rejection carries: the program rejects with the error's text,
// anything else may reject with an Error. Empty when there is none.
function lgMessage(reason) {
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && typeof reason.message === "string") return reason.message;
  return "";
}

// Ampersand, less-than, greater-than and the double quote as character
// references; a missing value as empty text.
function lgEsc(v) {
  if (v === undefined || v === null) return "";
  return String(v)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// ---------------------------------------------------------------------------
// Markdown of the program's own documents
// ---------------------------------------------------------------------------

// The inline rules over text that is already escaped, in order: code, bold,
// italic, links (their label alone, never followed) and angle-bracketed
// addresses (the bare address as text). Code is taken out first and left as
// written: no bold, italic or link is made inside it.
function lgInline(escaped) {
  const parts = String(escaped).split(/(`[^`]+`)/);
  return parts.map((part, i) => {
    if (i % 2 === 1) return "<code>" + part.slice(1, -1) + "</code>";
    return part
      .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
      .replace(/(^|[\s(])\*([^\s*][^*]*?)\*/g, "$1<em>$2</em>")
      .replace(/\[([^\]]*)\]\(([^)\s]*)\)/g, "$1")
      .replace(/&lt;((?:https?:\/\/|mailto:)[^\s]+?|[^\s@&;]+@[^\s@&;]+)&gt;/gi, "$1");
  }).join("");
}

// A document's Markdown as markup: the whole text is escaped first, so
// nothing in it can become markup of its own; then one block rule per line.
function lgMarkdown(text) {
  const lines = lgEsc(text).replace(/\r\n/g, "\n").split("\n").map((l) => l.replace(/\s+$/, ""));
  const out = [];
  let para = [];
  let list = null; // { kind: "ul" | "ol", items: [] }
  let table = null; // rows of cells

  const endPara = () => {
    if (para.length) out.push("<p>" + lgInline(para.join(" ")) + "</p>");
    para = [];
  };
  const endList = () => {
    if (list) out.push("<" + list.kind + ">" + list.items.map((t) => "<li>" + lgInline(t) + "</li>").join("") + "</" + list.kind + ">");
    list = null;
  };
  const endTable = () => {
    if (table && table.length) {
      out.push('<table class="lg-table">' + table.map((row) => "<tr>" + row.map((c) => "<td>" + lgInline(c) + "</td>").join("") + "</tr>").join("") + "</table>");
    }
    table = null;
  };

  for (const line of lines) {
    if (line.trim() === "") {
      endPara();
      endList();
      endTable();
      continue;
    }
    if (/^\s*\|/.test(line)) {
      endPara();
      endList();
      let inner = line.trim().slice(1);
      if (inner.endsWith("|")) inner = inner.slice(0, -1);
      if (/^[\s\-:|]*$/.test(inner)) continue;
      if (!table) table = [];
      table.push(inner.split("|").map((c) => c.trim()));
      continue;
    }
    endTable();
    let m;
    if ((m = /^(#{1,6})\s+(.+)$/.exec(line))) {
      endPara();
      endList();
      const level = Math.min(m[1].length + 1, 4);
      out.push("<h" + level + ">" + lgInline(m[2]) + "</h" + level + ">");
    } else if ((m = /^\s*&gt;\s?(.*)$/.exec(line))) {
      endPara();
      endList();
      out.push("<blockquote>" + lgInline(m[1]) + "</blockquote>");
    } else if ((m = /^\s*[-*]\s+(.+)$/.exec(line)) || (m = /^\s*\d+[.)]\s+(.+)$/.exec(line))) {
      endPara();
      const kind = /^\s*[-*]/.test(line) ? "ul" : "ol";
      if (list && list.kind !== kind) endList();
      if (!list) list = { kind, items: [] };
      list.items.push(m[1]);
    } else if (/^\s*(-{3,}|\*{3,})$/.test(line)) {
      endPara();
      endList();
      out.push("<hr>");
    } else {
      endList();
      para.push(line.trim());
    }
  }
  endPara();
  endList();
  endTable();
  return out.join("\n");
}

// ---------------------------------------------------------------------------
// Document rows
// ---------------------------------------------------------------------------

// One row per document, in the order given. The buttons carry their action,
// key and label as data; one listener on the document handles them all.
function lgDocRows(docs) {
  if (!Array.isArray(docs)) return "";
  return docs.map((d) => {
    const doc = d && typeof d === "object" ? d : {};
    let tag = "";
    if (doc.changed === true) {
      const previous = typeof doc.previous === "string" && doc.previous ? " — you agreed to " + doc.previous : "";
      tag = '<span class="lg-tag lg-tag-updated">' + lgEsc("Updated" + previous) + "</span>";
    } else if (doc.required !== true) {
      tag = '<span class="lg-tag">For your information</span>';
    }
    return '<div class="lg-row">' +
      '<div class="lg-row-text">' +
      '<div class="lg-row-title"><span class="lg-label">' + lgEsc(doc.label) + "</span>" + tag + "</div>" +
      '<div class="lg-version">Version ' + lgEsc(doc.version) + "</div>" +
      "</div>" +
      '<div class="lg-row-buttons">' +
      '<button type="button" class="lg-btn lg-small" data-lg="read" data-key="' + lgEsc(doc.key) + '" data-label="' + lgEsc(doc.label) + '">Read</button>' +
      '<button type="button" class="lg-btn lg-small" data-lg="web" data-key="' + lgEsc(doc.key) + '">Open on the web</button>' +
      "</div>" +
      "</div>";
  }).join("");
}

document.addEventListener("click", (e) => {
  const el = e.target && e.target.closest ? e.target.closest("[data-lg]") : null;
  if (!el) return;
  const key = el.getAttribute("data-key") || "";
  const action = el.getAttribute("data-lg");
  if (action === "read") lgRead(key, el.getAttribute("data-label") || "");
  else if (action === "web") lgWeb(key);
});

// Opens the document's address in the browser; a failure changes nothing.
function lgWeb(key) {
  lgCall("goLegalOpen", key).catch(() => {});
}

// ---------------------------------------------------------------------------
// Modals (made on first use, appended to the body and reused)
// ---------------------------------------------------------------------------

const lgReturnFocus = {};

// The modal with this id, made from the box's markup the first time. A click
// on its backdrop, or on an element marked data-lg-close, closes it.
function lgModal(id, boxClass, labelId, inner) {
  let m = document.getElementById(id);
  if (m) return m;
  m = document.createElement("div");
  m.id = id;
  m.className = "modal lg-modal";
  m.innerHTML = '<div class="box lg-box ' + boxClass + '" role="dialog" aria-modal="true" aria-labelledby="' + labelId + '">' + inner + "</div>";
  m.addEventListener("click", (e) => {
    if (e.target === m || (e.target.closest && e.target.closest("[data-lg-close]"))) lgClose(id);
  });
  document.body.appendChild(m);
  return m;
}

// Shows a modal above every other: it moves to the end of the body, so the
// last open legal modal in the page is always the topmost one.
function lgOpenModal(m) {
  if (!m.classList.contains("show")) lgReturnFocus[m.id] = document.activeElement;
  document.body.appendChild(m);
  m.classList.add("show");
  const first = m.querySelector(".lg-primary");
  if (first) first.focus();
}

function lgClose(id) {
  const m = document.getElementById(id);
  if (!m || !m.classList.contains("show")) return;
  m.classList.remove("show");
  const back = lgReturnFocus[id];
  delete lgReturnFocus[id];
  if (back && back.isConnected && typeof back.focus === "function") back.focus();
}

// The topmost open legal modal, or null.
function lgTopOpen() {
  const open = document.querySelectorAll(".lg-modal.show");
  return open.length ? open[open.length - 1] : null;
}

// Escape closes the topmost legal modal and goes no further, so the page's
// own Escape handling (which hides the main window) does not also run.
window.addEventListener("keydown", (e) => {
  if (e.key !== "Escape") return;
  const top = lgTopOpen();
  if (!top) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  lgClose(top.id);
}, true);

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

const LG_MISSING = "This document isn’t included in this copy of QX Tarnel. Use “Open on the web” to read it.";
let lgReadSeq = 0;

function lgReader() {
  return lgModal("lg-reader", "lg-reader-box", "lg-reader-title",
    '<div class="lg-head"><h2 id="lg-reader-title" class="lg-title"></h2>' +
    '<button type="button" class="lg-x" title="Close" aria-label="Close" data-lg-close>✕</button></div>' +
    '<div id="lg-reader-body" class="lg-doc" tabindex="0" role="document" aria-labelledby="lg-reader-title"></div>' +
    '<div class="lg-foot"><button type="button" id="lg-reader-web" class="lg-btn" data-lg="web">Open on the web</button>' +
    '<span class="spacer"></span><button type="button" class="lg-btn lg-primary" data-lg-close>Done</button></div>');
}

// Shows one document's built-in text; an empty text or a failure shows the
// hint to read it on the web. An answer for an earlier opening is dropped.
function lgRead(key, label) {
  const m = lgReader();
  const seq = ++lgReadSeq;
  document.getElementById("lg-reader-title").textContent = label;
  document.getElementById("lg-reader-web").setAttribute("data-key", key);
  const body = document.getElementById("lg-reader-body");
  body.textContent = "Loading…";
  body.scrollTop = 0;
  lgOpenModal(m);
  const show = (text) => {
    if (seq !== lgReadSeq) return;
    if (typeof text === "string" && text) body.innerHTML = lgMarkdown(text);
    else body.innerHTML = '<p class="lg-missing">' + LG_MISSING + "</p>";
    body.scrollTop = 0;
  };
  lgCall("goLegalText", key).then(show, () => show(""));
}

// ---------------------------------------------------------------------------
// Legal panel (main page)
// ---------------------------------------------------------------------------

const LG_WITHDRAW_QUESTION = "QX Tarnel will disconnect from your devices and quit. Your folders, settings and " +
  "paired devices stay on this computer. Next time you open it, it will ask you to agree again before it " +
  "connects to anything.";
let lgInfoSeq = 0;

function lgPanel() {
  const fresh = !document.getElementById("lg-panel");
  const m = lgModal("lg-panel", "lg-panel-box", "lg-panel-title",
    '<div class="lg-head"><h2 id="lg-panel-title" class="lg-title">Legal</h2>' +
    '<button type="button" class="lg-x" title="Close" aria-label="Close" data-lg-close>✕</button></div>' +
    '<p id="lg-panel-status" class="lg-status"></p>' +
    '<div id="lg-panel-docs" class="lg-docs"></div>' +
    '<div id="lg-withdraw-ask" class="lg-ask" hidden><p class="lg-ask-text">' + LG_WITHDRAW_QUESTION + "</p>" +
    '<div class="lg-ask-buttons"><button type="button" class="lg-btn" id="lg-withdraw-cancel">Cancel</button>' +
    '<button type="button" class="lg-btn lg-danger" id="lg-withdraw-go">Withdraw and quit</button></div></div>' +
    '<div class="lg-foot"><button type="button" id="lg-withdraw-btn" class="lg-btn lg-danger">Withdraw my agreement…</button>' +
    '<span class="spacer"></span><button type="button" class="lg-btn lg-primary" data-lg-close>Done</button></div>');
  if (fresh) {
    document.getElementById("lg-withdraw-btn").addEventListener("click", lgWithdrawAsk);
    document.getElementById("lg-withdraw-cancel").addEventListener("click", () => lgShowAsk(false));
    document.getElementById("lg-withdraw-go").addEventListener("click", lgWithdraw);
  }
  return m;
}

function lgShowAsk(on) {
  document.getElementById("lg-withdraw-ask").hidden = !on;
  document.getElementById("lg-withdraw-btn").hidden = on;
  document.getElementById("lg-withdraw-go").disabled = false;
}

// The date of an RFC 3339 time in the user's locale, long form ("1 May
// 2026"); empty when there is no valid date.
function lgWhen(stamp) {
  if (typeof stamp !== "string" || !stamp) return "";
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" });
}

// Opens the Legal panel; its status and rows are asked for afresh each time.
function showLegal() {
  const m = lgPanel();
  lgShowAsk(false);
  lgOpenModal(m);
  const seq = ++lgInfoSeq;
  const status = document.getElementById("lg-panel-status");
  lgCall("goLegalInfo").then((info) => {
    if (seq !== lgInfoSeq) return;
    if (!info || typeof info !== "object") {
      status.textContent = "";
      return;
    }
    const when = lgWhen(info.acceptedAt);
    status.textContent = when ? "You agreed to these on " + when + "." : "";
    document.getElementById("lg-panel-docs").innerHTML = lgDocRows(info.docs);
  }, () => {
    if (seq === lgInfoSeq) status.textContent = "";
  });
}

function lgWithdrawAsk() {
  lgShowAsk(true);
  document.getElementById("lg-withdraw-cancel").focus();
}

// On success the program quits; a refusal is told in the page's toast and
// the question stays, to try again.
function lgWithdraw() {
  const go = document.getElementById("lg-withdraw-go");
  if (go.disabled) return;
  go.disabled = true;
  lgCall("goLegalWithdraw").then(() => {}, (e) => {
    go.disabled = false;
    const text = lgMessage(e) || "Couldn't save that.";
    if (typeof window.qxToast === "function") window.qxToast(text);
  });
}

window.qxShowLegal = showLegal;
