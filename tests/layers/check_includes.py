#!/usr/bin/env python3
"""Checks that the project's includes point one way.

Layers, top to bottom: app/ -> core/ -> p2p/ -> base/ and os/ (one library,
tarnelbase: os/ speaks in base's types, base's state files call os/). A file
includes its own layer and those below it, never one above.

Inside core/ every room has a rank (ROOMS below, lowest first): a room includes
rooms of a lower rank only, so two rooms of one rank never include each other
and no include climbs back. Tests (*_test.cpp, *_test_posix.cpp,
*_test_win32.cpp) and the test support headers (test_*.h) stand above every
room and may reach any of them; the layers hold for them too.

core/ is portable: outside its *_posix / *_win32 files (and tests) it
includes no operating-system header; those calls sit in os/ or in such
sibling files.

The composition root's header, core/node/node.h, forward-declares the
services it owns and keeps to at most 15 project includes.

Usage: check_includes.py SOURCE_ROOT. Prints each offending include as
"file:line: message" and exits 1 when there is one.
"""

import os
import re
import sys

# Which layers a layer may include (its own included).
LAYERS = {
    "os": {"os", "base"},
    "base": {"base", "os"},
    "p2p": {"p2p", "base", "os"},
    "core": {"core", "p2p", "base", "os"},
    "app": {"app", "core", "p2p", "base", "os"},
}

# core's rooms, lowest rank first; a room includes only rooms of lower ranks.
ROOMS = [
    ["demo"],                          # the demo flag and its masks
    ["wire"],                          # frames, the blocking Stream, the host as services see it
    ["trust", "log"],                  # the trust list; log hooks, correlation and keys
    ["env"],                           # what services are built with; traffic classes, progress
    ["link"],                          # links, heartbeat, reconnect, upgrade, dial candidates
    ["net", "offers", "shares"],       # own addresses and relays; file offers; shares
    ["pairing", "clipboard", "sync"],  # pairing and connect; clipboard; folder sync
    ["discovery"],                     # sightings, code records, rendezvous
    ["node"],                          # the composition root
]
RANK = {room: i for i, rooms in enumerate(ROOMS) for room in rooms}

# Headers that name their neighbours by forward declaration and stay small:
# the most project includes each may have.
MAX_PROJECT_INCLUDES = {"core/node/node.h": 15}

# Operating-system headers that core leaves to os/ and the
# *_posix / *_win32 siblings.
PLATFORM_HEADERS = re.compile(
    r"^(windows\.h|winsock2\.h|ws2tcpip\.h|mswsock\.h|iphlpapi\.h|aclapi\.h|sddl\.h|shlobj\.h|"
    r"shellapi\.h|io\.h|direct\.h|unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|pthread\.h|"
    r"ifaddrs\.h|netdb\.h|termios\.h|sys/.*|netinet/.*|arpa/.*|net/.*|linux/.*)$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|inc)$")


def is_test(name):
    return re.search(r"_test(_posix|_win32)?\.cpp$", name) is not None or re.match(r"test_.*\.h$", name) is not None


def is_platform_file(name):
    return re.search(r"_(posix|win32)(\.|_)", name) is not None


def check_file(root, rel, problems):
    parts = rel.split("/")
    layer = parts[0]
    name = parts[-1]
    test = is_test(name)
    room = parts[1] if layer == "core" and len(parts) > 2 else None
    if room is not None and room not in RANK:
        problems.append(f"{rel}:1: core/{room}/ has no rank in tests/layers/check_includes.py")
        room = None
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    if rel in MAX_PROJECT_INCLUDES:
        n = sum(1 for line in lines if (m := INCLUDE.match(line)) and m.group(1) == '"')
        if n > MAX_PROJECT_INCLUDES[rel]:
            problems.append(f"{rel}:1: {n} project includes, more than {MAX_PROJECT_INCLUDES[rel]}: "
                            "forward-declare what is only named")
    for no, line in enumerate(lines, 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        kind, target = m.groups()
        if kind == "<":
            if layer == "core" and not test and not is_platform_file(name) and PLATFORM_HEADERS.match(target):
                problems.append(f"{rel}:{no}: includes <{target}>: {layer}/ is portable; "
                                "system calls go to os/ or a _posix/_win32 sibling")
            continue
        tparts = target.split("/")
        if tparts[0] not in LAYERS:
            # Relative to the including file: its own folder.
            tparts = parts[:-1] + tparts
        tlayer = tparts[0]
        if tlayer not in LAYERS[layer]:
            problems.append(f"{rel}:{no}: includes {target}: {layer}/ may not include {tlayer}/ "
                            f"(app -> core -> p2p -> base/os)")
            continue
        if room is None or test or tlayer != "core" or len(tparts) < 3:
            continue
        troom = tparts[1]
        if troom == room or troom not in RANK:
            continue
        if RANK[troom] >= RANK[room]:
            why = "the same rank" if RANK[troom] == RANK[room] else "a higher rank"
            problems.append(f"{rel}:{no}: includes {target}: core/{room}/ may not include core/{troom}/ "
                            f"({troom} has {why})")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    problems = []
    count = 0
    for layer in LAYERS:
        base_dir = os.path.join(root, layer)
        for dirpath, dirnames, filenames in os.walk(base_dir):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "node_modules")
            for fn in sorted(filenames):
                if SOURCE.search(fn):
                    rel = os.path.relpath(os.path.join(dirpath, fn), root).replace(os.sep, "/")
                    check_file(root, rel, problems)
                    count += 1
    for room in RANK:
        if not os.path.isdir(os.path.join(root, "core", room)):
            problems.append(f"core/{room}/: ranked in tests/layers/check_includes.py but missing")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the include order in {count} files")
        return 1
    print(f"includes point one way in {count} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
