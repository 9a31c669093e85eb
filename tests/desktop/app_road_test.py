#!/usr/bin/env python3
"""qx-tarnel itself, with its production defaults, in a network namespace that
this script makes (so that nothing it does reaches beyond the namespace's
loopback), under Xvfb and a session bus of its own: the start-up lines (the
quiet update check's among them), its one window, the code it saves (read
with jq), its page (the frame in screenshots of both themes, every screen
of both through Ctrl+1…7, ImageMagick reading the pixels; Ctrl+Shift+C sent
by xdotool
putting the code on the X clipboard, read by xclip; a paired device bringing
the clipboard pill), a js Mac pairing with that code, a terminate signal
keeping folders and code, a second copy ending at once and the first showing
itself, which arguments start it hidden, a first start showing only the
agreement window, its buttons clicked by xdotool at the places found in
a screenshot (Quit ending it and writing nothing, I agree writing the record
and a new copy showing the main window), withdrawing from the Legal panel
(the next start gated again, worded as a first use), and the tray: its menu
read and driven over the session bus, the hotkey pressed by xdotool (xwininfo's
map state) and its grab tried by another X client, About opening its box, the
balloon of the first close read from dunst's history; and demo mode (the
canned devices, folders, scraps and picture, switched off from the page).
Where the page's contents are read, they are read from the accessibility bus
(page_tree.py), where WebKitGTK publishes the page.
One qx-tarnel per group of checks.
  app_road_test.py QX_TARNEL NODE INTEROP_DIR
Exit status 77 (skipped) when not root, when namespaces can't be made or when
the js peers are missing."""

import datetime
import json
import os
import re
import select
import subprocess
import sys
import time

QX, NODE, INTEROP = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SHOTS, TITLE, WAIT, WINDOW_BG, Failure, TrayMenu, accepted_record,  # noqa: E402
                     balloon_titles, check, drop_namespaces, main, make_namespaces, notification_area, page_shown,
                     pixel, poll, run_inside, shot, xclip_out)


def outside():
    """Makes the namespace and runs this script inside it on a session bus."""
    ns = ["tqx%d" % os.getpid()]
    if not make_namespaces(INTEROP, ["js"], ns):
        return 77
    try:
        return run_inside(ns[0], [QX, NODE, INTEROP, "--inside"])
    finally:
        drop_namespaces(ns)


if "--inside" not in sys.argv:
    sys.exit(outside())

from page_tree import named, one, page_nodes, press, private_bus, wait_page  # noqa: E402

MAC = os.path.join(INTEROP, "js", "mac.mjs")
PEER = os.path.join(INTEROP, "js", "peer.mjs")


