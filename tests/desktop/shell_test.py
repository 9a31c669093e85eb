#!/usr/bin/env python3
"""The backend's system facilities under Xvfb: the single instance across two
processes, the hotkey through the X server, the autostart entry checked by
desktop-file-validate, and opening a link through xdg-open with a handler of
the test's own.
  shell_test.py PLATFORM_PROBE"""

import configparser
import os
import shutil
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Probe, check, main, poll  # noqa: E402

PROBE = sys.argv[1]


def single_instance(d):
    """A second copy's acquire fails and the holder is asked to show itself once;
    after a release the next acquire succeeds."""
    first = Probe(d, PROBE)
    second = Probe(d, PROBE)
    try:
        check(first.call("instance", op="acquire")["acquired"] is True, "the first copy runs")
        folder = os.path.join(d.env["XDG_RUNTIME_DIR"], "OrvaneTarnel")
        for name, mode, kind in (("", 0o700, stat.S_ISDIR), ("instance.lock", 0o600, stat.S_ISREG),
                                 ("instance.sock", 0o600, stat.S_ISSOCK)):
            st = os.lstat(os.path.join(folder, name))
            check(kind(st.st_mode) and stat.S_IMODE(st.st_mode) == mode,
                  "%s: mode %o" % (name or "the folder", stat.S_IMODE(st.st_mode)))
        check(second.call("instance", op="acquire")["acquired"] is False, "the second copy doesn't")
        first.wait(lambda e: e.get("event") == "show_yourself", "show yourself")
        # Once: a later round trip through the holder finds no second one.
        first.call("visible")
        check(first.count("show_yourself") == 1, "show yourself once")
        check(second.count("show_yourself") == 0, "the refused copy is told nothing")

        first.call("instance", op="release")
        check(second.call("instance", op="acquire")["acquired"] is True, "acquire after a release")
        check(first.call("instance", op="acquire")["acquired"] is False, "the first copy is now the later one")
        second.wait(lambda e: e.get("event") == "show_yourself", "show yourself to the new holder")
        # A holder that ends without releasing leaves its socket behind; the next copy takes over.
        second.p.kill()
        second.p.wait()
        check(first.call("instance", op="acquire")["acquired"] is True, "acquire after the holder died")
    finally:
        first.close()
        second.close()


def hotkey(d):
    """ctrl+shift+s through the X server delivers the hotkey once per press, also
    with NumLock on; unregistered, nothing."""
    probe = Probe(d, PROBE)
    try:
        check(probe.call("hotkey", mods=["ctrl", "shift"], key="S")["error"] == "", "register")
        d.run(["xdotool", "key", "ctrl+shift+s"])
        probe.wait(lambda e: e.get("event") == "hotkey", "the hotkey")
        probe.call("visible")
        check(probe.count("hotkey") == 1, "once per press")
        d.run(["xdotool", "key", "Num_Lock", "ctrl+shift+s", "Num_Lock"])
        poll(lambda: probe.count("hotkey") == 2, "the hotkey with NumLock on")
        d.run(["xdotool", "key", "ctrl+s", "shift+s", "s"])  # not the combination
        probe.call("unhotkey")
        d.run(["xdotool", "key", "ctrl+shift+s"])             # not registered
        # Registered again, one more press: only that one arrives.
        check(probe.call("hotkey", mods=["ctrl", "shift"], key="S")["error"] == "", "register again")
        d.run(["xdotool", "key", "ctrl+shift+s"])
        poll(lambda: probe.count("hotkey") >= 3, "the hotkey after registering again")
        probe.call("visible")
        check(probe.count("hotkey") == 3, "presses while unregistered or of other keys delivered nothing")
        check(probe.call("hotkey", mods=["ctrl"], key="#")["error"] != "", "a key that can't be mapped")
    finally:
        probe.close()


def desktop_exec_args(value):
    """The arguments of a desktop entry's Exec value (string escapes, then quoting)."""
    unesc = []
    i = 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unesc.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            unesc.append(value[i])
            i += 1
    text = "".join(unesc)
    args, cur, quoted, i = [], "", False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text):
                cur += text[i + 1]
                i += 2
                continue
            if c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted = True
        elif c == " ":
            if cur:
                args.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    if cur:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


