#!/usr/bin/env python3
"""The tray under Xvfb on a private session bus: the indicator's menu read back
over D-Bus (labels, order, separators, checks) and an item activated there; its
title and icon file; a balloon shown by dunst, found in its history, and its
default action arriving as the balloon click.
  tray_test.py PLATFORM_PROBE"""

import html
import json
import os
import select
import stat
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAIT, Failure, Probe, check, main, poll  # noqa: E402

PROBE = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))

MENU = [{"id": 0x9001, "text": "Open QX Tarnel"}, {"separator": True},
        {"id": 0x9002, "text": "Pause sharing"},
        {"id": 0x9007, "text": "\U0001F534 Clipboard sharing off \u2014 click to turn on", "checked": True},
        {"id": 0x9003, "text": "New connecting code"}, {"separator": True},
        {"id": 0x9004, "text": "Start with_Linux", "checked": False}, {"separator": True},
        {"id": 0x9006, "text": "Exit"}]


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def dcall(name, path, iface, method, args, reply):
    v = bus().call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                        30000, None)
    return v.unpack()


def prop(name, path, iface, key):
    return dcall(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, key)),
                 "(v)")[0]


def layout(name, menu_path):
    """The exported menu as [(label, type, toggle-type, toggle-state, dbusmenu id)].
    The indicator library puts the menu's object on the bus on its own, just
    after the item registers: a call that finds no object yet is made again."""
    failed = []

    def get():
        try:
            return dcall(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        except GLib.Error as e:
            failed[:] = [e.message]
            return None
    try:
        _, (_, _, children) = poll(get, "the menu's object on the bus")
    except Failure:
        raise Failure("no menu's layout: %s" % failed) from None
    out = []
    for c in children:
        cid, props, _ = c
        if not props.get("visible", True):
            continue
        # dbusmenu labels mark an access key with "_" and write a literal one as "__".
        out.append((props.get("label", "").replace("__", "\0").replace("_", "").replace("\0", "_"), props.get("type", "standard"), props.get("toggle-type", ""),
                    props.get("toggle-state", 0), cid))
    return out


def icon_pixel(path):
    """The first pixel of a PNG, as (r, g, b, a)."""
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    check(pb.get_has_alpha() and (pb.get_width(), pb.get_height()) == (32, 32), "icon format")
    return tuple(pb.get_pixels()[:4])


def expected_layout(menu):
    want = []
    for m in menu:
        if m.get("separator"):
            want.append(("", "separator", "", 0))
        elif m.get("checked"):
            want.append((m["text"], "standard", "checkmark", 1))
        else:
            want.append((m["text"], "standard", "", 0))
    return want


def stop(p):
    """Ends a helper of one case, so the next can own its bus name."""
    p.terminate()
    p.wait(10)


def start_watcher(d, *args):
    """The status-notifier watcher, once it holds its name."""
    watcher = d.spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), *args], stdout=subprocess.PIPE,
                      text=True, bufsize=1)
    check(select.select([watcher.stdout], [], [], WAIT)[0], "the watcher's start")
    check(watcher.stdout.readline().strip() == "ready", "the watcher holds its name")
    return watcher


def tray(d):
    watcher = start_watcher(d)
    probe = Probe(d, PROBE)
    try:
        check(probe.call("tray", color=[52, 199, 89, 255], tooltip="QX Tarnel\nAll good", menu=MENU)["error"] == "",
              "install")
        check(select.select([watcher.stdout], [], [], WAIT)[0], "the indicator's registration")
        line = watcher.stdout.readline().split()
        check(line[:1] == ["item"], "the indicator registered: %r" % line)
        sender, item = line[1], line[2]
        if not item.startswith("/"):
            sender, item = item, "/StatusNotifierItem"
        iface = "org.kde.StatusNotifierItem"
        menu_path = prop(sender, item, iface, "Menu")
        got = layout(sender, menu_path)
        check([g[:4] for g in got] == expected_layout(MENU), "menu %r" % got)
        check(prop(sender, item, iface, "Title") == "QX Tarnel\nAll good", "title")

        # The icon is a PNG in an owner-only folder.
        theme, name = prop(sender, item, iface, "IconThemePath"), prop(sender, item, iface, "IconName")
        check(stat.S_IMODE(os.stat(theme).st_mode) == 0o700, "icon folder mode")
        check(icon_pixel(os.path.join(theme, name + ".png")) == (52, 199, 89, 255), "the icon's pixels")

        # Activating an item over the bus answers its id.
        pause = [g for g in got if g[0] == "Pause sharing"][0][4]
        dcall(sender, menu_path, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (pause, "clicked", GLib.Variant("s", ""), 0)), "()")
        ev = probe.wait(lambda e: e.get("event") == "menu", "the chosen item")
        check(ev["id"] == 0x9002, "chosen id %r" % ev)

        # A new model, tooltip and icon replace the old ones.
        menu2 = [{"id": 1, "text": "Resume sharing"}, {"separator": True}, {"id": 2, "text": "Exit", "checked": True}]
        probe.call("tray_menu", menu=menu2)
        poll(lambda: [g[:4] for g in layout(sender, prop(sender, item, iface, "Menu"))] == expected_layout(menu2),
             "the new menu")
        probe.call("tooltip", text="QX Tarnel\nPaused")
        poll(lambda: prop(sender, item, iface, "Title") == "QX Tarnel\nPaused", "the new title")
        probe.call("tray_icon", color=[255, 159, 10, 255])
        name2 = poll(lambda: (lambda n: n if n != name else None)(prop(sender, item, iface, "IconName")), "the new icon")
        check(icon_pixel(os.path.join(theme, name2 + ".png")) == (255, 159, 10, 255), "the new icon's pixels")
        check(not os.path.exists(os.path.join(theme, name + ".png")), "the old icon file removed")
    finally:
        probe.close()
        stop(watcher)


