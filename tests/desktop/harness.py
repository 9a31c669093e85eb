"""Shared pieces of the desktop tests: one Xvfb display and private XDG
folders per test script (the script itself runs inside dbus-run-session), and
a driver for tools/platform-probe that sends JSON commands and waits for its
JSON events; for the road scripts that run qx-tarnel itself, the network
namespaces they run in, screenshots and their pixels, the notification area
(dunst and a status-notifier watcher) and the tray menu read over the bus.

Waits are bounded but generous (a loaded 2-core machine starts WebKit slowly);
nothing is timed."""

import ctypes
import ctypes.util
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60.0  # seconds any one event may take to arrive
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SHOTS = os.environ.get("TARNEL_SCREENSHOTS") or os.getcwd()  # where screenshots are saved
TITLE = "QX Tarnel"  # qx-tarnel's window
# The page's window background by theme.
WINDOW_BG = {"light": (236, 236, 238), "dark": (28, 28, 30)}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def poll(fn, what, timeout=WAIT, every=0.1):
    """Calls fn until it answers something true; that answer, or Failure."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


class Desktop:
    """An X display of its own and private XDG folders for one test script."""

    def __init__(self, screen="1280x1024x24"):
        self.root = tempfile.mkdtemp(prefix="tarnel-desktop-")
        self.env = dict(os.environ)
        for name, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"),
                          ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("HOME", "home")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[name] = path
        self.env.pop("XDG_DATA_DIRS", None)
        self.env["NO_AT_BRIDGE"] = "1"          # no accessibility bus
        self.env["GTK_USE_PORTAL"] = "0"
        self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.env["LIBGL_ALWAYS_SOFTWARE"] = "1"
        self.procs = []
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        end = time.monotonic() + WAIT
        while not num.endswith(b"\n"):
            if time.monotonic() > end:
                raise Failure("Xvfb gave no display")
            chunk = os.read(r, 16)
            if not chunk:
                raise Failure("Xvfb ended")
            num += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + num.decode().strip()
        self.private_activation()

    def private_activation(self):
        """Services the session bus starts from now on (the accessibility bus
        above all, which any GTK program may start) get this display and
        runtime folder: else the accessibility bus's socket is one per user,
        shared with every other desktop test running at the same time."""
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            return
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        env = {k: self.env[k] for k in ("DISPLAY", "XDG_RUNTIME_DIR")}
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (env,)), None,
                      Gio.DBusCallFlags.NONE, 30000, None)

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, **kw)
        self.procs.append(p)
        return p

    def run(self, argv, check_rc=True, timeout=WAIT, **kw):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout, **kw)
        if check_rc and r.returncode != 0:
            raise Failure("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stderr.strip()))
        return r

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # X helpers (xdotool, xwininfo).

    def find_window(self, name, timeout=WAIT):
        """The id of the one visible window titled exactly name."""
        def look():
            r = self.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], check_rc=False)
            ids = r.stdout.split()
            return ids[-1] if ids else None
        return poll(look, "a window named %r" % name, timeout)

    def geometry(self, wid):
        out = self.run(["xwininfo", "-id", str(wid)]).stdout
        g = {}
        for line in out.splitlines():
            line = line.strip()
            for key, label in (("x", "Absolute upper-left X:"), ("y", "Absolute upper-left Y:"),
                               ("width", "Width:"), ("height", "Height:")):
                if line.startswith(label):
                    g[key] = int(line[len(label):])
        return g

    def close_window(self, wid):
        """Asks window wid to close as a window manager's close button does:
        a WM_DELETE_WINDOW client message (through libX11; the xdotool here
        has no command for it)."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

        dpy = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        check(dpy, "opened the display")
        try:
            ev = ClientMessage()
            ev.type = 33  # ClientMessage
            ev.window = int(wid)
            ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            ev.format = 32
            ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            ev.data[1] = 0  # CurrentTime
            check(x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(ev)) != 0, "sent the close request")
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def key(self, wid, *keys):
        """Focuses window wid and types keys through XTEST, as a user would."""
        self.run(["xdotool", "windowfocus", "--sync", str(wid)])
        self.run(["xdotool", "key", "--delay", "50"] + list(keys))

    def screenshot(self, geom, path):
        """Saves the screen's pixels under geom as a PNG; the (r, g, b) at its centre."""
        code = (
            "import sys, gi\n"
            "gi.require_version('Gdk', '3.0')\n"
            "from gi.repository import Gdk\n"
            "x, y, w, h = map(int, sys.argv[2:6])\n"
            "pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)\n"
            "pb.savev(sys.argv[1], 'png', [], [])\n"
            "px = pb.get_pixels()\n"
            "o = (h // 2) * pb.get_rowstride() + (w // 2) * pb.get_n_channels()\n"
            "print(px[o], px[o + 1], px[o + 2])\n")
        out = self.run([sys.executable, "-c", code, path, str(geom["x"]), str(geom["y"]),
                        str(geom["width"]), str(geom["height"])]).stdout
        return tuple(int(v) for v in out.split())


