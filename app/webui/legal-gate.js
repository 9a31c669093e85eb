// The agreement page's script: asks the program which documents to agree to,
// shows them, and answers with "I agree" or "Quit". Agreeing or quitting ends
// this process; the program starts a fresh copy after an agreement.
"use strict";

// The page functions arrive a moment after the page loads, so the first
// question is asked again, 200 ms after each failed or empty answer, up to
// this many times in all (10 s).
const GATE_TRIES = 50;
const GATE_RETRY_MS = 200;
let gateTried = 0;
let gateDead = false;

function gateEl(id) {
  return document.getElementById(id);
}

// Asks for the gate's information; the next try starts only once the last
// call has settled.
function gateInit() {
  gateTried++;
  const retry = () => {
    if (gateTried >= GATE_TRIES) gateFailed();
    else setTimeout(gateInit, GATE_RETRY_MS);
  };
  lgCall("goLegalGate").then((info) => {
    if (!info || typeof info !== "object" || Object.keys(info).length === 0) retry();
    else gateShow(info);
  }, retry);
}

function gateShow(info) {
  const appearance = typeof info.appearance === "string" && info.appearance ? info.appearance : "auto";
  document.documentElement.setAttribute("data-theme", appearance);
  const docs = Array.isArray(info.docs) ? info.docs : [];
  const changed = docs.filter((d) => d && d.changed === true).map((d) => (d.label === undefined || d.label === null ? "" : String(d.label)));
  if (info.reason === "changed" && changed.length > 0) {
    gateEl("g-title").textContent = "We've updated our terms";
    gateEl("g-lead").textContent = "The " + changed.join(" and ") + (changed.length === 1 ? " has" : " have") +
      " changed since you last agreed. Please read and agree to keep using QX Tarnel.";
  } else {
    gateEl("g-title").textContent = "Before you start";
    gateEl("g-lead").textContent = "QX Tarnel connects this computer directly to your other devices to share folders and your clipboard. " +
      "Please read and agree to the Terms of Service, the Privacy Policy and the Disclaimer first.";
  }
  gateEl("g-docs").innerHTML = lgDocRows(docs);
}

// The documents could not be had: the page can only be quit.
function gateFailed() {
  gateDead = true;
  gateEl("g-lead").textContent = "";
  const err = gateEl("g-err");
  err.textContent = "QX Tarnel couldn't load its Terms of Service, Privacy Policy and Disclaimer. Please quit and open QX Tarnel again.";
  err.hidden = false;
  gateEl("g-agree").disabled = true;
}

function gateAgree() {
  const btn = gateEl("g-agree");
  if (btn.disabled) return;
  const err = gateEl("g-err");
  err.hidden = true;
  btn.disabled = true;
  btn.textContent = "Starting…";
  lgCall("goLegalAccept").then(() => {}, (e) => {
    err.textContent = lgMessage(e) || "Something went wrong. Please try again.";
    err.hidden = false;
    btn.textContent = "I agree";
    btn.disabled = gateDead;
  });
}

function gateDecline() {
  lgCall("goLegalDecline").catch(() => {});
}

gateEl("g-agree").addEventListener("click", gateAgree);
gateEl("g-quit").addEventListener("click", gateDecline);
gateInit();
