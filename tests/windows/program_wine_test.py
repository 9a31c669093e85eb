#!/usr/bin/env python3
"""qx-tarnel.exe under wine, on an Xvfb display of its own, in a network
namespace of its own and in a copy of the build tree's wine prefix, as a user
starts it.

Without a runtime: the probe reports the missing runtime as an event and still
serves the other facilities; with the runtime's key naming a folder that has no
library, start-up shows its error dialog (titled "QX Tarnel") and waits for the
user; closed by a key from xdotool, the program exits with status 1 having
written nothing into its state folder.

With the stand-in runtime (EmbeddedBrowserWebView.dll built from
webview2_runtime_double.cpp, which records what the program does and takes page
calls as web messages) installed where the machine's ClientState key names it,
and the program in a folder of its own made read-only: the agreement window
opens at 680 x 640 on the agreement page; "goLegalAccept" starts a new copy,
which opens the main window at 780 x 800 on the whole main page; the runtime's
user data is under the local application data and nothing is written beside
the program; "goGetState" is answered with the state (and, with the js peers, a Mac
pairs: below); "goTogglePause" reaches
"win-state.json"; closing the window hides it and sets the web view invisible;
a second copy exits 0 and shows the first again; a pause made then is in
"win-state.json" (removed after it) and "activity.json" (removed before it)
once the probe sends the session's end (WM_QUERYENDSESSION, WM_ENDSESSION) to each of
the program's top-level windows, and the program ends with status 0; started
again, "Exit" from the tray's menu (the icon's right click posted to the
tray's window, the item chosen by keys) ends it with status 0. With the prefix's display at
144 DPI the main window opens at 1170 x 1200, and moved to a monitor of 96 DPI
(WM_DPICHANGED) it takes 780 x 800 and the web view follows.

First, on the same display, the window's own cases on the stand-in
(RuntimeDouble.* of app_platform_win32_tests.exe), which need one.

With NODE and INTEROP_DIR, the pairing window opened by "goOpenPairing", a js
Mac (INTEROP_DIR/js/mac.mjs) pairs with the program by the code its state
shows, at its loopback address, and the program pins it; with the clipboard
shared to it ("goSetClipShare"), a text the probe sets on wine's clipboard
reaches it.
  program_wine_test.py WINE QX_TARNEL_EXE WINEPREFIX PLATFORM_PROBE_EXE RUNTIME_DLL WINDOW_TESTS_EXE
                       [NODE INTEROP_DIR]"""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import (Desktop, Failure, Probe, WAIT, check, drop_namespaces, poll,  # noqa: E402
                     private_wine_prefix, run_inside)

ARGS = [a for a in sys.argv[1:] if a != "--inside"]
WINE, EXE, PREFIX, PROBE, RUNTIME, WINDOW_TESTS = ARGS[:6]
NODE, INTEROP = (ARGS[6:8] + [None, None])[:2]
INSIDE = "--inside" in sys.argv[1:]

RUNTIME_VERSION = "7.1.2.3"
RUNTIME_FOLDER = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\" + RUNTIME_VERSION
CLIENT_STATE = r"HKLM\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"


def state_files(prefix):
    """Every file under any "OrvaneTarnel" folder of the prefix's users."""
    found = []
    for root, _, files in os.walk(os.path.join(prefix, "drive_c", "users")):
        if "OrvaneTarnel" in root.split(os.sep):
            found += [os.path.join(root, f) for f in files]
    return found


def user_folder(prefix, *parts):
    """A path under the prefix's one user's folder (wine names it after the
    Unix user)."""
    users = os.path.join(prefix, "drive_c", "users")
    names = [n for n in os.listdir(users) if n != "Public"]
    check(len(names) == 1, "one user in the prefix: %r" % names)
    return os.path.join(users, names[0], *parts)


def windows_path(path):
    """A Unix path as the program sees it, through wine's Z: drive."""
    return "Z:" + path.replace("/", "\\")


def reg(d, *args):
    d.run([WINE, "reg"] + list(args))


def window_cases(d):
    r = d.run([WINE, WINDOW_TESTS, "--gtest_filter=RuntimeDouble.*"], check_rc=False, timeout=300)
    if r.returncode != 0:
        raise Failure("the window's cases:\n" + r.stdout[-6000:] + r.stderr[-2000:])