class Probe:
    """tools/platform-probe as a child: commands in, events out."""

    def __init__(self, desktop, binary, args=()):
        self.p = desktop.spawn([binary] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=None, text=True, bufsize=1)
        self.events = []
        self.cv = threading.Condition()
        self.next_id = 0
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()
        self.ready = self.wait(lambda e: e.get("event") == "ready", "the probe's window")

    def _read(self):
        for line in self.p.stdout:
            line = line.strip()
            if not line:
                continue
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"event": "garbage", "line": line}
            with self.cv:
                self.events.append(ev)
                self.cv.notify_all()
        with self.cv:
            self.events.append({"event": "eof"})
            self.cv.notify_all()

    def send(self, cmd, **fields):
        self.next_id += 1
        msg = dict(fields, cmd=cmd, id=self.next_id)
        self.p.stdin.write(json.dumps(msg) + "\n")
        self.p.stdin.flush()
        return self.next_id

    def wait(self, pred, what, timeout=WAIT, start=0):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for ev in self.events[start:]:
                    if pred(ev):
                        return ev
                if any(e.get("event") == "eof" for e in self.events):
                    raise Failure("the probe ended while waiting for " + what)
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("timed out waiting for " + what)
                self.cv.wait(left)

    def call(self, cmd, timeout=WAIT, **fields):
        """Sends a command and waits for its answer."""
        i = self.send(cmd, **fields)
        return self.wait(lambda e: e.get("event") == "ack" and e.get("id") == i, "the answer to " + cmd, timeout)

    def mark(self):
        with self.cv:
            return len(self.events)

    def calls(self, name, start=0):
        with self.cv:
            return [e["args"] for e in self.events[start:] if e.get("event") == "call" and e.get("name") == name]

    def wait_call(self, name, pred=lambda args: True, what=None, start=0, timeout=WAIT):
        ev = self.wait(lambda e: e.get("event") == "call" and e.get("name") == name and pred(e["args"]),
                       what or ("a call of " + name), timeout, start)
        return ev["args"]

    def count(self, event, start=0):
        with self.cv:
            return sum(1 for e in self.events[start:] if e.get("event") == event)

    def close(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
                self.p.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.p.wait(30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


# Network namespaces of a road script's own: the script runs again inside one
# of them, on a session bus of its own, as SCRIPT … --inside ….

def private_wine_prefix(shared, label, link_drive_c=True):
    """A copy of the shared wine prefix beside it, for a script that needs a
    wineserver of its own: (the folder holding it, the prefix). Its registry
    files are copies (wineserver writes them); the files under drive_c are hard
    links to the shared ones where link_drive_c (some 700 MB of DLLs, only read),
    else copies. The users' temporary folders are the scratch of the other
    tests running in the shared prefix meanwhile (files come and go while this
    copies): the copy has them empty."""
    copies = tempfile.mkdtemp(prefix=label + "-wine-", dir=os.path.dirname(os.path.abspath(shared)))
    prefix = os.path.join(copies, "wine")

    def link_or_copy(src, dst):
        if link_drive_c and os.sep + "drive_c" + os.sep in src:
            try:
                os.link(src, dst)
                return dst
            except OSError:
                pass
        return shutil.copy2(src, dst)

    def scratch(folder, names):
        parts = os.path.normpath(folder).split(os.sep)
        return names if len(parts) >= 3 and parts[-1] == "Temp" and parts[-3] == "users" else []
    shutil.copytree(shared, prefix, symlinks=True, copy_function=link_or_copy, ignore=scratch)
    return copies, prefix


def make_namespaces(interop, peers, names):
    """Makes the network namespaces names, their loopback up; False (the
    reason printed as a skip) when not root, when a js peer's node_modules is
    missing (peers: its folders under interop) or when no namespace can be
    made here."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return False
    for d in peers:
        if not os.path.isdir(os.path.join(interop, d, "node_modules")):
            print("skipped: no %s node_modules (run scripts/setup)" % d)
            return False
    if subprocess.run(["ip", "netns", "add", names[0]], capture_output=True).returncode != 0:
        print("skipped: cannot create network namespaces here")
        return False
    try:
        for n in names[1:]:
            subprocess.run(["ip", "netns", "add", n], check=True)
        for n in names:
            subprocess.run(["ip", "-n", n, "link", "set", "lo", "up"], check=True)
    except BaseException:
        drop_namespaces(names)
        raise
    return True


def run_inside(ns, argv):
    """Runs this script in namespace ns on a session bus of its own with the
    arguments argv; its exit status."""
    return subprocess.run(["ip", "netns", "exec", ns, "dbus-run-session", "--", sys.executable,
                           os.path.abspath(sys.argv[0])] + list(argv)).returncode


def drop_namespaces(names):
    """Kills whatever still runs in the namespaces and deletes them."""
    for n in names:
        pids = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split()
        for p in pids:
            try:
                os.kill(int(p), 9)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", n], capture_output=True)


def accepted_record():
    """An acceptance of the documents built in (app/legal/docs/), so the
    program starts past its agreement gate."""
    docs = {}
    folder = os.path.join(REPO, "app", "legal", "docs")
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        version = "0.0.0"
        for line in data.decode("utf-8").splitlines()[:20]:
            if line.startswith("version:"):
                version = line[len("version:"):].strip()
                break
        docs[name[:-len(".md")]] = {"version": version, "sha256": hashlib.sha256(data).hexdigest()}
    return {"version": 1, "acceptedAt": "2026-01-01T00:00:00Z", "acceptedByUsername": "tester",
            "documents": docs, "language": "en"}


# Screenshots (ImageMagick reads their pixels).

def shot(d, g, name):
    """The pixels of window geometry g, saved as NAME.png among the
    screenshots; its path."""
    path = os.path.join(SHOTS, name + ".png")
    d.screenshot(g, path)
    return path


def pixel(path, x, y):
    """The (r, g, b) at x, y of a PNG."""
    at = "p{%d,%d}" % (x, y)
    fmt = " ".join("%%[fx:int(255*%s.%s)]" % (at, c) for c in "rgb")
    out = subprocess.run(["convert", path, "-format", fmt, "info:"], capture_output=True, text=True,
                         check=True).stdout
    return tuple(int(v) for v in out.split())


def page_shown(d, g, theme, name):
    """Waits until the splash has gone and the body shows the window
    background of theme in the left margin beside the cards, half way down;
    the screenshot's path (saved as NAME.png)."""
    def look():
        path = shot(d, g, name)
        return path if pixel(path, 6, g["height"] // 2) == WINDOW_BG[theme] else None
    return poll(look, "the page's %s frame (%s)" % (theme, name), every=0.5)


def xclip_out(d, target=None):
    """What the X clipboard holds (as target), read by xclip; None when
    xclip can't read it."""
    args = ["xclip", "-o", "-selection", "clipboard"] + (["-t", target] if target else [])
    r = subprocess.run(args, env=d.env, capture_output=True, timeout=10)
    return r.stdout if r.returncode == 0 else None


# The notification area: dunst and a status-notifier watcher on the
# script's session bus, and the indicator's menu read through them.

def notification_area(d):
    """dunst keeping every notification, and a status-notifier watcher holding
    its name: (dunst, watcher)."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    conf = os.path.join(d.root, "dunstrc")
    with open(conf, "w") as f:
        f.write("[global]\n  history_length = 50\n[urgency_normal]\n  timeout = 0\n")
    dunst = d.spawn(["dunst", "-config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watcher = d.spawn([sys.executable, os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE, text=True,
                      bufsize=1)
    check(select.select([watcher.stdout], [], [], WAIT)[0], "the watcher's start")
    check(watcher.stdout.readline().strip() == "ready", "the watcher holds its name")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    poll(lambda: bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                               GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 30000, None).unpack()[0],
         "dunst on the bus")
    return dunst, watcher


def balloons(d):
    """(title, text) of every notification dunst has shown, newest first."""
    d.run(["dunstctl", "close-all"])
    h = json.loads(d.run(["dunstctl", "history"]).stdout)
    return [(n["summary"]["data"], n["body"]["data"]) for n in h["data"][0]]


def balloon_titles(d):
    return [title for title, _ in balloons(d)]


class TrayMenu:
    """The indicator that registers next with the watcher of
    notification_area, and its menu, read and driven over the session bus."""

    def __init__(self, watcher):
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        check(select.select([watcher.stdout], [], [], WAIT)[0], "the indicator's registration")
        line = watcher.stdout.readline().split()
        check(line[:1] == ["item"], "the indicator registered: %r" % line)
        self.sender, self.item = line[1], line[2]
        if not self.item.startswith("/"):
            self.sender, self.item = self.item, "/StatusNotifierItem"

    def call(self, path, iface, method, args, reply):
        bus = self.Gio.bus_get_sync(self.Gio.BusType.SESSION, None)
        return bus.call_sync(self.sender, path, iface, method, args, self.GLib.VariantType(reply),
                             self.Gio.DBusCallFlags.NONE, 30000, None).unpack()

    def prop(self, key):
        """A property of the indicator (org.kde.StatusNotifierItem)."""
        return self.call(self.item, "org.freedesktop.DBus.Properties", "Get",
                         self.GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", key)), "(v)")[0]

    def path(self):
        return self.prop("Menu")

    def layout(self):
        """(label, type, toggle-type, toggle-state, id) of the visible items,
        separators among them."""
        _, (_, _, children) = self.call(self.path(), "com.canonical.dbusmenu", "GetLayout",
                                        self.GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return [(p.get("label", "").replace("_", ""), p.get("type", "standard"), p.get("toggle-type", ""),
                 p.get("toggle-state", 0), cid) for cid, p, _ in children if p.get("visible", True)]

    def items(self):
        """(label, toggle-state, id) of the visible items that are not separators."""
        return [(label, state, cid) for label, kind, _, state, cid in self.layout() if kind != "separator"]

    def labels(self):
        return [(label, state) for label, state, _ in self.items()]

    def choose(self, label):
        """Clicks the item labelled label."""
        ids = [cid for l, _, cid in self.items() if l == label]
        check(ids, "%r in the menu %r" % (label, self.labels()))
        self.call(self.path(), "com.canonical.dbusmenu", "Event",
                  self.GLib.Variant("(isvu)", (ids[0], "clicked", self.GLib.Variant("s", ""), 0)), "()")

    def wait_item(self, label, state, at=2):
        """Waits for the item at place at (the clipboard item) to read label with
        that check state."""
        poll(lambda: self.labels()[at:at + 1] == [(label, state)], "%r (check %d) in the menu (%r)" %
             (label, state, self.labels()))


def main(cases):
    """Runs each case (name, fn(desktop)) on one shared display; exit 1 if any fails."""
    if not shutil.which("Xvfb") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("skipped: needs Xvfb and a D-Bus session (run under dbus-run-session)")
        sys.exit(77)
    desktop = Desktop()
    failed = []
    try:
        for name, fn in cases:
            t0 = time.monotonic()
            try:
                fn(desktop)
                print("ok   %s (%.1fs)" % (name, time.monotonic() - t0), flush=True)
            except Exception as e:  # a failure of one case still runs the others
                print("FAIL %s: %s: %s" % (name, type(e).__name__, e), flush=True)
                failed.append(name)
    finally:
        desktop.close()
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)
