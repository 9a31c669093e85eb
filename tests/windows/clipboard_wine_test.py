#!/usr/bin/env python3
"""The Win32 clipboard (platform-probe.exe) under wine on an Xvfb display of
its own, in a copy of the build tree's wine prefix (so that its wineserver and
clipboard belong to this script alone): text round-trips and reaches xclip
through wine's X11 bridge; a two-path file list is the dropped-files block
byte for byte, and another program's list not ended inside its block gives
no files; a registered "PNG" block comes back as stored; bitmaps that
ImageMagick wrote (24-bit, 4- and 8-bit palettes, 32-bit with bit fields after
a 40-byte header, V4 and V5 headers with alpha) become PNGs whose pixels
ImageMagick's compare finds equal; every write raises the sequence number and
reaches the change listener.
  clipboard_wine_test.py WINE PLATFORM_PROBE_EXE WINEPREFIX"""

import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from harness import Desktop, Failure, Probe, check, poll, private_wine_prefix  # noqa: E402

WINE, EXE, PREFIX = sys.argv[1:4]
TEXT = "h\u00e9llo \U0001F600 \u4e16\u754c"
CONVERT, COMPARE = "/usr/bin/convert", "/usr/bin/compare"


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def bitmaps(folder):
    """(name, bitmap bytes, reference image, pixel offset of its BMP file) for
    each variant; ImageMagick writes the files, and the two variants it can't
    write are made from its V5 file by moving the masks (the pixels stay)."""
    alpha = ["-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel"]
    made = {
        "24-bit": ["-type", "TrueColor", "BMP3:"],
        "8-bit palette": ["-colors", "64", "-type", "Palette", "-compress", "None", "BMP3:"],
        "4-bit palette": ["-colors", "16", "-type", "Palette", "-compress", "None", "BMP3:"],
        "V5 with alpha": alpha + ["BMP:"],
    }
    out = []
    for name, args in made.items():
        path = os.path.join(folder, name.replace(" ", "-") + ".bmp")
        subprocess.run([CONVERT, "rose:"] + args[:-1] + [args[-1] + path], check=True)
        with open(path, "rb") as f:
            data = f.read()
        out.append((name, data[14:], path, u32(data, 10)))
    v5 = next(d for n, d, _, _ in out if n == "V5 with alpha")
    v5_path = next(p for n, _, p, _ in out if n == "V5 with alpha")
    pixels = v5[124:]
    # V4: the first 108 bytes of the V5 header, its size field set to 108.
    v4 = struct.pack("<I", 108) + v5[4:108] + pixels
    out.append(("V4 with alpha", v4, v5_path, 14 + 108))
    # 40-byte header with compression 3: the red, green and blue masks after it;
    # such bitmaps carry no alpha mask, so they read opaque.
    bf40 = struct.pack("<I", 40) + v5[4:40] + v5[40:52] + pixels
    opaque = os.path.join(folder, "opaque.png")
    subprocess.run([CONVERT, v5_path, "-alpha", "off", opaque], check=True)
    out.append(("40-byte bit fields", bf40, opaque, 66))
    return out


