#!/usr/bin/python3
"""A tiny MPRIS player for tests: owns org.mpris.MediaPlayer2.<name> on the session bus and serves
the root and player interfaces with the given DesktopEntry, PlaybackStatus and CanPause/CanPlay.
Pause and Play change its status. With --slow-ms it sleeps that long in every property read (its
whole connection stalls, like a player that hangs). Prints "ready" once it owns its name.

usage: fake_player.py NAME [--desktop-entry E] [--status Playing|Paused|Stopped]
                           [--cannot-pause] [--slow-ms N]
"""
import argparse
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.mpris.MediaPlayer2">
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Pause"/>
    <method name="Play"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
  </interface>
</node>
"""

parser = argparse.ArgumentParser()
parser.add_argument("name")
parser.add_argument("--desktop-entry")
parser.add_argument("--status", default="Playing")
parser.add_argument("--cannot-pause", action="store_true")
parser.add_argument("--slow-ms", type=int, default=0)
args = parser.parse_args()
state = {"status": args.status}
node = Gio.DBusNodeInfo.new_for_xml(XML)


def method_call(_conn, _sender, _path, _iface, method, _params, invocation):
    if method == "Pause" and not args.cannot_pause:
        state["status"] = "Paused"
    elif method == "Play":
        state["status"] = "Playing"
    invocation.return_value(None)


def get_property(_conn, _sender, _path, _iface, prop):
    if args.slow_ms:
        time.sleep(args.slow_ms / 1000)
    if prop == "DesktopEntry":
        return GLib.Variant("s", args.desktop_entry or "")
    if prop == "Identity":
        return GLib.Variant("s", args.name)
    if prop == "PlaybackStatus":
        return GLib.Variant("s", state["status"])
    if prop == "CanPause":
        return GLib.Variant("b", not args.cannot_pause)
    if prop == "CanPlay":
        return GLib.Variant("b", True)
    return None


def on_bus(conn, _name):
    for iface in node.interfaces:
        # Without --desktop-entry the property is empty, which counts as no desktop entry.
        conn.register_object("/org/mpris/MediaPlayer2", iface, method_call, get_property, None)


def on_name(_conn, _name):
    print("ready", flush=True)


def on_lost(_conn, _name):
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.mpris.MediaPlayer2." + args.name,
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
