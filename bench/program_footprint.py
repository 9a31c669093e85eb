#!/usr/bin/python3
"""The desktop program's CPU and memory as a person meets them: qx-tarnel
(the GTK/WebKitGTK backend) with its window shown under Xvfb with software
rendering, beside the bare web view (tools/platform-probe showing a trivial
page), measured in the same run. Runs in a network namespace of its own on a
session bus of its own (as the desktop road tests do), so nothing it starts
reaches beyond that namespace's loopback; needs root.

Figures, each beside its goal, of the process tree (the program and the web
view's processes under it):
- CPU over 30 s with nothing happening (a core is 100 %): the bare view; the
  program on a fresh state (amber, "Not paired yet"), paused from the tray
  (amber), connected to a js Mac that keeps its heartbeats (green), on the
  Activity screen while connected, and in demo mode; goal at most 3 % each.
- PSS (and beside it the private pages, which other web views running on
  the machine do not shift): the bare view; the program on a fresh state, above the bare view (goal
  at most 60 MiB); with 200 photo scraps and 5,000 events, above the fresh
  state (goal at most 60 MiB more); after 100 pushes of that state (the tray's
  Pause sharing and Resume sharing in turn), above the figure after the first
  (goal at most 20 MiB).
The thumbnails are 256-pixel photo-like pictures (ImageMagick's
plasma:fractal with a grain, a fixed seed for each), not flat colour. Beside
each CPU figure the program's own process's share, beside each PSS the
program's own PSS (the rest is the web view's). The web view is
whatever page the program has; nothing here times the page itself.
  program_footprint.py BUILD_DIR [SECONDS]
Prints one line per figure and a JSON line of all; exit 77 when it can't run
here (not root, no namespaces, no js peers, no Xvfb)."""

import base64
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DESKTOP = os.path.join(REPO, "tests", "desktop")
INTEROP = os.path.join(REPO, "tests", "interop")
sys.path.insert(0, DESKTOP)
from harness import (TITLE, WAIT, Desktop, Failure, Probe, TrayMenu, accepted_record,  # noqa: E402
                     drop_namespaces, make_namespaces, notification_area, poll, run_inside)

QX = os.path.join(BUILD, "app", "main", "qx-tarnel")
PROBE = os.path.join(BUILD, "tools", "platform-probe")
NODE = os.path.join(REPO, ".tools", "node", "bin", "node")
MAC = os.path.join(INTEROP, "js", "mac.mjs")
PEER = os.path.join(INTEROP, "js", "peer.mjs")
MIB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")


def outside():
    ns = ["tqxfp%d" % os.getpid()]
    if not make_namespaces(INTEROP, ["js"], ns):
        return 77
    try:
        return run_inside(ns[0], [BUILD, str(SECONDS), "--inside"])
    finally:
        drop_namespaces(ns)


# ---- the process tree's figures

def tree(root):
    """root and every process below it."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_ticks(pids):
    """utime + stime of each process, by pid."""
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[p] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return out


def idle_cpu(root, seconds):
    """The tree's share of one core over seconds (processes that came or went
    meanwhile count what they used within the window), and the root's own."""
    a = cpu_ticks(tree(root))
    t0 = time.monotonic()
    time.sleep(seconds)
    b = cpu_ticks(tree(root))
    t1 = time.monotonic()
    used = sum(v - a.get(p, 0) for p, v in b.items())
    own = b.get(root, 0) - a.get(root, 0)
    return 100.0 * used / TICK / (t1 - t0), 100.0 * own / TICK / (t1 - t0)


def memory(root, keys=("Pss:",)):
    """The tree's sum of the smaps_rollup lines keys, in MiB."""
    kib = 0
    for p in tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith(keys):
                        kib += int(line.split()[1])
        except OSError:
            pass
    return kib / 1024.0


def pss(root):
    """The tree's PSS in MiB (pages shared with any other process, the other
    web views on this machine among them, count their share)."""
    return memory(root)