def pixels_differ(a, b):
    r = subprocess.run([COMPARE, "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return r.stderr.strip()


def run(d):
    probe = Probe(d, WINE, [EXE])
    try:
        probe.call("clip_watch")
        seq = probe.call("clip_seq")["seq"]

        # Text, and each write raises the sequence number and is one change.
        mark = probe.mark()
        check(probe.call("clip_set_text", text=TEXT)["ok"] is True, "set text")
        check(probe.call("clip_get_text")["text"] == TEXT, "text round-trips")
        after = probe.call("clip_seq")["seq"]
        check(after > seq, "the write raised the sequence number: %d → %d" % (seq, after))
        probe.wait(lambda e: e.get("event") == "clip_change", "the change listener", start=mark)
        xclip = poll(lambda: d.run(["xclip", "-o", "-selection", "clipboard"], check_rc=False).stdout,
                     "xclip reading wine's clipboard")
        check(xclip == TEXT, "xclip reads the text we wrote: %r" % xclip)
        seq = after

        # Files: the block byte for byte, and the paths back.
        paths = ["C:\\Users\\me\\a.txt", "C:\\Users\\me\\\U0001F4C1 folder"]
        check(probe.call("clip_set_files", files=paths)["ok"] is True, "set files")
        block = struct.pack("<IiiII", 20, 0, 0, 0, 1)
        for p in paths:
            block += p.encode("utf-16-le") + b"\0\0"
        block += b"\0\0"
        raw = probe.call("clip_get_raw", format=15)["hex"]
        check(raw == block.hex(), "the dropped-files block:\n %s\n %s" % (raw, block.hex()))
        check(probe.call("clip_get_files")["files"] == paths, "the paths read back")
        after = probe.call("clip_seq")["seq"]
        check(after > seq, "the file write raised the sequence number")
        seq = after
        # Another program's list that is not ended inside its block gives no
        # files, read no further than the block's size (the shell's own
        # reader, given this block, went on past its end).
        for what, names in (("a name without its zero", "C:\\evil".encode("utf-16-le")),
                            ("no empty entry after the last name", "C:\\a".encode("utf-16-le") + b"\0\0")):
            hostile = struct.pack("<IiiII", 20, 0, 0, 0, 1) + names
            check(probe.call("clip_put_raw", formats=[{"format": 15, "hex": hostile.hex()}])["ok"], "put " + what)
            got = probe.call("clip_get_files")["files"]
            check(got is None, "%s gives no files: %r" % (what, got))

        # A registered "PNG" block is returned exactly as stored.
        stored = bytes(range(0x89, 0x89 + 20))
        small_dib = struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 0, 0, 0, 0) + b"\x10\x20\x30\x00"
        check(probe.call("clip_put_raw", formats=[{"name": "PNG", "hex": stored.hex()},
                                                   {"format": 8, "hex": small_dib.hex()}])["ok"], "put PNG")
        mark = probe.mark()
        got = probe.call("clip_get_image", path=os.path.join(d.root, "stored.png"))
        with open(os.path.join(d.root, "stored.png"), "rb") as f:
            check(f.read() == stored, "the PNG block as stored")
        check(got["key"] == "20:" + stored[:24].hex(), "its key: %r" % got["key"])
        formats = probe.wait(lambda e: e.get("event") == "clip_log" and "formats" in e["line"], "the formats line",
                             start=mark)["line"]
        check(formats.startswith("clipimg: formats = [PNG CF#8"), "the formats line names what is there: %r" % formats)
        print("     " + formats, flush=True)

        # Bitmaps become PNGs with ImageMagick's pixels.
        for name, dib, ref, _ in bitmaps(d.root):
            check(probe.call("clip_put_raw", formats=[{"format": 8, "hex": dib.hex()}])["ok"], "put " + name)
            out = os.path.join(d.root, "out-%s.png" % name.replace(" ", "-"))
            mark = probe.mark()
            check(probe.call("clip_get_image", path=out)["ok"] is True, name + " read as PNG")
            line = probe.wait(lambda e: e.get("event") == "clip_log" and "CF_DIB" in e["line"], name, start=mark)
            check(line["line"].startswith("clipimg: CF_DIB → PNG ("), name + ": " + line["line"])
            diff = pixels_differ(ref, out)
            check(diff == "0", "%s: %s pixels differ from ImageMagick's" % (name, diff))
        after = probe.call("clip_seq")["seq"]
        check(after > seq, "raw writes raise the sequence number too")

        # A bitmap claiming 50,000 × 50,000 pixels in 40 bytes is refused.
        huge = struct.pack("<IiiHHIIiiII", 40, 50000, 50000, 1, 32, 0, 0, 0, 0, 0, 0)
        check(probe.call("clip_put_raw", formats=[{"format": 8, "hex": huge.hex()}])["ok"], "put the huge bitmap")
        mark = probe.mark()
        check(probe.call("clip_get_image")["ok"] is False, "the huge bitmap is no image")
        line = probe.wait(lambda e: e.get("event") == "clip_log" and "bmp.Decode" in e["line"], "decode line",
                          start=mark)["line"]
        check(line == "clipimg: bmp.Decode failed: image too large: 50000×50000", line)

        # Ours, written as a bitmap, reads back with the same pixels.
        src = os.path.join(d.root, "src.png")
        subprocess.run([CONVERT, "rose:", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel", src], check=True)
        check(probe.call("clip_set_image", path=src)["ok"] is True, "set image")
        dib = bytes.fromhex(probe.call("clip_get_raw", format=8)["hex"])
        check(u32(dib, 0) == 40, "our bitmap has the 40-byte header")
        out = os.path.join(d.root, "back.png")
        check(probe.call("clip_get_image", path=out)["ok"] is True, "read our image back")
        diff = pixels_differ(src, out)
        check(diff == "0", "our image round-trips: %s pixels differ" % diff)
    finally:
        probe.close()


def main():
    for tool in ("Xvfb", "xclip", CONVERT, COMPARE):
        if not shutil.which(tool):
            print("skipped: needs " + tool)
            sys.exit(77)
    d = Desktop()
    # A prefix of its own, so that this script's wineserver, and with it the
    # clipboard, are its own.
    copies, prefix = private_wine_prefix(PREFIX, "clip")
    d.env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    server = os.path.join(os.path.dirname(WINE), "wineserver")
    ok = True
    try:
        run(d)
        print("ok   win32 clipboard under wine", flush=True)
    except Failure as e:
        print("FAIL win32 clipboard under wine: %s" % e, flush=True)
        ok = False
    finally:
        if os.path.exists(server):
            subprocess.run([server, "-k"], env=d.env)
        d.close()
        shutil.rmtree(copies, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