def autostart(d):
    """The entry names the running program (a path with characters to escape) and
    " --startup", and passes desktop-file-validate; off twice succeeds."""
    folder = os.path.join(d.root, "Program Files", "a \"q\" `b` $c \\d 100%")
    os.makedirs(folder)
    program = os.path.join(folder, "platform-probe")
    shutil.copy(PROBE, program)
    probe = Probe(d, program)
    try:
        entry = os.path.join(d.env["XDG_CONFIG_HOME"], "autostart", "OrvaneTarnel.desktop")
        check(probe.call("autostart", on=False)["error"] == "", "off when already off")
        on = probe.call("autostart", on=True)
        check(on["error"] == "" and on["enabled"] is True, "on: %r" % on)
        d.run(["desktop-file-validate", entry])
        cp = configparser.RawConfigParser(interpolation=None)
        cp.optionxform = str
        cp.read(entry)
        args = desktop_exec_args(cp["Desktop Entry"]["Exec"])
        check(args == [program, "--startup"], "Exec arguments %r" % args)
        off = probe.call("autostart", on=False)
        check(off["error"] == "" and off["enabled"] is False and not os.path.exists(entry), "off: %r" % off)
        check(probe.call("autostart", on=False)["error"] == "", "off again")
    finally:
        probe.close()


def open_link(d):
    """open hands its exact argument to the scheme's handler and does not wait for it."""
    apps = os.path.join(d.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    got = os.path.join(d.root, "handler-got")
    release = os.path.join(d.root, "handler-release")
    handler = os.path.join(d.root, "handler.sh")
    with open(handler, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s" "$1" > "%s.tmp" && mv "%s.tmp" "%s"\n'
                'i=0; while [ ! -e "%s" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n'
                % (got, got, got, release))
    os.chmod(handler, 0o755)
    with open(os.path.join(apps, "tarnel-test-handler.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Tarnel test handler\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/tarneltest;\nNoDisplay=true\n" % handler)
    with open(os.path.join(d.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/tarneltest=tarnel-test-handler.desktop\n")
    probe = Probe(d, PROBE)
    try:
        target = "tarneltest://host/p%20q?a=1&b='x\"y'#frag"
        # The answer comes although the handler waits for the release file,
        # which is made only at the end.
        check(probe.call("open", target=target)["error"] == "", "open")
        poll(lambda: os.path.exists(got), "the handler's start")
        with open(got) as f:
            check(f.read() == target, "the handler's argument")
    finally:
        open(release, "w").close()
        probe.close()


def script(d):
    """start_script runs a sh script in the background without waiting for it,
    and the script outlives the program: here it waits for the probe to end,
    then leaves its marker and removes itself."""
    probe = Probe(d, PROBE)
    try:
        temp = probe.call("dirs")["temp"]
        path = os.path.join(temp, "qxtarnel-swap-test.sh")
        marker = os.path.join(d.root, "script-ran")
        pid = probe.ready["pid"]
        with open(path, "w") as f:
            f.write("#!/bin/sh\nn=0\nwhile kill -0 %d 2>/dev/null; do\n  n=$((n + 1))\n"
                    "  [ \"$n\" -ge 60 ] && break\n  sleep 1\ndone\necho \"after $n\" > '%s'\nrm -f \"$0\"\n"
                    % (pid, marker))
        check(probe.call("start_script", path=path)["error"] == "", "start_script")
        time.sleep(0.5)
        check(not os.path.exists(marker), "the script waits for the program")
    finally:
        probe.close()
    poll(lambda: os.path.exists(marker) and open(marker).read().startswith("after "), "the script's marker")
    poll(lambda: not os.path.exists(path), "the script removes itself")


def process(d):
    """The folders the program uses, relaunching itself without arguments and
    without waiting, and the signal watcher."""
    probe = Probe(d, PROBE)
    try:
        dirs = probe.call("dirs")
        check(dirs["state"] == os.path.join(d.env["XDG_CONFIG_HOME"], "OrvaneTarnel"), "state folder %r" % dirs)
        check(dirs["program"] == os.path.realpath(PROBE), "program path %r" % dirs)
        st = os.stat(dirs["temp"])
        check(stat.S_IMODE(st.st_mode) == 0o700 and st.st_uid == os.getuid(), "temporary folder %r" % dirs)

        mark = os.path.join(d.root, "relaunched")
        check(probe.call("relaunch", mark=mark)["error"] == "", "relaunch")
        args, pid = poll(lambda: os.path.exists(mark) and open(mark).read().split(), "the new copy")
        check(args == "0" and int(pid) != probe.ready["pid"], "the new copy's arguments and pid: %s %s" % (args, pid))

        check(probe.call("signals")["error"] == "", "watch signals")
        for sig in (signal.SIGTERM, signal.SIGINT):
            mark = probe.mark()
            os.kill(probe.ready["pid"], sig)
            ev = probe.wait(lambda e: e.get("event") == "signal", "the signal", start=mark)
            check(ev["signal"] == sig, "signal %r" % ev)
        check(probe.call("visible").get("cmd") == "visible", "still running after the signals")
    finally:
        probe.close()


if __name__ == "__main__":
    cases = [("single instance", single_instance), ("hotkey", hotkey), ("autostart", autostart),
             ("open", open_link), ("script", script), ("process", process)]
    only = os.environ.get("TARNEL_DESKTOP_CASE")
    main([c for c in cases if not only or c[0] == only])
