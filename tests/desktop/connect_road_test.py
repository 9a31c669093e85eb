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
The other cases start a qx-tarnel that has a js Mac of js/mac.mjs pinned
(its key made here), which dials it from the second namespace: copying on
this desktop with xclip reaches the Mac (text with its receipt, not again,
an image as its bytes, files inline, nothing after the page's Copy code;
a copy taking the clipboard while qx-tarnel waits for an owner xclip stopped
by SIGSTOP is sent, and the window goes on);
the Mac's text, image and files clicked in the Junk Yard (xdotool, at the
places the page's accessibility tree gives) land on the X clipboard, read by
xclip; the tray menu, read and driven over the session bus, pauses sharing
(the Mac's next heartbeat says so) and shows the clipboard item's three
texts; and in demo mode (QX_TARNEL_DEMO=1) a Mac that pairs shows under a
made-up name and address on the Devices screen and in the session header,
and what it sends brings the demo balloon (dunst's history).
  connect_road_test.py QX_TARNEL NODE INTEROP_DIR
Exit status 77 (skipped) when not root, when namespaces can't be made or when
the js peers are missing."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

QX, NODE, INTEROP = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SHOTS, TITLE, WAIT, Failure, TrayMenu, accepted_record, balloons, check,  # noqa: E402
                     drop_namespaces, main, make_namespaces, notification_area, page_shown, poll, run_inside, shot,
                     xclip_out)

CODE = "WXYZ-2345-6789"


def outside():
    tag = "tcr%d" % os.getpid()
    nsa, nsb = tag + "a", tag + "b"
    if not make_namespaces(INTEROP, ["js", "js-mdns"], [nsa, nsb]):
        return 77
    mac = None
    try:
        sh = lambda *a: subprocess.run(list(a), check=True)
        for n in (nsa, nsb):
            sh("ip", "netns", "exec", n, "sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        sh("ip", "-n", nsa, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", nsb)
        sh("ip", "-n", nsa, "addr", "add", "10.77.0.1/24", "dev", "va")
        sh("ip", "-n", nsb, "addr", "add", "10.77.0.2/24", "dev", "vb")
        sh("ip", "-n", nsa, "link", "set", "va", "up")
        sh("ip", "-n", nsb, "link", "set", "vb", "up")
        sh("ip", "-n", nsa, "route", "add", "224.0.0.0/4", "dev", "va")
        sh("ip", "-n", nsb, "route", "add", "224.0.0.0/4", "dev", "vb")
        events = os.path.join("/tmp", tag + "-mac.jsonl")
        key = os.path.join("/tmp", tag + "-mac.key")
        subprocess.run([NODE, os.path.join(INTEROP, "js", "peer.mjs"), "keygen", key], check=True,
                       stdout=subprocess.DEVNULL)
        with open(events, "w") as out:
            mac = subprocess.Popen(["ip", "netns", "exec", nsb, NODE, os.path.join(INTEROP, "js-mdns", "mac_mdns.mjs"),
                                    "--code", CODE, "--listen", "/ip4/10.77.0.2/tcp/0"],
                                   stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        return run_inside(nsa, [QX, NODE, INTEROP, "--inside", events, nsb, key])
    finally:
        for f in (os.path.join("/tmp", tag + "-mac.jsonl"), os.path.join("/tmp", tag + "-mac.key")):
            if os.path.exists(f):
                os.unlink(f)
        if mac is not None:
            mac.terminate()
            try:
                mac.wait(10)
            except subprocess.TimeoutExpired:
                mac.kill()
        drop_namespaces([nsa, nsb])


if "--inside" not in sys.argv:
    sys.exit(outside())

_at = sys.argv.index("--inside")
EVENTS, NS_MAC, MAC_KEY = sys.argv[_at + 1:_at + 4]
from page_tree import page_nodes, press, private_bus, wait_page  # noqa: E402
import base64  # noqa: E402
import threading  # noqa: E402
import urllib.parse  # noqa: E402


class Copy:
    """qx-tarnel with configuration and runtime folders of its own (under
    NAME), its page's accessibility tree on the session's bus."""

    def __init__(self, d, state, name="qx", pinned=None, env=None):
        private_bus(d)
        self.env = dict(d.env)
        self.env.pop("NO_AT_BRIDGE", None)
        self.env.update(env or {})
        for var, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(d.root, name, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.state_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "OrvaneTarnel")
        os.makedirs(self.state_dir, mode=0o700)
        with open(self.path("win-state.json"), "w") as f:
            json.dump(state, f)
        with open(self.path("legal-acceptance.json"), "w") as f:
            json.dump(accepted_record(), f)
        if pinned is not None:
            with open(self.path("pinned.json"), "w") as f:
                json.dump(pinned, f)
        self.err = os.path.join(d.root, name + ".err")
        self.d = d
        self.log_dir = self.state_dir  # the demo folder in demo mode
        self.p = None

    def path(self, name):
        return os.path.join(self.state_dir, name)

    def log_lines(self):
        try:
            with open(os.path.join(self.log_dir, "tarnel-win.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def started(self, count=1):
        """The count-th start-up line's peer id and addresses."""
        def look():
            lines = [l for l in self.log_lines() if "tarnel started \u2014 id \u2026" in l]
            if len(lines) >= count:
                return lines[count - 1]
            if self.p.poll() is not None:
                raise Failure("qx-tarnel ended early (%d): %s" % (self.p.returncode, open(self.err).read()))
            return None
        line = poll(look, "the start-up line")
        m = re.search(r"\((\w+)\), listening on \[([^\]]*)\]", line)
        check(m, "the start-up line names the peer and its addresses: %r" % line)
        return m.group(1), m.group(2).split()

    def target(self, count=1):
        """Its TCP address on the veth link, as a Mac in the other namespace dials it."""
        peer, addrs = self.started(count)
        tcp = [a for a in addrs if a.startswith("/ip4/10.77.0.1/tcp/")]
        check(tcp, "a TCP address on the link: %r" % addrs)
        return tcp[0] + "/p2p/" + peer

    def has_line(self, text):
        return any(text in l for l in self.log_lines())

    def jq(self, expr, name="win-state.json"):
        """jq -c over a file of the state folder (the demo folder in demo mode)."""
        return self.d.run(["jq", "-c", expr, os.path.join(self.log_dir, name)]).stdout.strip()

    def start(self):
        with open(self.err, "a") as err:
            self.p = subprocess.Popen([QX], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.d.procs.append(self.p)

    def term(self):
        self.p.terminate()
        return self.p.wait(30)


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
    page_shown(d, g, "light", "connect-road-now-light")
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
    poll(lambda: ok_pixels_in_body(shot(d, g, "connect-road-now-light")) > 20, "the Mac's card connected",
         every=0.5)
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
    page_shown(d, g, "dark", "connect-road-now-dark")
    screens(d, wid, g, "dark")
    check(qx.term() == 0, "exit status after SIGTERM")


MAC = os.path.join(INTEROP, "js", "mac.mjs")
PEER = os.path.join(INTEROP, "js", "peer.mjs")
DEMO_CODE = "KM7P-3RT9-XW4H"
DEMO_NAMES = ["Orvane Mac", "Work Laptop", "Front Desk PC", "Editing Rig", "Travel Laptop"]
CLIP_ON = "\U0001F7E2 Clipboard sharing on \u2014 click to pause"
CLIP_PAUSED = "\U0001F534 Clipboard sharing paused \u2014 click to turn on"
CLIP_OFF = "\U0001F534 Clipboard sharing off \u2014 click to turn on"
SUPPRESSED = "clip change: suppressed (just copied a received scrap)"


def sha(b):
    return hashlib.sha256(b).hexdigest()


def digest(b):
    return {"len": len(b), "sha256": sha(b)}


def key_id(key):
    """The peer id of a key file made by the js peer."""
    return json.loads(subprocess.run([NODE, PEER, "keyid", key], capture_output=True, text=True,
                                     check=True).stdout)["peerId"]


class JsMac:
    """A js Mac in the Mac's namespace, a script of the js peers with its
    arguments (js/mac.mjs MODE …): lines in, JSON events out. Ready once a
    line holds the key ready: "connected" (it must be true) for mac.mjs's
    modes that dial, "peerId" for a Mac listening."""

    def __init__(self, d, *args, script=MAC, ready="connected"):
        self.err = os.path.join(d.root, "mac-%d.err" % len(d.procs))
        with open(self.err, "w") as err:
            self.p = subprocess.Popen(["ip", "netns", "exec", NS_MAC, NODE, script] + list(args), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=err, text=True, bufsize=1)
        d.procs.append(self.p)
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.wait(lambda e: ready in e, "the Mac's %r line" % ready)
        check(first[ready] is not False, "the Mac connected: %r %s" % (self.events, open(self.err).read()))

    def _read(self):
        for line in self.p.stdout:
            if line.strip():
                with self.lock:
                    self.events.append(json.loads(line))

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def seen(self):
        with self.lock:
            return len(self.events)

    def since(self, start, event):
        with self.lock:
            return [e for e in self.events[start:] if e.get("event") == event]

    def wait(self, pred, what, start=0, timeout=WAIT):
        def look():
            with self.lock:
                hit = next((e for e in self.events[start:] if pred(e)), None)
            if hit is None and self.p.poll() is not None:
                raise Failure("the js Mac ended (%d) waiting for %s: %s" % (self.p.returncode, what,
                                                                          open(self.err).read()))
            return hit
        return poll(look, what, timeout)

    def next(self, start, event, what):
        return self.wait(lambda e: e.get("event") == event, what, start)

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def page_window(d, qx):
    """The window's id once its page shows (the splash, which covers it and
    takes the clicks, gone from the page as the accessibility bus shows it)."""
    wid = d.find_window(TITLE)
    wait_page(d, qx.p.pid, lambda nodes: any(n["role"] == "page tab" for n in nodes) and
              not any(n["text"] == "Starting up\u2026" for n in nodes), "the page past its splash")
    return wid


def xclip_in(d, data, target=None):
    """Owns the X clipboard with data, as a program copying does (xclip
    stays in the background to serve it)."""
    args = ["xclip", "-selection", "clipboard", "-i"] + (["-t", target] if target else [])
    subprocess.run(args, input=data, env=d.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=WAIT)


def make_png(d, name, size, fill):
    path = os.path.join(d.root, name)
    d.run(["convert", "-size", size, "gradient:%s" % fill, path])
    with open(path, "rb") as f:
        return f.read()


def paired_state(**extra):
    st = {"version": 1, "settings": {"localOnly": True, "openOnLaunch": True}}
    st.update(extra)
    return st


def mac_seen_connected(d, qx):
    """Waits until the Devices screen shows the Mac connected."""
    wait_page(d, qx.p.pid, lambda nodes: [n for n in nodes if n["text"] == "Connected" or n["name"] == "Connected"],
              "the Mac connected on Devices")


def stop_all(qx, macs, procs=()):
    """Ends what a case started, whether it passed or not (a qx-tarnel left
    running would show its window and indicator to the next case)."""
    for m in macs:
        if m is not None:
            m.close()
    if qx.p is not None and qx.p.poll() is None:
        qx.term()
    for p in procs:
        p.terminate()
        p.wait(10)


def capture_road(d):
    """Copying on this desktop (xclip owning the X clipboard) reaches the
    Mac: a text with its receipt and its "Sent" event, the same text again
    not, an image as the bytes copied, files and a folder inline; after
    Ctrl+Shift+C (the page's Copy code) the next change is the program's own
    and nothing is sent, the one after is."""
    qx = Copy(d, paired_state(clipPeers=[MAC_ID]), name="capture", pinned=[MAC_ID])
    qx.start()
    mac = None
    try:
        mac = JsMac(d, "receive", qx.target(), "--key", MAC_KEY, "--caps", "clip_receipt")
        wid = page_window(d, qx)
        d.key(wid, "ctrl+3")
        mac_seen_connected(d, qx)

        hello = "hello Mac \u2014 from xclip, \u00fcn\u00efcode"
        start = mac.seen()
        xclip_in(d, hello.encode())
        got = mac.next(start, "clip", "the text at the Mac")
        check(got["kind"] == "text" and got["text"] == digest(hello.encode()), "the text as copied: %r" % got)
        poll(lambda: qx.has_line("clip: sending text to Mac (%d chars)" % len(hello)), "the text's send line")

        # The same text copied again is not sent.
        xclip_in(d, hello.encode())
        poll(lambda: qx.has_line("clip: text NOT sent (share=true, same-as-last=true)"), "the same text not sent")

        png = make_png(d, "copied.png", "300x200", "orange-navy")
        start = mac.seen()
        xclip_in(d, png, "image/png")
        got = mac.next(start, "clip", "the image at the Mac")
        check(got["kind"] == "image" and got["data"] == digest(png), "the image's bytes as copied: %r" % got)

        notes = os.path.join(d.root, "notes.txt")
        with open(notes, "wb") as f:
            f.write(b"notes copied on this PC\n")
        album = os.path.join(d.root, "album")
        os.makedirs(os.path.join(album, "sub"))
        for rel, data in (("one.bin", os.urandom(5000)), (os.path.join("sub", "two.txt"), b"two\n")):
            with open(os.path.join(album, rel), "wb") as f:
                f.write(data)
        uris = "".join("file://%s\r\n" % urllib.parse.quote(p) for p in (notes, album))
        start = mac.seen()
        xclip_in(d, uris.encode(), "text/uri-list")
        got = mac.next(start, "clip", "the files at the Mac")
        check(got["kind"] == "files" and [(f["name"], f["isDir"], f["id"]) for f in got["files"]] ==
              [("notes.txt", False, ""), ("album.zip", True, "")], "two files inline: %r" % got)
        check(got["files"][0]["len"] == 24 and got["files"][0]["sha256"] == sha(b"notes copied on this PC\n"),
              "the file's bytes: %r" % got["files"][0])
        check(got["files"][1]["len"] > 5000, "the folder's zip: %r" % got["files"][1])

        # Ctrl+Shift+C: the page copies the code; that change is dropped.
        code = json.loads(qx.jq(".code"))
        d.key(wid, "ctrl+shift+c")
        poll(lambda: xclip_out(d) == code.encode(), "the code on the X clipboard")
        poll(lambda: qx.has_line(SUPPRESSED), "the code's change suppressed")
        start = mac.seen()
        xclip_in(d, b"after the code")
        got = mac.next(start, "clip", "the change after the code")
        check(got["text"] == digest(b"after the code"), "the next text after the code: %r" % got)
        texts = [e["text"] for e in mac.since(0, "clip") if e["kind"] == "text"]
        check(texts == [digest(hello.encode()), digest(b"after the code")],
              "the same text and the code were never sent: %r" % texts)
        check(not qx.has_line("not accepted by any device"), "every item had its receipt")
        check(qx.term() == 0, "exit status after SIGTERM")
        sent = json.loads(qx.jq('[.events[] | select(.kind == "sent") | .text]', "activity.json"))
        check("Sent \u201c%s\u201d" % hello in sent and "Sent \u201cafter the code\u201d" in sent,
              "the Sent events: %r" % sent)
    finally:
        stop_all(qx, [mac])


def stopped_owner(d):
    """A program owning the X clipboard stops answering (xclip stopped by
    SIGSTOP) while qx-tarnel waits for what it offers, and another copy takes
    the clipboard meanwhile: that copy reaches the Mac, the window goes on
    (Ctrl+Shift+C still puts the code on the clipboard) and the stopped
    owner's text, read once it goes on, is never sent."""
    qx = Copy(d, paired_state(clipPeers=[MAC_ID]), name="stopped", pinned=[MAC_ID])
    qx.start()
    mac = stuck = None
    try:
        mac = JsMac(d, "receive", qx.target(), "--key", MAC_KEY, "--caps", "clip_receipt")
        wid = page_window(d, qx)
        d.key(wid, "ctrl+3")
        mac_seen_connected(d, qx)
        # qx-tarnel is held while xclip takes the clipboard and is then
        # stopped itself: once qx-tarnel goes on, the change it sees is an
        # owner that does not answer.
        os.kill(qx.p.pid, signal.SIGSTOP)
        try:
            stuck = d.spawn(["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stuck.stdin.write(b"from a stopped owner")
            stuck.stdin.close()
            poll(lambda: xclip_out(d) == b"from a stopped owner", "the first owner serving")
            os.kill(stuck.pid, signal.SIGSTOP)
        finally:
            os.kill(qx.p.pid, signal.SIGCONT)
        time.sleep(1)  # qx-tarnel asks the stopped owner and waits
        start = mac.seen()
        xclip_in(d, b"the copy after it")
        got = mac.next(start, "clip", "the second copy at the Mac while the first owner is stopped")
        check(got["text"] == digest(b"the copy after it"), "the second copy: %r" % got)
        os.kill(stuck.pid, signal.SIGCONT)
        stuck.wait(WAIT)  # it answered what it was asked and left, the clipboard no longer its own
        code = json.loads(qx.jq(".code"))
        d.key(wid, "ctrl+shift+c")
        poll(lambda: xclip_out(d) == code.encode(), "the code on the X clipboard")
        poll(lambda: qx.has_line(SUPPRESSED), "the code's change suppressed")
        texts = [e["text"] for e in mac.since(0, "clip")]
        check(texts == [digest(b"the copy after it")], "only the second copy was sent: %r" % texts)
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        if stuck is not None and stuck.poll() is None:
            stuck.send_signal(signal.SIGCONT)
            stuck.kill()
            stuck.wait()
        stop_all(qx, [mac])


def scraps(d, qx, origin):
    """The boxes of the Junk Yard's scraps from origin, newest first (the grid's order)."""
    boxes = [n["box"] for n in page_nodes(d, qx.p.pid)
             if n["role"] == "section" and n["text"].startswith(origin + "\n")]
    return sorted(boxes, key=lambda b: (b[1], b[0]))


def click_until(d, box_of, got, what, tries=3):
    """Clicks the box that box_of gives until got() answers (at most tries
    clicks, 5 s each); got's answer. The Junk Yard's grid is drawn anew at
    each state push, and a press and release that fall on either side of a
    redraw reach no scrap; pushes come in bursts as a scrap arrives."""
    for _ in range(tries):
        press(d, poll(box_of, "the scrap to click"))
        try:
            return poll(got, what, timeout=5)
        except Failure:
            pass
    raise Failure("timed out waiting for " + what)


def junk_copy_back(d):
    """What the Mac sends lands in the Junk Yard; a click on each scrap puts
    it on the X clipboard: its text, the image as PNG of the same size, the
    files as a uri-list of the received files (the same bytes), and the
    program's own change is not captured."""
    qx = Copy(d, paired_state(), name="junk", pinned=[MAC_ID])
    qx.start()
    mac = None
    try:
        mac = JsMac(d, "clip", qx.target(), "--key", MAC_KEY)
        wid = page_window(d, qx)
        d.key(wid, "ctrl+3")
        mac_seen_connected(d, qx)
        d.key(wid, "ctrl+5")

        def send(name, item):
            start = mac.seen()
            mac.send("send %s %s" % (name, json.dumps({"raw": json.dumps(item)})))
            ev = mac.next(start, "sent", "the Mac's %s sent" % name)
            check(ev["outcome"] == "receipt", "%s received: %r" % (name, ev))

        def newest(count):
            """The newest scrap's box once count scraps are shown."""
            boxes = scraps(d, qx, "Test Mac")
            return boxes[0] if len(boxes) == count else None

        text = "a scrap from the Mac \u2014 \u00fcn\u00efcode"
        send("t1", {"kind": "text", "text": text, "from": "Test Mac", "cid": "a1b2c3d4e5f6"})
        click_until(d, lambda: newest(1), lambda: xclip_out(d) == text.encode(), "the scrap's text on the X clipboard")

        png = make_png(d, "from-mac.png", "400x240", "green-white")
        send("i1", {"kind": "image", "data": base64.b64encode(png).decode(), "from": "Test Mac",
                    "cid": "b1b2c3d4e5f6"})

        def image():
            got = xclip_out(d, "image/png")
            if not got or got == png:
                return got
            r = subprocess.run(["identify", "-format", "%m %w %h", "-"], input=got, capture_output=True)
            return got if r.stdout == b"PNG 400 240" else None
        click_until(d, lambda: newest(2), image, "the image on the X clipboard")

        blob = os.urandom(3000)
        send("f1", {"kind": "files", "from": "Test Mac", "cid": "c1b2c3d4e5f6",
                    "files": [{"name": "a.txt", "isDir": False, "data": base64.b64encode(b"hi there").decode()},
                              {"name": "b.bin", "isDir": False, "data": base64.b64encode(blob).decode()}]})

        def uris():
            got = xclip_out(d, "text/uri-list")
            paths = [urllib.parse.unquote(u[len("file://"):]) for u in (got or b"").decode().split()
                     if u.startswith("file://")]
            return paths if len(paths) == 2 else None
        paths = click_until(d, lambda: newest(3), uris, "the files on the X clipboard")
        check([os.path.basename(p) for p in paths] == ["a.txt", "b.bin"], "the files copied back: %r" % paths)
        check(all(re.fullmatch(r"from-Test Mac-[A-Za-z0-9_-]+", os.path.basename(os.path.dirname(p))) for p in paths),
              "under the Mac's folder: %r" % paths)
        with open(paths[0], "rb") as f:
            check(f.read() == b"hi there", "a.txt's bytes")
        with open(paths[1], "rb") as f:
            check(f.read() == blob, "b.bin's bytes")
        # Each copy-back was the program's own change: never captured.
        poll(lambda: sum(SUPPRESSED in l for l in qx.log_lines()) >= 3, "the copy-backs' changes suppressed")
        check(not [l for l in qx.log_lines() if "clip: sending" in l or "clip change: capture=" in l],
              "no copy-back captured as this PC's copy")
        check(json.loads(qx.jq("[.[] | .origin]", "junk.json")) == ["Test Mac"] * 3,
              "only the Mac's three scraps in the Junk Yard")
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        stop_all(qx, [mac])


def tray_road(d):
    """From the tray menu with a Mac connected: Pause sharing, and the Mac's
    next heartbeat says paused (Resume: the next one says not); the clipboard
    item reads off, on, paused, on as it is chosen, checked while not on."""
    dunst, watcher = notification_area(d)
    qx = Copy(d, paired_state(), name="tray", pinned=[MAC_ID])
    mac = None
    try:
        qx.start()
        menu = TrayMenu(watcher)
        mac = JsMac(d, "beat", qx.target(), "--key", MAC_KEY)
        # The Mac's own heartbeat answered: qx-tarnel has the link.
        mac.send("send")
        reply = mac.next(0, "reply", "qx-tarnel's reply to the Mac's heartbeat")
        check(reply.get("reply", {}).get("paused") is False, "the reply: %r" % reply)

        start = mac.seen()
        menu.choose("Pause sharing")
        beat = mac.next(start, "heartbeat", "the heartbeat after Pause sharing")
        check(beat["heartbeat"]["paused"] is True, "the heartbeat says paused: %r" % beat)
        poll(lambda: "Resume sharing" in [l for l, _ in menu.labels()], "Resume sharing in the menu")
        start = mac.seen()
        menu.choose("Resume sharing")
        beat = mac.next(start, "heartbeat", "the heartbeat after Resume sharing")
        check(beat["heartbeat"]["paused"] is False, "the heartbeat says not paused: %r" % beat)

        # No device's switch is on: off. Chosen: the connected Mac's switch on.
        menu.wait_item(CLIP_OFF, 1)
        menu.choose(CLIP_OFF)
        menu.wait_item(CLIP_ON, 0)
        poll(lambda: json.loads(qx.jq(".clipPeers")) == [MAC_ID], "the Mac's switch saved on")
        menu.choose(CLIP_ON)
        menu.wait_item(CLIP_PAUSED, 1)
        poll(lambda: qx.jq(".clipPaused") == "true", "the clipboard pause saved")
        menu.choose(CLIP_PAUSED)
        menu.wait_item(CLIP_ON, 0)
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        stop_all(qx, [mac], [watcher, dunst])


def demo_road(d):
    """QX_TARNEL_DEMO=1: a Mac pairing by the code shows in the session
    header and on the Devices screen under one of the five made-up names and
    a local-network address of 10.0.1.x, never its own name or address; what
    it sends brings the demo balloon."""
    dunst, watcher = notification_area(d)
    qx = Copy(d, paired_state(), name="demo", env={"QX_TARNEL_DEMO": "1"})
    qx.log_dir = qx.path("demo-mode")
    mac = shows = None
    try:
        qx.start()
        qx.started()
        # A Mac on the link showing a code, found by multicast DNS; the code
        # typed into the Devices screen's connect field (a demo start keeps
        # this PC's own pairing closed).
        key = os.path.join(d.root, "demo-mac.key")
        mac_id = json.loads(d.run([NODE, PEER, "keygen", key]).stdout)["peerId"]
        shows = JsMac(d, "--code", DEMO_CODE, "--key", key, "--listen", "/ip4/10.77.0.2/tcp/0",
                      script=os.path.join(INTEROP, "js-mdns", "mac_mdns.mjs"), ready="peerId")
        wid = page_window(d, qx)
        d.key(wid, "ctrl+3")
        g = d.geometry(wid)

        def field_in_view(nodes):
            """The connect field's box once it is inside the window (the
            screen below the canned devices' cards is scrolled by the wheel)."""
            boxes = [n["box"] for n in nodes if n["role"] == "entry" and n["name"] == "Connecting code"]
            if boxes and g["y"] + 60 < boxes[0][1] and boxes[0][1] + boxes[0][3] < g["y"] + g["height"] - 40:
                return boxes[0]
            d.run(["xdotool", "mousemove", str(g["x"] + g["width"] // 2), str(g["y"] + g["height"] // 2),
                   "click", "--repeat", "3", "5"])
            return None
        press(d, wait_page(d, qx.p.pid, field_in_view, "the connect field in view"))
        d.run(["xdotool", "type", "--delay", "60", DEMO_CODE.lower()])
        d.key(wid, "Return")
        shows.wait(lambda e: e.get("event") == "paired", "the Mac paired (its events: %r)" % shows.events, timeout=90)
        poll(lambda: os.path.exists(os.path.join(qx.log_dir, "pinned.json")) and
             mac_id in json.load(open(os.path.join(qx.log_dir, "pinned.json"))), "the Mac pinned in the demo folder")
        shows.close()

        # A new run's session header lists it under a made-up name.
        check(qx.term() == 0, "exit status after SIGTERM")
        qx.start()
        target = qx.target(2)
        headers = [l for l in qx.log_lines() if "  session: app=" in l]
        check(len(headers) == 2, "two session headers: %r" % headers)
        m = re.search(r" paired=\[([^\]]*)\] reason=startup$", headers[1])
        check(m, "the second header: %r" % headers[1])
        paired = dict(p.split(":", 1) for p in m.group(1).split(",") if p)
        check(list(paired) == [mac_id] and paired[mac_id] in DEMO_NAMES, "the header's device: %r" % headers[1])
        name = paired[mac_id]

        # Connected: its card first, under that name, at a 10.0.1.x address.
        mac = JsMac(d, "clip", target, "--key", key)
        wid = page_window(d, qx)
        d.key(wid, "ctrl+3")

        def card(nodes):
            heads = [i for i, n in enumerate(nodes) if n["role"] == "heading" and n["name"] in DEMO_NAMES]
            if not heads:
                return None
            rows = [n["text"] for n in nodes[heads[0]:heads[1] if len(heads) > 1 else None]
                    if n["text"].startswith("Local network \u00b7 ")]
            return (nodes[heads[0]]["name"], rows[0], nodes) if rows else None
        shown, where, nodes = wait_page(d, qx.p.pid, card, "the Mac's card connected")
        check(shown == name, "the card's name %r is the header's %r" % (shown, name))
        check(re.fullmatch(r"Local network \u00b7 10\.0\.1\.\d+", where), "a made-up address: %r" % where)
        check(not [n for n in nodes if "Studio Mac" in n["name"] + n["text"] or "10.77." in n["name"] + n["text"]],
              "the Mac's own name and address shown nowhere")
        d.screenshot(d.geometry(wid), os.path.join(SHOTS, "connect-road-demo-devices.png"))

        # What it sends: the demo balloon, naming nothing.
        start = mac.seen()
        mac.send("send t1 %s" % json.dumps({"item": {"kind": "text", "text": "secret words", "from": "Studio Mac",
                                                       "cid": "d1b2c3d4e5f6"}}))
        ev = mac.next(start, "sent", "the Mac's text sent")
        check(ev["outcome"] == "receipt", "the text received: %r" % ev)
        want = ("QX Tarnel", "Something arrived. Open the Tarnel to see it.")
        poll(lambda: want in balloons(d), "the demo balloon (dunst has %r)" % balloons(d))
        check(qx.term() == 0, "exit status after SIGTERM")
    finally:
        stop_all(qx, [mac, shows], [watcher, dunst])


CASES = [("connect by code from the Devices screen", connect_from_devices),
         ("copying on this desktop reaches the Mac", capture_road),
         ("a clipboard owner that stops answering", stopped_owner),
         ("the Mac's scraps copied back from the Junk Yard", junk_copy_back),
         ("the tray: pause and the clipboard item", tray_road),
         ("demo mode with a Mac", demo_road)]
ONLY = os.environ.get("TARNEL_DESKTOP_CASE")
MAC_ID = key_id(MAC_KEY)  # the js Mac that the later cases' copies have pinned
main([c for c in CASES if not ONLY or c[0] == ONLY])
