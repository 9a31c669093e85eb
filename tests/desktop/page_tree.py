#!/usr/bin/env python3
"""Prints what the accessibility bus shows of one process's windows, as one
JSON list of nodes in document order: {"depth", "role", "name", "text",
"states", "box": [x, y, width, height] on the screen}. The page in WebKitGTK
publishes its elements there (roles, accessible names, text, whether showing),
so a test reads the page's contents the way a screen reader does.
  page_tree.py PID
Run in a fresh process each time: the bus's client library caches what it has
read."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 60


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


def main():
    pid = int(sys.argv[1])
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


if __name__ == "__main__":
    main()
