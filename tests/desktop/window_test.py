#!/usr/bin/env python3
"""The window backend under Xvfb: the window's title and size, page functions
called from the page's first line, answers and rejections with awkward text,
scripts dispatched from several threads, the page refusing to be navigated
away, the three dialogs, and exit_now flushing the log.
  window_test.py PLATFORM_PROBE"""

import http.server
import json
import os
import select
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WAIT, Probe, check, main, poll  # noqa: E402

PROBE = sys.argv[1]

# Arguments that are easy to break on the way into the page and back: quotes,
# backslashes, a line separator, characters outside the BMP, nesting.
AWKWARD = ["q\"uo'te", "back\\slash\\\\", "line\u2028sep\u2029para", "\U0001F600 \U00010348", "</script>",
           {"k": ["\n\t", 1.5, None, True]}, -7]

PAGE = """<!doctype html><html><head><title>marker-page</title></head>
<body style="margin:0;background:#3366cc">
<a id="link" href="ELSEWHERE/link" style="position:absolute;left:0;top:0;width:200px;height:60px;display:block;background:#fff">away</a>
<button id="popup" onclick="window.open('ELSEWHERE/popup')" style="position:absolute;left:0;top:100px;width:200px;height:60px">popup</button>
<script>
echo.apply(null, %s).then(function(v) { echo("answered", v); });
fail("exact text: \\u2018x\\u2019 \\\\ \\"").catch(function(e) { echo("rejected", e); });
bad().then(function(v) { echo("bad", v); });
big().then(function(v) { echo("big", v.length, v.slice(0, 3)); });
document.addEventListener("drop", function() { echo("dropped"); });
</script></body></html>""" % json.dumps(AWKWARD).replace("</", "<\\/")


class Elsewhere:
    """A loopback web server the page must never reach: it records each request."""

    def __init__(self):
        seen = self.seen = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                body = b"<title>elsewhere</title>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            do_POST = do_GET

            def log_message(self, *a):
                pass
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()


def where(probe):
    """Where the page is now, by a call it makes."""
    mark = probe.mark()
    probe.call("eval", script='echo("where", location.href, document.title)')
    return probe.wait_call("echo", lambda a: a and a[0] == "where", start=mark)[1:]


