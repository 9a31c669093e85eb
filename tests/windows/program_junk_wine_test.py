#!/usr/bin/env python3
"""The Junk Yard of qx-tarnel.exe under wine, with a js Mac, in one run of
the program on the stand-in runtime (the set-up of program_wine_test.py: its
Xvfb display, network namespace, private wine prefix and runtime record).

The program starts past its agreement gate (an acceptance record seeded in
its state folder); a js Mac (INTEROP_DIR/js/mac.mjs clip, which also takes
clipboard items) pairs by the code the state shows and gets the clipboard
shared to it. The Mac sends a text and an image: both are in "junk.json", the
image's file, as sent, in the "junk" folder beside it. A text another program
(the probe) sets on wine's clipboard reaches the Mac; then "goJunkCopy" of
the text scrap puts the text on wine's clipboard (read back by the probe) and
nothing goes back to the Mac. The hotkey of the seeded settings, typed by
xdotool, hides the window (the web view set invisible) and shows it again.
  program_junk_wine_test.py WINE QX_TARNEL_EXE WINEPREFIX PLATFORM_PROBE_EXE RUNTIME_DLL WINDOW_TESTS_EXE
                            NODE INTEROP_DIR
(the arguments of program_wine_test.py, whose pieces this script uses)"""

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "desktop"))
import program_wine_test as road  # noqa: E402
from harness import Failure, Desktop, Probe, check, poll, private_wine_prefix, accepted_record  # noqa: E402

WINE, EXE, PROBE, NODE, INTEROP = road.WINE, road.EXE, road.PROBE, road.NODE, road.INTEROP
QUIET = 3.0  # seconds in which nothing may reach the Mac
HOTKEY = "Ctrl+Shift+Y"  # the setting, as xdotool spells it once lowered


