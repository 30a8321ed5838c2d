#!/usr/bin/python3
# A small GTK 3 window for the accessibility tests. Prints "ready" once it is shown; exits when its
# window is closed or stdin ends.
#
#   gtk_test_window.py              one widget of each kind the accessibility tests read
#   gtk_test_window.py --editor [--text T | --text-file F] [--caret N] [--select START END]
#                      [--clipboard C] [--with-entry]
#                                   a window titled "Orvix editor" holding one focused multi-line
#                                   text view with the given text, the caret at character N (for
#                                   typing into it, and for timing reads of a long text), or with
#                                   characters START to END selected; with --clipboard the window
#                                   owns the clipboard, holding the text C; --with-entry adds a
#                                   single-line entry below the text view (Control-Tab reaches it)
import argparse
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument('--editor', action='store_true')
parser.add_argument('--text')
parser.add_argument('--text-file')
parser.add_argument('--caret', type=int, default=0)
parser.add_argument('--select', type=int, nargs=2, metavar=('START', 'END'))
parser.add_argument('--clipboard')
parser.add_argument('--with-entry', action='store_true')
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
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    window.add(box)
    scroller = Gtk.ScrolledWindow()
    box.pack_start(scroller, True, True, 0)
    if args.with_entry:
        box.pack_start(Gtk.Entry(), False, False, 0)
    view = Gtk.TextView()
    view.set_wrap_mode(Gtk.WrapMode.WORD_CHAR)
    buffer = view.get_buffer()
    buffer.set_text(text)
    buffer.place_cursor(buffer.get_iter_at_offset(args.caret))
    if args.select:
        buffer.select_range(buffer.get_iter_at_offset(args.select[0]),
                            buffer.get_iter_at_offset(args.select[1]))
    scroller.add(view)
    view.grab_focus()
    return window


window = editor_window() if args.editor else widgets_window()
window.connect('destroy', Gtk.main_quit)
window.show_all()
window.present()
if args.clipboard is not None:
    Gtk.Clipboard.get_default(window.get_display()).set_text(args.clipboard, -1)


def on_stdin(_source, _condition):
    if not sys.stdin.readline():
        Gtk.main_quit()
        return False
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.idle_add(lambda: (print('ready', flush=True), False)[1])
Gtk.main()
