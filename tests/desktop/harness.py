"""Shared pieces of the desktop tests: one Xvfb display and private XDG
folders per test script (the script itself runs inside dbus-run-session), and
a driver for tools/platform-probe that sends JSON commands and waits for its
JSON events.

Waits are bounded but generous (a loaded 2-core machine starts WebKit slowly);
nothing is timed."""

import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60.0  # seconds any one event may take to arrive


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

    def __init__(self):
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
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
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
