"""Drives GTK's dialogs through the accessibility bus, for the window tests.

    dialog_accessibility.py choose TITLE BUTTON PREFIX...
        Waits until the dialog TITLE lists, for each PREFIX, a row whose name
        starts with it, selects exactly those rows and presses BUTTON.
    dialog_accessibility.py texts TITLE
        Waits for the window TITLE and prints the texts of its labels as a
        JSON list.
    dialog_accessibility.py press TITLE BUTTON
        Waits for the window TITLE, presses BUTTON and waits until the window
        is gone.

Waits end after 60 seconds with status 1. Rows and labels are read from the
dialog itself, so nothing depends on how fast the folder loads.
"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

LIMIT = 60.0


def window(title):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None:
            continue
        for j in range(application.get_child_count()):
            top = application.get_child_at_index(j)
            if top is not None and top.get_name() == title:
                return top
    return None


def windows():
    desktop = Atspi.get_desktop(0)
    applications = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    return [
        (top.get_role_name(), top.get_name())
        for application in applications
        if application is not None
        for top in (application.get_child_at_index(j) for j in range(application.get_child_count()))
        if top is not None
    ]


def descendants(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from descendants(node.get_child_at_index(i), depth + 1)


def wait(what, find):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        try:
            found = find()
        except gi.repository.GLib.Error:
            found = None  # the tree changed while it was read
        if found is not None:
            return found
        time.sleep(0.1)
    print(f"dialog_accessibility: no {what} within {LIMIT:.0f} s; windows: {windows()}", file=sys.stderr)
    sys.exit(1)


def row_name(table, row):
    # The name column's cell holds an icon and the name's text.
    cell = Atspi.Table.get_accessible_at(table, row, 0)
    return next((n.get_name() for n in descendants(cell) if n.get_name()), "")


def rows_of(title, prefixes):
    top = window(title)
    if top is None:
        return None
    table = next((n for n in descendants(top) if n.get_role_name() == "table" and n.get_name() == "Files"), None)
    if table is None:
        return None
    names = [row_name(table, r) for r in range(Atspi.Table.get_n_rows(table))]
    rows = []
    for prefix in prefixes:
        matching = [r for r, name in enumerate(names) if name.startswith(prefix)]
        if len(matching) != 1:
            return None
        rows.append(matching[0])
    return top, table, rows


def choose(title, button, prefixes):
    top, table, rows = wait(f"rows {prefixes} in {title!r}", lambda: rows_of(title, prefixes))
    for r in range(Atspi.Table.get_n_rows(table)):
        if Atspi.Table.is_row_selected(table, r) and r not in rows:
            Atspi.Table.remove_row_selection(table, r)
    for r in rows:
        Atspi.Table.add_row_selection(table, r)
    wait(
        "selection",
        lambda: True
        if sorted(r for r in range(Atspi.Table.get_n_rows(table)) if Atspi.Table.is_row_selected(table, r)) == sorted(rows)
        else None,
    )
    press_button(top, button)


def press_button(top, button):
    found = next((n for n in descendants(top) if n.get_role_name() == "push button" and n.get_name() == button), None)
    if found is None:
        print(f"dialog_accessibility: no button {button!r}", file=sys.stderr)
        sys.exit(1)
    Atspi.Action.do_action(found, 0)


def press(title, button):
    top = wait(f"window {title!r}", lambda: window(title))
    press_button(top, button)
    wait(f"end of {title!r}", lambda: True if window(title) is None else None)


def texts(title):
    top = wait(f"window {title!r}", lambda: window(title))
    labels = wait(
        f"labels in {title!r}",
        lambda: [n.get_name() for n in descendants(top) if n.get_role_name() == "label" and n.get_name()] or None,
    )
    print(json.dumps(labels))


def main(argv):
    if len(argv) >= 4 and argv[0] == "choose":
        choose(argv[1], argv[2], argv[3:])
    elif len(argv) == 2 and argv[0] == "texts":
        texts(argv[1])
    elif len(argv) == 3 and argv[0] == "press":
        press(argv[1], argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