def window_and_page(d):
    probe = Probe(d, PROBE)
    away = Elsewhere()
    page = PAGE.replace("ELSEWHERE", away.url)
    try:
        # Scripts before any page and page functions bound before it.
        check(probe.call("eval", script="echo('too early')").get("cmd") == "eval", "eval before a page")
        for name, kind, extra in (("echo", "echo", {}), ("fail", "fail", {}),
                                  ("bad", "answer", {"bytes_hex": "ff41c3"}),
                                  ("big", "answer", {"repeat": "xyz", "count": 1_000_000})):
            check(probe.call("bind", name=name, kind=kind, **extra)["error"] == "", "bind " + name)
        check(probe.call("bind", name="echo")["error"] != "", "a second bind of a name fails")
        probe.call("html", html=page)
        probe.call("show")

        # The page's first line reached native code with its arguments intact, and
        # the answer came back the same.
        check(probe.wait_call("echo", lambda a: a == AWKWARD) == AWKWARD, "arguments")
        check(probe.wait_call("echo", lambda a: a[:1] == ["answered"])[1] == AWKWARD, "answer")
        rej = probe.wait_call("echo", lambda a: a[:1] == ["rejected"])
        check(rej == ["rejected", "exact text: \u2018x\u2019 \\ \""], "rejection text: %r" % rej)
        # Invalid UTF-8 arrives as replacement characters; megabytes arrive whole.
        check(probe.wait_call("echo", lambda a: a[:1] == ["bad"]) == ["bad", "\ufffdA\ufffd"], "invalid UTF-8")
        check(probe.wait_call("echo", lambda a: a[:1] == ["big"]) == ["big", 3_000_000, "xyz"], "big answer")
        check(["too early"] not in probe.calls("echo"), "the early script ran in no page")

        # The window as the X server sees it.
        wid = d.find_window("QX Tarnel")
        g = d.geometry(wid)
        check((g["width"], g["height"]) == (780, 800), "size %r" % g)
        check((g["x"], g["y"]) == ((1280 - 780) // 2, (1024 - 800) // 2), "centred %r" % g)
        check(probe.call("visible")["visible"] is True, "visible")
        # Its pixels on the screen: the page's blue.
        shot = os.path.join(d.root, "window.png")
        poll(lambda: d.screenshot(g, shot) == (0x33, 0x66, 0xCC), "the page's colour on screen")
        check(os.path.getsize(shot) > 0, "screenshot")

        # Three threads dispatching at once: every script runs, in dispatch order.
        last = probe.call("dispatch", threads=3, count=200)["last"]
        mark = probe.mark()
        probe.call("eval", script='echo("order", window.__order)')
        order = probe.wait_call("echo", lambda a: a[:1] == ["order"], start=mark)[1]
        check(order == list(range(1, last + 1)), "dispatch order")

        # No way out of the page: a link and a new window clicked by the user, a
        # script's navigation, a form, a file.
        for x, y in ((20, 20), (20, 120)):
            d.run(["xdotool", "mousemove", "--sync", str(g["x"] + x), str(g["y"] + y), "click", "1"])
            check(where(probe) == ["tarnel://page/", "marker-page"], "page left after a click at %d,%d" % (x, y))
        for script in ('location.href = "%s/script"' % away.url,
                       'var f = document.createElement("form"); f.action = "%s/form"; f.method = "post";'
                       ' document.body.appendChild(f); f.submit()' % away.url,
                       'location.href = "file:///etc/hostname"'):
            probe.call("eval", script=script)
            check(where(probe) == ["tarnel://page/", "marker-page"], "page left after: " + script)
        # An anchor within the page is no navigation away.
        probe.call("eval", script='location.hash = "#part"')
        check(where(probe)[0] == "tarnel://page/#part", "anchor")
        check(len([w for w in d.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                     check_rc=False).stdout.split()]) == 1, "no second window")
        check(away.seen == [], "requests elsewhere: %r" % away.seen)

        # Hide and restore.
        probe.call("hide")
        check(probe.call("visible")["visible"] is False, "hidden")
        probe.call("restore")
        check(probe.call("visible")["visible"] is True, "restored")
        d.find_window("QX Tarnel")

        # After destroy, what is dispatched is dropped; the process ends cleanly.
        probe.call("destroy")
        check(probe.call("dispatch", threads=3, count=5)["last"] > 0, "dispatch after destroy")
        check(probe.call("show").get("dropped") is True, "a window command after destroy")
    finally:
        away.close()
        rc = probe.close()
    check(rc == 0, "exit status %r" % rc)


def drop_file(d):
    """A file dragged from another program onto the page leaves the page as it was.
    The drag source first drops on a target of its own, so the drag is known to work."""
    probe = Probe(d, PROBE)
    helper = None
    try:
        probe.call("bind", name="echo", kind="echo")
        probe.call("html", html=PAGE.replace("ELSEWHERE", "http://127.0.0.1:9"))
        probe.call("show")
        probe.wait_call("echo", lambda a: a[:1] == ["answered"])
        pw = d.find_window("QX Tarnel")
        pg = d.geometry(pw)
        dropped = os.path.join(d.root, "dropped.txt")
        with open(dropped, "w") as f:
            f.write("dropped\n")
        helper = d.spawn([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py"),
                          dropped], stdout=subprocess.PIPE, text=True, bufsize=1)
        src = d.geometry(d.find_window("drag source"))
        dst = d.geometry(d.find_window("drop target"))

        def drag(to):
            sx, sy = src["x"] + src["width"] // 2, src["y"] + src["height"] // 2
            d.run(["xdotool", "mousemove", "--sync", str(sx), str(sy), "mousedown", "1"])
            # Small steps, so GTK sees a drag start and the target sees motion.
            for i in range(1, 21):
                x = sx + (to[0] - sx) * i // 20
                y = sy + (to[1] - sy) * i // 20
                d.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
            d.run(["xdotool", "mousemove", str(to[0] + 1), str(to[1] + 1), "sleep", "0.3", "mouseup", "1"])

        drag((dst["x"] + dst["width"] // 2, dst["y"] + dst["height"] // 2))
        check(select.select([helper.stdout], [], [], WAIT)[0], "the drag source's own drop")
        line = helper.stdout.readline().strip()
        check(line == "received file://" + dropped, "the drag source's own drop: %r" % line)
        drag((pg["x"] + pg["width"] // 2, pg["y"] + pg["height"] // 2))
        check(where(probe) == ["tarnel://page/", "marker-page"], "page left after a drop")
        check(not [a for a in probe.calls("echo") if a[:1] == ["dropped"]], "the page saw the drop")
    finally:
        if helper:
            helper.terminate()
        probe.close()


def dialogs(d):
    """Each dialog appears with its title and answers what its keys choose."""
    probe = Probe(d, PROBE)
    try:
        folder = os.path.join(d.root, "picked folder é")
        os.makedirs(folder)
        cases = [
            ("error", "Tarnel error dialog", ["Return"], None),
            ("confirm", "Tarnel question one", ["Return"], True),     # Yes is the default
            ("confirm", "Tarnel question two", ["Escape"], False),
            ("confirm", "Tarnel question three", ["Tab", "Return"], False),  # to No, then press it
            ("folder", "Tarnel folder picker", ["Escape"], None),
            ("folder", "Tarnel folder picker two", ["ctrl+l", "type:" + folder, "Return"], folder),
        ]
        for kind, title, keys, want in cases:
            i = probe.send("dialog", kind=kind, title=title, instruction="Something happened",
                           content="It can be said in a few words.")
            wid = d.find_window(title)
            for k in keys:
                if k.startswith("type:"):
                    d.run(["xdotool", "type", "--delay", "30", k[5:]])
                else:
                    d.key(wid, k)
            got = probe.wait(lambda e: e.get("event") == "ack" and e.get("id") == i, "the answer of " + title)
            check(got["answer"] == want, "%s answered %r, not %r" % (title, got["answer"], want))
    finally:
        probe.close()


def exit_now(d):
    """exit_now ends the process at once with its status, after the log's flush."""
    probe = Probe(d, PROBE)
    log = os.path.join(d.root, "tarnel.log")
    probe.call("log_open", path=log)
    probe.call("log", line="the last line before the end")
    probe.send("exit", status=3)
    probe.p.wait(60)
    check(probe.p.returncode == 3, "status %r" % probe.p.returncode)
    with open(log) as f:
        check(f.read() == "the last line before the end\n", "log flushed")


if __name__ == "__main__":
    cases = [("window and page", window_and_page), ("dialogs", dialogs), ("exit_now", exit_now),
             ("drop a file", drop_file)]
    only = os.environ.get("TARNEL_DESKTOP_CASE")
    main([c for c in cases if not only or c[0] == only])
