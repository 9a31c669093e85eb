#!/usr/bin/env python3
"""A drag source for the desktop tests: a window "drag source" offering one file
(the argument) as text/uri-list, and a window "drop target" that prints
"received URI" for each drop it takes."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

uri = "file://" + sys.argv[1]
targets = [Gtk.TargetEntry.new("text/uri-list", 0, 0)]


def on_get(widget, ctx, data, info, time):
    data.set_uris([uri])


def on_received(widget, ctx, x, y, data, info, time):
    for u in data.get_uris():
        print("received " + u, flush=True)
    Gtk.drag_finish(ctx, True, False, time)


src = Gtk.Window(title="drag source")
src.set_default_size(120, 120)
src.move(40, 40)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)
box.connect("drag-data-get", on_get)
src.add(box)
src.show_all()

dst = Gtk.Window(title="drop target")
dst.set_default_size(120, 120)
dst.move(40, 400)
area = Gtk.Label(label="drop here")
area.drag_dest_set(Gtk.DestDefaults.ALL, targets, Gdk.DragAction.COPY)
area.connect("drag-data-received", on_received)
dst.add(area)
dst.show_all()

Gtk.main()