def registers_again(d):
    """An indicator whose registration the watcher refuses is made anew and
    registers."""
    watcher = start_watcher(d, "--refuse-first")
    probe = Probe(d, PROBE)
    try:
        check(probe.call("tray", color=[52, 199, 89, 255], tooltip="QX Tarnel", menu=MENU)["error"] == "",
              "install")
        lines = []
        while not lines or lines[-1][:1] != ["item"]:
            check(select.select([watcher.stdout], [], [], WAIT)[0], "a registration after %r" % lines)
            lines.append(watcher.stdout.readline().split())
        check([ln[0] for ln in lines] == ["refused", "item"], "registrations %r" % lines)
        sender, item = lines[-1][1], lines[-1][2]
        if not item.startswith("/"):
            sender, item = item, "/StatusNotifierItem"
        got = layout(sender, prop(sender, item, "org.kde.StatusNotifierItem", "Menu"))
        check([g[:4] for g in got] == expected_layout(MENU), "menu %r" % got)
    finally:
        probe.close()
        stop(watcher)


def balloon(d):
    conf = os.path.join(d.root, "dunstrc")
    with open(conf, "w") as f:
        f.write("[global]\n  history_length = 20\n[urgency_normal]\n  timeout = 0\n")
    d.spawn(["dunst", "-config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    poll(lambda: dcall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       GLib.Variant("(s)", ("org.freedesktop.Notifications",)), "(b)")[0], "dunst on the bus")
    probe = Probe(d, PROBE)
    try:
        probe.call("tray", color=[52, 199, 89, 255], tooltip="QX Tarnel", menu=MENU[:1])
        title, text = "Couldn't save into Docs", "A file couldn't be saved into \"Docs\" \u2014 \U0001F4C1."
        probe.call("balloon", title=title, text=text)
        poll(lambda: d.run(["dunstctl", "count", "displayed"]).stdout.strip() == "1", "the balloon on screen")
        d.run(["dunstctl", "action", "0"])
        probe.wait(lambda e: e.get("event") == "balloon_click", "the balloon's click")

        def in_history():
            d.run(["dunstctl", "close-all"])
            h = json.loads(d.run(["dunstctl", "history"]).stdout)
            return [(n["summary"]["data"], n["body"]["data"], n["appname"]["data"]) for n in h["data"][0]]
        got = poll(in_history, "the balloon in the history")
        check(got[0] == (title, text, "QX Tarnel"), "history %r" % got)
        check(probe.count("balloon_click") == 1, "one click")

        # A text that reads as markup reaches the service escaped, so dunst
        # shows it as it is (and says nothing of unknown tags); the title is
        # plain text to the service and goes as it is.
        title2 = "Clipboard from <b>Mac</b>"
        text2 = "<script>alert(1)</script> & <img src=\"/etc/passwd\"/> &amp; <i>x</i>"
        probe.call("balloon", title=title2, text=text2)
        got = poll(lambda: (lambda h: h if h and h[0][0] == title2 else None)(in_history()),
                   "the second balloon in the history")
        check(got[0][1] == html.escape(text2, quote=False), "history %r" % got)
    finally:
        probe.close()


if __name__ == "__main__":
    cases = [("tray menu over the bus", tray), ("registers again after a refusal", registers_again),
             ("balloon", balloon)]
    only = os.environ.get("TARNEL_DESKTOP_CASE")
    main([c for c in cases if not only or c[0] == only])