class Copy:
    """One group's qx-tarnel: its own configuration and runtime folders."""

    def __init__(self, d, name, state=None):
        self.d = d
        self.env = dict(d.env)
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(d.root, name, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env.pop("TARNEL_DEBUG", None)
        self.state_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "OrvaneTarnel")
        if state is not None:
            os.makedirs(self.state_dir, mode=0o700)
            with open(self.path("win-state.json"), "w") as f:
                json.dump(state, f)
            with open(self.path("legal-acceptance.json"), "w") as f:
                json.dump(accepted_record(), f)
        self.p = None

    def path(self, name):
        return os.path.join(self.state_dir, name)

    def start(self, *args):
        self.err = os.path.join(self.d.root, "qx-%d.err" % len(self.d.procs))
        with open(self.err, "w") as err:
            self.p = subprocess.Popen([QX] + list(args), env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.d.procs.append(self.p)
        return self.p

    def log_lines(self):
        try:
            with open(self.path("tarnel-win.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def started(self):
        """The start-up line and the line after it, once the header is there."""
        def look():
            lines = self.log_lines()
            for i, line in enumerate(lines):
                if "tarnel started — id …" in line and i + 1 < len(lines):
                    return line, lines[i + 1]
            if self.p.poll() is not None:
                raise Failure("qx-tarnel ended early (%d): %s" % (self.p.returncode, open(self.err).read()))
            return None
        return poll(look, "the start-up lines")

    def jq(self, expr):
        return self.d.run(["jq", "-r", expr, self.path("win-state.json")]).stdout.strip()

    def term(self):
        self.p.terminate()
        return self.p.wait(WAIT)


def windows(d, visible=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^%s$" % TITLE]
    return d.run(args, check_rc=False).stdout.split()


def saved_state(folder):
    return {"version": 1, "folders": [{"name": "Docs", "path": folder, "rw": True}],
            "settings": {"localOnly": True, "openOnLaunch": True}}


# The clipboard pill's solid green (on) and red (paused or off) in either theme.
PILL_FILLS = {(52, 199, 89), (48, 209, 88), (255, 59, 48), (255, 69, 58)}


def pill_pixels(path):
    """How many pixels of the header band (top 60 px) are a clipboard pill's."""
    out = subprocess.run(["convert", path, "-crop", "x60+0+0", "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    n = 0
    for m in re.finditer(r"\((\d+),(\d+),(\d+)", out.split("\n", 1)[1]):
        if tuple(int(v) for v in m.groups()) in PILL_FILLS:
            n += 1
    return n


SCREENS = ["home", "folders", "devices", "activity", "junk", "settings", "help"]
SWITCH_ON = {"light": (52, 199, 89), "dark": (48, 209, 88)}


def pixels(path):
    return subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout


def colour_count(path, rgb, skip_top):
    """How many pixels below the top skip_top rows have the colour rgb."""
    out = subprocess.run(["convert", path, "-crop", "+0+%d" % skip_top, "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    want = "(%d,%d,%d" % rgb
    return sum(1 for line in out.split("\n")[1:] if want in line.replace(" ", ""))


def every_screen(d, wid, g, theme):
    """Ctrl+1…7 through the seven screens, a screenshot of each saved as
    desktop-page-THEME-N-SCREEN.png; the Junk Yard, Settings and Help each
    differ from Home and from one another, and Settings shows its switches on."""
    shots = {}
    for n, name in enumerate(SCREENS, 1):
        d.key(wid, "ctrl+%d" % n)
        path = os.path.join(SHOTS, "desktop-page-%s-%d-%s.png" % (theme, n, name))
        prev = pixels(shots[SCREENS[n - 2]]) if n > 1 else None

        def look():
            d.screenshot(g, path)
            return n == 1 or name not in ("junk", "settings", "help") or pixels(path) != prev
        poll(look, "the %s screen in the %s theme" % (name, theme), every=0.5)
        shots[name] = path
    seen = [pixels(shots[n]) for n in ("home", "junk", "settings", "help")]
    check(len(set(seen)) == 4, "%s: Home, Junk Yard, Settings and Help look different" % theme)
    check(colour_count(shots["settings"], SWITCH_ON[theme], 90) > 200, "%s: the Settings switches drawn on" % theme)
    d.key(wid, "ctrl+1")


def the_road(d):
    folder = os.path.join(d.root, "docs")
    os.makedirs(folder)
    qx = Copy(d, "road", saved_state(folder))
    # Neither argument is one of the two that hide the window.
    qx.start("--TRAY", "--startup=1")
    first, header = qx.started()
    check(first.endswith("  [4.20.57 build 2d67daa3]"), "start-up line: %r" % first)
    peer = re.search(r"\((\w+)\), listening on \[([^\]]*)\]", first)
    check(peer, "start-up line names the peer and its addresses: %r" % first)
    our_id, addrs = peer.group(1), peer.group(2).split()
    check(re.search(r"  session: app=4\.20\.57 peer=%s .* reason=startup$" % our_id, header),
          "session header: %r" % header)

    wid = d.find_window(TITLE)
    check(len(windows(d)) == 1, "one window")
    g = d.geometry(wid)
    check((g["width"], g["height"]) == (780, 800), "window size %r" % g)
    # The quiet update check at start-up: the vendor's service is out of the
    # namespace's reach, so a log line says so and the program goes on.
    poll(lambda: any(re.search(r"  update: check failed \u2014 .+ \(staying on 4\.20\.57\)$", l)
                     for l in qx.log_lines()), "the start-up update check's line")

    # The code the core made, saved as soon as it was taken.
    code = poll(lambda: os.path.exists(qx.path("win-state.json")) and qx.jq(".code"), "a saved code")
    check(len(code.replace("-", "")) == 12, "code %r" % code)

    # The page: the splash goes and the light frame shows; without a device
    # the header has no clipboard pill yet.
    light = page_shown(d, g, "light", "desktop-page-light")
    check(pill_pixels(light) == 0, "no clipboard pill before a device pairs")
    every_screen(d, wid, g, "light")
    # Ctrl+Shift+C puts the code on the X clipboard.
    d.key(wid, "ctrl+shift+c")
    poll(lambda: xclip_out(d) == code.encode(), "the code on the clipboard (xclip has %r)" % xclip_out(d))

    # A js Mac pairs by that code at our loopback address.
    key = os.path.join(d.root, "mac.key")
    mac_id = json.loads(d.run([NODE, PEER, "keygen", key]).stdout)["peerId"]
    target = next(a for a in addrs if a.startswith("/ip4/127.0.0.1/tcp/")) + "/p2p/" + our_id
    r = d.run([NODE, MAC, "initiate", target, code.lower(), "--key", key], check_rc=False, timeout=120)
    out = json.loads(r.stdout.strip().splitlines()[-1])
    check(out.get("ok") is True, "the Mac paired: %r" % out)

    def pinned():
        try:
            with open(qx.path("pinned.json")) as f:
                return mac_id in json.load(f)
        except (FileNotFoundError, ValueError):
            return False
    poll(pinned, "the Mac in pinned.json")
    # The pushed state renders: a paired device brings the clipboard pill.
    poll(lambda: pill_pixels(shot(d, g, "desktop-page-light")) > 200, "the clipboard pill after pairing")

    # A terminate signal: status 0, folders and code kept.
    check(qx.term() == 0, "exit status after SIGTERM")
    check(qx.jq(".code") == code, "code kept")
    check(qx.jq(".folders[0].path") == folder and qx.jq(".folders[0].name") == "Docs", "folder kept")


def dark_page(d):
    """The dark theme from the saved settings: the page in its dark frame."""
    qx = Copy(d, "dark", {"version": 1, "settings": {"localOnly": True, "openOnLaunch": True, "appearance": "dark"}})
    qx.start()
    qx.started()
    wid = d.find_window(TITLE)
    g = d.geometry(wid)
    page_shown(d, g, "dark", "desktop-page-dark")
    every_screen(d, wid, g, "dark")
    check(qx.term() == 0, "exit status after SIGTERM")


def second_copy_and_tray(d):
    qx = Copy(d, "tray", {"version": 1, "settings": {"localOnly": True}})
    qx.start("--tray")
    qx.started()
    # The window is made hidden and stays so.
    end = time.monotonic() + 2
    while time.monotonic() < end:
        check(not windows(d), "--tray: no mapped window")
        time.sleep(0.2)

    # The first copy saves its activity history itself once its window shows.
    def listing():
        return sorted(n for n in os.listdir(qx.state_dir) if n != "activity.json")
    files = listing()
    state = open(qx.path("win-state.json"), "rb").read()
    stamp = os.stat(qx.path("win-state.json")).st_mtime_ns
    starts = sum("tarnel started" in l for l in qx.log_lines())

    def second_copy_shows_first():
        # A copy that asks before the first has made its window is ignored by
        # it (there is nothing to show yet), so ask again until it shows.
        two = subprocess.run([QX], env=qx.env, capture_output=True, text=True, timeout=WAIT)
        if two.returncode != 0:
            raise Failure("second copy exit %d: %s" % (two.returncode, two.stderr))
        try:
            return poll(lambda: windows(d), "the window", timeout=3)
        except Failure:
            return None
    poll(second_copy_shows_first, "the first copy's window shown")
    check(len(windows(d)) == 1, "one window")
    check(listing() == files, "second copy made no files: %r then %r" % (files, listing()))
    check(open(qx.path("win-state.json"), "rb").read() == state and
          os.stat(qx.path("win-state.json")).st_mtime_ns == stamp, "second copy left the state file alone")
    check(sum("tarnel started" in l for l in qx.log_lines()) == starts, "second copy wrote no log")
    check(qx.term() == 0, "exit status after SIGTERM")


def listening(pid):
    """The listening TCP and UDP sockets of process pid in this namespace."""
    out = subprocess.run(["ss", "-H", "-l", "-t", "-u", "-n", "-p"], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if "pid=%d," % pid in l]


def agreement_gate(d):
    """A first start: no acceptance record, so only the agreement window; no
    node, log or record; closing it ends the program with 0."""
    check(not windows(d), "no window left by an earlier case")
    qx = Copy(d, "gate")
    qx.start()
    wid = d.find_window(TITLE)
    check(windows(d) == [wid], "one window titled %r: %r" % (TITLE, windows(d)))
    g = d.geometry(wid)
    check((g.get("width"), g.get("height")) == (680, 640), "the agreement window's size: %r" % g)
    all_named = d.run(["xdotool", "search", "--onlyvisible", "--name", "."], check_rc=False).stdout.split()
    check(all_named == [wid], "no other window: %r" % all_named)
    # Give a node that should not be there time to listen, then look.
    time.sleep(2)
    check(qx.p.poll() is None, "still running: %s" % open(qx.err).read())
    check(listening(qx.p.pid) == [], "no listening socket: %r" % listening(qx.p.pid))
    for name in ("tarnel-win.log", "legal-acceptance.json", "win-state.json"):
        check(not os.path.exists(qx.path(name)), "no %s" % name)
    d.close_window(wid)
    rc = qx.p.wait(WAIT)
    check(rc == 0, "exit status after closing the agreement window: %d: %s" % (rc, open(qx.err).read()))
    check(not windows(d), "the window is gone")
    for name in ("tarnel-win.log", "legal-acceptance.json"):
        check(not os.path.exists(qx.path(name)), "still no %s" % name)


# The accent fill of the agreement page's one primary button, "I agree".
ACCENT = "#0A84FF"


def accent_box(path):
    """The bounding box (x, y, width, height) of the accent-filled pixels in
    the screenshot, or None when there are none."""
    out = subprocess.run(["convert", path, "-fill", "black", "+opaque", ACCENT, "-fill", "white", "-opaque", ACCENT,
                          "-format", "%@ %w %h", "info:"], capture_output=True, text=True, check=True).stdout
    m = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+) (\d+) (\d+)", out.strip())
    if not m:
        return None
    w, h, x, y, iw, ih = (int(v) for v in m.groups())
    if w == 0 or h == 0 or (w, h) == (iw, ih):
        return None
    return x, y, w, h


def gate_buttons(d, wid, g):
    """The centres of "I agree" and "Quit" once the documents' rows have
    filled the card (which moves the buttons down to its foot). Quit sits at
    the card's left, 560 px to the left of the card's right edge, which is
    the card's padding and border beyond I agree's right edge."""
    shot_path = os.path.join(SHOTS, "desktop-gate.png")

    def look():
        d.screenshot(g, shot_path)
        box = accent_box(shot_path)
        if not box or box[1] < g["height"] // 2:
            return None
        x, y, w, h = box
        return (x + w // 2, y + h // 2), (x + w - 482, y + h // 2)
    return poll(look, "the agreement page with its rows", every=0.5)


def click(d, wid, at):
    d.run(["xdotool", "mousemove", "--window", str(wid), "--sync", str(at[0]), str(at[1]), "click", "1"])


def published(qx):
    """qx publishing its page on the accessibility bus (page_tree.py), that
    bus in the desktop's own folder."""
    private_bus(qx.d)
    qx.env.pop("NO_AT_BRIDGE", None)
    return qx


def window_pid(d, wid):
    return int(d.run(["xdotool", "getwindowpid", str(wid)]).stdout.strip())


def key_grab_free(d, mods, keysym):
    """Whether this test can grab the key keysym with exactly the modifier
    mask mods on the root window: an X server refuses a second client the
    grab (BadAccess) while another holds it."""
    import ctypes
    import ctypes.util
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                             ctypes.c_int, ctypes.c_int]
    x11.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ErrorEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                    ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                    ("minor_code", ctypes.c_ubyte)]
    errors = []
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ErrorEvent))
    handler = handler_type(lambda dpy, ev: errors.append(ev.contents.error_code) or 0)
    x11.XSetErrorHandler.argtypes = [handler_type]
    x11.XSetErrorHandler.restype = ctypes.c_void_p
    dpy = x11.XOpenDisplay(d.env["DISPLAY"].encode())
    check(dpy, "opened the display")
    old = x11.XSetErrorHandler(handler)
    try:
        code = x11.XKeysymToKeycode(dpy, x11.XStringToKeysym(keysym.encode()))
        check(code != 0, "a key code for %r" % keysym)
        root = x11.XDefaultRootWindow(dpy)
        x11.XGrabKey(dpy, code, mods, root, 0, 1, 1)  # GrabModeAsync
        x11.XSync(dpy, 0)
        free = not errors
        x11.XUngrabKey(dpy, code, mods, root)
        x11.XSync(dpy, 0)
        check(all(e == 10 for e in errors), "only BadAccess from the grab: %r" % errors)  # 10: BadAccess
        return free
    finally:
        x11.XCloseDisplay(dpy)
        x11.XSetErrorHandler(handler_type(old) if old else handler_type())


SHIFT, CONTROL, ALT = 1, 4, 8  # ShiftMask, ControlMask, Mod1Mask


def agreement_buttons(d):
    """Quit on a first start exits 0 and writes nothing; I agree writes the
    record, ends the gated copy with 0, and a new copy shows the main window."""
    check(not windows(d), "no window left by an earlier case")
    qx = Copy(d, "gate-quit")
    qx.start()
    wid = d.find_window(TITLE)
    _, quit_at = gate_buttons(d, wid, d.geometry(wid))
    click(d, wid, quit_at)
    rc = qx.p.wait(WAIT)
    check(rc == 0, "exit status after Quit: %d: %s" % (rc, open(qx.err).read()))
    check(not windows(d), "no window after Quit")
    for name in ("tarnel-win.log", "legal-acceptance.json", "win-state.json"):
        check(not os.path.exists(qx.path(name)), "no %s after Quit" % name)

    qx = Copy(d, "gate-agree")
    # Its debug lines: what libraries print goes there.
    qx.env["TARNEL_DEBUG"] = "1"
    qx.start()
    wid = d.find_window(TITLE)
    agree_at, _ = gate_buttons(d, wid, d.geometry(wid))
    click(d, wid, agree_at)
    rc = qx.p.wait(WAIT)
    check(rc == 0, "exit status of the gated copy after I agree: %d: %s" % (rc, open(qx.err).read()))
    with open(qx.path("legal-acceptance.json")) as f:
        record = json.load(f)
    check(sorted(record.get("documents", {})) == sorted(accepted_record()["documents"]),
          "the record holds every built-in document: %r" % record)
    check(record.get("product") == "tarnel" and "withdrawnAt" not in record, "the record: %r" % record)
    # The new copy starts past the gate: the main window and its log.
    def main_window():
        found = [w for w in windows(d) if (d.geometry(w).get("width"), d.geometry(w).get("height")) == (780, 800)]
        return found[0] if found else None
    main_wid = poll(main_window, "the new copy's 780 x 800 main window (windows: %r)" % windows(d))
    poll(lambda: any("tarnel started" in l for l in qx.log_lines()), "the new copy's start-up line")
    pid = int(d.run(["xdotool", "getwindowpid", str(main_wid)]).stdout.strip())
    check(pid != qx.p.pid, "a new process shows the main window")
    # Its internet features are on (the default), and the namespace has no
    # route: the port mapping's library complains of each of its sends on
    # standard error, which the debug lines keep and standard error never sees.
    unreachable = "stderr: sendto: Network is unreachable"
    poll(lambda: any(l.endswith("  " + unreachable) for l in qx.log_lines()),
         "the port mapping's complaint in the debug lines")
    os.kill(pid, 15)
    poll(lambda: not windows(d), "the new copy gone after SIGTERM")
    poll(lambda: gone(pid), "the new copy ended")
    err = open(qx.err).read()
    check("Network is unreachable" not in err, "nothing of the library's on standard error: %r" % err)


FIRST_USE_LEAD = ("QX Tarnel connects this computer directly to your other devices to share folders and your "
                  "clipboard. Please read and agree to the Terms of Service, the Privacy Policy and the Disclaimer "
                  "first.")


def withdrawing(d):
    """The Legal panel opened by Help's button in the real window: "Withdraw
    my agreement…", then "Withdraw and quit" ends the program with 0 and
    marks the record withdrawn; the next start shows only the agreement page,
    with the first-use wording and no document marked as updated."""
    check(not windows(d), "no window left by an earlier case")
    qx = published(Copy(d, "withdraw", {"version": 1, "settings": {"localOnly": True}}))
    qx.start()
    qx.started()
    pid = qx.p.pid
    wid = d.find_window(TITLE)
    g = d.geometry(wid)
    page_shown(d, g, "light", "desktop-page-light")
    d.key(wid, "ctrl+7")
    press(d, wait_page(d, pid, one("push button", "Legal"), "Help's Legal button"))

    docs = len(accepted_record()["documents"])
    status = wait_page(d, pid, lambda n: named(n, "dialog", "Legal") and len(named(n, "push button", "Read")) == docs
                       and one("paragraph", text="You agreed to these on …")(n), "the Legal panel with its rows")
    check(re.fullmatch(r"You agreed to these on .*\b(2025|2026)\.", status["text"]), "the panel's status: %r" % status)
    d.screenshot(g, os.path.join(SHOTS, "desktop-legal-panel.png"))
    press(d, wait_page(d, pid, one("push button", "Withdraw my agreement…"), "the withdraw button"))
    wait_page(d, pid, one("paragraph", text="QX Tarnel will disconnect from your devices and quit. …"), "the question")
    press(d, wait_page(d, pid, one("push button", "Withdraw and quit"), "Withdraw and quit"))
    rc = qx.p.wait(WAIT)
    check(rc == 0, "exit status after withdrawing: %d: %s" % (rc, open(qx.err).read()))
    poll(lambda: not windows(d), "the window gone")
    with open(qx.path("legal-acceptance.json")) as f:
        record = json.load(f)
    check(record.get("withdrawnAt") and sorted(record.get("documents", {})) == sorted(accepted_record()["documents"]),
          "the record withdrawn, its documents kept: %r" % record)

    # The next start: only the agreement page, worded as for a first use.
    starts = sum("tarnel started" in line for line in qx.log_lines())
    qx.start()
    wid = d.find_window(TITLE)
    g = d.geometry(wid)
    check((g.get("width"), g.get("height")) == (680, 640), "the agreement window: %r" % g)
    nodes = wait_page(d, qx.p.pid, lambda n: n if one("paragraph", text=FIRST_USE_LEAD)(n) and
                      len(named(n, "push button", "Read")) == docs else None, "the first-use wording and the rows")
    check(named(nodes, "heading", "Before you start"), "the first-use title")
    marked = [n for n in nodes if "Updated" in n["name"] or "Updated" in n["text"] or "changed" in n["text"]]
    check(not marked, "no document marked: %r" % marked)
    d.screenshot(g, os.path.join(SHOTS, "desktop-gate-after-withdrawing.png"))
    check(sum("tarnel started" in line for line in qx.log_lines()) == starts, "the gated start started nothing")
    d.close_window(wid)
    check(qx.p.wait(WAIT) == 0, "exit status after closing the agreement window")


# The tray menu as the indicator exports it: (label, type, toggle-type, toggle-state).
CLIP_OFF = "\U0001F534 Clipboard sharing off \u2014 click to turn on"


def tray_menu_want(pause_text):
    return [("Open QX Tarnel", "standard", "", 0), ("", "separator", "", 0),
            (pause_text, "standard", "", 0), (CLIP_OFF, "standard", "checkmark", 1),
            ("New connecting code", "standard", "", 0), ("", "separator", "", 0),
            ("Start with Windows", "standard", "", 0), ("About\u2026", "standard", "", 0),
            ("", "separator", "", 0), ("Exit", "standard", "", 0)]


def map_state(d, wid):
    out = d.run(["xwininfo", "-id", str(wid)]).stdout
    m = re.search(r"Map State: (\w+)", out)
    return m.group(1) if m else None


def the_tray(d):
    dunst, watcher = notification_area(d)
    try:
        qx = published(Copy(d, "traycase", {"version": 1, "settings": {"localOnly": True, "hotkey": "Ctrl+Shift+S"}}))
        qx.start()
        qx.started()
        wid = d.find_window(TITLE)
        menu = TrayMenu(watcher)

        # Seven items in order with three separators.
        poll(lambda: [x[:4] for x in menu.layout()] == tray_menu_want("Pause sharing"),
             "the menu %r" % (menu.layout(),))
        # The status tooltip replaces "QX Tarnel" with the first live tick.
        poll(lambda: menu.prop("Title").startswith("QX Tarnel\n"), "the status tooltip")

        # "Pause sharing" becomes "Resume sharing", and the choice is saved.
        menu.choose("Pause sharing")
        poll(lambda: [x[:4] for x in menu.layout()] == tray_menu_want("Resume sharing"),
             "Resume sharing in the menu")
        poll(lambda: qx.jq(".paused") == "true", "paused saved")

        # The hotkey hides and shows the window.
        check(map_state(d, wid) == "IsViewable", "the window shown at start")
        check(not key_grab_free(d, CONTROL | SHIFT, "s"), "Ctrl+Shift+S held by the program")
        d.run(["xdotool", "key", "ctrl+shift+s"])
        poll(lambda: map_state(d, wid) == "IsUnMapped", "the window hidden by the hotkey")
        d.run(["xdotool", "key", "ctrl+shift+s"])
        poll(lambda: map_state(d, wid) == "IsViewable", "the window shown by the hotkey")

        # Closing hides to the tray, with its balloon the first time only.
        d.close_window(wid)
        poll(lambda: map_state(d, wid) == "IsUnMapped", "the window hidden by its close")

        def history():
            return balloon_titles(d)
        poll(lambda: history().count("Still running in the tray") == 1, "the balloon in dunst's history")
        d.run(["xdotool", "key", "ctrl+shift+s"])
        poll(lambda: map_state(d, wid) == "IsViewable", "the window shown again")
        d.close_window(wid)
        poll(lambda: map_state(d, wid) == "IsUnMapped", "the window hidden by its second close")
        time.sleep(1)
        check(history().count("Still running in the tray") == 1, "one balloon a run: %r" % history())
        check(qx.p.poll() is None, "still running after two closes")

        # A new connecting code: saved, and told in a balloon.
        code = qx.jq(".code")
        menu.choose("New connecting code")
        poll(lambda: qx.jq(".code") not in ("", code), "a new code in win-state.json")
        poll(lambda: "New connecting code" in history(), "the new code's balloon")

        # Start at login writes the autostart entry, and the item shows its mark.
        entry = os.path.join(qx.env["XDG_CONFIG_HOME"], "autostart")
        menu.choose("Start with Windows")
        poll(lambda: os.path.isdir(entry) and os.listdir(entry), "the autostart entry")
        poll(lambda: [g[2:4] for g in menu.layout() if g[0] == "Start with Windows"] == [("checkmark", 1)],
             "the start item checked")

        # About shows the hidden window.
        check(map_state(d, wid) == "IsUnMapped", "hidden before About")
        menu.choose("About\u2026")
        poll(lambda: map_state(d, wid) == "IsViewable", "the window shown by About")
        # ...and opens the About box over the page.
        box = wait_page(d, qx.p.pid, one("dialog", "QX Tarnel"), "the About box")
        nodes = page_nodes(d, qx.p.pid)
        check(named(nodes, "section", text="Version 4.20.57") and named(nodes, "heading", "QX Tarnel"),
              "the About box's title and version")
        close = one("push button", "Close")(nodes)
        check(close and "focused" in close["states"], "the About box's Close button has the focus: %r" % close)
        g = d.geometry(wid)
        check(box["box"][2] == 420 and g["x"] < box["box"][0] < box["box"][0] + 420 < g["x"] + g["width"],
              "the box's width and place: %r in %r" % (box["box"], g))
        about = os.path.join(SHOTS, "desktop-about.png")
        d.screenshot(g, about)
        check(pixel(about, 6, g["height"] // 2) != WINDOW_BG["light"], "the page darkened behind the box")
        press(d, close)
        wait_page(d, qx.p.pid, lambda n: not named(n, "dialog"), "the About box closed")

        # The hotkey set to "None" in the settings: no grab at once, and the
        # keys reach nothing.
        d.key(wid, "ctrl+6")
        press(d, wait_page(d, qx.p.pid, one("combo box", "Show / hide hotkey"), "the hotkey setting"))
        press(d, wait_page(d, qx.p.pid, one("table cell", "None"), "the choice's list"))
        poll(lambda: qx.jq(".settings.hotkey") == "", "no hotkey saved")
        poll(lambda: key_grab_free(d, CONTROL | SHIFT, "s"), "Ctrl+Shift+S let go", timeout=2)
        d.run(["xdotool", "key", "ctrl+shift+s"])
        time.sleep(1)
        check(map_state(d, wid) == "IsViewable", "Ctrl+Shift+S does nothing without a hotkey")

        # Exit from the menu: the process ends with 0, the state saved.
        menu.choose("Exit")
        check(qx.p.wait(WAIT) == 0, "exit status after Exit")
        check(qx.jq(".paused") == "true", "the pause kept")

        # A new run shows the balloon again at its first close.
        qx.start()
        wid = d.find_window(TITLE)
        d.close_window(wid)
        poll(lambda: map_state(d, wid) == "IsUnMapped", "the new run's window hidden by its close")
        poll(lambda: history().count("Still running in the tray") == 2, "the new run's balloon")
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        for p in (watcher, dunst):
            p.terminate()
            p.wait(10)


def unusable_hotkeys(d):
    """Settings the hotkey can't be made of register nothing: none of the keys
    they might be read as is held, and pressing them leaves the window."""
    for setting, keys in (("ctrl + s", [(CONTROL, "s"), (0, "s")]),
                          ("Alt+F4", [(ALT, "F4"), (ALT, "f"), (ALT, "4"), (0, "F4")])):
        qx = Copy(d, "hotkey-%d" % len(d.procs), {"version": 1, "settings": {"localOnly": True, "hotkey": setting}})
        qx.start()
        qx.started()
        wid = d.find_window(TITLE)
        for mods, key in keys:
            check(key_grab_free(d, mods, key), "%r: mask %d + %s not held" % (setting, mods, key))
        for mods, key in keys:
            combo = "+".join([m for bit, m in ((CONTROL, "ctrl"), (ALT, "alt")) if mods & bit] + [key])
            d.run(["xdotool", "key", combo])
        time.sleep(1)
        check(map_state(d, wid) == "IsViewable", "%r: the keys leave the window shown" % setting)
        check(qx.term() == 0, "exit status after SIGTERM")


DEMO_NAMES = {"Orvane Mac", "Work Laptop", "Front Desk PC", "Editing Rig", "Travel Laptop"}
DEMO_FOLDERS = [("Documents", "C:\\Users\\Demo\\Documents", "Read-only"),
                ("Design Assets", "C:\\Users\\Demo\\Design Assets", "Read-write"),
                ("Camera Roll", "C:\\Users\\Demo\\Camera Roll", "Read-only")]
SCRAP = re.compile(r"(Orvane Mac|Work Laptop|This PC)\n\d+[dh] left\n")


def screen(d, wid, pid, n, name):
    """Ctrl+N, then the page's nodes once screen name (a tab panel) shows."""
    d.key(wid, "ctrl+%d" % n)
    wait_page(d, pid, lambda nodes: [x for x in nodes if x["role"] == "scroll pane" and
                                     x["name"].startswith(name)], "the %s screen" % name)
    nodes = page_nodes(d, pid)
    start = [i for i, x in enumerate(nodes) if x["role"] == "scroll pane" and x["name"].startswith(name)][0]
    end = start + 1
    while end < len(nodes) and nodes[end]["depth"] > nodes[start]["depth"]:
        end += 1
    return nodes[start:end]


def device_cards(nodes):
    """The Devices screen's cards in order: (name, texts below it)."""
    cards = []
    for n in nodes:
        if n["role"] == "heading" and n["name"] in ("Activity with this device", "Connect a device"):
            break
        if n["role"] == "heading":
            cards.append((n["name"], []))
        elif cards and n["text"]:
            cards[-1][1].append(n["text"])
    return cards


def in_window(g, box):
    """A node's box in the coordinates of a screenshot of window geometry g."""
    return box[0] - g["x"], box[1] - g["y"], box[2], box[3]


def picture_pixels(path, box):
    """How many pixels in box of the screenshot have the demo picture's
    colours: red 40…160, green 90…180 and blue 200 − (red − 40) / 2."""
    x, y, w, h = box
    data = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    n = 0
    for i in range(0, len(data) - 2, 3):
        r, gr, b = data[i], data[i + 1], data[i + 2]
        if 40 <= r <= 160 and 90 <= gr <= 180 and abs(b - (200 - (r - 40) / 2)) <= 3:
            n += 1
    return n


def blue_box(path, box):
    """The bounding box, within box of the screenshot, of the calendar's
    selection fill (strong blue): (x, y, w, h) in the screenshot."""
    x, y, w, h = box
    data = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    xs, ys = [], []
    for i in range(0, len(data) - 2, 3):
        r, gr, b = data[i], data[i + 1], data[i + 2]
        if b > 180 and r < 90 and 90 < gr < 170:
            p = i // 3
            xs.append(p % w)
            ys.append(p // w)
    if not xs:
        return None
    return x + min(xs), y + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def pick_day(d, wid, pid, day):
    """Opens the Activity screen's date field's calendar with a click (the
    field shows today while empty) and clicks the day: found from the shown
    day's highlighted cell, a week a row, seven columns across the calendar.
    The field must then read that day."""
    g = d.geometry(wid)
    nodes = page_nodes(d, pid)
    parts = {s["name"]: int(s["text"]) for s in named(nodes, "spin button")}
    shown = datetime.date(parts["year"], parts["month"], parts["day"])
    if not one("calendar")(nodes):
        press(d, named(nodes, "spin button", "month")[0])
    cal = wait_page(d, pid, one("calendar"), "the date field's calendar")
    path = os.path.join(SHOTS, "desktop-demo-calendar.png")
    d.screenshot(g, path)
    cell = blue_box(path, in_window(g, cal["box"]))
    check(cell, "the shown day's cell in the calendar")
    tx, ty, tw, th = cell
    col_w = cal["box"][2] / 7.0
    delta = (day - shown).days
    sunday_col = shown.isoweekday() % 7
    index = sunday_col + delta
    row, col = index // 7, index % 7
    x = tx + tw / 2.0 + (col - sunday_col) * col_w
    y = ty + th / 2.0 + row * th
    d.run(["xdotool", "mousemove", "--sync", str(int(g["x"] + x)), str(int(g["y"] + y)), "click", "1"])
    want = [("month", str(day.month)), ("day", str(day.day)), ("year", str(day.year))]
    wait_page(d, pid, lambda n: [(s["name"], s["text"].lstrip("0")) for s in named(n, "spin button")] == want,
              "the date field reading %s" % day)


def throughput_pixels(d, wid, pid, path):
    """The received line's pixels (#0A84FF) in the Activity screen's
    throughput chart, between its heading and its hint."""
    g = d.geometry(wid)
    nodes = page_nodes(d, pid)
    top = named(nodes, "heading", "Throughput")[0]["box"]
    hint = named(nodes, "section", text="Scroll to zoom…")[0]["box"]
    d.screenshot(g, path)
    x, y, w, h = in_window(g, top)
    crop = "%dx%d+%d+%d" % (g["width"] - 2 * x, hint[1] - top[1] - h - 4, x, y + h + 4)  # the card's width
    data = subprocess.run(["convert", path, "-crop", crop, "+repage", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    return sum(1 for i in range(0, len(data) - 2, 3) if data[i:i + 3] == b"\x0a\x84\xff")


def restarted(d, old, what):
    """After old (a Popen, or the pid of a copy started by a restart) ended
    by restarting: the new process's pid and window."""
    if isinstance(old, int):
        poll(lambda: gone(old), "process %d gone" % old)
        old_pid = old
    else:
        rc = old.wait(WAIT)
        check(rc == 0, "exit status of the restarting copy: %d" % rc)
        old_pid = old.pid

    def look():
        for w in windows(d):
            try:
                pid = window_pid(d, w)
            except Failure:
                continue
            if pid != old_pid:
                return pid, w
        return None
    return poll(look, what)


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].startswith("Z")
    except FileNotFoundError:
        return True


def end_pid(d, pid):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        return
    poll(lambda: gone(pid), "process %d gone" % pid)


def lowest_switch_on(path):
    """The middle (x, y) of the lowest switch drawn on in the screenshot's
    right-hand column, or None."""
    w, h = (int(v) for v in subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                                            check=True).stdout.split())
    left = w - 90
    data = subprocess.run(["convert", path, "-crop", "90x%d+%d+0" % (h, left), "+repage", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout
    rows = {}
    on = bytes(SWITCH_ON["light"])
    for i in range(0, len(data) - 2, 3):
        if data[i:i + 3] == on:
            rows.setdefault((i // 3) // 90, []).append((i // 3) % 90)
    if not rows:
        return None
    ys = sorted(rows)
    group = [ys[-1]]
    for y in reversed(ys[:-1]):
        if group[-1] - y > 1:
            break
        group.append(y)
    xs = [x for y in group for x in rows[y]]
    return left + (min(xs) + max(xs)) // 2, (min(group) + max(group)) // 2


def switch_demo_off(d, wid, pid, by_switch):
    """Settings' Demo mode switch (the last one: the screen scrolled to its
    foot by the mouse wheel) or Home's demo banner button, then the
    confirmation's button."""
    g = d.geometry(wid)
    if by_switch:
        d.key(wid, "ctrl+6")
        wait_page(d, pid, one("toggle button", "Demo mode"), "the Demo mode switch")
        d.run(["xdotool", "mousemove", "--sync", str(g["x"] + g["width"] // 2), str(g["y"] + g["height"] // 2),
               "click", "--repeat", "20", "--delay", "30", "5"])
        path = os.path.join(SHOTS, "desktop-demo-settings.png")
        seen = []

        def still():  # the body's pixels the same twice: the scrolling has ended
            d.screenshot(g, path)
            seen.append(subprocess.run(["convert", path, "-crop", "%dx%d+0+100" % (g["width"], g["height"] - 140),
                                        "+repage", "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout)
            return len(seen) > 1 and seen[-1] == seen[-2]
        poll(still, "the Settings screen at rest", every=0.5)
        at = lowest_switch_on(path)
        check(at, "a switch drawn on")
        d.run(["xdotool", "mousemove", "--sync", str(g["x"] + at[0]), str(g["y"] + at[1]), "click", "1"])
    else:
        d.key(wid, "ctrl+1")
        press(d, wait_page(d, pid, one("push button", "Turn off & get a new code"), "the demo banner's button"))
    wait_page(d, pid, one("dialog", "Turn off demo mode?"), "the demo confirmation")
    press(d, wait_page(d, pid, one("push button", "Turn off, get a new code & restart"), "its button"))


def splash_gone(d, wid, name):
    """Waits until the light frame shows beside the cards (the splash gone and
    the page taking keys), saving the screenshot as desktop-NAME.png."""
    page_shown(d, d.geometry(wid), "light", "desktop-" + name)


def set_open_on_launch(d, qx, wid, pid, on):
    d.key(wid, "ctrl+6")
    sw = wait_page(d, pid, one("toggle button", "Open to Connect on launch"), "Open to Connect on launch")
    if ("checked" in sw["states"]) != on:
        press(d, sw)
    poll(lambda: qx.jq(".settings.openOnLaunch") == ("true" if on else "false"), "openOnLaunch saved")


def demo_start(d, qx, pid, wid, real_device):
    """What a demo start shows: the pill, the canned devices after the real
    one (named by the mask), the seeded folders by their masked paths, six
    scraps with the picture's thumbnail, seven days of history."""
    g = d.geometry(wid)
    header = wait_page(d, pid, lambda n: n if named(n, "section", text="Demo mode") else None, "the Demo mode pill")
    check(not [n for n in header if real_device in n["name"] + n["text"]], "the real device's name nowhere")

    cards = device_cards(screen(d, wid, pid, 3, "Devices"))
    d.screenshot(g, os.path.join(SHOTS, "desktop-demo-devices.png"))
    check([c[0] for c in cards[1:]] == ["Orvane Mac", "Work Laptop"] and cards[0][0] in DEMO_NAMES,
          "the device paired in demo mode by a demo name, then the two canned ones: %r" % cards)
    check("Local network · 10.0.1.24" in cards[1][1] and "592361" in cards[1][1] and "684025" in cards[2][1] and
          "592361" not in cards[0][1], "the canned devices' rows: %r" % cards)

    folders = [n["name"] for n in named(screen(d, wid, pid, 2, "Shared Folders"), "list item")]
    check(folders == [" ".join(f) for f in DEMO_FOLDERS], "the seeded folders, masked: %r" % folders)

    junk = screen(d, wid, pid, 5, "Junk Yard 6")
    scraps = [n for n in junk if n["role"] == "section" and SCRAP.match(n["text"])]
    check(len(scraps) == 6, "six scraps: %r" % [s["text"] for s in scraps])
    shot_path = os.path.join(SHOTS, "desktop-demo-junk.png")
    d.screenshot(g, shot_path)
    pictures = [picture_pixels(shot_path, in_window(g, s["box"])) for s in scraps]
    check(pictures[3] > 5000 and max(pictures[:3] + pictures[4:]) < 200,
          "the picture's thumbnail in the fourth scrap only: %r" % pictures)

    # Seven days of history: the day six days back, picked in the date
    # field's calendar, draws its samples; the day before it has none.
    screen(d, wid, pid, 4, "Activity")
    counts = {}
    for back in (6, 7):
        pick_day(d, wid, pid, datetime.date.today() - datetime.timedelta(days=back))
        press(d, one("heading", "Throughput")(page_nodes(d, pid)))  # closes the calendar
        wait_page(d, pid, lambda n: not named(n, "calendar"), "the calendar closed")
        path = os.path.join(SHOTS, "desktop-demo-activity-%d-days-back.png" % back)
        counts[back] = poll(lambda: (lambda c: (c,) if (c > 200) == (back == 6) else None)(
            throughput_pixels(d, wid, pid, path)), "the chart of the day %d days back" % back, every=0.5)[0]
    check(counts[6] > 200 and counts[7] < 20, "samples six days back only: %r" % counts)


def demo_mode(d):
    """Demo mode in the real window: a start by the marker, then switching it
    off from the page restarts into the real folder; a start by the variable,
    switched off, restarts into demo mode again with a new code."""
    check(not windows(d), "no window left by an earlier case")
    folder = os.path.join(d.root, "real-docs")
    os.makedirs(folder)
    qx = published(Copy(d, "demo", saved_state(folder)))
    real = qx.state_dir
    demo = os.path.join(real, "demo-mode")
    pids = []
    try:
        # A real start: a js Mac pairs under its own name.
        qx.start()
        qx.started()
        code = poll(lambda: os.path.exists(qx.path("win-state.json")) and qx.jq(".code"), "a saved code")
        real_device = "Studio Mac of Tester"

        def pair(key, code, name):
            """A js Mac pairing by code at the loopback address of the copy
            that started last; its answer."""
            starts = [line for line in qx.log_lines() if "tarnel started — id …" in line]
            peer = re.search(r"\((\w+)\), listening on \[([^\]]*)\]", starts[-1])
            target = next(a for a in peer.group(2).split() if a.startswith("/ip4/127.0.0.1/tcp/"))
            d.run([NODE, PEER, "keygen", os.path.join(d.root, key)])
            r = d.run([NODE, MAC, "initiate", target + "/p2p/" + peer.group(1), code.lower(), "--key",
                       os.path.join(d.root, key), "--name", name], check_rc=False, timeout=120)
            return json.loads(r.stdout.strip().splitlines()[-1])
        check(pair("demo-real.key", code, real_device).get("ok") is True, "the real Mac paired")
        poll(lambda: os.path.exists(qx.path("pinned.json")), "pinned.json")
        check(qx.term() == 0, "exit status after SIGTERM")

        # A start by the marker: the demo folder, seeded.
        with open(os.path.join(real, "demo-mode.enabled"), "w") as f:
            f.write("%d\n" % time.time_ns())
        qx.state_dir = demo
        qx.start()
        qx.started()
        pid = qx.p.pid
        wid = d.find_window(TITLE)
        splash_gone(d, wid, "demo-home")
        demo_code = poll(lambda: qx.jq(".code"), "the demo code")
        check(demo_code != code, "the demo folder has its own code")
        # Home shows the canned device connected, so pairing opens at the
        # next launch by the setting, and Help's Restart stays in demo mode
        # and keeps the code. A second js Mac pairs by it: a device of demo
        # mode's own.
        set_open_on_launch(d, qx, wid, pid, True)
        d.key(wid, "ctrl+7")
        press(d, wait_page(d, pid, one("push button", "Restart"), "Help's Restart"))
        pid, wid = restarted(d, qx.p, "the restart in demo mode")
        pids.append(pid)
        splash_gone(d, wid, "demo-restarted")
        check(qx.jq(".code") == demo_code, "the restart kept the demo code")
        poll(lambda: sum("tarnel started" in line for line in qx.log_lines()) == 2, "the restart's start-up line")
        paired = pair("demo-own.key", demo_code, "Kim's MacBook")
        check(paired.get("ok") is True and paired.get("name") == "Demo Mac",
              "a Mac paired in demo mode, with the demo device name: %r" % paired)
        set_open_on_launch(d, qx, wid, pid, False)
        demo_start(d, qx, pid, wid, real_device)

        # Off from the page: a restart into the real folder and its device.
        switch_demo_off(d, wid, pid, True)
        pid, wid = restarted(d, pid, "the restart out of demo mode")
        pids.append(pid)
        splash_gone(d, wid, "demo-off")
        qx.state_dir = real
        check(not os.path.exists(os.path.join(real, "demo-mode.enabled")), "the marker deleted")
        with open(os.path.join(demo, "win-state.json")) as f:
            check(json.load(f).get("code") not in ("", demo_code), "a new code in the demo folder")
        cards = device_cards(screen(d, wid, pid, 3, "Devices"))
        check([c[0] for c in cards] == [real_device], "the real device alone: %r" % cards)
        nodes = page_nodes(d, pid)
        check(not named(nodes, "section", text="Demo mode"), "no Demo mode pill")
        folders = [n["name"] for n in named(screen(d, wid, pid, 2, "Shared Folders"), "list item")]
        check(len(folders) == 1 and folders[0].startswith("Docs " + folder), "the real folder: %r" % folders)
        end_pid(d, pid)

        # A start by the variable: switched off, it restarts into demo mode
        # again, under a new code, with pairing closed (the debug lines tell
        # the connection gate's reasons).
        qx.env["QX_TARNEL_DEMO"] = "1"
        qx.env["TARNEL_DEBUG"] = "1"
        qx.state_dir = demo
        qx.start()
        pid = qx.p.pid
        wid = d.find_window(TITLE)
        splash_gone(d, wid, "demo-by-variable")
        wait_page(d, pid, lambda n: named(n, "section", text="Demo mode"), "the Demo mode pill")
        # The session header names the device paired in demo mode by its
        # demo name.
        header = [line for line in qx.log_lines() if "  session: app=" in line][-1]
        listed = re.search(r" paired=\[([^\]]*)\] reason=startup$", header)
        check(listed and [p.split(":", 1)[1] in DEMO_NAMES for p in listed.group(1).split(",")] == [True],
              "the session header: %r" % header)
        before = poll(lambda: qx.jq(".code"), "the demo code")
        starts = sum("tarnel started" in line for line in qx.log_lines())
        switch_demo_off(d, wid, pid, False)
        pid, wid = restarted(d, qx.p, "the restart under the variable")
        pids.append(pid)
        splash_gone(d, wid, "demo-again")
        wait_page(d, pid, lambda n: named(n, "section", text="Demo mode"), "demo mode again")
        poll(lambda: sum("tarnel started" in line for line in qx.log_lines()) == starts + 1,
             "the restart's start-up line")
        after = qx.jq(".code")
        check(after not in ("", before), "a new demo code: %r then %r" % (before, after))
        lines = len(qx.log_lines())
        late = pair("demo-late.key", after, "Late Mac")
        check(late.get("ok") is not True, "no pairing by the new code: %r" % late)
        closed = re.compile(r"gater: secured dir=inbound .* pinned=false pairingOpen=false .*\(inbound-unpinned\)$")
        try:
            poll(lambda: any(closed.search(line) for line in qx.log_lines()[lines:]), "the gate's refusal")
        except Failure:
            raise Failure("no refusal with pairing closed: %r" % [l for l in qx.log_lines()[lines:] if "gater" in l])
        end_pid(d, pid)
    finally:
        for p in pids:
            try:
                os.kill(p, 9)
            except ProcessLookupError:
                pass


def share_write_failures(d):
    """Writes a js Mac makes over WebDAV, through the js bridge, into read-only
    shares: one balloon and one log line a minute for each share."""
    folder_a, folder_b = os.path.join(d.root, "ro-docs"), os.path.join(d.root, "ro-pics")
    os.makedirs(folder_a)
    os.makedirs(folder_b)
    dunst, watcher = notification_area(d)
    bridge = None
    try:
        qx = Copy(d, "sharefail", {"version": 1, "settings": {"localOnly": True, "openOnLaunch": True},
                                   "folders": [{"name": "Docs", "path": folder_a, "rw": False},
                                               {"name": "Pics", "path": folder_b, "rw": False}]})
        qx.start()
        first, _ = qx.started()
        peer = re.search(r"\((\w+)\), listening on \[([^\]]*)\]", first)
        our_id, addrs = peer.group(1), peer.group(2).split()
        code = poll(lambda: os.path.exists(qx.path("win-state.json")) and qx.jq(".code"), "a saved code")
        key = os.path.join(d.root, "sharefail-mac.key")
        d.run([NODE, PEER, "keygen", key])
        target = next(a for a in addrs if a.startswith("/ip4/127.0.0.1/tcp/")) + "/p2p/" + our_id
        r = d.run([NODE, MAC, "initiate", target, code.lower(), "--key", key], check_rc=False, timeout=120)
        check(json.loads(r.stdout.strip().splitlines()[-1]).get("ok") is True, "the Mac paired: %r" % r.stdout)

        bridge = subprocess.Popen([NODE, os.path.join(INTEROP, "js", "bridge.mjs"), "--key", key, "--proto",
                                   "/orvane/tarnel/1.0.0/webdav", "--listen", "127.0.0.1:0", target],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        check(select.select([bridge.stdout], [], [], WAIT)[0], "the bridge's start")
        hp = bridge.stdout.readline().split()
        check(hp[:1] == ["listening"], "the bridge listens: %r" % hp)
        base = "http://" + hp[1]
        up = os.path.join(d.root, "up.txt")
        with open(up, "w") as f:
            f.write("refused\n")

        def put(share, name):
            return d.run(["curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-T", up,
                          "%s/%s/%s" % (base, share, name)], check_rc=False).stdout

        codes = [put("Docs", "f%d.txt" % i) for i in range(10)]
        check(codes == ["403"] * 10, "ten refused writes: %r" % codes)
        poll(lambda: balloon_titles(d).count("Couldn't save into Docs") == 1, "the Docs balloon")

        def refused(share):
            return [l for l in qx.log_lines() if "share: write refused share=\"%s\"" % share in l]
        poll(lambda: len(refused("Docs")) == 1, "the Docs line")
        check(refused("Docs")[0].endswith(" reason=read_only method=PUT \u2014 notified"), "%r" % refused("Docs"))
        check(put("Pics", "p.txt") == "403", "the refused write into Pics")
        poll(lambda: balloon_titles(d).count("Couldn't save into Pics") == 1, "the Pics balloon")
        time.sleep(1)
        titles = balloon_titles(d)
        check(titles.count("Couldn't save into Docs") == 1 and len(refused("Docs")) == 1 and len(refused("Pics")) == 1,
              "one balloon and one line each: %r" % titles)
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        for p in [x for x in (bridge, watcher, dunst) if x is not None]:
            p.terminate()
            p.wait(10)


CASES = [("the road", the_road), ("the dark page", dark_page),
         ("a second copy, and --tray", second_copy_and_tray),
         ("the agreement gate", agreement_gate), ("the agreement page's buttons", agreement_buttons),
         ("withdrawing from the Legal panel", withdrawing),
         ("the tray", the_tray), ("hotkeys that can't be used", unusable_hotkeys),
         ("demo mode", demo_mode), ("share-write failures over WebDAV", share_write_failures)]
ONLY = os.environ.get("TARNEL_DESKTOP_CASE")
main([c for c in CASES if not ONLY or c[0] == ONLY])
