#!/usr/bin/env python3
"""The two assembled pages as the program builds them (written out by
write_pages): both pass the Nu HTML checker (one Java start for both, warnings
as errors, style sheets checked too), no placeholder is left, the main page
holds the logo twice and each wordmark once, the agreement page both
wordmarks and no logo, and every picture decodes (ImageMagick identify) as
RGBA at its size.
  pages_test.py WRITE_PAGES VNU_JAR
Exit status 77 (skipped) without java, identify or the checker (scripts/setup
installs them)."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

WRITE_PAGES, VNU = sys.argv[1], sys.argv[2]
PLACEHOLDERS = ["__CSS__", "__JS__", "__LOGO__", "__WORDMARK__", "__WORDMARK_WHITE__"]
# Each picture's size, told apart by its bytes.
SIZES = {"logo": (512, 512), "wordmark": (1200, 120)}


def main():
    for tool in ("java", "identify"):
        if not shutil.which(tool):
            print("skipped: no %s (run scripts/setup)" % tool)
            return 77
    if not os.path.isfile(VNU):
        print("skipped: no %s (run scripts/setup)" % VNU)
        return 77
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    with tempfile.TemporaryDirectory(prefix="pages-test-") as d:
        subprocess.run([WRITE_PAGES, d], check=True)
        pages = {n: open(os.path.join(d, n), encoding="utf-8").read() for n in ("index.html", "legal.html")}
        r = subprocess.run(["java", "-jar", VNU, "--Werror", "--also-check-css",
                            os.path.join(d, "index.html"), os.path.join(d, "legal.html")],
                           capture_output=True, text=True)
        check(r.returncode == 0, "the Nu HTML checker: " + (r.stderr + r.stdout).strip())

        pictures = {}  # base64 text -> (width, height, channels)
        for name, text in pages.items():
            for p in PLACEHOLDERS:
                check(p not in text, "%s still holds %s" % (name, p))
            for b64 in re.findall(r'src="data:image/png;base64,([A-Za-z0-9+/=]*)"', text):
                check(len(b64) % 4 == 0, "%s: base64 without its padding" % name)
                if b64 in pictures:
                    continue
                png = os.path.join(d, "picture.png")
                with open(png, "wb") as f:
                    f.write(base64.b64decode(b64, validate=True))
                out = subprocess.run(["identify", "-format", "%m %w %h %[channels]\n", png],
                                     capture_output=True, text=True)
                check(out.returncode == 0, "%s: a picture that doesn't decode: %s" % (name, out.stderr))
                pictures[b64] = tuple(out.stdout.split()[:4])

        # The pictures by their shape: one 512 x 512, two distinct 1200 x 120.
        square = [b for b, v in pictures.items() if v == ("PNG", "512", "512", "srgba")]
        wide = [b for b, v in pictures.items() if v == ("PNG", "1200", "120", "srgba")]
        check(len(square) == 1 and len(wide) == 2 and len(pictures) == 3,
              "pictures as decoded: %s" % sorted(pictures.values()))
        if len(square) == 1 and len(wide) == 2:
            logo = square[0]
            # The white wordmark is the one whose pixels are lighter.
            def mean(b):
                png = os.path.join(d, "w.png")
                with open(png, "wb") as f:
                    f.write(base64.b64decode(b))
                return float(subprocess.run(["identify", "-format", "%[fx:mean.r]", png],
                                            capture_output=True, text=True).stdout or 0)
            dark, white = sorted(wide, key=mean)
            idx, legal = pages["index.html"], pages["legal.html"]
            check(idx.count(logo) == 2, "main page: the logo %d times" % idx.count(logo))
            check(idx.count(dark) == 1, "main page: the wordmark %d times" % idx.count(dark))
            check(idx.count(white) == 1, "main page: the white wordmark %d times" % idx.count(white))
            check(legal.count(logo) == 0, "agreement page: the logo %d times" % legal.count(logo))
            check(legal.count(dark) == 1, "agreement page: the wordmark %d times" % legal.count(dark))
            check(legal.count(white) == 1, "agreement page: the white wordmark %d times" % legal.count(white))
    if failures:
        return 1
    print("ok: both pages")
    return 0


sys.exit(main())
