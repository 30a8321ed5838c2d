#!/usr/bin/python3
# A small GTK 3 window with one widget of each kind the accessibility tests read. Prints "ready"
# once it is shown; exits when its window is closed or stdin ends.
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title='Orvix GTK test')
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)

label = Gtk.Label(label='Hello label')
box.add(label)

button = Gtk.Button(label='Save')
button.set_tooltip_text('Save the file')
box.add(button)

entry = Gtk.Entry()
entry.set_text('a\U0001F600b')
box.add(entry)

password = Gtk.Entry()
password.set_visibility(False)
password.set_text('secret')
box.add(password)

check = Gtk.CheckButton(label='Remember')
check.set_active(True)
box.add(check)

view = Gtk.TextView()
view.get_buffer().set_text('line one\nline two')
box.add(view)

window.connect('destroy', Gtk.main_quit)
window.show_all()


def on_stdin(_source, _condition):
    if not sys.stdin.readline():
        Gtk.main_quit()
        return False
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.idle_add(lambda: (print('ready', flush=True), False)[1])
Gtk.main()