def digest(data):
    return {"len": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def small_png(w, h):
    """An RGB gradient of w x h as PNG, made here."""
    rows = b"".join(b"\0" + bytes(v for x in range(w) for v in (x * 255 // w, y * 255 // h, 128))
                    for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def unix_path(prefix, path):
    """A path the program wrote (C:\\…) as a path in the prefix."""
    check(path[:3].upper() == "C:\\", "a path on C: %r" % path)
    return os.path.join(prefix, "drive_c", *path[3:].split("\\"))


class Mac:
    """The js Mac that sends clipboard items and takes them: its lines."""

    def __init__(self, d, target, key):
        self.p = subprocess.Popen([NODE, os.path.join(INTEROP, "js", "mac.mjs"), "clip", target, "--key", key,
                                   "--caps", "clip_receipt"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1, env=d.env)
        d.procs.append(self.p)
        self.lines = []
        threading.Thread(target=lambda: [self.lines.append(json.loads(line)) for line in self.p.stdout
                                         if line.strip()], daemon=True).start()
        first = poll(lambda: self.lines[:1], "the Mac's first line")[0]
        check(first.get("connected") is True, "the Mac connected: %r" % first)

    def clips(self):
        return [e for e in list(self.lines) if e.get("event") == "clip"]

    def send(self, sid, item):
        self.p.stdin.write("send %s %s\n" % (sid, json.dumps({"item": item})))
        self.p.stdin.flush()
        sent = poll(lambda: next((e for e in list(self.lines) if e.get("event") == "sent" and e["id"] == sid), None),
                    "the Mac's send %s" % sid)
        check(sent["outcome"] == "receipt", "the receipt for %s: %r" % (sid, sent))


def junk_yard(d, prefix, scratch):
    rt = road.Runtime(d, scratch, "junk")
    road.install_runtime(d, prefix)
    road.reg(d, "add", road.CLIENT_STATE, "/v", "EBWebView", "/t", "REG_SZ", "/d", road.RUNTIME_FOLDER, "/f",
             "/reg:32")
    state_dir = road.user_folder(prefix, "AppData", "Roaming", "OrvaneTarnel")
    os.makedirs(state_dir)
    with open(os.path.join(state_dir, "legal-acceptance.json"), "w") as f:
        json.dump(accepted_record(), f)
    with open(os.path.join(state_dir, "win-state.json"), "w") as f:
        json.dump({"version": 1, "settings": {"hotkey": HOTKEY}}, f)
    d.spawn([WINE, EXE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    main = road.new_window(rt, set(), (780, 800), "the main window, past the agreement")
    rt.wait("visible", "the main page drawn", lambda e: e["value"], main)
    ok, state = rt.call(main, "goGetState")
    check(ok and state.get("code"), "goGetState's state: %.300r" % state)
    ok, _ = rt.call(main, "goOpenPairing", True)
    check(ok, "goOpenPairing answered")
    target, key, mac_id = road.mac_pairs(d, state_dir, state["code"])
    ok, _ = rt.call(main, "goSetClipShare", mac_id, True)
    check(ok, "goSetClipShare answered")
    mac = Mac(d, target, key)
    poll(lambda: rt.call(main, "goGetState")[1].get("status", {}).get("connected"), "the Mac connected in the state",
         every=0.5)

    # A text and an image from the Mac, newest first in junk.json.
    junk = os.path.join(state_dir, "junk.json")

    def newest(kind):
        def look():
            try:
                with open(junk, encoding="utf-8") as f:
                    scraps = json.load(f)
            except (OSError, ValueError):
                return None
            return scraps[0] if scraps and scraps[0].get("kind") == kind else None
        return poll(look, "a %s scrap in junk.json" % kind)
    text = "  hello\nfrom the Mac \u2014 \u00fcn\u00efcode "
    mac.send("t1", {"kind": "text", "text": text, "from": "Test Mac", "cid": "a1b2c3d4e5f6"})
    scrap = newest("text")
    check(scrap["text"] == text and scrap["origin"] == "Test Mac", "the text scrap: %r" % scrap)
    text_id = scrap["id"]
    png = small_png(40, 24)
    mac.send("i1", {"kind": "image", "data": base64.b64encode(png).decode(), "from": "Test Mac",
                    "cid": "b1b2c3d4e5f6"})
    scrap = newest("image")
    image = unix_path(prefix, scrap.get("path") or "")
    check(os.path.basename(os.path.dirname(image)) == "junk"
          and os.path.dirname(os.path.dirname(image)) == state_dir.rstrip(os.sep),
          "the image's file in the junk folder: %r" % scrap.get("path"))
    with open(image, "rb") as f:
        check(f.read() == png, "the image's file holds the image as sent")
    with open(junk, encoding="utf-8") as f:
        kinds = [s["kind"] for s in json.load(f)]
    check(kinds == ["image", "text"], "junk.json holds the two: %r" % kinds)

    probe = Probe(d, WINE, [PROBE])
    try:
        # Sharing works: a text another program copies reaches the Mac.
        other = "copied in wine"
        check(probe.call("clip_set_text", text=other)["ok"] is True, "the probe set a text")
        got = poll(lambda: mac.clips(), "the copied text at the Mac")
        check([(c["kind"], c["text"]) for c in got] == [("text", digest(other.encode("utf-8")))],
              "the copied text, and only it, at the Mac: %r" % got)
        before = len(mac.clips())
        # The copy-back: on wine's clipboard, and not sent back.
        ok, _ = rt.call(main, "goJunkCopy", text_id)
        check(ok, "goJunkCopy answered")
        want = text.replace("\n", "\r\n")
        poll(lambda: probe.call("clip_get_text").get("text") in (text, want), "the text on wine's clipboard",
             every=0.3)
        time.sleep(QUIET)
        check(len(mac.clips()) == before, "nothing sent back to the Mac: %r" % mac.clips()[before:])
        # The hotkey, typed into another program's window (the probe's),
        # hides the window and then shows it again.
        host = d.find_window("platform-probe")
        check(rt.visible(main) is True, "the window shown before the hotkey")
        for shown in (False, True):
            d.key(host, HOTKEY.lower())
            poll(lambda: rt.visible(main) is shown, "the hotkey setting the web view %s" %
                 ("visible" if shown else "invisible"))
    finally:
        probe.close()
        mac.p.stdin.close()


def main():
    for tool in ("Xvfb", "xdotool", "dbus-run-session"):
        if not shutil.which(tool):
            print("skipped: needs " + tool)
            sys.exit(77)
    if not NODE or not os.path.isdir(os.path.join(INTEROP, "js", "node_modules")):
        print("skipped: needs Node.js and the js peers (scripts/setup)")
        sys.exit(77)
    if not road.INSIDE:
        road.outside()
    d = Desktop()
    copies, prefix = private_wine_prefix(road.PREFIX, "program-junk", link_drive_c=False)
    scratch = tempfile.mkdtemp(prefix="program-junk-", dir=copies)
    d.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER"):
        d.env.pop(name, None)
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    ok = True
    try:
        junk_yard(d, prefix, scratch)
        print("ok   qx-tarnel.exe's Junk Yard with a js Mac", flush=True)
    except Failure as e:
        print("FAIL qx-tarnel.exe's Junk Yard with a js Mac: %s" % e, flush=True)
        ok = False
    finally:
        if os.path.exists(server):
            subprocess.run([server, "-k"], env=d.env)
        d.close()
        shutil.rmtree(copies, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
