#!/usr/bin/env python3
"""The GTK clipboard under Xvfb against xclip, both ways: text (UTF8_STRING),
"image/png" and "text/uri-list" that xclip owns are read by the probe, and
what the probe puts there is read by xclip; owner changes raise the sequence
number and reach the change callback. The probe runs its clipboard commands
on its command thread, so each call hops to the GTK thread.
  clipboard_test.py PLATFORM_PROBE"""

import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Probe, check, main, poll  # noqa: E402

PROBE = sys.argv[1]
TEXT = "h\u00e9llo \U0001F600 \u4e16\u754c"


def png_file(w, h):
    """A small RGBA PNG made here, with a different colour per pixel."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes((x * 40, y * 60, 200, 255)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def start_xclip(d, target, data):
    """xclip takes the CLIPBOARD selection with data as target and serves it
    until another program takes it."""
    p = d.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(data)
    p.stdin.close()
    return p


def xclip_out(d, target):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target], env=d.env,
                       capture_output=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def theirs_read_by_us(d):
    """Text, a PNG and a file list owned by xclip come back as xclip holds them;
    each new owner is one change with one sequence number."""
    probe = Probe(d, PROBE)
    try:
        probe.call("clip_watch")
        seq0 = probe.call("clip_seq")["seq"]
        # 0 is "can't tell": a poll of the sequence would take it as a change each time.
        check(seq0 != 0, "a number other than 0 before any change")
        mark = probe.mark()
        start_xclip(d, "UTF8_STRING", TEXT.encode())
        poll(lambda: probe.call("clip_get_text")["text"] == TEXT, "xclip's text")
        change = probe.wait(lambda e: e.get("event") == "clip_change", "the change event", start=mark)
        check(change["seq"] > seq0, "the sequence number rose: %r" % change)
        a, b = probe.call("clip_seq")["seq"], probe.call("clip_seq")["seq"]
        check(a == b == change["seq"], "a change seen twice keeps one number: %d %d %d" % (a, b, change["seq"]))
        check(probe.call("clip_get_files")["files"] is None, "text is no file list")

        png = png_file(5, 3)
        out = os.path.join(d.root, "read.png")
        start_xclip(d, "image/png", png)
        poll(lambda: probe.call("clip_get_image", path=out)["ok"], "xclip's image")
        with open(out, "rb") as f:
            got = f.read()
        check(got == png, "the PNG bytes are the owner's, unchanged: %d bytes, %r" % (len(got), got[:40]))
        check(probe.call("clip_seq")["seq"] > a, "a new owner, a new number")

        uris = b"file:///tmp/a%20b.txt\r\n# a comment\r\nfile:///tmp/%F0%9F%98%80\r\nhttps://example.invalid/x\r\n"
        start_xclip(d, "text/uri-list", uris)
        files = poll(lambda: probe.call("clip_get_files")["files"], "xclip's file list")
        check(files == ["/tmp/a b.txt", "/tmp/\U0001F600"], "the paths in order: %r" % files)
        check(probe.call("clip_get_text")["text"] is None, "a file list offers no UTF8_STRING")
    finally:
        probe.close()


def ours_read_by_xclip(d):
    """What the probe puts on the clipboard, xclip reads: the text, the PNG as
    given, and file: addresses; what can't go there is refused."""
    probe = Probe(d, PROBE)
    try:
        check(probe.call("clip_set_text", text=TEXT)["ok"] is True, "set text")
        check(poll(lambda: xclip_out(d, "UTF8_STRING"), "our text") == TEXT.encode(), "xclip reads our text")
        check(probe.call("clip_get_text")["text"] == TEXT, "and so do we")

        png = png_file(4, 4)
        src = os.path.join(d.root, "ours.png")
        with open(src, "wb") as f:
            f.write(png)
        check(probe.call("clip_set_image", path=src)["ok"] is True, "set image")
        check(poll(lambda: xclip_out(d, "image/png"), "our PNG") == png, "xclip reads our PNG")
        targets = xclip_out(d, "TARGETS").decode()
        check("image/png" in targets.split(), "we offer image/png: %r" % targets)

        check(probe.call("clip_set_files", files=["/tmp/a b.txt", "/tmp/\U0001F600", "relative"])["ok"] is True,
              "set files")
        uris = poll(lambda: xclip_out(d, "text/uri-list"), "our file list")
        check(uris == b"file:///tmp/a%20b.txt\r\nfile:///tmp/%F0%9F%98%80\r\n", "xclip reads our list: %r" % uris)

        seq = probe.call("clip_seq")["seq"]
        check(probe.call("clip_set_text", text_hex="610062")["ok"] is False, "a zero character is refused")
        with open(src, "wb") as f:
            f.write(b"GIF89a not a png")
        check(probe.call("clip_set_image", path=src)["ok"] is False, "what isn't a PNG is refused")
        check(probe.call("clip_set_files", files=[])["ok"] is False, "an empty list is refused")
        check(probe.call("clip_seq")["seq"] == seq, "refusals change nothing")
        check(xclip_out(d, "text/uri-list") == uris, "the clipboard keeps what it had")
    finally:
        probe.close()


if __name__ == "__main__":
    main([("theirs_read_by_us", theirs_read_by_us), ("ours_read_by_xclip", ours_read_by_xclip)])
