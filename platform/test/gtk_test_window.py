#!/usr/bin/python3
# A small GTK 3 window for the accessibility tests. Prints "ready" once it is shown; exits when its
# window is closed or stdin ends.
#
#   gtk_test_window.py              one widget of each kind the accessibility tests read
#   gtk_test_window.py --editor [--text T | --text-file F]
#                                   a window titled "Orvix editor" holding one focused multi-line
#                                   text view with the given text (for typing into it, and for
#                                   timing reads of a long text)
import argparse
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument('--editor', action='store_true')
parser.add_argument('--text')
parser.add_argument('--text-file')
args = parser.parse_args()


def widgets_window():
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
    return window


def editor_window():
    text = ''
    if args.text_file:
        with open(args.text_file, encoding='utf-8') as f:
            text = f.read()
    elif args.text is not None:
        text = args.text
    window = Gtk.Window(title='Orvix editor')
    window.set_default_size(640, 480)
    scroller = Gtk.ScrolledWindow()
    window.add(scroller)
    view = Gtk.TextView()
    view.set_wrap_mode(Gtk.WrapMode.WORD_CHAR)
    buffer = view.get_buffer()
    buffer.set_text(text)
    buffer.place_cursor(buffer.get_start_iter())
    scroller.add(view)
    view.grab_focus()
    return window


window = editor_window() if args.editor else widgets_window()
window.connect('destroy', Gtk.main_quit)
window.show_all()
window.present()


def on_stdin(_source, _condition):
    if not sys.stdin.readline():
        Gtk.main_quit()
        return False
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.idle_add(lambda: (print('ready', flush=True), False)[1])
Gtk.main()
