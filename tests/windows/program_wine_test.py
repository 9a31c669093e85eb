#!/usr/bin/env python3
"""qx-tarnel.exe under wine, which has no web-view runtime, on an Xvfb display
of its own and in a copy of the build tree's wine prefix: the window can't be
made, so start-up shows its error dialog (titled "QX Tarnel") and waits for the
user; closed by a key from xdotool, the program exits with status 1 having
written nothing into its state folder (no "win-state.json", no log). The
probe reports the same missing runtime as an event and still serves the
other facilities.
  program_wine_test.py WINE QX_TARNEL_EXE WINEPREFIX PLATFORM_PROBE_EXE"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, Failure, Probe, check, private_wine_prefix  # noqa: E402

WINE, EXE, PREFIX, PROBE = sys.argv[1:5]


def state_files(prefix):
    """Every file under any "OrvaneTarnel" folder of the prefix's users."""
    found = []
    for root, _, files in os.walk(os.path.join(prefix, "drive_c", "users")):
        if "OrvaneTarnel" in root.split(os.sep):
            found += [os.path.join(root, f) for f in files]
    return found


def run(d, prefix):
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


def main():
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            print("skipped: needs " + tool)
            sys.exit(77)
    d = Desktop()
    copies, prefix = private_wine_prefix(PREFIX, "program", link_drive_c=False)
    d.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    ok = True
    try:
        run(d, prefix)
        probe_without_runtime(d)
        print("ok   qx-tarnel.exe without a web-view runtime", flush=True)
    except Failure as e:
        print("FAIL qx-tarnel.exe without a web-view runtime: %s" % e, flush=True)
        ok = False
    finally:
        if os.path.exists(server):
            subprocess.run([server, "-k"], env=d.env)
        d.close()
        shutil.rmtree(copies, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