def uss(root):
    """The tree's private pages (no other process maps them), in MiB."""
    return memory(root, ("Private_Clean:", "Private_Dirty:"))


def settled_pss(root, quiet=3.0):
    """The PSS once it has stopped moving by more than 1 MiB over quiet seconds."""
    last = pss(root)
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        time.sleep(quiet)
        now = pss(root)
        if abs(now - last) < 1.0:
            return now
        last = now
    return last


# ---- the program

class Copy:
    """One qx-tarnel with its own configuration and runtime folders."""

    def __init__(self, d, name, state, prepare=None):
        self.d = d
        self.env = dict(d.env)
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(d.root, name, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.env.pop("TARNEL_DEBUG", None)
        self.state_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "OrvaneTarnel")
        os.makedirs(self.state_dir, mode=0o700)
        with open(self.path("win-state.json"), "w") as f:
            json.dump(state, f)
        with open(self.path("legal-acceptance.json"), "w") as f:
            json.dump(accepted_record(), f)
        if prepare:
            prepare(self)
        self.p = None

    def path(self, name):
        return os.path.join(self.state_dir, name)

    def start(self):
        self.err = open(os.path.join(self.d.root, "qx-%d.err" % len(self.d.procs)), "w")
        self.p = subprocess.Popen([QX], env=self.env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.d.procs.append(self.p)
        self.wid = self.d.find_window(TITLE)
        return self

    def log_lines(self):
        try:
            with open(self.path("tarnel-win.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def address(self):
        """The program's loopback TCP address with its peer id."""
        def look():
            for line in self.log_lines():
                if "tarnel started — id …" in line:
                    m = re.search(r"\((\w+)\), listening on \[([^\]]*)\]", line)
                    if m:
                        tcp = [a for a in m.group(2).split() if a.startswith("/ip4/127.0.0.1/tcp/")]
                        if tcp:
                            return tcp[0] + "/p2p/" + m.group(1)
            return None
        return poll(look, "the start-up line")

    def code(self):
        def look():
            try:
                with open(self.path("win-state.json")) as f:
                    return json.load(f).get("code")
            except (OSError, ValueError):
                return None
        return poll(look, "a saved code")

    def stop(self):
        self.p.terminate()
        self.p.wait(WAIT)
        self.err.close()


def registrations(watcher):
    """The watcher's lines as they come, read by a thread of their own into a
    queue (a buffered reader may hold several lines that select no longer
    sees)."""
    q = queue.Queue()

    def pump():
        for line in watcher.stdout:
            q.put(line)
    threading.Thread(target=pump, daemon=True).start()
    return q


def live_menu(lines):
    """The tray menu of the next registered indicator whose process is still
    there (a copy may register more than once; the copies stopped before are
    gone); a busy program is asked again."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    while True:
        try:
            words = lines.get(timeout=WAIT).split()
        except queue.Empty:
            raise Failure("the indicator's registration")
        if words[:1] != ["item"]:
            continue
        menu = TrayMenu.__new__(TrayMenu)
        menu.Gio, menu.GLib = Gio, GLib
        menu.sender, menu.item = words[1], words[2]
        if not menu.item.startswith("/"):
            menu.sender, menu.item = menu.item, "/StatusNotifierItem"
        end = time.monotonic() + WAIT
        while True:
            try:
                menu.prop("Title")
                return menu
            except Exception as e:  # GLib's error: gone, or not answering yet
                if "ServiceUnknown" in str(e) or "NameHasNoOwner" in str(e):
                    break
                if time.monotonic() > end:
                    raise
                time.sleep(1)


def own_pss(pid):
    """The PSS of the process alone, in MiB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Pss:")) / 1024.0


def fresh_state():
    """Local only; opening on Connect, so that a device can pair at once."""
    return {"version": 1, "settings": {"localOnly": True, "openOnLaunch": True}}


def photo_png(seed, path):
    """A 256-pixel photo-like PNG of its own for each seed (about 160 KB, as a
    real photograph's thumbnail is): soft fractal light under a camera's grain."""
    subprocess.run(["convert", "-seed", str(seed), "-size", "256x256", "plasma:fractal", "-blur", "0x1",
                    "-attenuate", "1.0", "+noise", "Gaussian", "-depth", "8", "-strip", path], check=True)


def seed_at_cap(copy):
    """200 image scraps with photo-like thumbnails and 5,000 events."""
    junk_dir = copy.path("junk")
    os.makedirs(junk_dir, mode=0o755)
    now = int(time.time())
    items = []
    for i in range(200):
        png = os.path.join(junk_dir, "img-bench%03d.png" % i)
        photo_png(1000 + i, png)
        with open(png, "rb") as f:
            thumb = "data:image/png;base64," + base64.b64encode(f.read()).decode()
        items.append({"id": "bench%03d" % i, "kind": "image", "origin": "Bench Mac", "preview": "Image",
                      "path": png, "thumb": thumb, "when": now - i, "ttlHours": 24})
    with open(copy.path("junk.json"), "w") as f:
        json.dump(items, f, indent=2)
    events = [{"time": now - 5000 + i, "kind": "received", "peer": "", "name": "Bench Mac",
               "text": "Received \u201ca copied line of text, number %d\u201d" % i, "category": "text"}
              for i in range(5000)]
    with open(copy.path("activity.json"), "w") as f:
        json.dump({"events": events, "hist": {}}, f)
    copy.thumb_bytes = sum(len(it["thumb"]) for it in items)


class JsMac:
    """A js Mac paired with the copy by its code, then keeping its connection
    with heartbeats; connected once the tray's tooltip says so."""

    def __init__(self, d, copy, menu):
        key = os.path.join(d.root, "mac-%d.key" % len(d.procs))
        d.run([NODE, PEER, "keygen", key])
        target = copy.address()
        r = d.run([NODE, MAC, "initiate", target, copy.code().lower(), "--key", key, "--name", "Bench Mac"],
                  check_rc=False, timeout=120)
        answer = json.loads((r.stdout.strip().splitlines() or ["{}"])[-1])
        if answer.get("ok") is not True:
            raise Failure("the js Mac did not pair: %r %s" % (answer, r.stderr))
        self.p = d.spawn([NODE, MAC, "beat", target, "--key", key], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        poll(lambda: "Connected to Bench Mac" in menu.prop("Title"), "the js Mac connected", timeout=120)

    def close(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        self.p.terminate()
        self.p.wait(WAIT)


def inside():
    d = Desktop()
    figures = {}
    lines = []

    def note(key, value, goal, unit):
        figures[key] = round(value, 2)
        lines.append("%-58s %8.2f %s   goal: %s" % (key, value, unit, goal))
        print(lines[-1], flush=True)

    def note_cpu(key, pid, goal="<= 3 %"):
        whole, own = idle_cpu(pid, SECONDS)
        figures[key + " (the program's process alone)"] = round(own, 2)
        note(key, whole, goal + " (the program's process alone: %.2f)" % own, "% of a core")

    try:
        _, watcher = notification_area(d)
        lines_in = registrations(watcher)
        # The bare web view: the probe with a trivial page.
        probe = Probe(d, PROBE)
        probe.call("html", html="<!doctype html><p>Hello</p>")
        probe.call("show")
        time.sleep(5)
        bare = settled_pss(probe.p.pid)
        note("bare web view: PSS", bare, "(the base)", "MiB")
        bare_uss = uss(probe.p.pid)
        note("bare web view: private", bare_uss, "(the base)", "MiB")
        note_cpu("bare web view: CPU idle", probe.p.pid, "(the base)")

        # Each measured alone: the pages the two share would otherwise be
        # split between them.
        probe.close()

        # A fresh state: amber ("Not paired yet"); then connected (green) to a
        # js Mac, on Home and on the Activity screen; then paused from the tray.
        qx = Copy(d, "fresh", fresh_state()).start()
        menu = live_menu(lines_in)
        time.sleep(8)
        fresh = settled_pss(qx.p.pid)
        note("program, fresh state: PSS above the bare view", fresh - bare, "<= 60 MiB", "MiB")
        fresh_uss = uss(qx.p.pid)
        note("program, fresh state: private above the bare view's", fresh_uss - bare_uss, "(beside it)", "MiB")
        note("program, fresh state: qx-tarnel's own PSS", own_pss(qx.p.pid), "(its share)", "MiB")
        note_cpu("program, fresh state (amber): CPU idle", qx.p.pid, "<= 3 %")
        mac = JsMac(d, qx, menu)
        d.key(qx.wid, "ctrl+1")
        time.sleep(5)
        note_cpu("program, connected (green): CPU idle", qx.p.pid, "<= 3 %")
        d.key(qx.wid, "ctrl+4")
        time.sleep(3)
        note_cpu("program, Activity screen connected: CPU idle", qx.p.pid, "<= 3 %")
        d.key(qx.wid, "ctrl+1")
        poll(lambda: any(l == "Pause sharing" for l, _, _ in menu.items()), "Pause sharing in the menu")
        menu.choose("Pause sharing")
        poll(lambda: any(l == "Resume sharing" for l, _, _ in menu.items()), "Resume sharing in the menu")
        time.sleep(2)
        note_cpu("program, paused (amber): CPU idle", qx.p.pid, "<= 3 %")
        mac.close()
        qx.stop()

        # Demo mode, by its marker.
        def demo(copy):
            with open(copy.path("demo-mode.enabled"), "w") as f:
                f.write("%d\n" % time.time_ns())
        qx = Copy(d, "demo", fresh_state(), demo).start()
        time.sleep(8)
        note_cpu("program, demo mode: CPU idle", qx.p.pid, "<= 3 %")
        qx.stop()

        # At the cap: 200 photo scraps, 5,000 events; then 100 pushes.
        qx = Copy(d, "cap", fresh_state(), seed_at_cap).start()
        menu = live_menu(lines_in)
        time.sleep(8)
        d.key(qx.wid, "ctrl+5")  # the Junk Yard, its pictures drawn
        time.sleep(3)
        capped = settled_pss(qx.p.pid)
        note("program, 200 photo scraps: PSS above the fresh state", capped - fresh, "<= 60 MiB more", "MiB")
        note("program, 200 photo scraps: private above the fresh state's", uss(qx.p.pid) - fresh_uss, "(beside it)",
             "MiB")
        note("program, 200 photo scraps: qx-tarnel's own PSS", own_pss(qx.p.pid), "(its share)", "MiB")
        figures["thumb_bytes"] = qx.thumb_bytes
        labels = ["Pause sharing", "Resume sharing"]
        first = None
        for i in range(100):
            menu.choose(labels[i % 2])
            poll(lambda: any(l == labels[(i + 1) % 2] for l, _, _ in menu.items()), "the menu after a push")
            if i == 0:
                time.sleep(2)
                first = settled_pss(qx.p.pid)
        time.sleep(2)
        after = settled_pss(qx.p.pid)
        note("program, at the cap: PSS after the first push", first, "(the base)", "MiB")
        note("program, at the cap: qx-tarnel's own PSS after 100 pushes", own_pss(qx.p.pid), "(its share)", "MiB")
        note("program, at the cap: PSS after 100 pushes, above the first", after - first, "<= 20 MiB", "MiB")
        qx.stop()
    except Exception:
        for p in d.procs:
            if getattr(p, "args", [None])[0] == QX and p.poll() is not None:
                print("qx-tarnel ended with %s" % p.returncode, file=sys.stderr)
        for name in sorted(os.listdir(d.root)):
            if name.endswith(".err"):
                with open(os.path.join(d.root, name), errors="replace") as f:
                    tail = f.read()[-1500:]
                if tail.strip():
                    print("%s:\n%s" % (name, tail), file=sys.stderr)
        raise
    finally:
        d.close()
    print(json.dumps(figures), flush=True)
    return 0


if __name__ == "__main__":
    if "--inside" in sys.argv:
        sys.exit(inside())
    sys.exit(outside())
