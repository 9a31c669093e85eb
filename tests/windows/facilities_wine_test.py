#!/usr/bin/env python3
"""The Win32 facilities other than the window (platform-probe.exe) under wine
on an Xvfb display of its own, in a copy of the build tree's wine prefix:
  - single instance: a second copy is refused and its broadcast reaches the
    first copy's listener once per copy; after a release the instance can be
    taken again;
  - the Run value as wine's reg reads it back, its removal twice, and a value
    of another type not counting as on;
  - the tray: add, modify, balloon and delete; the tooltip cut at 127 units
    before a surrogate pair; left click, balloon click and the menu chosen by
    keys through xdotool; an event it does not know going on to the window's
    previous procedure; an empty menu showing nothing; an add the shell
    refuses retried until it takes the icon, the icon added again when the
    shell has lost it and broadcasts "TaskbarCreated" (both as wine's shell
    answers for its own record of the icon), and the session's end;
  - the hotkey: Ctrl+Shift+S pressed through xdotool, none after
    unregistering, and a combination another copy holds refused;
  - the shell: the opener started with exactly its two arguments and not
    waited for (argv-record.exe stands in for rundll32), relaunch, folders;
  - the task dialogs and the folder picker, answered by keys;
  - icons drawn from RGBA pixels, read back by the system, and icon
    resource 1;
  - the icon group and manifest, read back by icoutils' wrestool and xmllint.
  facilities_wine_test.py WINE PLATFORM_PROBE_EXE WINEPREFIX ARGV_RECORD_EXE"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, Failure, Probe, check, poll, private_wine_prefix  # noqa: E402

WINE, EXE, PREFIX, ARGV_RECORD = sys.argv[1:5]
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
WM_LBUTTONUP, WM_RBUTTONUP, WM_MOUSEMOVE, NIN_BALLOONUSERCLICK = 0x202, 0x205, 0x200, 0x405
WM_HOTKEY = 0x312


def wine_path(d, unix_path):
    r = d.run([WINE, "winepath", "-w", unix_path])
    return r.stdout.strip()


def case_single_instance(d):
    first = Probe(d, WINE, [EXE])
    try:
        check(first.call("instance", op="acquire")["acquired"] is True, "the first copy takes the instance")
        for n in (1, 2):
            second = Probe(d, WINE, [EXE])
            check(second.call("instance", op="acquire")["acquired"] is False, "copy %d is refused" % (n + 1))
            check(second.close() == 0, "the refused copy exits 0")
            first.wait(lambda e, n=n: first.count("show_yourself") >= n, "show-existing broadcast %d" % n)
        # A round trip after the second broadcast: still exactly one per copy.
        first.call("dirs")
        check(first.count("show_yourself") == 2, "one show-existing message per refused copy")
        first.call("instance", op="release")
        other = Probe(d, WINE, [EXE])
        try:
            check(other.call("instance", op="acquire")["acquired"] is True, "a released instance is free")
            check(first.call("instance", op="acquire")["acquired"] is False, "and the old holder is now refused")
        finally:
            other.close()
    finally:
        first.close()


def reg_value(d):
    r = d.run([WINE, "reg", "query", RUN_KEY, "/v", "OrvaneTarnel"], check_rc=False)
    if r.returncode != 0:
        return None
    for line in r.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if parts and parts[0] == "OrvaneTarnel":
            return parts[1], parts[2] if len(parts) > 2 else ""
    return None


def case_autostart(d):
    probe = Probe(d, WINE, [EXE])
    try:
        program = probe.call("dirs")["program"]
        check(program.lower().endswith("\\platform-probe.exe"), "the program path: %r" % program)
        check(probe.call("autostart_enabled")["enabled"] is False, "off at first")
        a = probe.call("autostart", on=True)
        check(a["error"] == "" and a["enabled"] is True, "turned on: %r" % a)
        got = reg_value(d)
        check(got == ("REG_SZ", '"%s" --startup' % program), "the Run value: %r" % (got,))
        for n in (1, 2):
            a = probe.call("autostart", on=False)
            check(a["error"] == "" and a["enabled"] is False, "turned off (%d): %r" % (n, a))
            check(reg_value(d) is None, "no Run value after turning off")
        # Someone else's value of another type is not a start entry.
        d.run([WINE, "reg", "add", RUN_KEY, "/v", "OrvaneTarnel", "/t", "REG_DWORD", "/d", "1", "/f"])
        check(probe.call("autostart_enabled")["enabled"] is False, "a number value is not on")
        check(probe.call("autostart", on=False)["error"] == "", "and turning off removes it")
        check(reg_value(d) is None, "removed")
    finally:
        probe.close()


def visible_windows(d):
    r = d.run(["xdotool", "search", "--onlyvisible", "--classname", "platform-probe.exe"], check_rc=False)
    return set(r.stdout.split())


def tip_of(rec):
    return bytes.fromhex(rec["tip_hex"]).decode("utf-16-le")


def case_tray(d):
    probe = Probe(d, WINE, [EXE])
    try:
        menu = [{"id": 0x9001, "text": "Open QX Tarnel"}, {"separator": True},
                {"id": 0x9002, "text": "Pause sharing"}, {"id": 0x9004, "text": "Start with Windows", "checked": True}]
        a = probe.call("tray", color=[52, 199, 89, 255], tooltip="QX Tarnel", menu=menu)
        check(a["error"] == "", "tray added: %r" % a)
        rec = probe.call("tray_record")
        check(rec["last_ok"] and tip_of(rec) == "QX Tarnel", "the record after adding: %r" % rec)
        # A failed add (the same window and id again) is an error and leaves
        # the first icon and its messages alone.
        check(probe.call("tray_second")["error"] != "", "a second add of icon 1 fails")

        # 126 units and a pair that would take units 127 and 128: cut before it.
        long_tip = "a" * 126 + "\U0001F600" + "b" * 10
        probe.call("tooltip", text=long_tip)
        rec = probe.call("tray_record")
        check(rec["last_ok"], "tooltip modified")
        check(rec["tip_units"] == 126 and tip_of(rec) == "a" * 126, "tooltip cut before the pair: %r" % rec)
        probe.call("tooltip", text="x" * 200)
        check(probe.call("tray_record")["tip_units"] == 127, "a long tooltip is cut at 127 units")
        probe.call("tray_icon", color=[255, 159, 10, 255])
        check(probe.call("tray_record")["last_ok"], "icon modified")
        probe.call("balloon", title="t" * 100, text="Still running in the tray")
        check(probe.call("tray_record")["last_ok"], "balloon shown")

        # Clicks it knows; an event it doesn't know reaches the previous procedure.
        m = probe.mark()
        probe.call("tray_event", event=WM_LBUTTONUP)
        probe.wait(lambda e: e.get("event") == "tray_left", "the left click", start=m)
        probe.call("tray_event", event=NIN_BALLOONUSERCLICK)
        probe.wait(lambda e: e.get("event") == "balloon_click", "the balloon click", start=m)
        probe.call("tray_event", event=WM_MOUSEMOVE)
        ev = probe.wait(lambda e: e.get("event") == "host_message", "the passed-on event", start=m)
        check(ev["lparam"] == WM_MOUSEMOVE and ev["msg"] == 0x8001, "the passed-on event: %r" % ev)
        check(probe.count("host_message", m) == 1, "only the unknown event was passed on")

        # The menu: right click, then Down Down Return picks the second item
        # (the separator is skipped).
        before = visible_windows(d)
        m = probe.mark()
        probe.call("tray_event", event=WM_RBUTTONUP)
        probe.wait(lambda e: e.get("event") == "tray_right", "the right click", start=m)
        poll(lambda: visible_windows(d) - before, "the menu's window")
        d.run(["xdotool", "key", "--delay", "100", "Down", "Down", "Return"])
        ev = probe.wait(lambda e: e.get("event") == "menu", "the chosen item", start=m)
        check(ev["id"] == 0x9002, "the item chosen by keys: %r" % ev)

        # An empty menu shows nothing, and the probe goes on.
        probe.call("tray_menu", menu=[])
        m = probe.mark()
        probe.call("tray_event", event=WM_RBUTTONUP)
        probe.wait(lambda e: e.get("event") == "tray_right", "the right click without a menu", start=m)
        check(probe.call("tray_record")["last_ok"], "still answering")
        check(probe.count("menu", m) == 0, "no item chosen from an empty menu")

        probe.call("tray_remove")
        check(probe.call("tray_record")["last_ok"], "tray deleted")

        # Without a window given, the tray's messages reach a window of its own.
        check(probe.call("tray", own=True, tooltip="own", menu=menu)["error"] == "", "tray on its own window")
        m = probe.mark()
        for event in (WM_MOUSEMOVE, WM_LBUTTONUP):
            check(probe.call("tray_event", event=event)["posted"], "posted to the tray's own window")
        probe.wait(lambda e: e.get("event") == "tray_left", "the left click on its own window", start=m)
        check(probe.count("host_message", m) == 0, "nothing reaches the host")
        probe.call("tray_remove")
    finally:
        probe.close()


def case_tray_and_shell(d):
    probe = Probe(d, WINE, [EXE])
    try:
        shell_has = lambda: probe.call("shell_icon", op="modify")["ok"]  # noqa: E731
        # Icon 1 of the window is taken when the tray starts (as when the shell
        # is not ready at logon): the add fails, and is tried again until the
        # shell takes it.
        check(probe.call("shell_icon", op="add")["ok"], "someone else's icon 1 added")
        a = probe.call("tray", color=[52, 199, 89, 255], tooltip="QX Tarnel", menu=[])
        check(a["error"] != "" and not probe.call("tray_record")["added"], "the first add refused: %r" % a)
        check(probe.call("shell_icon", op="delete")["ok"], "the other icon gone")
        poll(lambda: probe.call("tray_record")["added"], "the tray's icon added by a retry", timeout=10)
        check(shell_has(), "the shell holds the icon after the retry")
        check(probe.call("tray_record")["adds"] == 1, "added once")

        # The shell loses it (Explorer restarted) and says so with its
        # "TaskbarCreated" broadcast: the icon is added again.
        check(probe.call("shell_icon", op="delete")["ok"] and not shell_has(), "the icon gone from the shell")
        check(probe.call("broadcast", name="TaskbarCreated")["posted"], "TaskbarCreated broadcast")
        poll(lambda: probe.call("tray_record")["adds"] == 2, "the icon added again", timeout=10)
        check(shell_has(), "the shell holds the icon again")
        # A broadcast while the icon is there leaves it as it is.
        probe.call("broadcast", name="TaskbarCreated")
        probe.call("dirs")
        check(shell_has() and probe.call("tray_record")["added"], "still there after a second broadcast")

        # The session's end: the query is allowed, the end (and only a real
        # one) reaches the handler.
        WM_QUERYENDSESSION, WM_ENDSESSION = 0x11, 0x16
        check(probe.call("send", msg=WM_QUERYENDSESSION)["result"] == 1, "the session may end")
        m = probe.mark()
        probe.call("send", msg=WM_ENDSESSION, wparam=0)
        check(probe.count("session_end", m) == 0, "an end that was called off is no end")
        probe.call("send", msg=WM_ENDSESSION, wparam=1)
        probe.wait(lambda e: e.get("event") == "session_end", "the session's end", start=m)

        probe.call("tray_remove")
        check(not shell_has(), "removed from the shell")
    finally:
        probe.close()


def case_hotkey(d):
    probe = Probe(d, WINE, [EXE])
    other = None
    try:
        host = d.find_window("platform-probe")
        a = probe.call("hotkey", mods=["ctrl", "shift"], key="S")
        check(a["error"] == "", "hotkey registered: %r" % a)
        d.key(host, "ctrl+shift+s")
        probe.wait(lambda e: e.get("event") == "hotkey", "the hotkey")
        # Other ids are swallowed; its own id reaches the handler.
        m = probe.mark()
        probe.call("post", msg=WM_HOTKEY, wparam=7)
        probe.call("post", msg=WM_HOTKEY, wparam=0xB117)
        probe.wait(lambda e: probe.count("hotkey") >= 2, "the posted hotkey")
        probe.call("dirs")
        check(probe.count("host_message", m) == 0 and probe.count("hotkey") == 2, "another id swallowed")
        probe.call("unhotkey")
        # Unregistered, the keys reach the window as keys.
        m = probe.mark()
        d.key(host, "ctrl+shift+s")
        probe.wait(lambda e: e.get("event") == "key" and e.get("vk") == ord("S"), "the S key", start=m)
        probe.call("hotkey", mods=["ctrl", "shift"], key="S")
        d.key(host, "ctrl+shift+s")
        probe.wait(lambda e: probe.count("hotkey") >= 3, "the hotkey once more")
        probe.call("dirs")
        check(probe.count("hotkey") == 3, "no hotkey while unregistered")

        other = Probe(d, WINE, [EXE])
        taken = other.call("hotkey", mods=["ctrl", "shift"], key="S")
        check(taken["error"] != "", "a combination another copy holds is refused: %r" % taken)
        check(other.call("dirs")["program"] != "", "the refused copy goes on")
    finally:
        if other:
            other.close()
        probe.close()


def case_shell(d, folder):
    record = os.path.join(folder, "argv.txt")
    d.env["TARNEL_PROBE_OPENER"] = wine_path(d, ARGV_RECORD)
    d.env["TARNEL_ARGV_RECORD"] = wine_path(d, record)
    probe = Probe(d, WINE, [EXE])
    try:
        targets = ['https://example.com/a b?q="c d"&e=\\', "C:\\Users\\me\\Junk Yard\\", "mailto:x@example.com"]
        for target in targets:
            a = probe.call("open", target=target)
            # Answered while the opener still waits for its go file: not waited for.
            check(a["error"] == "" and not os.path.exists(record), "open answered at once: %r" % a)
            open(record + ".go", "w").close()
            poll(lambda: os.path.exists(record), "the opener's arguments")
            with open(record, encoding="utf-8") as f:
                args = f.read().split("\n")[:-1]
            check(args == ["url.dll,FileProtocolHandler", target], "the opener's arguments: %r" % args)
            os.remove(record)
            os.remove(record + ".go")

        mark = os.path.join(folder, "relaunched")
        a = probe.call("relaunch", mark=wine_path(d, mark))
        check(a["error"] == "", "relaunch: %r" % a)
        poll(lambda: os.path.exists(mark), "the new copy")
        with open(mark) as f:
            argc, pid = f.read().split()
        check(argc == "0" and pid != str(probe.ready["pid"]), "a new copy without arguments: %s %s" % (argc, pid))
        # start_script: cmd's "start /b" runs the script in the background.
        # The script has the updater's wait (the task list asked for the
        # probe's pid in CSV form, ping as the pause), then leaves a marker
        # and deletes itself. wine's task list lists nothing, so there the
        # wait ends at once; that it waits is real Windows' to show.
        marker = os.path.join(folder, "script-ran")
        script = os.path.join(folder, "qxtarnel-swap-%d.cmd" % probe.ready["pid"])
        lines = [
            "@echo off",
            "chcp 65001 >nul",
            "set /a n=0",
            ":wait",
            'tasklist /FI "PID eq %d" /FO CSV /NH | find /I "platform-probe.exe" >nul || goto waited'
            % probe.ready["pid"],
            "set /a n+=1",
            "if %n% GEQ 60 goto waited",
            "ping -n 2 127.0.0.1 >nul",
            "goto wait",
            ":waited",
            'echo after %%n%% > "%s"' % wine_path(d, marker).replace("%", "%%"),
            'del "%~f0"',
        ]
        with open(script, "w", newline="") as f:
            f.write("".join(l + "\r\n" for l in lines))
        a = probe.call("start_script", path=wine_path(d, script))
        check(a["error"] == "", "start_script: %r" % a)
        poll(lambda: os.path.exists(marker) and open(marker).read().startswith("after "), "the script's marker")
        poll(lambda: not os.path.exists(script), "the script deletes itself")
        dirs = probe.call("dirs")
        check(dirs["temp"].endswith("\\OrvaneTarnel"), "the temporary folder: %r" % dirs)
        check(dirs["state"].endswith("\\OrvaneTarnel"), "the state folder: %r" % dirs)
    finally:
        probe.close()
        d.env.pop("TARNEL_PROBE_OPENER", None)
        d.env.pop("TARNEL_ARGV_RECORD", None)


def case_dialogs(d):
    probe = Probe(d, WINE, [EXE])
    try:
        for keys, want in ((["Return"], True), (["Tab", "Return"], False)):
            i = probe.send("dialog", kind="confirm", title="Probe question", instruction="Forget it?", content="x")
            d.key(d.find_window("Probe question"), *keys)
            a = probe.wait(lambda e: e.get("id") == i, "the confirmation's answer")
            check(a["answer"] is want, "confirm by %s: %r" % (keys, a))
        i = probe.send("dialog", kind="error", title="Probe error", instruction="Couldn't open the window",
                       content="no runtime")
        d.key(d.find_window("Probe error"), "Return")
        a = probe.wait(lambda e: e.get("id") == i, "the error dialog's return")
        check(a["answer"] is None, "error returns after OK")
        i = probe.send("dialog", kind="folder", title="Choose a folder to share")
        d.key(d.find_window("Choose a folder to share"), "Escape")
        a = probe.wait(lambda e: e.get("id") == i, "the picker's answer")
        check(a["answer"] is None, "a cancelled picker gives none: %r" % a)
    finally:
        probe.close()


def case_icons(d):
    probe = Probe(d, WINE, [EXE])
    try:
        # Colours whose red and blue differ, so a swap shows; alpha kept.
        for color in ([255, 0, 0, 255], [0, 0, 255, 255], [52, 199, 89, 255], [255, 159, 10, 128]):
            a = probe.call("icon_pixels", color=color)
            check(a["module_icon"] is True, "icon resource 1 loads")
            check(a["mask"] is True, "the mask is empty for %r: %r" % (color, a))
            check(a["rgba"] == color, "the icon's pixel for %r: %r" % (color, a["rgba"]))
    finally:
        probe.close()


def case_resources(d, folder):
    r = d.run(["wrestool", "-l", "--type=14", EXE])
    check("--name=1 " in r.stdout, "icon group 1: %s" % r.stdout)
    group = os.path.join(folder, "group.ico")
    with open(group, "wb") as f:
        f.write(subprocess.run(["wrestool", "-x", "--type=14", "--name=1", EXE], capture_output=True, check=True).stdout)
    sizes = sorted(line for line in d.run(["icotool", "-l", group]).stdout.splitlines())
    got = sorted((int(l.split("--width=")[1].split()[0]), int(l.split("--bit-depth=")[1].split()[0])) for l in sizes)
    check(got == [(s, 32) for s in (16, 24, 32, 48, 64, 128, 256)], "seven sizes at 32 bits: %r" % got)
    manifest = os.path.join(folder, "manifest.xml")
    with open(manifest, "wb") as f:
        f.write(subprocess.run(["wrestool", "-x", "--raw", "--type=24", "--name=1", EXE], capture_output=True,
                               check=True).stdout)
    d.run(["xmllint", "--noout", manifest])

    def xpath(expr):
        return d.run(["xmllint", "--xpath", expr, manifest], check_rc=False).stdout.strip()
    ln = "*[local-name()='%s']"
    checks = {
        "identity": "string(/%s/%s/@version)" % (ln % "assembly", ln % "assemblyIdentity"),
        "common controls 6": "string(//%s/%s[@name='Microsoft.Windows.Common-Controls']/@version)"
                             % (ln % "dependentAssembly", ln % "assemblyIdentity"),
        "per-monitor v2": "string(//%s)" % (ln % "dpiAwareness"),
        "system-DPI fallback": "string(//%s)" % (ln % "dpiAware"),
        "asInvoker": "concat(//%s/@level, ' ', //%s/@uiAccess)" % (ln % "requestedExecutionLevel",
                                                                  ln % "requestedExecutionLevel"),
        "Windows 8.1": "count(//%s[@Id='{1f676c76-80e1-4239-95bb-83d0f6d0da78}'])" % (ln % "supportedOS"),
        "Windows 10/11": "count(//%s[@Id='{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'])" % (ln % "supportedOS"),
    }
    want = {"identity": "1.0.0.0", "common controls 6": "6.0.0.0", "per-monitor v2": "PerMonitorV2",
            "system-DPI fallback": "true", "asInvoker": "asInvoker false", "Windows 8.1": "1", "Windows 10/11": "1"}
    for name, expr in checks.items():
        check(xpath(expr) == want[name], "manifest %s: %r" % (name, xpath(expr)))


def main():
    for tool in ("Xvfb", "xdotool", "wrestool", "icotool", "xmllint"):
        if not shutil.which(tool):
            print("skipped: needs " + tool)
            sys.exit(77)
    d = Desktop()
    copies, prefix = private_wine_prefix(PREFIX, "facilities")
    d.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    folder = os.path.join(copies, "work")
    os.makedirs(folder)
    only = os.environ.get("TARNEL_CASES", "").split(",") if os.environ.get("TARNEL_CASES") else None
    cases = [("single instance", lambda: case_single_instance(d)), ("autostart", lambda: case_autostart(d)),
             ("tray", lambda: case_tray(d)), ("tray and the shell", lambda: case_tray_and_shell(d)),
             ("hotkey", lambda: case_hotkey(d)),
             ("shell", lambda: case_shell(d, folder)), ("dialogs", lambda: case_dialogs(d)),
             ("icons", lambda: case_icons(d)), ("resources", lambda: case_resources(d, folder))]
    ok = True
    try:
        for name, fn in cases:
            if only and name not in only:
                continue
            try:
                fn()
                print("ok   %s" % name, flush=True)
            except Failure as e:
                print("FAIL %s: %s" % (name, e), flush=True)
                ok = False
    finally:
        if os.path.exists(server):
            subprocess.run([server, "-k"], env=d.env)
        d.close()
        shutil.rmtree(copies, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
