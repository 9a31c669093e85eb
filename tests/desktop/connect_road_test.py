#!/usr/bin/env python3
"""qx-tarnel connecting by code from its Devices screen: two network
namespaces that this script makes, joined by a veth pair on 10.77.0.0/24
(as tests/netns/connect_netns_test.sh lays them), qx-tarnel under Xvfb on a
session bus of its own in the first, a js Mac (js-mdns/mac_mdns.mjs, found
by multicast DNS) showing a code in the second. xdotool moves the keyboard
focus to the connect field and types the Mac's code in lower case; the Mac
pairs, qx-tarnel pins it, and the Devices screen shows it connected (the ok
colour below the header, which an empty Devices screen never has).
Screenshots of the three screens in both themes are saved as
connect-road-SCREEN-THEME.png.
  connect_road_test.py QX_TARNEL NODE INTEROP_DIR
Exit status 77 (skipped) when not root, when namespaces can't be made or when
the js peers are missing."""

import hashlib
import json
import os
import re
import subprocess
import sys
import time

QX, NODE, INTEROP = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
CODE = "WXYZ-2345-6789"


def outside():
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        return 77
    for d in ("js", "js-mdns"):
        if not os.path.isdir(os.path.join(INTEROP, d, "node_modules")):
            print("skipped: no %s node_modules (run scripts/setup)" % d)
            return 77
    tag = "tcr%d" % os.getpid()
    nsa, nsb = tag + "a", tag + "b"
    if subprocess.run(["ip", "netns", "add", nsa], capture_output=True).returncode != 0:
        print("skipped: cannot create network namespaces here")
        return 77
    mac = None
    try:
        sh = lambda *a: subprocess.run(list(a), check=True)
        sh("ip", "netns", "add", nsb)
        for n in (nsa, nsb):
            sh("ip", "netns", "exec", n, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
            sh("ip", "-n", n, "link", "set", "lo", "up")
        sh("ip", "-n", nsa, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", nsb)
        sh("ip", "-n", nsa, "addr", "add", "10.77.0.1/24", "dev", "va")
        sh("ip", "-n", nsb, "addr", "add", "10.77.0.2/24", "dev", "vb")
        sh("ip", "-n", nsa, "link", "set", "va", "up")
        sh("ip", "-n", nsb, "link", "set", "vb", "up")
        sh("ip", "-n", nsa, "route", "add", "224.0.0.0/4", "dev", "va")
        sh("ip", "-n", nsb, "route", "add", "224.0.0.0/4", "dev", "vb")
        events = os.path.join("/tmp", tag + "-mac.jsonl")
        with open(events, "w") as out:
            mac = subprocess.Popen(["ip", "netns", "exec", nsb, NODE, os.path.join(INTEROP, "js-mdns", "mac_mdns.mjs"),
                                    "--code", CODE, "--listen", "/ip4/10.77.0.2/tcp/0"],
                                   stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        return subprocess.run(["ip", "netns", "exec", nsa, "dbus-run-session", "--", sys.executable,
                               os.path.abspath(__file__), QX, NODE, INTEROP, "--inside", events]).returncode
    finally:
        if mac is not None:
            mac.terminate()
            try:
                mac.wait(10)
            except subprocess.TimeoutExpired:
                mac.kill()
        for n in (nsa, nsb):
            pids = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), 9)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


if "--inside" not in sys.argv:
    sys.exit(outside())

EVENTS = sys.argv[sys.argv.index("--inside") + 1]
sys.path.insert(0, HERE)
from harness import Failure, check, main, poll  # noqa: E402

TITLE = "QX Tarnel"
WINDOW_BG = {"light": (236, 236, 238), "dark": (28, 28, 30)}
SHOTS = os.environ.get("TARNEL_SCREENSHOTS") or os.getcwd()


def accepted_record():
    """An acceptance of the documents built in, past the agreement gate."""
    docs = {}
    folder = os.path.join(os.path.dirname(os.path.dirname(HERE)), "app", "legal", "docs")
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


class Copy:
    """qx-tarnel with configuration and runtime folders of its own."""

    def __init__(self, d, state):
        self.env = dict(d.env)
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(d.root, "qx", sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.state_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "OrvaneTarnel")
        os.makedirs(self.state_dir, mode=0o700)
        with open(self.path("win-state.json"), "w") as f:
            json.dump(state, f)
        with open(self.path("legal-acceptance.json"), "w") as f:
            json.dump(accepted_record(), f)
        self.err = os.path.join(d.root, "qx.err")
        self.d = d

    def path(self, name):
        return os.path.join(self.state_dir, name)

    def start(self):
        with open(self.err, "a") as err:
            self.p = subprocess.Popen([QX], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.d.procs.append(self.p)

    def term(self):
        self.p.terminate()
        return self.p.wait(30)


def pixel(path, x, y):
    at = "p{%d,%d}" % (x, y)
    fmt = " ".join("%%[fx:int(255*%s.%s)]" % (at, c) for c in "rgb")
    out = subprocess.run(["convert", path, "-format", fmt, "info:"], capture_output=True, text=True,
                         check=True).stdout
    return tuple(int(v) for v in out.split())


def shot(d, g, theme):
    path = os.path.join(SHOTS, "connect-road-now-%s.png" % theme)
    d.screenshot(g, path)
    return path

OK_FILLS = {(52, 199, 89), (48, 209, 88)}


def mac_events():
    with open(EVENTS) as f:
        return [json.loads(l) for l in f if l.strip()]


def ok_pixels_in_body(path):
    """The ok-coloured pixels of the screen's body: below the header and tab
    bar, above the footer (whose dot takes the status tone)."""
    out = subprocess.run(["convert", path, "-gravity", "south", "-chop", "0x40", "-gravity", "north", "-chop", "0x100",
                          "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for m in re.finditer(r"\((\d+),(\d+),(\d+)", out.split("\n", 1)[1])
               if tuple(int(v) for v in m.groups()) in OK_FILLS)


def screens(d, wid, g, theme):
    for n, name in ((1, "home"), (2, "folders"), (3, "devices")):
        d.key(wid, "ctrl+%d" % n)
        time.sleep(0.5)
        d.screenshot(g, os.path.join(SHOTS, "connect-road-%s-%s.png" % (name, theme)))


def connect_from_devices(d):
    mac = poll(lambda: next((e for e in mac_events() if "peerId" in e), None), "the js Mac listening")
    qx = Copy(d, {"version": 1, "settings": {"localOnly": True, "openOnLaunch": True}})
    qx.start()
    wid = d.find_window(TITLE)
    g = d.geometry(wid)
    poll(lambda: pixel(shot(d, g, "light"), 6, g["height"] // 2) == WINDOW_BG["light"], "the page", every=0.5)
    d.key(wid, "ctrl+3")
    time.sleep(0.5)
    empty = os.path.join(SHOTS, "connect-road-devices-empty.png")
    d.screenshot(g, empty)
    check(ok_pixels_in_body(empty) == 0, "an empty Devices screen has no ok colour")
    # With no device the focus order is the seven tabs, the power button,
    # then the connect field (the only control on the Devices screen before it).
    d.key(wid, *(["Tab"] * 9))
    d.run(["xdotool", "type", "--delay", "60", CODE.lower()])
    d.key(wid, "Return")

    def paired():
        return next((e for e in mac_events() if e.get("event") == "paired"), None)
    ev = poll(paired, "the Mac paired (its events: %r)" % mac_events(), timeout=90)
    check(ev["peer"], "the Mac names us: %r" % ev)

    def pinned():
        try:
            with open(qx.path("pinned.json")) as f:
                return mac["peerId"] in json.load(f)
        except (FileNotFoundError, ValueError):
            return False
    poll(pinned, "the Mac in pinned.json")
    poll(lambda: ok_pixels_in_body(shot(d, g, "light")) > 20, "the Mac's card connected", every=0.5)
    screens(d, wid, g, "light")
    check(qx.term() == 0, "exit status after SIGTERM")
    # The dark theme from the same state folder, the Mac still paired.
    with open(qx.path("win-state.json")) as f:
        state = json.load(f)
    state.setdefault("settings", {})["appearance"] = "dark"
    with open(qx.path("win-state.json"), "w") as f:
        json.dump(state, f)
    qx.start()
    wid = d.find_window(TITLE)
    g = d.geometry(wid)
    poll(lambda: pixel(shot(d, g, "dark"), 6, g["height"] // 2) == WINDOW_BG["dark"], "the dark page", every=0.5)
    screens(d, wid, g, "dark")
    check(qx.term() == 0, "exit status after SIGTERM")


main([("connect by code from the Devices screen", connect_from_devices)])