def missing_library(d, prefix):
    """The key names a folder without the runtime's library: the dialog, then
    exit 1 with nothing written."""
    reg(d, "add", CLIENT_STATE, "/v", "EBWebView", "/t", "REG_SZ", "/d", RUNTIME_FOLDER, "/f", "/reg:32")
    p = d.spawn([WINE, EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wid = d.find_window("QX Tarnel")
    # The dialog holds the program until the user answers it.
    time.sleep(1)
    check(p.poll() is None, "the program waits on its error dialog")
    d.key(wid, "Return")
    try:
        rc = p.wait(60)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after its dialog was closed")
    check(rc == 1, "exit status 1 (got %d)" % rc)
    left = state_files(prefix)
    check(not left, "no state written: %s" % left)


def probe_without_runtime(d):
    probe = Probe(d, WINE, [PROBE])
    try:
        ev = next((e for e in probe.events if e.get("event") == "window_error"), None)
        check(ev is not None, "the probe reports the failed window: %s" % probe.events)
        check("WebView2 runtime is not installed" in ev["error"], "the missing-runtime error: %s" % ev["error"])
        # The other facilities still answer.
        check(probe.call("dirs")["program"].lower().endswith("platform-probe.exe"), "the shell answers")
    finally:
        probe.close()


class Runtime:
    """The stand-in's record and inboxes."""

    def __init__(self, d, folder, name):
        self.log = os.path.join(folder, name + ".jsonl")
        self.inbox = os.path.join(folder, name + "-inbox")
        os.makedirs(self.inbox)
        d.env.update(TARNEL_DOUBLE_LOG=windows_path(self.log), TARNEL_DOUBLE_INBOX=windows_path(self.inbox))
        self.next_id = 100

    def events(self, kind=None, pid=None):
        if not os.path.exists(self.log):
            return []
        out = []
        with open(self.log, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break  # still being written
                e = json.loads(line)
                if (kind is None or e["event"] == kind) and (pid is None or e["pid"] == pid):
                    out.append(e)
        return out

    def wait(self, kind, what, pred=lambda e: True, pid=None):
        return poll(lambda: next((e for e in self.events(kind, pid) if pred(e)), None), what)

    def post(self, pid, text):
        with open(os.path.join(self.inbox, "%d.txt" % pid), "a", encoding="utf-8") as f:
            f.write(text + "\n")

    def call(self, pid, name, *args):
        """A page call posted as the page posts it; the answer the program
        ran in the page: (ok, value)."""
        self.next_id += 1
        cid = self.next_id
        self.post(pid, json.dumps({"id": cid, "name": name, "args": list(args)}))
        prefix = "window.__tarnel.answer(%d," % cid
        e = self.wait("script", "the answer to %s" % name, lambda e: e["script"].startswith(prefix), pid)
        m = re.match(r"window\.__tarnel\.answer\(\d+,(true|false),(.*)\);$", e["script"], re.S)
        check(m, "an answer script: %.200s" % e["script"])
        return m.group(1) == "true", json.loads(m.group(2))

    def visible(self, pid):
        v = self.events("visible", pid)
        return v[-1]["value"] if v else None


def install_runtime(d, prefix):
    folder = os.path.join(prefix, "drive_c", "Program Files (x86)", "Microsoft", "EdgeWebView", "Application",
                          RUNTIME_VERSION, "EBWebView", "x64")
    os.makedirs(folder)
    shutil.copy(RUNTIME, os.path.join(folder, "EmbeddedBrowserWebView.dll"))


def mac_pairs(d, state_dir, code):
    """A js Mac pairs by the code at the program's loopback address (from
    its start-up line in "tarnel-win.log"); the program pins it."""
    def start_line():
        try:
            with open(os.path.join(state_dir, "tarnel-win.log"), encoding="utf-8", errors="replace") as f:
                found = (re.search(r"\((\w+)\), listening on \[([^\]]*)\]", line) for line in f)
                return next((m for m in found if m), None)
        except OSError:
            return None
    m = poll(start_line, "the start-up line with the listening addresses")
    tcp = [a for a in m.group(2).split() if a.startswith("/ip4/127.0.0.1/tcp/")]
    check(tcp, "a loopback TCP address: %r" % m.group(2))
    key = os.path.join(d.root, "mac.key")
    mac_id = json.loads(d.run([NODE, os.path.join(INTEROP, "js", "peer.mjs"), "keygen", key]).stdout)["peerId"]
    r = d.run([NODE, os.path.join(INTEROP, "js", "mac.mjs"), "initiate", tcp[0] + "/p2p/" + m.group(1),
               code.lower(), "--key", key], check_rc=False, timeout=120)
    lines = r.stdout.strip().splitlines()
    out = json.loads(lines[-1]) if lines else {}
    check(out.get("ok") is True, "the Mac paired: %r %s" % (out, r.stderr[-500:]))

    def pinned():
        try:
            with open(os.path.join(state_dir, "pinned.json")) as f:
                return mac_id in json.load(f)
        except (OSError, ValueError):
            return False
    poll(pinned, "the Mac in pinned.json")
    return tcp[0] + "/p2p/" + m.group(1), key, mac_id


def text_reaches_mac(d, rt, main, target, key, mac_id):
    """With the clipboard shared to the Mac, a text set on wine's clipboard
    by another program (the probe) reaches the Mac as copied (sharing
    resumed first: the road paused it)."""
    ok, _ = rt.call(main, "goTogglePause")
    check(ok, "goTogglePause answered")
    ok, _ = rt.call(main, "goSetClipShare", mac_id, True)
    check(ok, "goSetClipShare answered")
    mac = subprocess.Popen([NODE, os.path.join(INTEROP, "js", "mac.mjs"), "receive", target, "--key", key,
                            "--caps", "clip_receipt"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, bufsize=1, env=d.env)
    d.procs.append(mac)
    events = []
    threading.Thread(target=lambda: [events.append(json.loads(line)) for line in mac.stdout if line.strip()],
                     daemon=True).start()
    first = poll(lambda: next((e for e in events if "connected" in e), None), "the Mac's connected line")
    check(first["connected"] is True, "the Mac connected: %r" % events)
    poll(lambda: rt.call(main, "goGetState")[1].get("status", {}).get("connected"), "the Mac connected in the state",
         every=0.5)
    text = "hello Mac \u2014 from wine's clipboard, \u00fcn\u00efcode"
    probe = Probe(d, WINE, [PROBE])
    try:
        check(probe.call("clip_set_text", text=text)["ok"] is True, "the probe set the text")
        got = poll(lambda: next((e for e in events if e.get("event") == "clip"), None), "the text at the Mac")
    finally:
        probe.close()
        mac.stdin.close()
    data = text.encode("utf-8")
    check(got["kind"] == "text" and got["text"] == {"len": len(data), "sha256": hashlib.sha256(data).hexdigest()},
          "the text as copied: %r" % got)


WM_QUERYENDSESSION, WM_ENDSESSION = 0x11, 0x16
TRAY_CALLBACK, WM_RBUTTONUP = 0x8001, 0x205


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def session_ends(d, rt, main, state_dir):
    """Pause toggled after start-up with "activity.json" removed before and
    "win-state.json" after (the history is written when it changed since its
    last save: now or at the end); the session's end sent as the system sends
    it (WM_QUERYENDSESSION to each top-level window of the program, then
    WM_ENDSESSION with TRUE) leaves both holding the change, and the program
    ends with status 0."""
    saved, activity = os.path.join(state_dir, "win-state.json"), os.path.join(state_dir, "activity.json")
    was = rt.call(main, "goGetState")[1]["status"]["paused"]
    if os.path.exists(activity):
        os.remove(activity)
    ok, _ = rt.call(main, "goTogglePause")
    check(ok, "goTogglePause answered")
    poll(lambda: (read_json(saved) or {}).get("paused") is (not was), "the new pause in win-state.json")
    os.remove(saved)
    probe = Probe(d, WINE, [PROBE])
    try:
        opened = probe.call("process", pid=main)
        windows = opened["windows"]
        check(opened["ok"] and any(w["class"] == "OrvaneTarnelMessageWindow" for w in windows),
              "the program's windows: %r" % windows)
        for w in windows:
            a = probe.call("send_to", hwnd=w["hwnd"], msg=WM_QUERYENDSESSION)
            check(a["sent"] and a["result"] != 0, "the session may end, says %r (%r)" % (w, a))
        for w in windows:
            probe.call("send_to", hwnd=w["hwnd"], msg=WM_ENDSESSION, wparam=1)
        rc = probe.call("process_exit", pid=main, ms=int(WAIT * 1000))["exit"]
    finally:
        probe.close()
    check(rc == 0, "the program ends with status 0 at the session's end (got %r)" % rc)
    check((read_json(saved) or {}).get("paused") is (not was), "win-state.json saved with the change: %r"
          % read_json(saved))
    events = (read_json(activity) or {}).get("events") or []
    check(events and events[-1]["kind"] == ("resumed" if was else "paused"),
          "activity.json saved with the pause's event last: %.300r" % events[-3:])


def tray_exit(d, rt, exe, seen):
    """Started again: "Exit" from the tray's menu (a right click on the icon
    as the shell reports it, the last item chosen by keys) ends the program
    with status 0."""
    p = d.spawn([WINE, exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The probes' own web views have windows too: the copy is the one that
    # shows the main page.
    main = rt.wait("navigate", "the main page started again",
                   lambda e: e["pid"] not in seen and len(e["html"]) > 100000)["pid"]
    seen.add(main)
    rt.wait("visible", "the main page drawn again", lambda e: e["value"], main)
    probe = Probe(d, WINE, [PROBE])
    try:
        hooks = poll(lambda: [w for w in probe.call("process", pid=main)["windows"]
                              if w["class"] == "OrvaneTarnelMessageWindow"], "the tray's window")

        def shown():
            r = d.run(["xdotool", "search", "--onlyvisible", "--classname", "qx-tarnel.exe"], check_rc=False)
            return set(r.stdout.split())
        before = shown()
        # The hotkey's window of the same class lets the tray's message pass.
        for w in hooks:
            check(probe.call("send_to", hwnd=w["hwnd"], msg=TRAY_CALLBACK, wparam=1, lparam=WM_RBUTTONUP,
                             post=True)["sent"], "the right click posted")
    finally:
        probe.close()
    poll(lambda: shown() - before, "the tray's menu")
    d.run(["xdotool", "key", "--delay", "100", "Up", "Return"])
    try:
        rc = p.wait(WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end on the tray's Exit")
    check(rc == 0, "Exit from the tray ends the program with status 0 (got %d)" % rc)


def new_window(rt, seen, size, what):
    """The controller a new copy made, of the size given: its process id."""
    e = rt.wait("controller", what, lambda e: e["pid"] not in seen)
    seen.add(e["pid"])
    check(e["window"] == list(size), "%s: a window of %r (got %r)" % (what, size, e["window"]))
    return e["pid"]


def the_road(d, prefix, scratch):
    rt = Runtime(d, scratch, "road")
    install_runtime(d, prefix)
    # The program where a setup package puts it: a folder it may not write.
    program = os.path.join(scratch, "program")
    os.makedirs(program)
    exe = shutil.copy(EXE, os.path.join(program, "qx-tarnel.exe"))
    os.chmod(program, stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP)
    seen = set()

    first = d.spawn([WINE, exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gate = new_window(rt, seen, (680, 640), "the agreement window")
    page = rt.wait("navigate", "the agreement page", pid=gate)
    check("goLegalAccept" in page["html"] and not page["cancelled"], "the agreement page is shown")
    env = rt.events("environment", gate)[-1]
    data = user_folder(prefix, "AppData", "Local", "OrvaneTarnel", "WebView2")
    check((env["user_data"] or "").endswith("\\AppData\\Local\\OrvaneTarnel\\WebView2") and os.path.isdir(data),
          "the runtime's user data in the local application data: %r" % env["user_data"])
    check(env["library"].lower() == (RUNTIME_FOLDER + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll").lower(),
          "the runtime the ClientState key names: %r" % env["library"])
    rt.wait("visible", "the agreement page drawn", lambda e: e["value"], gate)

    # Accepting ends this copy and starts one that passes the gate.
    rt.post(gate, json.dumps({"id": 1, "name": "goLegalAccept", "args": []}))
    rc = first.wait(WAIT)
    check(rc == 0, "the agreement window's copy exits 0 (got %d)" % rc)
    main = new_window(rt, seen, (780, 800), "the main window")
    page = rt.wait("navigate", "the main page", pid=main)
    html = page["html"]
    check(len(html) > 100000 and html.rstrip().endswith("</html>") and "too large" not in html
          and page["utf8"] == len(html.encode("utf-8")) and not page["cancelled"],
          "the main page arrives whole (%d characters, ends %r)" % (len(html), html[-40:]))
    check(os.listdir(program) == ["qx-tarnel.exe"], "nothing beside the program: %r" % os.listdir(program))
    rt.wait("visible", "the main page drawn", lambda e: e["value"], main)

    ok, state = rt.call(main, "goGetState")
    check(ok and isinstance(state, dict) and state.get("status", {}).get("paused") is False and state.get("code"),
          "goGetState's state: %.300r" % state)
    state_dir = user_folder(prefix, "AppData", "Roaming", "OrvaneTarnel")
    saved = os.path.join(state_dir, "win-state.json")
    if NODE:
        ok, _ = rt.call(main, "goOpenPairing", True)
        check(ok, "goOpenPairing answered")
        mac = mac_pairs(d, state_dir, state["code"])
    ok, _ = rt.call(main, "goTogglePause")
    check(ok, "goTogglePause answered")

    def paused():
        try:
            with open(saved) as f:
                return json.load(f).get("paused") is True
        except (OSError, ValueError):
            return False
    poll(paused, "the pause in win-state.json")

    # Closed by the user: hidden to the tray, the web view not drawn.
    rt.post(main, "!close")
    poll(lambda: rt.visible(main) is False, "the web view set invisible")
    # A second copy shows the first and ends.
    second = d.run([WINE, exe], check_rc=False, timeout=WAIT)
    check(second.returncode == 0, "a second copy exits 0 (got %d)" % second.returncode)
    poll(lambda: rt.visible(main) is True, "the first copy's web view shown again")
    check(not rt.events("controller", None)[len(seen):], "the second copy made no window")
    if NODE:
        text_reaches_mac(d, rt, main, *mac)
    session_ends(d, rt, main, state_dir)
    tray_exit(d, rt, exe, seen)


def high_dpi(d, scratch, server):
    """The prefix's display at 144 DPI: the main window opens at its size in
    96-DPI units, 1170 x 1200, the web view on its client area."""
    subprocess.run([server, "-k"], env=d.env)
    subprocess.run([server, "-w"], env=d.env)
    reg(d, "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144", "/f")
    rt = Runtime(d, scratch, "dpi144")
    p = d.spawn([WINE, EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    e = rt.wait("controller", "the main window at 144 DPI")
    check(e["window"] == [1170, 1200], "the main window at 144 DPI: %r" % e["window"])
    b = rt.wait("bounds", "the web view's bounds", lambda b: b["window"] == [1170, 1200], e["pid"])
    check(b["rect"][2] > 1100 and b["rect"][3] > 1100, "the web view fills the scaled window: %r" % b["rect"])
    # Moved to a monitor of 96 DPI: the size suggested there, the web view
    # on its client area.
    rt.post(e["pid"], "!dpi 96")
    b = rt.wait("bounds", "the web view's bounds at 96 DPI", lambda b: b["window"] == [780, 800], e["pid"])
    check(700 < b["rect"][2] <= 780 and 700 < b["rect"][3] <= 800, "the web view on the new client area: %r" % b["rect"])
    check(p.poll() is None, "the program runs")


def outside():
    """Runs the script again inside a network namespace of its own (the
    program starts its node there)."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    ns = "tarnel-winprog-%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", ns], capture_output=True).returncode != 0:
        print("skipped: cannot create network namespaces here")
        sys.exit(77)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        rc = run_inside(ns, ARGS + ["--inside"])
    finally:
        drop_namespaces([ns])
    sys.exit(rc)


def main():
    for tool in ("Xvfb", "xdotool", "dbus-run-session"):
        if not shutil.which(tool):
            print("skipped: needs " + tool)
            sys.exit(77)
    if not INSIDE:
        outside()
    # A screen that holds the main window at 144 DPI.
    d = Desktop(screen="1600x1400x24")
    copies, prefix = private_wine_prefix(PREFIX, "program", link_drive_c=False)
    scratch = tempfile.mkdtemp(prefix="program-road-", dir=copies)
    d.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER"):
        d.env.pop(name, None)
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    ok = True
    cases = [("window's cases on the stand-in runtime", lambda: window_cases(d)),
             ("without a web-view runtime", lambda: (probe_without_runtime(d), missing_library(d, prefix))),
             ("on the stand-in runtime", lambda: the_road(d, prefix, scratch)),
             ("at 144 DPI", lambda: high_dpi(d, scratch, server))]
    try:
        for what, case in cases:
            try:
                case()
                print("ok   qx-tarnel.exe %s" % what, flush=True)
            except Failure as e:
                print("FAIL qx-tarnel.exe %s: %s" % (what, e), flush=True)
                ok = False
                break
    finally:
        if os.path.exists(server):
            subprocess.run([server, "-k"], env=d.env)
        d.close()
        if os.path.isdir(os.path.join(scratch, "program")):
            os.chmod(os.path.join(scratch, "program"), stat.S_IRWXU)
        shutil.rmtree(copies, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
