#!/usr/bin/python3
"""A small accessibility registry and application in one process, on the bus in
DBUS_SESSION_BUS_ADDRESS (used as the accessibility bus through AT_SPI_BUS_ADDRESS), whose answers
an application could give but a well-behaved one would not: its root's children include references
with ill-formed bus names. Prints "ready" once it owns the registry's name, then serves until
killed.

Tree: root (application "Fake") -> a frame "Window" with one push button "OK", and children
("not a bus name", ...), ("", ...) and (":1.", ...)."""
from gi.repository import Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
NULL = "/org/a11y/atspi/null"
ROLE_APPLICATION, ROLE_FRAME, ROLE_PUSH_BUTTON = 75, 23, 43

XML = """<node>
<interface name="org.a11y.atspi.Accessible">
  <method name="GetRole"><arg type="u" direction="out"/></method>
  <method name="GetChildren"><arg type="a(so)" direction="out"/></method>
  <method name="GetState"><arg type="au" direction="out"/></method>
  <method name="GetAttributes"><arg type="a{ss}" direction="out"/></method>
  <property name="Name" type="s" access="read"/>
  <property name="Description" type="s" access="read"/>
  <property name="Parent" type="(so)" access="read"/>
  <property name="ChildCount" type="i" access="read"/>
</interface>
</node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
me = bus.get_unique_name()
BAD = [("not a bus name", "/x"), ("", "/y"), (":1.", "/z")]
objects = {
    ROOT: dict(role=ROLE_APPLICATION, name="Fake", parent=(me, NULL),
               children=[(me, "/o/window")] + BAD),
    "/o/window": dict(role=ROLE_FRAME, name="Window", parent=(me, ROOT),
                      children=[(me, "/o/button")]),
    "/o/button": dict(role=ROLE_PUSH_BUTTON, name="OK", parent=(me, "/o/window"), children=[]),
}


def method(conn, sender, path, iface, name, params, invocation):
    o = objects[path]
    # The registry's root (the same object path, under the registry's name) lists this process
    # as the only application.
    if invocation.get_message().get_destination() == "org.a11y.atspi.Registry" and path == ROOT:
        o = dict(o, children=[(me, ROOT)])
    if name == "GetRole":
        invocation.return_value(GLib.Variant("(u)", (o["role"],)))
    elif name == "GetChildren":
        invocation.return_value(GLib.Variant("(a(so))", (o["children"],)))
    elif name == "GetState":
        invocation.return_value(GLib.Variant("(au)", ([0, 0],)))
    elif name == "GetAttributes":
        invocation.return_value(GLib.Variant("(a{ss})", ({},)))


def prop(conn, sender, path, iface, name):
    o = objects[path]
    if name == "Name":
        return GLib.Variant("s", o["name"])
    if name == "Description":
        return GLib.Variant("s", "")
    if name == "Parent":
        return GLib.Variant("(so)", o["parent"])
    if name == "ChildCount":
        return GLib.Variant("i", len(o["children"]))
    return None


info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
for path in objects:
    bus.register_object(path, info, method, prop, None)


Gio.bus_own_name_on_connection(bus, "org.a11y.atspi.Registry", Gio.BusNameOwnerFlags.NONE,
                               lambda connection, name: print("ready", flush=True), None)
GLib.MainLoop().run()
