#!/usr/bin/python3
"""Prints the accessibility registry of the session in DBUS_SESSION_BUS_ADDRESS as one JSON
document: a list of applications, each {"name", "pid", "children"}, every node {"role", "name",
"attributes" (object attributes), "children"}. For tests and for looking at a real tree.

usage: atspi_tree.py [MAX_DEPTH]   (default 40)
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def node(accessible, depth, max_depth):
    out = {"role": accessible.get_role_name(), "name": accessible.get_name()}
    try:
        out["attributes"] = dict(accessible.get_attributes() or {})
    except Exception:  # an accessible may vanish while it is read
        out["attributes"] = {}
    if depth < max_depth:
        out["children"] = [
            node(accessible.get_child_at_index(i), depth + 1, max_depth)
            for i in range(accessible.get_child_count())
        ]
    return out


def main():
    max_depth = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    desktop = Atspi.get_desktop(0)
    apps = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        entry = node(app, 0, max_depth)
        entry["pid"] = app.get_process_id()
        apps.append(entry)
    json.dump(apps, sys.stdout)


if __name__ == "__main__":
    main()
