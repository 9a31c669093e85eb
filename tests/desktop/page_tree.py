#!/usr/bin/env python3
"""The page as the accessibility bus shows it. WebKitGTK publishes the page's
elements there (roles, accessible names, text, whether showing, places on the
screen), so a test reads the page's contents the way a screen reader does.

As a script it prints what the bus shows of one process's windows, as one
JSON list of nodes in document order: {"depth", "role", "name", "text",
"states", "box": [x, y, width, height] on the screen}.
  page_tree.py PID
It runs in a fresh process for each read: the bus's client library caches
what it has read.

As a module it is the tests' side: private_bus before a copy that publishes
starts, page_nodes and wait_page to read the page, named and one to pick
nodes, press to click one. A copy publishes only without NO_AT_BRIDGE (which
harness.Desktop sets)."""

import json
import os
import subprocess
import sys
import time

from harness import WAIT, Failure, poll

MAX_DEPTH = 60
Atspi = None  # gi's Atspi, loaded by the script alone


def text_of(o):
    try:
        n = Atspi.Text.get_character_count(o)
        return Atspi.Text.get_text(o, 0, n) if n > 0 else ""
    except Exception:  # no text interface
        return ""


def box_of(o):
    try:
        r = Atspi.Component.get_extents(o, Atspi.CoordType.SCREEN)
        return [r.x, r.y, r.width, r.height]
    except Exception:
        return None


def states_of(o):
    out = []
    ss = o.get_state_set()
    for name in ("showing", "visible", "focused", "checked", "pressed", "selected", "enabled", "expanded"):
        if ss.contains(getattr(Atspi.StateType, name.upper())):
            out.append(name)
    return out


def walk(o, depth, out):
    if depth > MAX_DEPTH:
        return
    try:
        node = {"depth": depth, "role": o.get_role_name(), "name": o.get_name() or "", "text": text_of(o),
                "states": states_of(o), "box": box_of(o)}
        n = o.get_child_count()
    except Exception:  # gone while being read
        return
    out.append(node)
    for i in range(n):
        try:
            child = o.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def dump(pid):
    global Atspi
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    desk = Atspi.get_desktop(0)
    out = []
    for i in range(desk.get_child_count()):
        app = desk.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(app, 0, out)
    print(json.dumps(out))


# The tests' side.

def private_bus(d):
    """The accessibility bus in the private runtime folder of harness.Desktop
    d: the desktop sets the session bus's activation environment when it
    starts (Desktop.private_activation), before anything can start that bus;
    this says so again for a desktop made otherwise."""
    d.private_activation()


def page_nodes(d, pid):
    """The nodes of process pid's windows, read afresh."""
    env = dict(d.env)
    env.pop("NO_AT_BRIDGE", None)
    r = subprocess.run([sys.executable, os.path.abspath(__file__), str(pid)], env=env,
                       capture_output=True, text=True, timeout=WAIT)
    if r.returncode != 0:
        raise Failure("page_tree.py: exit %d: %s" % (r.returncode, r.stderr.strip()))
    return json.loads(r.stdout)


def named(nodes, role, name=None, text=None):
    """The nodes of a role whose name (or text) is name (or text), or begins
    with it when it ends with "…"."""
    def fits(value, want):
        if want is None:
            return True
        if want.endswith("…") and want != "…":
            return value.startswith(want[:-1])
        return value == want
    return [n for n in nodes if n["role"] == role and fits(n["name"], name) and fits(n["text"], text)]


def one(role, name=None, text=None):
    """A pick for wait_page: the one node of a role and name."""
    return lambda nodes: (lambda found: found[0] if len(found) == 1 else None)(named(nodes, role, name, text))


def wait_page(d, pid, pick, what, timeout=WAIT):
    """Reads the page until pick(nodes) answers something true; that answer."""
    last = []

    def look():
        last[:] = page_nodes(d, pid)
        return pick(last)
    try:
        return poll(look, what, timeout, every=0.5)
    except Failure:
        raise Failure("timed out waiting for %s; the page has %r" % (
            what, [(n["role"], n["name"] or n["text"][:40]) for n in last if n["name"] or n["text"]]))


def press(d, node):
    """A click at the middle of a node's place on the screen (a node, or its
    box), as a user's: the pointer moves there first and rests (the page takes
    a press that comes with the pointer's arrival for none). No --sync:
    xdotool's wait for a move to where the pointer already is lasts many
    seconds."""
    x, y, w, h = node["box"] if isinstance(node, dict) else node
    d.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)])
    time.sleep(0.3)
    d.run(["xdotool", "click", "1"])


if __name__ == "__main__":
    dump(int(sys.argv[1]))
